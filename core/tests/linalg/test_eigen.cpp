// Jacobi eigendecomposition and the top-eigenvalue bound against their defining equations.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "dunmo/linalg/eigen.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::linalg;
namespace testref = dunmo::testref;

namespace {
Matrix sym_random(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Matrix a = testref::random_matrix(n, n, rng);
    Matrix s(n, n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) s(i, j) = a(i, j) + a(j, i);
    return s;
}
}  // namespace

TEST(JacobiEigh, ReconstructsItsInputWithOrthonormalVectors) {
    for (std::size_t n : {2u, 3u, 7u, 12u}) {
        const Matrix a = sym_random(n, 100 + n);
        const Eigh e = jacobi_eigh(MatrixView::of(a));
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                double rec = 0.0, gram = 0.0;
                for (std::size_t k = 0; k < n; ++k) {
                    rec += e.vectors(i, k) * e.values[k] * e.vectors(j, k);
                    gram += e.vectors(k, i) * e.vectors(k, j);
                }
                EXPECT_NEAR(rec, a(i, j), 1e-12) << n;
                EXPECT_NEAR(gram, i == j ? 1.0 : 0.0, 1e-12) << n;
            }
    }
}

TEST(JacobiEigh, SmallCases) {
    Matrix a(2, 2);
    a(0, 0) = a(1, 1) = 2.0;
    a(0, 1) = a(1, 0) = 1.0;
    const Eigh e = jacobi_eigh(MatrixView::of(a));
    EXPECT_NEAR(e.values[0], 1.0, 1e-15);
    EXPECT_NEAR(e.values[1], 3.0, 1e-15);
    EXPECT_NEAR(std::fabs(e.vectors(0, 0)), std::sqrt(0.5), 1e-15);
    EXPECT_NEAR(e.vectors(0, 0), -e.vectors(1, 0), 1e-15);
    EXPECT_NEAR(e.vectors(0, 1), e.vectors(1, 1), 1e-15);
    EXPECT_DOUBLE_EQ(max_eigenvalue(MatrixView::of(a)), 3.0);
    // diagonal input: no rotation
    Matrix d(3, 3);
    d(0, 0) = 3.0, d(1, 1) = -1.0, d(2, 2) = 2.0;
    const Eigh ed = jacobi_eigh(MatrixView::of(d));
    EXPECT_EQ(ed.values, (Vector{3.0, -1.0, 2.0}));
    EXPECT_EQ(ed.vectors.storage(), testref::identity(3).storage());
    EXPECT_TRUE(jacobi_eigh(MatrixView::of(Matrix(0, 0))).values.empty());
    EXPECT_THROW(jacobi_eigh(MatrixView::of(Matrix(2, 3))), InternalError);
}

// The Gram matrix of columns x and -x scaled by s: eigenvalues 0 and 2 s^2 ||x||^2.
TEST(JacobiEigh, ResolvesEveryScaleOfAnOppositeColumnPair) {
    for (double s : {1.0, 1e-12, 1e9}) {
        Matrix g(2, 2);
        g(0, 0) = g(1, 1) = 5.0 * s * s;
        g(0, 1) = g(1, 0) = -5.0 * s * s;
        const double top = 10.0 * s * s;
        const Eigh e = jacobi_eigh(MatrixView::of(g));
        EXPECT_NEAR(std::fmax(e.values[0], e.values[1]) / top, 1.0, 1e-14) << s;
        EXPECT_NEAR(std::fmin(e.values[0], e.values[1]) / top, 0.0, 1e-14) << s;
        EXPECT_NEAR(max_eigenvalue(MatrixView::of(g)) / top, 1.0, 1e-14) << s;
        const double bound = top_eigen_bound(MatrixView::of(g));
        EXPECT_GE(bound, top * (1.0 - 1e-15)) << s;
        EXPECT_NEAR(bound / top, 1.0, 1e-14) << s;
    }
}

TEST(TopEigenBound, NeverBelowTheTopEigenvalueAndCheapAboveTheExactSize) {
    for (std::size_t n : {1u, 3u, 12u}) {
        const Matrix a = sym_random(n, 200 + n);
        const double top = max_eigenvalue(MatrixView::of(a));
        const double bound = top_eigen_bound(MatrixView::of(a));
        EXPECT_GE(bound, top - 1e-15 * std::fabs(top)) << n;
        EXPECT_NEAR(bound, top, 1e-12) << n;
        EXPECT_DOUBLE_EQ(psd_top_eigen_bound(MatrixView::of(a), n), bound) << n;
    }
    // Gram matrix of columns (1,1,1,1), (1,-1,1,-1), (3,0,1,2): the cheap bound above the exact
    // size is min(trace, max abs row sum) = 22
    Matrix g(3, 3);
    const double e[3][3] = {{4, 0, 6}, {0, 4, 2}, {6, 2, 14}};
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) g(i, j) = e[i][j];
    EXPECT_DOUBLE_EQ(psd_top_eigen_bound(MatrixView::of(g), 2), 22.0);
    EXPECT_GE(psd_top_eigen_bound(MatrixView::of(g), 2), max_eigenvalue(MatrixView::of(g)));
    // empty and zero give 0; NaN passes on; infinite entries never give a finite bound
    EXPECT_EQ(top_eigen_bound(MatrixView::of(Matrix(0, 0))), 0.0);
    EXPECT_EQ(top_eigen_bound(MatrixView::of(Matrix(3, 3))), 0.0);
    g(1, 2) = g(2, 1) = std::nan("");
    EXPECT_TRUE(std::isnan(top_eigen_bound(MatrixView::of(g))));
    EXPECT_TRUE(std::isnan(jacobi_eigh(MatrixView::of(g)).values[0]));
    g(1, 2) = g(2, 1) = HUGE_VAL;
    EXPECT_FALSE(std::isfinite(top_eigen_bound(MatrixView::of(g))));
    EXPECT_THROW(top_eigen_bound(MatrixView::of(Matrix(2, 3))), InternalError);
}
