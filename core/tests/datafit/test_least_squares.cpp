// Least-squares losses: gradients against central differences, Lipschitz constants against the
// exact curvature, the lasso dual objective against its closed form.
#include <gtest/gtest.h>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "support/design_files.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using datafit::GramLeastSquares;
using datafit::LeastSquares;
using design::DenseMatrix;

namespace {

// f(beta) = value(init_residual(beta))
double loss_at(const datafit::Datafit& f, const design::DesignMatrix& X, const Vector& beta) {
    // The loss at beta, read off the residual init_residual builds, so the finite differences
    // below step beta rather than the residual.
    return f.value(f.init_residual(X, beta));
}

}  // namespace

// Each coordinate is stepped by h = 1e-5 both ways: the central difference checks coord_grad to
// 1e-7, full_grad must match coord_grad to rounding, and the second difference checks
// coord_lipschitz.
TEST(LeastSquares, GradientAndLipschitzMatchFiniteDifferences) {
    const DenseMatrix X{testref::random_matrix(9, 4, 1)};
    const Vector y = testref::random_vector(9, 2);
    Vector sw = testref::random_vector(9, 3);
    // Sample weights are made non-negative by taking absolute values of normal draws.
    for (double& w : sw) w = std::fabs(w);
    const LeastSquares plain(y), weighted(y, sw);
    const Vector beta = testref::random_vector(4, 4);
    for (const LeastSquares* f : {&plain, &weighted}) {
        const Vector r = f->init_residual(X, beta);
        const Vector g = f->full_grad(X, r);
        const double h = 1e-5;
        for (std::size_t j = 0; j < 4; ++j) {
            Vector bp = beta, bm = beta;
            bp[j] += h;
            bm[j] -= h;
            const double fp = loss_at(*f, X, bp), fm = loss_at(*f, X, bm),
                         f0 = loss_at(*f, X, beta);
            EXPECT_NEAR(f->coord_grad(X, j, r), (fp - fm) / (2 * h), 1e-7);
            EXPECT_NEAR(g[j], f->coord_grad(X, j, r), 1e-13);
            // the loss is quadratic: the second difference is the exact curvature
            EXPECT_NEAR(f->coord_lipschitz(X, j), (fp - 2 * f0 + fm) / (h * h), 1e-4);
        }
    }
    // Without sample weights the accessor is empty; with them it holds one weight per row, 9 here.
    EXPECT_FALSE(plain.sample_weights());
    ASSERT_TRUE(weighted.sample_weights());
    EXPECT_EQ(weighted.sample_weights()->size(), 9u);
}

// One tie group of weighted rows (a free shift of every row): a column's curvature is its
// weighted spread about its weighted mean, sum w (x - m)^2 / n with m = sum w x / sum w, on a
// dense and a CSC design alike; the columns: centred draws with zeros, and ages in years.
TEST(LeastSquares, FreeShiftOfWeightedRowsCurvesByTheWeightedSpread) {
    const std::size_t n = 11;
    Matrix x = testref::random_sparse_matrix(n, 3, 31);
    // Column 2 is overwritten with ages: 7 and 11 share no factor, so (i * 7) % 11 takes each of
    // 0..10 once, giving 38, 40.5, ..., 63, a column far from centred.
    for (std::size_t i = 0; i < n; ++i) x(i, 2) = 38.0 + 2.5 * static_cast<double>((i * 7) % n);
    Vector w = testref::random_vector(n, 32);
    // Every weight is at least 0.2, so the weight sum sw below is positive and the weighted mean
    // is defined.
    for (double& v : w) v = 0.2 + std::fabs(v);
    const LeastSquares f(testref::random_vector(n, 33), w, 1);
    const DenseMatrix dense{Matrix(x)};
    const design::SparseCSC csc = testref::csc_of(x);
    double sw = 0.0;
    for (double v : w) sw += v;
    for (std::size_t j = 0; j < 3; ++j) {
        double m = 0.0;
        for (std::size_t i = 0; i < n; ++i) m += w[i] * x(i, j);
        m /= sw;
        double spread = 0.0;
        for (std::size_t i = 0; i < n; ++i) spread += w[i] * (x(i, j) - m) * (x(i, j) - m);
        // The spread is divided by the row count n, not by the weight sum.
        spread /= static_cast<double>(n);
        EXPECT_NEAR(f.coord_lipschitz(dense, j), spread, 1e-10 * spread) << j;
        EXPECT_NEAR(f.coord_lipschitz(csc, j), spread, 1e-10 * spread) << j;
    }
}

