// Anderson extrapolation of the sweeps: its weights in any units of the iterates, the small
// dense solver they come from, memories longer than the solve, exact equivariance in the units
// of the response, and the extrapolated residual kept equal to X beta - y.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <random>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/linalg/dense_solve.hpp"
#include "dunmo/penalty/separable.hpp"
#include "dunmo/solver/cd/coordinate_descent.hpp"
#include "solver/accel/anderson.hpp"
#include "support/lasso_problem.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::solver;
using dunmo::linalg::solve_small;
using datafit::LeastSquares;
using design::DenseMatrix;
using penalty::ElasticNet;
using Problem = testref::LassoProblem;
using testref::lasso_problem;

namespace {

Matrix square(std::initializer_list<double> rows_flat, std::size_t n) {
    Matrix a(n, n, Layout::RowMajor);
    std::copy(rows_flat.begin(), rows_flat.end(), a.data());
    return a;
}

}  // namespace

TEST(SolveSmall, SmallSystems) {
    EXPECT_FALSE(solve_small(square({1, 1, 1, 1}, 2), {1.0, 2.0}));
    const auto x = solve_small(square({0, 1, 1, 0}, 2), {2.0, 3.0});
    ASSERT_TRUE(x);
    EXPECT_EQ(*x, (Vector{3.0, 2.0}));
    const auto e = solve_small(Matrix(0, 0), {});
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->empty());
    // a well-conditioned 5 x 5 system, checked through its residual
    Matrix a = testref::random_matrix(5, 5, 3);
    for (std::size_t i = 0; i < 5; ++i) a(i, i) += 5.0;
    const Vector b = testref::random_vector(5, 4);
    const auto s = solve_small(a, b);
    ASSERT_TRUE(s);
    for (std::size_t i = 0; i < 5; ++i) {
        double v = 0.0;
        for (std::size_t j = 0; j < 5; ++j) v += a(i, j) * (*s)[j];
        EXPECT_NEAR(v, b[i], 1e-12);
    }
    EXPECT_THROW(solve_small(Matrix(3, 2), Vector(3)), InternalError);
    EXPECT_THROW(solve_small(Matrix(2, 2), Vector(1)), InternalError);
}

TEST(CoordinateDescent, AndersonMemoryBeyondTheSweepsIsPlainDescent) {
    const Problem pb = lasso_problem(20, 6, 35);
    const ElasticNet pen(Vector(6, 1.0), 0.05, 1.0);
    const CdSolveResult plain = cd_solve(pb.X, pb.f, pen, {.acceleration = {}, .max_iter = 30});
    for (std::size_t m : {std::size_t{31}, std::numeric_limits<std::size_t>::max()}) {
        const CdSolveResult a = cd_solve(pb.X, pb.f, pen, {.acceleration = m, .max_iter = 30});
        EXPECT_EQ(a.beta, plain.beta);
        EXPECT_EQ(a.iters, plain.iters);
    }
}

TEST(Anderson, WeightsDoNotDependOnTheScaleOfTheDifferences) {
    // nearly collinear differences, as in the linearly converging tail of a solve: their Gram
    // matrix is singular up to the relative ridge
    constexpr std::size_t len = 30, m = 5;
    const Vector base = testref::random_vector(len, 41);
    const Vector noise = testref::random_vector(len * m, 42);
    Vector U(len * m);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t c = 0; c < len; ++c)
            U[i * len + c] =
                std::pow(0.7, static_cast<double>(i)) * base[c] + 1e-7 * noise[i * len + c];
    const std::optional<Vector> ref = anderson_weights_of_differences(U.data(), len, m);
    ASSERT_TRUE(ref.has_value());
    EXPECT_NEAR(std::accumulate(ref->begin(), ref->end(), 0.0), 1.0, 1e-12);
    // the same differences in other units (powers of two: exact), down to coefficient moves
    // of 1e-12 and up to 1e9, give the same weights bit for bit
    for (int e : {-40, -20, -3, 7, 30}) {
        Vector Us = U;
        for (double& v : Us) v = std::ldexp(v, e);
        const std::optional<Vector> a = anderson_weights_of_differences(Us.data(), len, m);
        ASSERT_TRUE(a.has_value()) << "scale 2^" << e;
        for (std::size_t i = 0; i < m; ++i) EXPECT_EQ((*a)[i], (*ref)[i]) << "scale 2^" << e;
    }
    // exactly collinear differences: the ridge keeps the system solvable, and by symmetry
    // every iterate gets the same weight
    Vector col(len * m);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t c = 0; c < len; ++c) col[i * len + c] = std::ldexp(base[c], -30);
    const std::optional<Vector> same = anderson_weights_of_differences(col.data(), len, m);
    ASSERT_TRUE(same.has_value());
    for (double v : *same) EXPECT_NEAR(v, 0.2, 1e-6);  // a 1e10-conditioned system
    Vector zero(len * m, 0.0);
    EXPECT_FALSE(anderson_weights_of_differences(zero.data(), len, m).has_value());
}

