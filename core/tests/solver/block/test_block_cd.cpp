// Block coordinate descent: the sweep loop's edge cases, the optimality conditions on
// correlated and cancelling groups, extrapolated sweeps, and exact group steps on the groups
// that hold their eigen-decomposition (the group step constants and curvature:
// test_block_cd_curvature.cpp; the parallel solver: test_block_cd_parallel.cpp; multitask
// designs: test_block_cd_multitask.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "dunmo/design/dense.hpp"
#include "dunmo/error.hpp"
#include "dunmo/penalty/group.hpp"
#include "dunmo/solver/block/block_cd.hpp"
#include "dunmo/parallel/thread_pool.hpp"
#include "support/kkt.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::testref;
using dunmo::penalty::GroupLasso;
using dunmo::penalty::SparseGroupLasso;
using dunmo::solver::block_cd_solve_subset_parallel;
using dunmo::solver::block_cd_solve_subset;
using dunmo::solver::CdConfig;
using dunmo::solver::group_lipschitz_cache;
using dunmo::parallel::ThreadPool;

TEST(BlockCd, EdgeCasesOfTheSweepLoop) {
    std::mt19937_64 rng(3);
    const Matrix x = random_matrix(20, 4, rng);
    const RefDense X(x);
    const Vector y = response(x, Vector{1.0, -1.0, 0.5, 0.0}, 0.1, rng);
    const RefLeastSquares ls(y);
    const Groups groups = Groups::from_csr({0, 2, 4}, {0, 1, 2, 3});
    const Vector lip = group_lipschitz_cache(X, groups);
    const GroupLasso pen(Vector{1.0, 1.0}, 0.05);
    for (bool parallel : {false, true}) {
        auto solve = [&](Vector beta, const IndexVector& ws, const CdConfig& cfg) {
            return parallel
                       ? block_cd_solve_subset_parallel(std::move(beta), ws, lip, X, ls, pen,
                                                        groups, cfg)
                       : block_cd_solve_subset(std::move(beta), ws, lip, X, ls, pen, groups, cfg);
        };
        // empty working set: no sweep, converged, objective at the given point
        const Vector start{0.5, 0.0, 0.0, 0.0};
        auto e = solve(start, {}, CdConfig{.max_iter = 0});
        EXPECT_EQ(e.iters, 0u);
        EXPECT_TRUE(e.converged);
        EXPECT_EQ(e.beta, start);
        EXPECT_DOUBLE_EQ(e.objective,
                         ls.value(ls.init_residual(X, start)) + pen.value(start, groups));
        // max_iter 0: nothing runs
        auto z = solve(start, all_indices(2), CdConfig{.max_iter = 0});
        EXPECT_EQ(z.iters, 0u);
        EXPECT_FALSE(z.converged);
        EXPECT_EQ(z.objective, 0.0);
        EXPECT_EQ(z.beta, start);
        // tol 0 never converges
        auto t = solve(Vector(4, 0.0), all_indices(2), CdConfig{.max_iter = 7, .tol = 0.0});
        EXPECT_EQ(t.iters, 7u);
        EXPECT_FALSE(t.converged);
        // NaN in the response: never reported converged
        Vector ynan = y;
        ynan[3] = std::nan("");
        const RefLeastSquares lsn(ynan);
        auto nres = parallel ? block_cd_solve_subset_parallel(Vector(4, 0.0), all_indices(2), lip,
                                                              X, lsn, pen, groups, CdConfig{})
                             : block_cd_solve_subset(Vector(4, 0.0), all_indices(2), lip, X, lsn,
                                                     pen, groups, CdConfig{});
        EXPECT_FALSE(nres.converged);
        // a group with a zero step constant keeps its coefficients
        Matrix xz = x;
        for (std::size_t i = 0; i < 20; ++i) xz(i, 2) = xz(i, 3) = 0.0;
        const RefDense XZ(xz);
        const Vector lipz = group_lipschitz_cache(XZ, groups);
        ASSERT_EQ(lipz[1], 0.0);
        const Vector warm{0.0, 0.0, 0.5, -0.25};
        const auto kept = parallel ? block_cd_solve_subset_parallel(warm, all_indices(2), lipz, XZ,
                                                                    ls, pen, groups, CdConfig{})
                                   : block_cd_solve_subset(warm, all_indices(2), lipz, XZ, ls, pen,
                                                           groups, CdConfig{});
        EXPECT_EQ(kept.beta[2], 0.5);
        EXPECT_EQ(kept.beta[3], -0.25);
        // bad working-set entries are caught
        EXPECT_THROW(solve(Vector(4, 0.0), {2}, CdConfig{}), InternalError);
    }
}

