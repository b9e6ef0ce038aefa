// The blocked, pivot-dropping Cholesky factor against dense references: U^T U = A on full-rank
// systems, and on rank-deficient ones the least-norm solution (the pseudo-inverse from a
// Jacobi eigendecomposition), across the factor's row blocks (sizes around and past 64).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "dunmo/array.hpp"
#include "dunmo/linalg/cholesky.hpp"
#include "dunmo/linalg/eigen.hpp"

using namespace dunmo;
using dunmo::linalg::SemidefiniteCholesky;
using Outcome = SemidefiniteCholesky::Outcome;

namespace {

// A = B^T B / k + shift I (n x n, column-major) for a k x n Gaussian B: rank min(k, n) when
// shift = 0.
std::vector<double> gram(std::size_t n, std::size_t k, double shift, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g;
    std::vector<double> b(k * n);
    for (double& v : b) v = g(rng);
    std::vector<double> a(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double s = 0.0;
            for (std::size_t r = 0; r < k; ++r) s += b[r * n + i] * b[r * n + j];
            a[j * n + i] = s / static_cast<double>(k) + (i == j ? shift : 0.0);
        }
    return a;
}

std::vector<double> times(const std::vector<double>& a, std::size_t n,
                          const std::vector<double>& x) {
    std::vector<double> y(n, 0.0);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i) y[i] += a[j * n + i] * x[j];
    return y;
}

double max_abs_diff(const std::vector<double>& a, const std::vector<double>& b) {
    double m = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) m = std::fmax(m, std::fabs(a[i] - b[i]));
    return m;
}

// pinv(A) b by the eigendecomposition, eigenvalues below 1e-9 of the top taken as zero
std::vector<double> least_norm(const std::vector<double>& a, std::size_t n,
                               const std::vector<double>& b) {
    Matrix m(n, n);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i) m(i, j) = a[j * n + i];
    const linalg::Eigh e = linalg::jacobi_eigh(MatrixView::of(m));
    double top = 0.0;
    for (double v : e.values) top = std::fmax(top, v);
    std::vector<double> x(n, 0.0);
    for (std::size_t k = 0; k < n; ++k) {
        if (!(e.values[k] > 1e-9 * top)) continue;
        double c = 0.0;
        for (std::size_t i = 0; i < n; ++i) c += e.vectors(i, k) * b[i];
        for (std::size_t i = 0; i < n; ++i) x[i] += e.vectors(i, k) * c / e.values[k];
    }
    return x;
}

}  // namespace

TEST(SemidefiniteCholesky, FullRankFactorAndSolveAcrossBlocks) {
    for (const std::size_t n : {1u, 5u, 63u, 64u, 65u, 130u, 200u}) {
        SCOPED_TRACE(n);
        const std::vector<double> a = gram(n, n + 20, 0.01, static_cast<unsigned>(n));
        SemidefiniteCholesky f;
        ASSERT_EQ(f.factor(a, n, 1e-11, true), Outcome::kFactored);
        EXPECT_EQ(f.n_dropped(), 0u);
        // (U^T U)[i, j] = A[i, j]
        double worst = 0.0;
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = 0; i <= j; ++i) {
                double s = 0.0;
                for (std::size_t k = 0; k <= i; ++k) s += f.upper(k, i) * f.upper(k, j);
                worst = std::fmax(worst, std::fabs(s - a[j * n + i]));
            }
        EXPECT_LT(worst, 1e-12);
        std::vector<double> b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = std::sin(static_cast<double>(i) + 1.0);
        std::vector<double> x = b;
        f.solve(x);
        EXPECT_LT(max_abs_diff(times(a, n, x), b), 1e-9);
    }
}

