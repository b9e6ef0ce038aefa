// The re-weighted group path: at every lambda whose re-weighting converged the coefficients
// are a fixed point of the weight rule (they solve the convex surrogate built at themselves),
// for the four kinds; block steps re-weighted at their start lower loss + the nonconvex
// penalty (the group kinds' exactly where their group problem is convex); lambda_max; the
// bookkeeping of max_outer, outer_tol and the screening option; and the weight rules' checks
// reached at the first re-weighting only.
#include <gtest/gtest.h>

#include <cmath>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/error.hpp"
#include "dunmo/penalty/lla.hpp"
#include "dunmo/solver/block_lla_path.hpp"
#include "dunmo/penalty/lla_steps.hpp"
#include "dunmo/parallel/thread_pool.hpp"
#include "support/errors.hpp"
#include "support/kkt.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::testref;
using namespace dunmo::solver;
using Kind = ReweightParams::Kind;

namespace {

struct Problem {
    Matrix x;
    Vector y;
    Groups groups;
};

Problem make_problem(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const std::size_t n = 50, p = 12;
    Matrix x = correlated_matrix(n, p, 4, 0.4, rng);
    Vector truth(p, 0.0);
    truth[0] = 1.5, truth[1] = -1.0, truth[6] = 2.0, truth[10] = 0.3;
    Vector y = response(x, truth, 0.3, rng);
    const std::vector<std::size_t> labels{0, 0, 1, 1, 1, 2, 2, 3, 3, 3, 4, 4};
    return {std::move(x), std::move(y), groups_of(labels, 5)};
}

BlockPathConfig config(std::size_t n_lambdas, ScreeningRule rule = ScreeningRule::Strong) {
    BlockPathConfig cfg;
    cfg.cd.max_iter = 2000;
    cfg.cd.tol = 1e-11;
    cfg.n_lambdas = n_lambdas;
    cfg.lambda_min_ratio = 0.05;
    cfg.screening = rule;
    return cfg;
}

ReweightParams params(Kind kind, const Problem& pr) {
    ReweightParams rp;
    rp.kind = kind;
    rp.group_weights.resize(pr.groups.n_groups());
    for (std::size_t g = 0; g < rp.group_weights.size(); ++g)
        rp.group_weights[g] = std::sqrt(static_cast<double>(pr.groups.members(g).size()));
    rp.coord_weights = Vector(pr.x.cols(), 1.0);
    rp.coord_weights[4] = 0.5;
    rp.shape = (kind == Kind::GroupMcp || kind == Kind::SparseGroupMcp) ? 3.0 : 3.7;
    rp.alpha = 0.4;
    return rp;
}

// The convex problem of the weight rule at beta, as a KKT description.
GroupKkt surrogate_kkt(const ReweightParams& rp, std::span<const double> beta, const Groups& groups,
                       double lam) {
    const VecView b(beta);
    switch (rp.kind) {
        case Kind::GroupMcp:
            return {.gw = penalty::surrogate_weights_group_mcp(b, groups, rp.group_weights, lam,
                                                               rp.shape),
                    .cw = {},
                    .alpha = 1.0};
        case Kind::GroupScad:
            return {.gw = penalty::surrogate_weights_group_scad(b, groups, rp.group_weights, lam,
                                                                rp.shape),
                    .cw = {},
                    .alpha = 1.0};
        default: {
            const auto w =
                rp.kind == Kind::SparseGroupMcp
                    ? penalty::surrogate_sparse_group_mcp(b, groups, rp.group_weights,
                                                          rp.coord_weights, lam, rp.shape, rp.alpha)
                    : penalty::surrogate_sparse_group_scad(
                          b, groups, rp.group_weights, rp.coord_weights, lam, rp.shape, rp.alpha);
            Vector cw(beta.size(), 0.0);
            for (std::size_t g = 0; g < groups.n_groups(); ++g) {
                const auto m = groups.members(g);
                for (std::size_t k = 0; k < m.size(); ++k) cw[m[k]] = w.coord_weights[g][k];
            }
            return {.kind = GroupKkt::Kind::SparseGroup,
                    .gw = w.group_weights,
                    .cw = cw,
                    .alpha = rp.alpha};
        }
    }
}

}  // namespace

