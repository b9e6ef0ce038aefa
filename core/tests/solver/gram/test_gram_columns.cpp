// Gram columns formed feature by feature: the exact gradient of every feature from the taken
// columns, the reduced problem over the taken features, and refusal of a dependent column.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "dunmo/design/dense.hpp"
#include "dunmo/design/multitask.hpp"
#include "solver/gram/row_reduction.hpp"
#include "dunmo/parallel/thread_pool.hpp"
#include "support/kkt.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::solver;
using datafit::LeastSquares;
using design::DenseMatrix;

namespace {

// |X b - y|^2 / (2n)
double objective(const Matrix& x, const Vector& y, const Vector& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < x.rows(); ++i) {
        double v = -y[i];
        for (std::size_t j = 0; j < x.cols(); ++j) v += x(i, j) * b[j];
        s += v * v;
    }
    return s / (2.0 * static_cast<double>(x.rows()));
}

}  // namespace

TEST(GramColumns, GradientAndReducedProblemOverTheTakenFeatures) {
    const std::size_t n = 90, p = 12;
    Matrix x = testref::random_matrix(n, p, 41);
    for (std::size_t i = 0; i < n; ++i) x(i, 4) = 0.0;  // a zero column is never taken
    const Vector y = testref::random_vector(n, 42);
    const DenseMatrix X{Matrix(x)};
    const LeastSquares f(y);
    std::optional<GramColumns> g = GramColumns::make(X, f);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->candidates(), p - 1);
    EXPECT_TRUE(g->zero_column(4));
    // taken in two batches, out of index order; then the rest
    const IndexVector first = {7, 2}, second = {9, 0, 5};
    ASSERT_TRUE(g->add(first));
    ASSERT_TRUE(g->add(second));
    EXPECT_EQ(g->size(), 5u);
    for (int stage = 0; stage < 2; ++stage) {
        // b supported on the taken features
        Vector b(p, 0.0);
        const Vector v = testref::random_vector(p, 43 + static_cast<std::uint64_t>(stage));
        for (std::size_t j = 0; j < p; ++j)
            if (g->taken(j)) b[j] = v[j];
        const Vector want = testref::ls_gradient(x, y, b);
        const Vector got = g->gradient(b);
        for (std::size_t j = 0; j < p; ++j) EXPECT_NEAR(got[j], want[j], 1e-12) << stage << j;
        // the reduced problem: the same objective and the same gradient on the taken features,
        // zero columns elsewhere
        const RowReduced red = g->reduced();
        const Vector r = red.f.init_residual(red.X, b);
        EXPECT_NEAR(red.f.value(r) + red.shift, objective(x, y, b), 1e-12) << stage;
        const Vector gr = red.f.full_grad(red.X, r);
        for (std::size_t j = 0; j < p; ++j) {
            if (g->taken(j)) {
                EXPECT_NEAR(gr[j], want[j], 1e-12) << stage << " feature " << j;
                EXPECT_NEAR(red.f.coord_lipschitz(red.X, j),
                            g->col_sq_norm(j) / static_cast<double>(n), 1e-12);
            } else {
                EXPECT_EQ(red.X.col_sq_norm(j), 0.0) << stage << " feature " << j;
            }
        }
        ASSERT_TRUE(g->complete());
        EXPECT_EQ(g->size(), p - 1);
        EXPECT_FALSE(g->taken(4));
    }
}

TEST(GramColumns, NearlyDependentColumnIsRefused) {
    const std::size_t n = 60, p = 6;
    Matrix x = testref::random_matrix(n, p, 51);
    for (std::size_t i = 0; i < n; ++i) x(i, 3) = 2.0 * x(i, 1) - x(i, 0);
    const DenseMatrix X{Matrix(x)};
    const LeastSquares f(testref::random_vector(n, 52));
    std::optional<GramColumns> g = GramColumns::make(X, f);
    ASSERT_TRUE(g.has_value());
    const IndexVector a = {0, 1};
    ASSERT_TRUE(g->add(a));
    const IndexVector b = {3};
    EXPECT_FALSE(g->add(b));
    // not where it does not apply: sample weights, fewer than p rows (the row reduction of a
    // whole problem: fewer than 2p)
    EXPECT_FALSE(GramColumns::make(X, LeastSquares(Vector(n, 1.0), Vector(n, 1.0))));
    const DenseMatrix wide{testref::random_matrix(p - 1, p, 53)};
    EXPECT_FALSE(GramColumns::make(wide, LeastSquares(Vector(p - 1, 1.0))));
    const DenseMatrix square{testref::random_matrix(2 * p - 1, p, 54)};
    const LeastSquares fs(Vector(2 * p - 1, 1.0));
    EXPECT_TRUE(GramColumns::make(square, fs));
    EXPECT_FALSE(reduce_rows(square, fs));
}

