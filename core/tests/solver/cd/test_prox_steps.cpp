// The bounded stationarity check of the re-weighted paths: skipping zero coefficients whose
// gradient bound keeps them at zero reads the same largest step as the full gradient pass.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "dunmo/penalty/separable.hpp"
#include "solver/cd/prox_steps.hpp"
#include "solver/path/spreads.hpp"
#include "support/design_files.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::solver;
using datafit::LeastSquares;

TEST(BoundedProxStep, AgreesWithTheFullGradientPass) {
    const std::size_t n = 30, p = 12;
    Matrix x = testref::random_matrix(n, p, 7);
    for (std::size_t i = 0; i < n; i += 3) x(i, 5) = 0.0;          // stored zeros differ by form
    for (std::size_t i = 0; i < n; ++i) x(i, 9) = 40.0 + x(i, 9);  // far from centred
    Vector y(n), w(n);
    for (std::size_t i = 0; i < n; ++i) {
        y[i] = std::sin(1.0 + static_cast<double>(i)) * 3.0;
        w[i] = 0.5 + static_cast<double>(i % 4);
    }
    Vector beta(p, 0.0);
    beta[1] = 0.8, beta[4] = -0.3, beta[9] = 0.02;
    const design::DenseMatrix dense(x);
    const design::SparseCSC sparse = testref::csc_of(x);
    const LeastSquares plain(y), weighted(y, w), shifted = LeastSquares::free_shift(y);
    std::size_t skipped_somewhere = 0;
    for (const design::DesignMatrix* X : {static_cast<const design::DesignMatrix*>(&dense),
                                          static_cast<const design::DesignMatrix*>(&sparse)}) {
        for (const LeastSquares* ls : {&plain, &weighted, &shifted}) {
            const Vector r = ls->init_residual(*X, beta);
            const Vector u = column_spreads(*X, *ls);
            const Vector norms = gradient_bound_norms(*X, *ls);
            ASSERT_EQ(norms.size(), p);
            // from every zero skipped (large weights) to none (weights near 0)
            for (double v0 : {1e-3, 0.05, 0.5, 5.0, 500.0}) {
                Vector v(p);
                for (std::size_t j = 0; j < p; ++j)
                    v[j] = v0 * (1.0 + 0.1 * static_cast<double>(j));
                const penalty::ElasticNet pen(v, 0.7, 1.0);
                for (const Vector* sp : {&u, static_cast<const Vector*>(nullptr)}) {
                    const std::span<const double> spreads =
                        sp ? std::span<const double>(*sp) : std::span<const double>();
                    const double full = largest_prox_step(*X, *ls, pen, beta, r, spreads);
                    const double bounded =
                        largest_prox_step_bounded(*X, *ls, pen, beta, r, spreads, {}, norms);
                    EXPECT_NEAR(bounded, full, 1e-12 * std::fmax(1.0, full)) << v0;
                    if (v0 == 500.0) ++skipped_somewhere;
                }
            }
        }
    }
    EXPECT_GT(skipped_somewhere, 0u);
}

TEST(BoundedProxStep, NanResidualAndNegativeWeightsFallBackToTheGradient) {
    const std::size_t n = 20, p = 6;
    const Matrix x = testref::random_matrix(n, p, 3);
    const design::DenseMatrix X(x);
    Vector y(n, 1.0), w(n, 1.0);
    w[4] = -0.5;
    const LeastSquares ls(y), negative(y, w);
    // a negative weight breaks the Cauchy-Schwarz bound: no norms, the full pass
    EXPECT_TRUE(gradient_bound_norms(X, negative).empty());
    const Vector norms = gradient_bound_norms(X, ls);
    const Vector beta(p, 0.0);
    Vector r = ls.init_residual(X, beta);
    r[2] = std::numeric_limits<double>::quiet_NaN();
    const penalty::ElasticNet pen(Vector(p, 1e6), 1.0, 1.0);
    // a huge threshold would zero every step; a NaN gradient is never read as stationary
    EXPECT_TRUE(std::isnan(largest_prox_step_bounded(X, ls, pen, beta, r, {}, {}, norms)));
    r[2] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(largest_prox_step_bounded(X, ls, pen, beta, r, {}, {}, norms),
              largest_prox_step(X, ls, pen, beta, r, {}));
}