TEST(BlockPathLla, ConvergedLambdasAreFixedPointsOfTheirWeightRule) {
    const Problem pr = make_problem(1);
    const RefDense X(pr.x);
    const RefLeastSquares ls(pr.y);
    ThreadPool two(2);
    for (Kind kind :
         {Kind::GroupMcp, Kind::GroupScad, Kind::SparseGroupMcp, Kind::SparseGroupScad}) {
        const ReweightParams rp = params(kind, pr);
        for (bool parallel : {false, true}) {
            BlockPathConfig cfg = config(15);
            cfg.parallel = parallel;
            const BlockLlaPathResult res =
                solve_block_lla_path(X, ls, rp.group_weights, rp, pr.groups, cfg, 50, 1e-10, &two);
            std::size_t n_conv = 0;
            for (std::size_t k = 0; k < res.lambdas.size(); ++k) {
                if (!res.outer_converged[k]) continue;
                ++n_conv;
                const auto row = res.coefs.row(k);
                const std::vector<double> beta(row.begin(), row.end());
                const GroupKkt kkt = surrogate_kkt(rp, beta, pr.groups, res.lambdas[k]);
                EXPECT_LT(kkt_violation(pr.x, pr.y, beta, pr.groups, kkt, res.lambdas[k]), 1e-8)
                    << int(kind) << " k=" << k;
                EXPECT_GE(res.kkt_passes[k], res.outer_iters[k]);
            }
            EXPECT_GE(n_conv, 13u) << int(kind);
            // the path starts at zero and the nonconvex fit leaves the largest effect unshrunk
            for (double v : res.coefs.row(0)) EXPECT_LT(std::fabs(v), 1e-12);  // at the boundary
            EXPECT_NEAR(res.coefs(14, 6), 2.0, 0.3) << int(kind);
        }
    }
}