// The factor of many panels (rows below each panel in chunks; X^T X in blocks of columns), on
// pools of any size: the same numbers every time, and R'^T R' = (m / n) X^T X with the same
// objective.
TEST(GramColumns, FactorIsTheSameOnEveryPool) {
    const std::size_t n = 700, p = 300;
    const Matrix x = testref::random_matrix(n, p, 61);
    const Vector y = testref::random_vector(n, 62);
    const DenseMatrix X{Matrix(x)};
    const LeastSquares f(y);
    ThreadPool alone(1);
    const std::optional<RowReduced> ref = reduce_rows(X, f, &alone);
    ASSERT_TRUE(ref.has_value());
    const Matrix& R = ref->X.x();
    ASSERT_EQ(R.rows(), p);
    const double scale = static_cast<double>(p) / static_cast<double>(n);
    for (const auto& [a, b] :
         {std::pair<std::size_t, std::size_t>{0, 0}, {5, 3}, {299, 150}, {299, 299}, {128, 200}}) {
        double rr = 0.0, xx = 0.0;
        for (std::size_t k = 0; k < p; ++k) rr += R(k, a) * R(k, b);
        for (std::size_t i = 0; i < n; ++i) xx += x(i, a) * x(i, b);
        EXPECT_NEAR(rr, scale * xx, 1e-10 * (1.0 + std::fabs(scale * xx))) << a << " " << b;
    }
    const Vector b = testref::random_vector(p, 63);
    EXPECT_NEAR(ref->f.value(ref->f.init_residual(ref->X, b)) + ref->shift, objective(x, y, b),
                1e-10);
    for (std::size_t threads : {2u, 3u, 8u}) {
        ThreadPool pool(threads);
        const std::optional<RowReduced> got = reduce_rows(X, f, &pool);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->X.x().storage(), R.storage()) << threads;
        EXPECT_EQ(got->f.y(), ref->f.y()) << threads;
        EXPECT_EQ(got->shift, ref->shift) << threads;
    }
}

// Several responses over one tall design: the reduced multitask problem has the objective, the
// gradient and the Lipschitz constants of the original at any coefficients (a zero column
// included), the same numbers on every pool, and is refused where the reduction does not apply.
TEST(GramColumns, MultitaskReductionKeepsTheProblem) {
    const std::size_t n = 130, p = 20, T = 3;
    Matrix x = testref::random_matrix(n, p, 71);
    for (std::size_t i = 0; i < n; ++i) x(i, 6) = 0.0;
    const Vector y = testref::random_vector(n * T, 72);
    const design::MultiTaskDesign X(std::make_unique<DenseMatrix>(Matrix(x)), T);
    const LeastSquares f(y);
    ThreadPool alone(1);
    const std::optional<TaskRowReduced> ref = reduce_task_rows(X, f, &alone);
    ASSERT_TRUE(ref.has_value());
    EXPECT_EQ(ref->X->n_samples(), (p - 1) * T);
    EXPECT_EQ(ref->X->n_features(), p * T);
    for (std::uint64_t seed : {73u, 74u}) {
        const Vector b = testref::random_vector(p * T, seed);
        const Vector r = f.init_residual(X, b), rr = ref->f.init_residual(*ref->X, b);
        const double want = f.value(r);
        EXPECT_NEAR(ref->f.value(rr) + ref->shift, want, 1e-12 * (1.0 + want)) << seed;
        const Vector g = f.full_grad(X, r), gr = ref->f.full_grad(*ref->X, rr);
        for (std::size_t j = 0; j < p * T; ++j) EXPECT_NEAR(gr[j], g[j], 1e-12) << seed << j;
    }
    for (std::size_t j = 0; j < p * T; ++j)
        EXPECT_NEAR(ref->f.coord_lipschitz(*ref->X, j), f.coord_lipschitz(X, j), 1e-12) << j;
    const auto& inner = [](const TaskRowReduced& t) -> const DenseMatrix& {
        return dynamic_cast<const DenseMatrix&>(
            dynamic_cast<const design::MultiTaskDesign&>(*t.X).inner());
    };
    for (std::size_t threads : {2u, 3u, 8u}) {
        ThreadPool pool(threads);
        const std::optional<TaskRowReduced> got = reduce_task_rows(X, f, &pool);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(inner(*got).x().storage(), inner(*ref).x().storage()) << threads;
        EXPECT_EQ(got->f.y(), ref->f.y()) << threads;
        EXPECT_EQ(got->shift, ref->shift) << threads;
    }
    // not for sample weights, fewer than 2p rows, a design that is not multitask, or NaN data
    EXPECT_FALSE(reduce_task_rows(X, LeastSquares(y, Vector(n * T, 1.0))));
    const design::MultiTaskDesign low(
        std::make_unique<DenseMatrix>(testref::random_matrix(2 * p - 1, p, 75)), T);
    EXPECT_FALSE(reduce_task_rows(low, LeastSquares(Vector((2 * p - 1) * T, 1.0))));
    EXPECT_FALSE(reduce_task_rows(DenseMatrix(Matrix(x)), LeastSquares(Vector(n, 1.0))));
    Matrix bad = x;
    bad(3, 2) = std::nan("");
    const design::MultiTaskDesign nan_x(std::make_unique<DenseMatrix>(std::move(bad)), T);
    EXPECT_FALSE(reduce_task_rows(nan_x, f));
}