TEST(BlockCd, ReachesOptimalityOnCorrelatedAndCancellingGroups) {
    std::mt19937_64 rng(11);
    const std::size_t n = 40;
    // negatively correlated pairs within groups, and a group of columns x and -x
    Matrix x = correlated_matrix(n, 8, 2, -0.43, rng);
    for (std::size_t i = 0; i < n; ++i) x(i, 7) = -x(i, 6);
    const Vector truth{1.0, 0.5, 0.0, 0.0, -0.8, 0.6, 1.5, 0.0};
    const Vector y = response(x, truth, 0.1, rng);
    const RefDense X(x);
    const RefLeastSquares ls(y);
    const Groups groups = Groups::from_csr({0, 2, 4, 6, 8}, {0, 1, 2, 3, 4, 5, 6, 7});
    const Vector lip = group_lipschitz_cache(X, groups);
    const Vector gw{1.0, 1.0, std::sqrt(2.0), 1.0};
    const double lam = 0.05;
    const CdConfig cfg{.max_iter = 5000, .tol = 1e-11};
    const GroupLasso pen(gw, lam);
    for (bool parallel : {false, true}) {
        const auto res = parallel ? block_cd_solve_subset_parallel(Vector(8, 0.0), all_indices(4),
                                                                   lip, X, ls, pen, groups, cfg)
                                  : block_cd_solve_subset(Vector(8, 0.0), all_indices(4), lip, X,
                                                          ls, pen, groups, cfg);
        ASSERT_TRUE(res.converged) << parallel;
        EXPECT_LT(kkt_violation(x, y, res.beta, groups, {.gw = gw, .cw = {}, .alpha = 1.0}, lam),
                  1e-8)
            << parallel;
        // the cancelling group is fitted: its net effect b6 - b7 carries the signal
        EXPECT_GT(res.beta[6] - res.beta[7], 1.0) << parallel;
    }
}

TEST(BlockCd, ExtrapolatedSweepsReachThePlainSolution) {
    // Warm starts down a lambda sequence on a working set of every other group: groups enter
    // after the sweeps on the non-zero groups, extrapolated steps are taken, and every solve
    // ends optimal on its working set, with the groups outside it untouched. Group lasso and
    // sparse-group lasso.
    std::mt19937_64 rng(23);
    const std::size_t n = 60, G = 12, k = 3, p = G * k;
    const Matrix x = correlated_matrix(n, p, 6, 0.8, rng);
    Vector truth(p, 0.0);
    for (std::size_t j : {0u, 1u, 6u, 13u, 20u, 24u, 25u, 32u}) truth[j] = j % 2 ? 1.0 : -0.7;
    const Vector y = response(x, truth, 0.2, rng);
    const RefDense X(x);
    const RefLeastSquares ls(y);
    std::vector<std::size_t> ptr{0}, idx(p);
    for (std::size_t g = 0; g < G; ++g) ptr.push_back(ptr.back() + k);
    for (std::size_t j = 0; j < p; ++j) idx[j] = j;
    const Groups groups = Groups::from_csr(ptr, idx);
    const Vector lip = group_lipschitz_cache(X, groups);
    const Vector gw(G, 1.0);
    IndexVector ws;
    for (std::size_t g = 0; g < G; g += 2) ws.push_back(g);
    for (bool sparse_group : {false, true}) {
        Vector beta(p, 0.0);
        std::size_t entered = 0;
        for (double lam : {0.4, 0.15, 0.05, 0.02}) {
            const GroupLasso gl(gw, lam);
            const SparseGroupLasso sgl(std::vector<Vector>(G, Vector(k, 1.0)), gw, lam, 0.5);
            const penalty::GroupPenalty& pen =
                sparse_group ? static_cast<const penalty::GroupPenalty&>(sgl) : gl;
            const CdConfig cfg{.max_iter = 200000, .tol = 1e-12};
            const auto acc = block_cd_solve_subset(beta, ws, lip, X, ls, pen, groups, cfg);
            ASSERT_TRUE(acc.converged) << lam;
            // optimal on the working set: the conditions of its groups, the others fixed
            const Vector g = ls_gradient(x, y, acc.beta);
            Vector g_ws(p, 0.0), b_ws(p, 0.0);
            for (std::size_t gi : ws)
                for (std::size_t j : groups.members(gi)) g_ws[j] = g[j], b_ws[j] = acc.beta[j];
            const GroupKkt kk{
                .kind = sparse_group ? GroupKkt::Kind::SparseGroup : GroupKkt::Kind::Lasso,
                .gw = gw,
                .cw = {},
                .alpha = sparse_group ? 0.5 : 1.0};
            EXPECT_LT(group_kkt_violation_at(g_ws, b_ws, groups, kk, lam), 1e-9) << lam;
            for (std::size_t gi = 1; gi < G; gi += 2)
                for (std::size_t j : groups.members(gi)) EXPECT_EQ(acc.beta[j], beta[j]);
            for (std::size_t gi : ws) {
                const auto mem = groups.members(gi);
                const bool was = std::any_of(mem.begin(), mem.end(),
                                             [&](std::size_t j) { return beta[j] != 0.0; });
                const bool is = std::any_of(mem.begin(), mem.end(),
                                            [&](std::size_t j) { return acc.beta[j] != 0.0; });
                entered += !was && is;
            }
            beta = acc.beta;
        }
        EXPECT_GE(entered, 3u) << sparse_group;  // groups entered along the sequence
    }
}