// A block step re-weighted at its start minimizes a majorizer of loss + nonconvex penalty:
// for any loss whose curvature over the group is at most L, the step from beta_g along
// -grad / L never raises grad . (b - beta_g) + L ||b - beta_g||^2 / 2 + P_g(b) above P_g(beta_g).
// Drawn across the three regimes of each rule (norms inside, at and past the concave part),
// from a point other than the one the penalty was built at: the step is that of the convex
// surrogate built at the step's own start.
TEST(BlockPathLla, ReweightedBlockStepsDescend) {
    std::mt19937_64 rng(17);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const Groups groups = groups_of({0, 0, 0, 0, 1, 1, 1}, 2);
    const double lam = 0.3;
    for (Kind kind :
         {Kind::GroupMcp, Kind::GroupScad, Kind::SparseGroupMcp, Kind::SparseGroupScad}) {
        ReweightParams rp;
        rp.kind = kind;
        rp.group_weights = {1.0, 0.5};
        rp.coord_weights = {1.0, 0.5, 2.0, 1.0, 1.0, 1.0, 0.0};
        rp.shape = (kind == Kind::GroupMcp || kind == Kind::SparseGroupMcp) ? 3.0 : 3.7;
        rp.alpha = 0.4;
        int shrunk = 0;
        for (int draw = 0; draw < 400; ++draw) {
            Vector beta(7), start(7);
            const double scale = 2.0 * lam * rp.shape * unit(rng);
            for (double& b : beta) b = scale * normal(rng) * (unit(rng) < 0.2 ? 0.0 : 1.0);
            for (double& b : start) b = scale * normal(rng);
            // built at the re-weighting's start, stepping from elsewhere
            const penalty::ReweightedSteps steps(rp, start, groups, lam);
            const penalty::GroupPenaltyPtr at_beta =
                penalty::reweighted_surrogate(rp, beta, groups, lam);
            // (1 / L on both sides of the group kinds' convexity limits)
            const double L = 0.15 + 2.5 * unit(rng);
            for (std::size_t g = 0; g < 2; ++g) {
                const auto m = groups.members(g);
                Vector grad(m.size()), z(m.size());
                for (std::size_t k = 0; k < m.size(); ++k) {
                    grad[k] = lam * normal(rng);
                    z[k] = beta[m[k]] - grad[k] / L;
                }
                const Vector z0 = z;
                Vector surrogate_step = z;
                at_beta->prox_group(g, surrogate_step, 1.0 / L);
                steps.prox_group_from(g, z, 1.0 / L, beta, m);
                // a group kind whose one-norm problem is convex at this step (1 / L below gamma,
                // a - 1) takes the nonconvex term's own proximal map: the minimiser of
                // L / 2 ||b - z0||^2 + pen(||b||), on the ray of z0 (pen reads the norm alone)
                const bool sparse = kind == Kind::SparseGroupMcp || kind == Kind::SparseGroupScad;
                const bool mcp = kind == Kind::GroupMcp;
                const double limit = mcp ? rp.shape : rp.shape - 1.0;
                const bool exact = !sparse && 1.0 / L < limit;
                const double level = lam * rp.group_weights[g];
                const auto q = [&](const Vector& b) {
                    double sq = 0.0, nb = 0.0;
                    for (std::size_t k = 0; k < b.size(); ++k) {
                        sq += (b[k] - z0[k]) * (b[k] - z0[k]);
                        nb += b[k] * b[k];
                    }
                    nb = std::sqrt(nb);
                    return 0.5 * L * sq + (mcp ? penalty::mcp_value(nb, level, rp.shape)
                                               : penalty::scad_value(nb, level, rp.shape));
                };
                if (exact) {
                    const double at = q(z);
                    EXPECT_LE(at, q(surrogate_step) + 1e-12 * (1.0 + at)) << int(kind);
                    double nz = 0.0;
                    for (double v : z0) nz += v * v;
                    nz = std::sqrt(nz);
                    for (int i = 0; i <= 400 && nz > 0.0; ++i) {
                        Vector b = z0;
                        for (double& v : b) v *= 2.0 * i / 400.0;
                        EXPECT_LE(at, q(b) + 1e-12 * (1.0 + at)) << int(kind) << " draw " << draw;
                    }
                }
                Vector after = beta;
                double model = 0.0;
                for (std::size_t k = 0; k < m.size(); ++k) {
                    // otherwise the step re-weights at beta: the step of the surrogate built
                    // there
                    if (!exact) {
                        EXPECT_EQ(z[k], surrogate_step[k]) << int(kind);
                    }
                    const double d = z[k] - beta[m[k]];
                    model += grad[k] * d + 0.5 * L * d * d;
                    after[m[k]] = z[k];
                    shrunk += z[k] != 0.0 && std::fabs(d) > 0.0;
                }
                const double before = penalty::reweighted_group_term(rp, beta, m, g, lam);
                EXPECT_LE(model + penalty::reweighted_group_term(rp, after, m, g, lam),
                          before + 1e-12 * (1.0 + before))
                    << int(kind) << " draw " << draw << " group " << g;
            }
        }
        EXPECT_GT(shrunk, 100) << int(kind);  // the draws move coefficients, not only zero them
    }
}

// The smooth part that Newton steps on the working columns' Gram use is the tangent of the
// nonconvex penalty at beta_g: its gradient is the penalty's own (central differences of the
// value), at points whose norms lie in each regime of the rules; every member of a group
// without zeros is free.
TEST(BlockPathLla, ReweightedSmoothPartIsTheTangent) {
    std::mt19937_64 rng(23);
    std::normal_distribution<double> normal;
    const Groups groups = groups_of({0, 0, 0, 1, 1}, 2);
    const double lam = 0.4;
    for (Kind kind :
         {Kind::GroupMcp, Kind::GroupScad, Kind::SparseGroupMcp, Kind::SparseGroupScad}) {
        ReweightParams rp;
        rp.kind = kind;
        rp.group_weights = {1.0, 0.5};
        rp.coord_weights = {1.0, 0.5, 2.0, 1.0, 1.5};
        rp.shape = (kind == Kind::GroupMcp || kind == Kind::SparseGroupMcp) ? 3.0 : 3.7;
        rp.alpha = 0.4;
        std::size_t checked = 0;
        for (int draw = 0; draw < 60; ++draw) {
            Vector beta(5);
            const double scale = 0.05 + 1.5 * std::fabs(normal(rng));
            for (double& b : beta) b = scale * normal(rng);
            const penalty::ReweightedSteps steps(rp, Vector(5, 0.0), groups, lam);
            for (std::size_t g = 0; g < 2; ++g) {
                const auto m = groups.members(g);
                const std::size_t k = m.size();
                Vector bg(k), grad(k), hess(k * k);
                std::vector<char> free(k);
                for (std::size_t i = 0; i < k; ++i) bg[i] = beta[m[i]];
                ASSERT_TRUE(steps.smooth_part(g, bg, free, grad, hess));
                const auto value_at = [&](std::size_t i, double h) {
                    Vector b = beta;
                    b[m[i]] += h;
                    return penalty::reweighted_group_term(rp, b, m, g, lam);
                };
                const double h = 1e-6;
                for (std::size_t i = 0; i < k; ++i) {
                    EXPECT_TRUE(free[i]) << int(kind);
                    const double fd = (value_at(i, h) - value_at(i, -h)) / (2 * h);
                    // (a kink of the rules within h of the point shows as a jump: skip those)
                    if (std::fabs(fd - (value_at(i, 2 * h) - value_at(i, 0.0)) / (2 * h)) > 1e-5)
                        continue;
                    EXPECT_NEAR(grad[i], fd, 1e-6) << int(kind) << " draw " << draw;
                    ++checked;
                }
            }
        }
        EXPECT_GT(checked, 250u) << int(kind);
    }
}