TEST(CoordinateDescent, AcceleratedSolveIsEquivariantInTheUnitsOfTheResponse) {
    // An ill-conditioned lasso (correlated columns, small lambda) on y and on y * 2^-12 with
    // lambda and tol scaled alike: every operation scales exactly, so the two solves take the
    // same sweeps and extrapolations and end at the same coefficients up to the factor.
    std::mt19937_64 rng(7);
    Matrix x = testref::correlated_matrix(60, 40, 10, 0.9, rng);
    const Vector y = testref::sparse_response(x, 6, 8);
    const DenseMatrix X(std::move(x));
    const Vector w(40, 1.0);
    const double s = std::ldexp(1.0, -12);
    Vector ys = y;
    for (double& v : ys) v *= s;
    const CdConfig cfg{.acceleration = 5, .max_iter = 20000, .tol = 1e-9};
    const CdConfig cfg_s{.acceleration = 5, .max_iter = 20000, .tol = 1e-9 * s};
    const CdSolveResult a = cd_solve(X, LeastSquares(y), ElasticNet(w, 1e-3, 1.0), cfg);
    const CdSolveResult b = cd_solve(X, LeastSquares(ys), ElasticNet(w, 1e-3 * s, 1.0), cfg_s);
    ASSERT_TRUE(a.converged);
    EXPECT_EQ(b.iters, a.iters);
    for (std::size_t j = 0; j < 40; ++j) EXPECT_EQ(b.beta[j], a.beta[j] * s) << j;
    // and the extrapolation pays: plain descent needs more sweeps on this problem
    const CdSolveResult plain =
        cd_solve(X, LeastSquares(y), ElasticNet(w, 1e-3, 1.0),
                 {.acceleration = std::nullopt, .max_iter = 20000, .tol = 1e-9});
    EXPECT_LT(2 * a.iters, plain.iters);
}

TEST(CoordinateDescent, ExtrapolatedResidualsStayTheResidualOfTheCoefficients) {
    // Working sets below and above the size from which the extrapolated residual is combined
    // from the history: the returned residual is X beta - y either way, and the solve optimal.
    std::mt19937_64 rng(11);
    Matrix x = testref::correlated_matrix(50, 40, 10, 0.9, rng);
    const Vector y = testref::sparse_response(x, 6, 12);
    const DenseMatrix X(Matrix{x});
    const LeastSquares f(y);
    const ElasticNet pen(Vector(40, 1.0), 1e-3, 1.0);
    for (std::size_t size : {10, 40}) {
        IndexVector ws(size);
        std::iota(ws.begin(), ws.end(), std::size_t{0});
        const CdResult r = cd_solve_subset(Vector(40, 0.0), ws, X, f, pen,
                                           {.acceleration = 5, .max_iter = 20000, .tol = 1e-11});
        ASSERT_TRUE(r.converged) << size;
        const Vector direct = f.init_residual(X, r.beta);
        for (std::size_t i = 0; i < 50; ++i) EXPECT_NEAR(r.residual[i], direct[i], 1e-11) << size;
        const Vector g = f.full_grad(X, direct);
        for (std::size_t j : ws) {
            const double v = r.beta[j] == 0.0 ? std::max(0.0, std::fabs(g[j]) - 1e-3)
                                              : std::fabs(g[j] + 1e-3 * (r.beta[j] > 0 ? 1 : -1));
            EXPECT_LT(v, 1e-8) << size << " " << j;
        }
    }
}