TEST(BlockCd, ExactGroupStepsReachTheSameMinimiser) {
    // Least squares with the groups' eigendecompositions: each group step minimises the
    // objective over its group exactly (group lasso, group elastic net). A table of groups:
    // strongly correlated pairs, a group holding a column twice (singular curvature: proximal
    // steps), an unpenalized group (weight 0) and a single column. Sequential and parallel
    // solvers reach the minimiser of the proximal sweeps and its optimality conditions, in no
    // more sweeps.
    std::mt19937_64 rng(41);
    const std::size_t n = 50, p = 12;
    Matrix x = correlated_matrix(n, p, 4, 0.9, rng);
    for (std::size_t i = 0; i < n; ++i) x(i, 7) = x(i, 6);  // group 2 holds a column twice
    Vector truth(p, 0.0);
    truth[0] = 1.0, truth[1] = -0.6, truth[4] = 0.8, truth[6] = 0.5, truth[9] = -1.2;
    const Vector y = response(x, truth, 0.3, rng);
    const RefDense X(x);
    const datafit::LeastSquares ls(y);
    const Groups groups = Groups::from_csr({0, 3, 6, 8, 11, 12}, all_indices(p));
    const solver::GroupCurvature curv = solver::group_curvature_cache(X, groups, true);
    ASSERT_TRUE(solver::exact_group_steps_apply(ls));
    EXPECT_FALSE(solver::exact_group_steps_apply(RefLeastSquares(y)));
    for (std::size_t g = 0; g < 4; ++g) EXPECT_TRUE(curv.eigen.has(g)) << g;
    EXPECT_FALSE(curv.eigen.has(4));  // a single column: its step is already exact
    EXPECT_EQ(curv.lipschitz, group_lipschitz_cache(X, groups));
    const Vector gw{1.0, std::sqrt(3.0), 1.0, 0.0, 1.0};
    const CdConfig cfg{.max_iter = 100000, .tol = 1e-12};
    for (const double alpha : {1.0, 0.4}) {
        for (const double lam : {0.3, 0.05}) {
            const penalty::GroupElasticNet enet(gw, lam, alpha);
            const GroupLasso gl(gw, lam);
            const penalty::GroupPenalty& pen =
                alpha == 1.0 ? static_cast<const penalty::GroupPenalty&>(gl) : enet;
            const auto plain = block_cd_solve_subset(Vector(p, 0.0), all_indices(5), curv.lipschitz,
                                                     X, ls, pen, groups, cfg);
            const auto exact = block_cd_solve_subset(Vector(p, 0.0), all_indices(5), curv.lipschitz,
                                                     X, ls, pen, groups, cfg, &curv.eigen);
            ThreadPool two(2);
            const auto par =
                block_cd_solve_subset_parallel(Vector(p, 0.0), all_indices(5), curv.lipschitz, X,
                                               ls, pen, groups, cfg, &two, &curv.eigen);
            ASSERT_TRUE(plain.converged && exact.converged && par.converged) << alpha << lam;
            EXPECT_LE(exact.iters, plain.iters) << alpha << lam;
            const GroupKkt kk{
                .kind = alpha == 1.0 ? GroupKkt::Kind::Lasso : GroupKkt::Kind::ElasticNet,
                .gw = gw,
                .cw = {},
                .alpha = alpha};
            for (const auto* r : {&exact, &par}) {
                EXPECT_NEAR(r->objective, plain.objective, 1e-12) << alpha << lam;
                for (std::size_t j = 0; j < p; ++j) {
                    if (j == 6 || j == 7) continue;
                    EXPECT_NEAR(r->beta[j], plain.beta[j], 1e-7) << j;
                }
                // the twin columns are fitted only through their sum
                EXPECT_NEAR(r->beta[6] + r->beta[7], plain.beta[6] + plain.beta[7], 1e-7);
                EXPECT_LT(kkt_violation(x, y, r->beta, groups, kk, lam), 1e-8) << alpha << lam;
            }
        }
    }
}

