// When the coordinate sweeps stop and what they report then: empty working sets, no sweeps,
// a zero tolerance, zero columns, NaN in the data, the start or the penalty, and an objective
// floor that ends a solve unconverged.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/penalty/separable.hpp"
#include "dunmo/solver/cd/coordinate_descent.hpp"
#include "support/lasso_problem.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::solver;
using datafit::LeastSquares;
using design::DenseMatrix;
using penalty::ElasticNet;
using penalty::Mcp;
using Problem = testref::LassoProblem;
using testref::lasso_problem;

TEST(CoordinateDescent, DegenerateCalls) {
    const Problem pb = lasso_problem(10, 4, 30);
    const ElasticNet pen(Vector(4, 1.0), 0.1, 1.0);
    const Vector start = {0.5, 0.0, -0.5, 1.0};
    // empty working set: immediate, converged, objective at the start, whatever max_iter
    for (std::size_t mi : {0u, 10u}) {
        const CdResult r = cd_solve_subset(start, {}, pb.X, pb.f, pen, {.max_iter = mi});
        EXPECT_EQ(r.iters, 0u);
        EXPECT_TRUE(r.converged);
        EXPECT_EQ(r.beta, start);
        EXPECT_DOUBLE_EQ(r.objective, pb.f.value(r.residual) + pen.value(start));
    }
    // max_iter 0: nothing moves, not converged, objective 0
    const std::size_t ws[] = {0, 2};
    const CdResult r0 = cd_solve_subset(start, ws, pb.X, pb.f, pen, {.max_iter = 0});
    EXPECT_EQ(r0.iters, 0u);
    EXPECT_FALSE(r0.converged);
    EXPECT_EQ(r0.objective, 0.0);
    EXPECT_EQ(r0.beta, start);
    // tol 0 never converges: exactly max_iter sweeps; coordinates outside the set stay put
    const CdResult rt = cd_solve_subset(start, ws, pb.X, pb.f, pen, {.max_iter = 7, .tol = 0.0});
    EXPECT_EQ(rt.iters, 7u);
    EXPECT_FALSE(rt.converged);
    EXPECT_EQ(rt.beta[1], 0.0);
    EXPECT_EQ(rt.beta[3], 1.0);
    // the returned residual is X beta - y
    const Vector r_ref = pb.f.init_residual(pb.X, rt.beta);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_NEAR(rt.residual[i], r_ref[i], 1e-12);
    // out-of-range index
    const std::size_t bad[] = {4};
    EXPECT_THROW(cd_solve_subset(start, bad, pb.X, pb.f, pen, {}), InternalError);
}

TEST(CoordinateDescent, ZeroColumnsConvergeInOneSweep) {
    Matrix x(5, 2);
    for (std::size_t i = 0; i < 5; ++i) x(i, 1) = 1.0;
    const DenseMatrix X{std::move(x)};
    const LeastSquares f(Vector(5, 1.0));
    const ElasticNet pen({1.0, 1.0}, 0.1, 1.0);
    const std::size_t ws[] = {0};
    const CdResult r = cd_solve_subset({0.25, 0.0}, ws, X, f, pen, {});
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.iters, 1u);
    EXPECT_EQ(r.beta[0], 0.25);
}

TEST(CoordinateDescent, NanIsNeverConverged) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Problem pb = lasso_problem(12, 3, 40);
    const ElasticNet pen(Vector(3, 1.0), 0.1, 1.0);
    // NaN in the response
    Vector y = pb.f.y();
    y[3] = nan;
    const CdSolveResult a = cd_solve(pb.X, LeastSquares(y), pen, {.max_iter = 20});
    EXPECT_FALSE(a.converged);
    // NaN warm start on a coordinate that cannot move (zero column)
    Matrix x(4, 2);
    for (std::size_t i = 0; i < 4; ++i) x(i, 0) = static_cast<double>(i);
    const DenseMatrix X{std::move(x)};
    const CdResult b =
        cd_solve_subset({0.0, nan}, std::vector<std::size_t>{0, 1}, X, LeastSquares(Vector(4, 1.0)),
                        ElasticNet({1, 1}, 0.1, 1.0), {.max_iter = 20});
    EXPECT_FALSE(b.converged);
    // NaN from the penalty (MCP with a NaN gamma)
    for (auto acc : {std::optional<std::size_t>{}, std::optional<std::size_t>{5}}) {
        const CdSolveResult c = cd_solve(pb.X, pb.f, Mcp(Vector(3, 1.0), 0.1, std::nan("")),
                                         {.acceleration = acc, .max_iter = 30});
        bool has_nan = false;
        for (double v : c.beta) has_nan = has_nan || std::isnan(v);
        EXPECT_TRUE(has_nan);
        EXPECT_FALSE(c.converged);
    }
}

TEST(CoordinateDescent, ObjectiveFloorStopsTheSweepsUnconverged) {
    // two nearly collinear columns: the sweeps zigzag down a long valley
    Matrix x = testref::random_matrix(30, 2, 60);
    for (std::size_t i = 0; i < 30; ++i) x(i, 1) = x(i, 0) + 0.1 * x(i, 1);
    const DenseMatrix X(std::move(x));
    const LeastSquares f(testref::sparse_response(testref::random_matrix(30, 2, 61), 2, 62));
    const ElasticNet pen(Vector(2, 1.0), 1e-3, 1.0);
    const std::size_t ws[] = {0, 1};
    const Vector zero(2, 0.0);
    const CdConfig plain{.acceleration = {}, .max_iter = 100000, .tol = 1e-10};
    const CdResult full = cd_solve_subset(zero, ws, X, f, pen, plain);
    ASSERT_TRUE(full.converged);
    const double start = f.value(f.init_residual(X, zero));
    // a floor between the start and the minimum: the first sweep that ends below it is the last
    SolveContext floored;
    floored.objective_floor = full.objective + 1e-3 * (start - full.objective);
    const CdResult stop = cd_solve_subset(zero, ws, X, f, pen, plain, floored);
    EXPECT_FALSE(stop.converged);
    EXPECT_GT(stop.iters, 2u);
    EXPECT_LT(stop.iters, full.iters);
    EXPECT_LT(stop.objective, floored.objective_floor);
    EXPECT_NEAR(stop.objective, f.value(stop.residual) + pen.value(stop.beta), 1e-14);
    CdConfig before = plain;
    before.max_iter = stop.iters - 1;
    EXPECT_GE(cd_solve_subset(zero, ws, X, f, pen, before).objective, floored.objective_floor);
    // a floor below the minimum (or NaN) changes nothing
    for (double floor : {full.objective - 1.0, std::numeric_limits<double>::quiet_NaN()}) {
        floored.objective_floor = floor;
        const CdResult same = cd_solve_subset(zero, ws, X, f, pen, plain, floored);
        EXPECT_TRUE(same.converged);
        EXPECT_EQ(same.iters, full.iters);
        EXPECT_EQ(same.beta, full.beta);
    }
}