TEST(BlockPathLla, SparseGroupLambdaMaxUsesTheCoordinateWeights) {
    const Problem pr = make_problem(2);
    const RefDense X(pr.x);
    const RefLeastSquares ls(pr.y);
    ReweightParams rp = params(Kind::SparseGroupMcp, pr);
    const BlockLlaPathResult res =
        solve_block_lla_path(X, ls, rp.group_weights, rp, pr.groups, config(3), 10, 1e-8);
    for (double v : res.coefs.row(0)) EXPECT_LT(std::fabs(v), 1e-12);  // at the boundary
    BlockPathConfig below = config(0);
    below.lambdas = std::vector<double>{res.lambdas[0] * 0.98};
    const BlockLlaPathResult near =
        solve_block_lla_path(X, ls, rp.group_weights, rp, pr.groups, below, 10, 1e-8);
    double nrm = 0.0;
    for (double v : near.coefs.row(0)) nrm += std::fabs(v);
    EXPECT_GT(nrm, 0.0);
}

TEST(BlockPathLla, OuterLoopBookkeeping) {
    const Problem pr = make_problem(3);
    const RefDense X(pr.x);
    const RefLeastSquares ls(pr.y);
    const ReweightParams rp = params(Kind::GroupScad, pr);
    // max_outer 0: nothing runs
    BlockLlaPathResult r =
        solve_block_lla_path(X, ls, rp.group_weights, rp, pr.groups, config(4), 0, 1e-6);
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(r.outer_iters[k], 0u);
        EXPECT_FALSE(r.outer_converged[k]);
        EXPECT_EQ(r.inner_iters[k], 0u);
        EXPECT_EQ(r.final_objs[k], 0.0);
        EXPECT_EQ(r.working_set_sizes[k], 5u);
        EXPECT_EQ(r.kkt_passes[k], 0u);
        for (double v : r.coefs.row(k)) EXPECT_EQ(v, 0.0);
    }
    // outer_tol 0: exactly max_outer re-weightings, never converged
    r = solve_block_lla_path(X, ls, rp.group_weights, rp, pr.groups, config(4), 3, 0.0);
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(r.outer_iters[k], 3u);
        EXPECT_FALSE(r.outer_converged[k]);
    }
    // Off: one solve over every group per re-weighting; gap_safe acts as strong
    r = solve_block_lla_path(X, ls, rp.group_weights, rp, pr.groups, config(6, ScreeningRule::Off),
                             10, 1e-8);
    for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(r.kkt_passes[k], r.outer_iters[k]);
        EXPECT_EQ(r.working_set_sizes[k], 5u);
    }
    const auto strong =
        solve_block_lla_path(X, ls, rp.group_weights, rp, pr.groups, config(6), 10, 1e-8);
    const auto gap = solve_block_lla_path(X, ls, rp.group_weights, rp, pr.groups,
                                          config(6, ScreeningRule::GapSafe), 10, 1e-8);
    EXPECT_EQ(strong.coefs.storage(), gap.coefs.storage());
    EXPECT_EQ(strong.kkt_passes, gap.kkt_passes);
    for (std::size_t j = 0; j < strong.coefs.size(); ++j)
        EXPECT_NEAR(strong.coefs.storage()[j], r.coefs.storage()[j], 1e-7);
}

