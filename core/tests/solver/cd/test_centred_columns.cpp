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
    // an update of one column fused with the next column's read gives the residual and the
    // sums of the two calls it replaces, exactly (the sweeps' iterates do not depend on which
    // path took them): lengths below, at and past the four-row blocks and their tails and the
    // eight-row blocks that read ahead, the next column's first visit (gradient, constant and
    // mean) and a later one (gradient), with and without a column after it
    for (std::size_t n : {1, 3, 4, 7, 8, 33}) {
        Matrix x(n, 3);
        for (std::size_t j = 0; j < 3; ++j) {
            const Vector c = testref::random_vector(n, 10 * (j + 1) + n);
            for (std::size_t i = 0; i < n; ++i) x(i, j) = c[i];
        }
        const design::DenseMatrix D{std::move(x)};
        const Vector r = testref::random_vector(n, 30 + n);
        Vector w = testref::random_vector(n, 40 + n);
        double wsum = 0.0;
        for (double& v : w) wsum += v = 0.1 + std::fabs(v);
        Vector means(3, 0.0);
        const DenseCentredColumns cols{D.values().data(), n, w.data(), 1.0 / wsum, means.data()};
        (void)cols.lipschitz(0);  // (column 0's mean, as its first visit sets it)
        const double d = -0.37;

        for (const std::size_t next : {kNoColumn, std::size_t{2}}) {
            Vector want = r;
            cols.axpy(0, d, want);
            double want_L = 0.0;
            const double want_first = read_gradient(cols, 1, want, next, &want_L);
            const double want_mean = means[1];
            const double want_later = read_gradient(cols, 1, want, next, nullptr);

            Vector got = r;
            means[1] = -1.0;
            double L = -1.0;
            EXPECT_EQ(cols.update_then_grad(0, d, 1, got, next, &L), want_first) << n;
            EXPECT_EQ(got, want) << n;
            EXPECT_EQ(L, want_L) << n;
            EXPECT_EQ(means[1], want_mean) << n;

            got = r;
            EXPECT_EQ(cols.update_then_grad(0, d, 1, got, next, nullptr), want_later) << n;
            EXPECT_EQ(got, want) << n;
            EXPECT_EQ(means[1], want_mean) << n;  // (a later visit leaves the mean as it is)
        }
    }
}

TEST(CentredColumns, CscColumnsStoringEveryRowSweepAsTheDenseOnes) {
    // A model tied in one sample (the Cox model's) swept on CSC columns that store every row
    // takes the dense kernels, fused updates included, one coordinate at a time; the dense
    // design's sweeps go in pairs of coupled neighbours: the same solution to the tolerance,
    // also under the column-scaling adapter (scales that are not powers of two); a column with
    // zeros in it keeps the scatter path between them.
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
        ASSERT_TRUE(a.converged && b.converged);
        EXPECT_GT(b.iters, 2u);
        for (std::size_t j = 0; j < p; ++j) EXPECT_NEAR(a.beta[j], b.beta[j], 1e-8) << j;
        const design::Standardized Ds(std::make_unique<design::DenseMatrix>(Matrix(*m)), scales);
        const design::Standardized Ss(std::make_unique<design::SparseCSC>(testref::csc_of(*m)),
                                      scales);
        const solver::CdResult as = solver::cd_solve_subset(Vector(p, 0.0), ws, Ds, f, pen, cfg);
        const solver::CdResult bs = solver::cd_solve_subset(Vector(p, 0.0), ws, Ss, f, pen, cfg);
        ASSERT_TRUE(bs.converged);
        for (std::size_t j = 0; j < p; ++j) EXPECT_NEAR(as.beta[j], bs.beta[j], 1e-8) << j;
    }
}
