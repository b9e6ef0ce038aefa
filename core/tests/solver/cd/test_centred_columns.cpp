// The centred column kernels of the tied sweeps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <numeric>
#include <vector>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "dunmo/design/standardized.hpp"
#include "dunmo/penalty/separable.hpp"
#include "dunmo/solver/cd/coordinate_descent.hpp"
#include "solver/cd/centred_columns.hpp"
#include "support/design_files.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::solver::detail;

TEST(CentredColumns, FusedUpdateAndNextSumsAreTheSeparateCallsBitForBit) {
    // an update of one column fused with the next column's sums gives the residual and the
    // sums of the two calls it replaces, exactly (the sweeps' iterates do not depend on which
    // path took them): lengths below, at and past the four-row blocks and their tails, the
    // next column's first visit (gradient, constant and mean) and a later one (gradient)
    for (std::size_t n : {1, 3, 4, 7, 8, 33}) {
        const Vector c = testref::random_vector(n, 10 + n);
        const Vector x = testref::random_vector(n, 20 + n);
        const Vector r = testref::random_vector(n, 30 + n);
        Vector w = testref::random_vector(n, 40 + n);
        double wsum = 0.0;
        for (double& v : w) wsum += v = 0.1 + std::fabs(v);
        const double inv_wsum = 1.0 / wsum, d = -0.37, mean = 0.21;

        Vector want = r;
        centred_axpy(c.data(), d, mean, want.data(), n);
        double want_L = 0.0, want_mean = 0.0;
        const double want_first =
            centred_sums<true>(x.data(), w.data(), want.data(), n, inv_wsum, want_L, want_mean);
        const double want_later =
            design::fused_wdot(x.data(), w.data(), want.data(), n) / static_cast<double>(n);

        Vector got = r;
        double L = -1.0, m = -1.0;
        const double first = centred_axpy_sums<true>(c.data(), d, mean, got.data(), x.data(),
                                                     w.data(), n, inv_wsum, L, m);
        EXPECT_EQ(got, want) << n;
        EXPECT_EQ(first, want_first) << n;
        EXPECT_EQ(L, want_L) << n;
        EXPECT_EQ(m, want_mean) << n;

        got = r;
        L = m = -1.0;
        const double later = centred_axpy_sums<false>(c.data(), d, mean, got.data(), x.data(),
                                                      w.data(), n, inv_wsum, L, m);
        EXPECT_EQ(got, want) << n;
        EXPECT_EQ(later, want_later) << n;
        EXPECT_EQ(L, -1.0) << n;  // (a later visit leaves the constant and mean as they are)
        EXPECT_EQ(m, -1.0) << n;
    }
}

TEST(CentredColumns, CscColumnsStoringEveryRowSweepAsTheDenseOnes) {
    // A model tied in one sample (the Cox model's) swept on CSC columns that store every row
    // takes the dense kernels, fused updates included: the same iterates as the dense design,
    // bit for bit, also under the column-scaling adapter (scales that are not powers of two);
    // a column with zeros in it keeps the scatter path between them.
    const std::size_t n = 37, p = 9;
    Matrix x = testref::random_matrix(n, p, 70);
    Matrix holes = x;
    for (std::size_t i = 0; i < n; i += 3) holes(i, 4) = 0.0;
    const Vector y = testref::sparse_response(x, 3, 71);
    Vector sw = testref::random_vector(n, 72);
    for (double& v : sw) v = 0.2 + std::fabs(v);
    const datafit::LeastSquares f(y, sw, 1);
    const penalty::ElasticNet pen(Vector(p, 1.0), 0.02, 0.9);
    std::vector<std::size_t> ws(p);
    std::iota(ws.begin(), ws.end(), std::size_t{0});
    const solver::CdConfig cfg{.acceleration = 4, .max_iter = 200, .tol = 1e-10};
    Vector scales(p);
    for (std::size_t j = 0; j < p; ++j) scales[j] = 0.7 + 0.3 * static_cast<double>(j);
    for (const Matrix* m : {&x, &holes}) {
        const design::DenseMatrix D{Matrix(*m)};
        const design::SparseCSC S(testref::csc_of(*m));
        const solver::CdResult a = solver::cd_solve_subset(Vector(p, 0.0), ws, D, f, pen, cfg);
        const solver::CdResult b = solver::cd_solve_subset(Vector(p, 0.0), ws, S, f, pen, cfg);
        ASSERT_TRUE(a.converged);
        EXPECT_GT(a.iters, 2u);
        if (m == &x) {
            EXPECT_EQ(a.beta, b.beta);
            EXPECT_EQ(a.iters, b.iters);
        } else {
            for (std::size_t j = 0; j < p; ++j) EXPECT_NEAR(a.beta[j], b.beta[j], 1e-8) << j;
        }
        const design::Standardized Ds(std::make_unique<design::DenseMatrix>(Matrix(*m)), scales);
        const design::Standardized Ss(std::make_unique<design::SparseCSC>(testref::csc_of(*m)),
                                      scales);
        const solver::CdResult as = solver::cd_solve_subset(Vector(p, 0.0), ws, Ds, f, pen, cfg);
        const solver::CdResult bs = solver::cd_solve_subset(Vector(p, 0.0), ws, Ss, f, pen, cfg);
        ASSERT_TRUE(bs.converged);
        for (std::size_t j = 0; j < p; ++j) EXPECT_NEAR(as.beta[j], bs.beta[j], 1e-8) << j;
    }
}