TEST(SemidefiniteCholesky, RankDeficientGivesTheLeastNormSolution) {
    // rank k < n: n - k variables dropped, wherever their blocks fall
    const struct { std::size_t n, k; } cases[] = {{10, 4}, {70, 50}, {150, 100}, {150, 140}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        const std::vector<double> a = gram(c.n, c.k, 0.0, static_cast<unsigned>(c.n + c.k));
        SemidefiniteCholesky f;
        // (a vanishing pivot may come out of rounding a little below zero)
        ASSERT_NE(f.factor(a, c.n, 1e-11, false), Outcome::kNonFinite);
        EXPECT_EQ(f.n_dropped(), c.n - c.k);
        // b = A z lies in the range of A
        std::vector<double> z(c.n);
        for (std::size_t i = 0; i < c.n; ++i) z[i] = std::cos(0.7 * static_cast<double>(i));
        const std::vector<double> b = times(a, c.n, z);
        std::vector<double> x = b;
        f.solve(x);
        EXPECT_LT(max_abs_diff(times(a, c.n, x), b), 1e-8);
        EXPECT_LT(max_abs_diff(x, least_norm(a, c.n, b)), 1e-6);
    }
}

TEST(SemidefiniteCholesky, NegativeCurvatureAndNonFiniteEntries) {
    const std::size_t n = 100;
    std::vector<double> a = gram(n, 120, 0.0, 7);
    a[80 * n + 80] -= 5.0;  // a direction of negative curvature in the second block
    SemidefiniteCholesky f;
    EXPECT_EQ(f.factor(a, n, 1e-11, true), Outcome::kNegative);
    // carried on, the negative pivot is dropped as a null one and the factor solves the rest
    ASSERT_EQ(f.factor(a, n, 1e-11, false), Outcome::kNegative);
    EXPECT_TRUE(f.dropped(80));
    std::vector<double> b(n, 1.0), x = b;
    f.solve(x);
    for (double v : x) EXPECT_TRUE(std::isfinite(v));
    std::vector<double> bad = gram(n, 120, 0.0, 8);
    bad[70 * n + 3] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(f.factor(bad, n, 1e-11, false), Outcome::kNonFinite);
    bad[70 * n + 3] = 0.0;
    bad[5 * n + 5] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(f.factor(bad, n, 1e-11, false), Outcome::kNonFinite);
}

TEST(SemidefiniteCholesky, PivotReferencesMeasureEachVariableAtItsOwnScale) {
    // Variable 1 has a diagonal entry 1e-12 of variable 0's and correlation 0.9 with it:
    // against the largest entry its pivot reads as null, against a reference at its own scale
    // it is kept and the solve is exact. A variable that repeats another (up to its scale)
    // is dropped whatever its reference.
    const double big = 1e10, small = 1e-2, c = 0.9 * std::sqrt(big * small);
    const std::vector<double> a{big, c, c, small};
    SemidefiniteCholesky f;
    ASSERT_EQ(f.factor(a, 2, 1e-11, false), Outcome::kFactored);
    EXPECT_EQ(f.n_dropped(), 1u);
    const std::vector<double> ref{big, small};
    ASSERT_EQ(f.factor(a, 2, 1e-11, false, ref), Outcome::kFactored);
    EXPECT_EQ(f.n_dropped(), 0u);
    const std::vector<double> b{1.0, 2.0};
    std::vector<double> x = b;
    f.solve(x);
    const double det = big * small - c * c;
    EXPECT_NEAR(x[0], (small * b[0] - c * b[1]) / det, 1e-9 * std::fabs(x[0]));
    EXPECT_NEAR(x[1], (big * b[1] - c * b[0]) / det, 1e-9 * std::fabs(x[1]));
    // rank one: v v^T with v = (1e5, 1e-1)
    const std::vector<double> one{1e10, 1e4, 1e4, 1e-2};
    ASSERT_NE(f.factor(one, 2, 1e-11, false, ref), Outcome::kNonFinite);
    EXPECT_EQ(f.n_dropped(), 1u);
    // a reference of the wrong length is refused
    EXPECT_ANY_THROW(f.factor(a, 2, 1e-11, false, std::vector<double>{1.0}));
}