TEST(BlockPathLla, NanDataIsNeverConverged) {
    const Problem pr = make_problem(5);
    const RefDense X(pr.x);
    Vector ynan = pr.y;
    ynan[1] = std::nan("");
    const RefLeastSquares ls(ynan);
    for (Kind kind : {Kind::GroupMcp, Kind::SparseGroupScad}) {
        const ReweightParams rp = params(kind, pr);
        BlockPathConfig cfg = config(0);
        cfg.lambdas = std::vector<double>{0.5, 0.1};
        const auto r = solve_block_lla_path(X, ls, rp.group_weights, rp, pr.groups, cfg, 3, 1e-6);
        EXPECT_FALSE(r.outer_converged[0]) << int(kind);
        EXPECT_FALSE(r.outer_converged[1]) << int(kind);
    }
}

TEST(BlockPathLla, WeightRuleChecksFireAtTheFirstReweighting) {
    const Problem pr = make_problem(4);
    const RefDense X(pr.x);
    const RefLeastSquares ls(pr.y);
    ReweightParams scad = params(Kind::SparseGroupScad, pr);
    scad.shape = 2.0;
    scad.alpha = 2.0;  // the shape is checked first
    EXPECT_EQ(error_text([&] {
                  solve_block_lla_path(X, ls, scad.group_weights, scad, pr.groups, config(3), 5,
                                       1e-6);
              }),
              "SCAD shape parameter `a` must be > 2 (got 2)");
    ReweightParams mcp = params(Kind::SparseGroupMcp, pr);
    mcp.alpha = 1.5;
    EXPECT_EQ(error_text([&] {
                  solve_block_lla_path(X, ls, mcp.group_weights, mcp, pr.groups, config(3), 5,
                                       1e-6);
              }),
              "alpha must be in [0, 1] (got 1.5)");
    // no re-weighting, no check
    EXPECT_EQ(error_text([&] {
                  solve_block_lla_path(X, ls, mcp.group_weights, mcp, pr.groups, config(3), 0,
                                       1e-6);
              }),
              "no error");
    BlockPathConfig none = config(0);
    none.lambdas = std::vector<double>{};
    EXPECT_EQ(error_text([&] {
                  solve_block_lla_path(X, ls, scad.group_weights, scad, pr.groups, none, 5, 1e-6);
              }),
              "no error");
}

TEST(BlockPathLla, SampleWeightedGroupOfDisparateSpreadsIsConvergedOnlyWhereStationary) {
    // group MCP over a column in the millions, a unit one and one of spread 1e-2 under sample
    // weights (no exact group step): settled re-weightings of crawling proximal steps are no
    // proof, so every lambda flagged converged must have each member's step under its own
    // curvature below tol in units of its column's spread, at the slope of the MCP of the
    // group's norm, max(lambda - u / gamma, 0)
    const auto [x, y, w, groups] = disparate_spread_problem(11);
    const RefDense X(x);
    const datafit::LeastSquares ls(y, w);
    ReweightParams rp;
    rp.kind = Kind::GroupMcp;
    rp.group_weights = Vector(2, 1.0);
    rp.shape = 3.0;
    BlockPathConfig cfg = config(15);
    cfg.cd.max_iter = 100;
    cfg.cd.tol = 1e-6;
    const BlockLlaPathResult res =
        solve_block_lla_path(X, ls, rp.group_weights, rp, groups, cfg, 10, 1e-6);
    std::size_t settled = 0;
    for (std::size_t k = 0; k < res.lambdas.size(); ++k) {
        if (!res.outer_converged[k]) continue;
        ++settled;
        const double lam = res.lambdas[k];
        const auto row = res.coefs.row(k);
        const double worst =
            weighted_group_step(x, y, w, std::vector<double>(row.begin(), row.end()), groups,
                                [lam](double u) { return std::fmax(lam - u / 3.0, 0.0); });
        EXPECT_LT(worst, 2e-6) << "lambda " << k;
    }
    EXPECT_GE(settled, 1u);
}