// Unit weights reproduce the unweighted value, gradient and curvature, yet lasso_dual_obj gives a
// value only for the object built without weights.
TEST(LeastSquares, UnitWeightsAgreeWithUnweightedExceptTheDual) {
    const DenseMatrix X{testref::random_matrix(6, 3, 5)};
    const Vector y = testref::random_vector(6, 6);
    const LeastSquares plain(y), ones(y, Vector(6, 1.0));
    const Vector beta = testref::random_vector(3, 7);
    const Vector r = plain.init_residual(X, beta);
    EXPECT_DOUBLE_EQ(plain.value(r), ones.value(r));
    for (std::size_t j = 0; j < 3; ++j) {
        EXPECT_NEAR(plain.coord_grad(X, j, r), ones.coord_grad(X, j, r), 1e-15);
        EXPECT_NEAR(plain.coord_lipschitz(X, j), ones.coord_lipschitz(X, j), 1e-15);
    }
    const Vector g = plain.full_grad(X, r);
    EXPECT_TRUE(plain.lasso_dual_obj(X, beta, r, g, 1.0));
    EXPECT_FALSE(ones.lasso_dual_obj(X, beta, r, g, 1.0));
}

TEST(LeastSquares, LassoDualObjectiveClosedForm) {
    const DenseMatrix X{testref::random_matrix(8, 5, 8)};
    const Vector y = testref::random_vector(8, 9);
    const LeastSquares f(y);
    const Vector beta = testref::random_vector(5, 10);
    const Vector r = f.init_residual(X, beta);
    const Vector g = f.full_grad(X, r);
    // s = 0 must give 0, since then b equals a; 16 is 2n for n = 8 rows.
    for (double s : {0.0, 0.3, 1.0}) {
        // (|y|^2 - |y + s r|^2) / (2n)
        double a = 0.0, b = 0.0;
        for (std::size_t i = 0; i < 8; ++i) {
            a += y[i] * y[i];
            b += (y[i] + s * r[i]) * (y[i] + s * r[i]);
        }
        EXPECT_NEAR(*f.lasso_dual_obj(X, beta, r, g, s), (a - b) / 16.0, 1e-12) << s;
    }
    // beta = 0, s = 1: |y|^2 / (2n)
    const Vector zero(5, 0.0);
    const Vector r0 = f.init_residual(X, zero);
    double yy = 0.0;
    for (double v : y) yy += v * v;
    // At beta = 0 and s = 1 the expected objective is sum y^2 / 16.
    EXPECT_NEAR(*f.lasso_dual_obj(X, zero, r0, f.full_grad(X, r0), 1.0), yy / 16.0, 1e-14);
}

TEST(LeastSquares, ResidualShapes) {
    const DenseMatrix X{testref::random_matrix(4, 2, 11)};
    const Vector beta = {1.0, -1.0};
    const Vector xb = X.matvec(beta);
    // A one-entry y is broadcast to every row, and the residual is X beta - y, not y - X beta.
    const Vector r = LeastSquares(Vector{2.0}).init_residual(X, beta);  // broadcast
    for (std::size_t i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(r[i], xb[i] - 2.0);
    // A y of 3 entries against 4 rows throws when the residual is built; weights of the wrong
    // length throw in the constructor.
    EXPECT_THROW(LeastSquares(Vector(3, 0.0)).init_residual(X, beta), InternalError);
    EXPECT_THROW(LeastSquares(Vector(4, 0.0), Vector(3, 1.0)), InternalError);
    // An empty y with an empty residual gives NaN, not 0.
    EXPECT_TRUE(std::isnan(LeastSquares(Vector{}).value(Vector{})));
    // a zero column has Lipschitz constant 0
    Matrix z(3, 1);
    EXPECT_EQ(LeastSquares(Vector(3, 1.0)).coord_lipschitz(DenseMatrix{std::move(z)}, 0), 0.0);
}

// In Gram form the residual is G beta minus the first constructor argument, the value is half its
// squared norm with no division by a row count, the coordinate gradient is the residual's entry,
// and the Lipschitz constant is G's diagonal entry.
TEST(GramLeastSquares, OperationsInGramForm) {
    Matrix g(2, 2);
    // Comma expressions set all four entries; G is symmetric.
    g(0, 0) = 2.0, g(0, 1) = 0.5, g(1, 0) = 0.5, g(1, 1) = 1.0;
    const design::GramDesign G{std::move(g)};
    const GramLeastSquares f({1.0, -1.0}, {2.0, 1.0});
    const Vector beta = {1.0, 2.0};
    const Vector r = f.init_residual(G, beta);  // G beta - xty = (3, 2.5) - (1, -1)
    EXPECT_EQ(r, (Vector{2.0, 3.5}));
    // 0.5 * (2^2 + 3.5^2) = 8.125.
    EXPECT_DOUBLE_EQ(f.value(r), 0.5 * (4.0 + 12.25));
    EXPECT_EQ(f.coord_grad(G, 1, r), 3.5);
    EXPECT_EQ(f.coord_lipschitz(G, 0), 2.0);
    EXPECT_EQ(f.full_grad(G, r), r);
    EXPECT_FALSE(f.sample_weights());
    EXPECT_FALSE(f.lasso_dual_obj(G, beta, r, r, 1.0));
    // Column 2 lies past G's two columns, so asking for its constant throws.
    EXPECT_THROW(f.coord_lipschitz(G, 2), InternalError);
}