TEST(BlockCd, ExactGroupStepSolvesALoneGroupAtOnce) {
    // One group of 6 correlated columns: the first sweep lands on the minimiser and the
    // second only confirms it, from a cold and from a warm start; the same group under
    // proximal steps needs many sweeps.
    std::mt19937_64 rng(43);
    const std::size_t n = 30, p = 6;
    const Matrix x = correlated_matrix(n, p, p, 0.95, rng);
    const Vector y = response(x, Vector{1.0, -1.0, 0.5, 0.0, 2.0, -0.3}, 0.1, rng);
    const RefDense X(x);
    const datafit::LeastSquares ls(y);
    const Groups groups = Groups::from_csr({0, 6}, all_indices(p));
    const solver::GroupCurvature curv = solver::group_curvature_cache(X, groups, true);
    const GroupLasso pen(Vector{1.0}, 0.2);
    const CdConfig cfg{.max_iter = 100000, .tol = 1e-10};
    for (const Vector& start : {Vector(p, 0.0), Vector{3.0, 0.0, -1.0, 0.0, 0.0, 4.0}}) {
        const auto r = block_cd_solve_subset(start, all_indices(1), curv.lipschitz, X, ls, pen,
                                             groups, cfg, &curv.eigen);
        ASSERT_TRUE(r.converged);
        EXPECT_LE(r.iters, 2u);
        EXPECT_LT(kkt_violation(x, y, r.beta, groups, {.gw = {1.0}, .cw = {}, .alpha = 1.0}, 0.2),
                  1e-10);
    }
    const auto slow = block_cd_solve_subset(Vector(p, 0.0), all_indices(1), curv.lipschitz, X, ls,
                                            pen, groups, cfg);
    EXPECT_GT(slow.iters, 10u);
    // a group whose gradient stays inside the ball stays at zero in one sweep
    const GroupLasso strong(Vector{1.0}, 1e3);
    const auto zero = block_cd_solve_subset(Vector(p, 0.0), all_indices(1), curv.lipschitz, X, ls,
                                            strong, groups, cfg, &curv.eigen);
    EXPECT_EQ(zero.beta, Vector(p, 0.0));
    EXPECT_EQ(zero.iters, 1u);
}

TEST(BlockCd, ExactSparseGroupStepOnAnIllConditionedGroup) {
    // One group of 5 columns correlated at 0.995, one of them 20 times the others' spread (an
    // ill-conditioned group), under the sparse-group lasso: the group's exact step (coordinate
    // sweeps on its curvature, finished by Newton steps on the support) lands on the minimiser in
    // a few sweeps of the solver, whether the L1 terms hold members at zero or not, from a cold
    // and a warm start; proximal sweeps get there only after many sweeps.
    std::mt19937_64 rng(47);
    const std::size_t n = 40, p = 5;
    Matrix x = correlated_matrix(n, p, p, 0.995, rng);
    for (std::size_t i = 0; i < n; ++i) x(i, 4) *= 20.0;
    const Vector y = response(x, Vector{1.5, 0.0, -0.8, 0.0, 0.03}, 0.2, rng);
    const RefDense X(x);
    const datafit::LeastSquares ls(y);
    const Groups groups = Groups::from_csr({0, 5}, all_indices(p));
    const solver::GroupCurvature curv = solver::group_curvature_cache(X, groups, true);
    ASSERT_TRUE(curv.eigen.has(0));
    const CdConfig cfg{.max_iter = 1000000, .tol = 1e-11};
    for (const double lam : {0.2, 0.05, 0.005}) {
        const SparseGroupLasso pen(std::vector<Vector>{Vector(p, 1.0)}, Vector{1.0}, lam, 0.5);
        const GroupKkt kk{.kind = GroupKkt::Kind::SparseGroup, .gw = {1.0}, .cw = {}, .alpha = 0.5};
        const auto plain = block_cd_solve_subset(Vector(p, 0.0), all_indices(1), curv.lipschitz, X,
                                                 ls, pen, groups, cfg);
        ASSERT_TRUE(plain.converged) << lam;
        for (const Vector& start : {Vector(p, 0.0), Vector{1.0, 0.5, -1.0, 0.0, 0.2}}) {
            const auto r = block_cd_solve_subset(start, all_indices(1), curv.lipschitz, X, ls, pen,
                                                 groups, cfg, &curv.eigen);
            ASSERT_TRUE(r.converged) << lam;
            EXPECT_LE(r.iters, 4u) << lam;
            EXPECT_LT(kkt_violation(x, y, r.beta, groups, kk, lam), 1e-9) << lam;
            for (std::size_t j = 0; j < p; ++j) EXPECT_NEAR(r.beta[j], plain.beta[j], 1e-6) << j;
        }
        EXPECT_GE(plain.iters, 15u) << lam;
    }
}
