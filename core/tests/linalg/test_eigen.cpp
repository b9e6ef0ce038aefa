// Jacobi and tridiagonal QL eigendecompositions and the top-eigenvalue bounds against their
// defining equations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "dunmo/linalg/cholesky.hpp"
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

// V diag(d) V^T = a and V^T V = I, entry by entry within the given tolerances.
void expect_decomposes(const Matrix& a, const Eigh& e, double tol, double orth_tol) {
    const std::size_t n = a.rows();
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double rec = 0.0, gram = 0.0;
            for (std::size_t k = 0; k < n; ++k) {
                rec += e.vectors(i, k) * e.values[k] * e.vectors(j, k);
                gram += e.vectors(k, i) * e.vectors(k, j);
            }
            EXPECT_NEAR(rec, a(i, j), tol) << n;
            EXPECT_NEAR(gram, i == j ? 1.0 : 0.0, orth_tol) << n;
        }
}
}  // namespace

TEST(JacobiEigh, ReconstructsItsInputWithOrthonormalVectors) {
    for (std::size_t n : {2u, 3u, 7u, 12u}) {
        const Matrix a = sym_random(n, 100 + n);
        const Eigh e = jacobi_eigh(MatrixView::of(a));
        expect_decomposes(a, e, 1e-12, 1e-12);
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

TEST(TopEigenBound, NeverBelowTheTopEigenvalue) {
    for (std::size_t n : {1u, 3u, 12u}) {
        const Matrix a = sym_random(n, 200 + n);
        const double top = max_eigenvalue(MatrixView::of(a));
        const double bound = top_eigen_bound(MatrixView::of(a));
        EXPECT_GE(bound, top - 1e-15 * std::fabs(top)) << n;
        EXPECT_NEAR(bound, top, 1e-12) << n;
    }
    // empty and zero give 0; NaN passes on; infinite entries never give a finite bound
    Matrix g(3, 3);
    EXPECT_EQ(top_eigen_bound(MatrixView::of(Matrix(0, 0))), 0.0);
    EXPECT_EQ(top_eigen_bound(MatrixView::of(g)), 0.0);
    g(1, 2) = g(2, 1) = std::nan("");
    EXPECT_TRUE(std::isnan(top_eigen_bound(MatrixView::of(g))));
    EXPECT_TRUE(std::isnan(jacobi_eigh(MatrixView::of(g)).values[0]));
    g(1, 2) = g(2, 1) = HUGE_VAL;
    EXPECT_FALSE(std::isfinite(top_eigen_bound(MatrixView::of(g))));
    EXPECT_THROW(top_eigen_bound(MatrixView::of(Matrix(2, 3))), InternalError);
}

// Gram matrices B^T B / m of correlated, scaled, rank-deficient or clustered columns, up to
// past the sizes the Lanczos steps span: the certified bound is never below the top eigenvalue
// and within 1e-4 of it (a step constant needs no more).
TEST(PsdTopEigenBound, CertifiedAndTightOnGramMatrices) {
    struct Case {
        std::size_t k, m;
        double spread;  // columns scaled by spread^(j / k)
        double shared;  // weight of a shared factor (correlation)
    };
    for (const Case c : {Case{2, 5, 1.0, 0.0}, Case{5, 40, 1.0, 0.9}, Case{8, 3, 1.0, 0.5},
                         Case{30, 100, 1e6, 0.3}, Case{64, 200, 1.0, 0.0}, Case{130, 60, 10.0, 0.7},
                         Case{300, 400, 1.0, 0.2}}) {
        std::mt19937_64 rng(c.k * 31 + c.m);
        const Matrix b = testref::random_matrix(c.m, c.k, rng);
        const Matrix f = testref::random_matrix(c.m, 1, rng);
        Matrix x(c.m, c.k);
        for (std::size_t j = 0; j < c.k; ++j) {
            const double s = std::pow(c.spread, static_cast<double>(j) / c.k);
            for (std::size_t i = 0; i < c.m; ++i) x(i, j) = s * (b(i, j) + c.shared * f(i, 0));
        }
        Matrix g(c.k, c.k);
        for (std::size_t a = 0; a < c.k; ++a)
            for (std::size_t d = 0; d < c.k; ++d) {
                double v = 0.0;
                for (std::size_t i = 0; i < c.m; ++i) v += x(i, a) * x(i, d);
                g(a, d) = v / static_cast<double>(c.m);
            }
        const double top = max_eigenvalue(MatrixView::of(g));
        const double bound = psd_top_eigen_bound(MatrixView::of(g));
        EXPECT_GE(bound, top) << c.k;
        EXPECT_LE(bound, top * (1.0 + 1e-4)) << c.k;
    }
    // equal eigenvalues (the identity scaled) and a diagonal with a small gap at the top
    for (std::size_t n : {4u, 40u}) {
        Matrix d(n, n);
        for (std::size_t i = 0; i < n; ++i) d(i, i) = 3.0;
        EXPECT_GE(psd_top_eigen_bound(MatrixView::of(d)), 3.0);
        EXPECT_LE(psd_top_eigen_bound(MatrixView::of(d)), 3.0 * (1.0 + 1e-7));
        d(n - 1, n - 1) = 3.0 * (1.0 + 1e-10);
        EXPECT_GE(psd_top_eigen_bound(MatrixView::of(d)), d(n - 1, n - 1));
    }
    // 1 x 1, empty and zero, NaN passed on, infinite never finite
    Matrix one(1, 1);
    one(0, 0) = 2.5;
    EXPECT_EQ(psd_top_eigen_bound(MatrixView::of(one)), 2.5);
    Matrix g(3, 3);
    EXPECT_EQ(psd_top_eigen_bound(MatrixView::of(Matrix(0, 0))), 0.0);
    EXPECT_EQ(psd_top_eigen_bound(MatrixView::of(g)), 0.0);
    g(1, 2) = g(2, 1) = std::nan("");
    EXPECT_TRUE(std::isnan(psd_top_eigen_bound(MatrixView::of(g))));
    g(1, 2) = g(2, 1) = HUGE_VAL;
    EXPECT_FALSE(std::isfinite(psd_top_eigen_bound(MatrixView::of(g))));
    EXPECT_THROW(psd_top_eigen_bound(MatrixView::of(Matrix(2, 3))), InternalError);
}

// The tridiagonal QL decomposition against its defining equations, and Jacobi's eigenvalues:
// random symmetric matrices, a rank-deficient Gram matrix with repeated zeros, a diagonal one.
TEST(SymmetricEigh, ReconstructsItsInputWithOrthonormalVectors) {
    std::vector<Matrix> cases;
    for (std::size_t n : {1u, 2u, 3u, 12u, 70u}) cases.push_back(sym_random(n, 300 + n));
    std::mt19937_64 rng(5);
    const Matrix b = testref::random_matrix(3, 9, rng);  // rank 3 in 9 columns
    Matrix g(9, 9);
    for (std::size_t i = 0; i < 9; ++i)
        for (std::size_t j = 0; j < 9; ++j)
            for (std::size_t k = 0; k < 3; ++k) g(i, j) += b(k, i) * b(k, j) * 1e6;
    cases.push_back(g);
    Matrix diag(4, 4);
    diag(0, 0) = 3.0, diag(1, 1) = -1.0, diag(2, 2) = 3.0, diag(3, 3) = 0.0;
    cases.push_back(diag);
    for (const Matrix& a : cases) {
        const std::size_t n = a.rows();
        const Eigh e = symmetric_eigh(MatrixView::of(a));
        double top = 1.0;
        for (double v : a.storage()) top = std::fmax(top, std::fabs(v));
        expect_decomposes(a, e, 1e-12 * top * n, 1e-12 * n);
        Vector mine = e.values, ref = jacobi_eigh(MatrixView::of(a)).values;
        std::sort(mine.begin(), mine.end());
        std::sort(ref.begin(), ref.end());
        for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(mine[i], ref[i], 1e-12 * top * n) << n;
    }
    EXPECT_TRUE(symmetric_eigh(MatrixView::of(Matrix(0, 0))).values.empty());
    Matrix bad(2, 2);
    bad(0, 1) = bad(1, 0) = std::nan("");
    EXPECT_TRUE(std::isnan(symmetric_eigh(MatrixView::of(bad)).values[0]));
    EXPECT_THROW(symmetric_eigh(MatrixView::of(Matrix(2, 3))), InternalError);
}

// The curvature X^T W X / n of columns whose spreads run from 1e-2 to 1e3 or 1e6 (eigenvalues
// up to 1e16 apart), its columns in no order of size: the decomposition's solve
// Q diag(1/d) Q^T r agrees with a Cholesky solve (accurate for every scaling of the columns) in
// units of each column's own scale, and its eigenvalues with Jacobi's to their relative
// accuracy. Without the ordering of the diagonal the small eigenvalues were lost to
// eps ||H|| (solves off by up to 50%).
TEST(SymmetricEigh, ResolvesGradedCurvatureToRelativeAccuracy) {
    const std::size_t n = 120, k = 40;
    for (double top : {3.0, 6.0})
        for (std::uint64_t seed : {1u, 2u, 3u}) {
            std::mt19937_64 rng(seed);
            std::normal_distribution<double> normal;
            std::uniform_real_distribution<double> exponent(-2.0, top), weight(0.01, 0.25);
            Matrix x(n, k);
            std::vector<double> shared(n), w(n);
            for (double& v : shared) v = normal(rng);
            for (double& v : w) v = weight(rng);
            for (std::size_t j = 0; j < k; ++j) {
                const double s = std::pow(10.0, exponent(rng));
                for (std::size_t i = 0; i < n; ++i) x(i, j) = s * (0.5 * shared[i] + normal(rng));
            }
            Matrix h(k, k);
            for (std::size_t a = 0; a < k; ++a)
                for (std::size_t b = 0; b < k; ++b)
                    for (std::size_t i = 0; i < n; ++i) h(a, b) += x(i, a) * w[i] * x(i, b) / n;
            const Eigh e = symmetric_eigh(MatrixView::of(h));
            // r in the columns' own units; Cholesky's solve as the reference
            std::vector<double> r(k), ref(k), mine(k, 0.0);
            for (std::size_t j = 0; j < k; ++j)
                ref[j] = r[j] = std::sqrt(h(j, j)) * std::cos(1.0 + j);
            SemidefiniteCholesky chol;
            ASSERT_EQ(chol.factor(h.storage(), k, 0.0, true),
                      SemidefiniteCholesky::Outcome::kFactored);
            chol.solve(ref);
            for (std::size_t c = 0; c < k; ++c) {
                double u = 0.0;
                for (std::size_t j = 0; j < k; ++j) u += e.vectors(j, c) * r[j];
                for (std::size_t j = 0; j < k; ++j) mine[j] += e.vectors(j, c) * u / e.values[c];
            }
            double size = 0.0, err = 0.0;
            for (std::size_t j = 0; j < k; ++j) {
                size = std::fmax(size, std::sqrt(h(j, j)) * std::fabs(ref[j]));
                err = std::fmax(err, std::sqrt(h(j, j)) * std::fabs(mine[j] - ref[j]));
            }
            EXPECT_LE(err, 1e-8 * size) << top << " " << seed;
            Vector sorted = e.values, jac = jacobi_eigh(MatrixView::of(h)).values;
            std::sort(sorted.begin(), sorted.end());
            std::sort(jac.begin(), jac.end());
            EXPECT_GT(jac[k - 1] / jac[0], 1e8);  // graded indeed
            for (std::size_t i = 0; i < k; ++i)
                EXPECT_NEAR(sorted[i], jac[i], 1e-10 * jac[i]) << top << " " << seed << " " << i;
        }
}
