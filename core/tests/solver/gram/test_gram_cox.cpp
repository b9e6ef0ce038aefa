// Gram solves of the Cox loss's exact quadratic model: optimality of the group lasso on
// columns correlated across groups with tied times and censoring, and the re-weighted group
// and sparse-group terms (MCP, SCAD) across correlated groups.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "dunmo/datafit/cox.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/penalty/group.hpp"
#include "dunmo/penalty/separable.hpp"
#include "dunmo/solver/cd/coordinate_descent.hpp"
#include "dunmo/solver/block/block_cd.hpp"
#include "solver/gram/gram_block.hpp"
#include "dunmo/penalty/lla.hpp"
#include "dunmo/penalty/lla_steps.hpp"
#include "support/design_files.hpp"
#include "support/kkt.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::testref;
using dunmo::penalty::GroupPenalty;

TEST(GramBlock, CoxExactModelReachesOptimality) {
    // The Cox loss's exact quadratic model on columns correlated 0.999 across groups, with tied
    // times and censoring: its Gram is the group curvature, and the solve meets the model's
    // optimality conditions within 100 sweeps, lands where long block descent does, and
    // agrees on dense and CSC designs, for both tie rules and a norm and a sparse-group term.
    std::mt19937_64 rng(31);
    const std::size_t n = 60, p = 12;
    const Matrix x = correlated_matrix(n, p, p, 0.999, rng);
    Vector time(n), event(n);
    std::uniform_int_distribution<int> day(1, 15);
    std::bernoulli_distribution died(0.7);
    for (std::size_t i = 0; i < n; ++i) {
        time[i] = day(rng);
        event[i] = died(rng) ? 1.0 : 0.0;
    }
    event[0] = 1.0;
    const design::DenseMatrix dense(x);
    const design::SparseCSC csc = csc_of(x);
    const Groups groups = Groups::from_csr({0, 3, 6, 9, 12}, all_indices(p));
    const Vector gw{1.0, 1.0, 0.0, 1.0};
    const IndexVector ws = all_indices(4);
    const Vector beta0 = random_vector(p, rng, 0.3);
    for (const auto ties : {datafit::CoxTies::Breslow, datafit::CoxTies::Efron}) {
        const datafit::CoxPH loss(time, event, ties);
        for (const double lam : {0.02, 0.002}) {
            const penalty::GroupLasso gl(gw, lam);
            const penalty::SparseGroupLasso sgl(std::nullopt, gw, lam, 0.5);
            const std::vector<std::pair<const GroupPenalty*, GroupKkt>> pens{
                {&gl, {.kind = GroupKkt::Kind::Lasso, .gw = gw, .cw = {}, .alpha = 1.0}},
                {&sgl, {.kind = GroupKkt::Kind::SparseGroup, .gw = gw, .cw = {}, .alpha = 0.5}},
            };
            for (const auto& [pen, kk] : pens) {
                Vector first;
                for (const design::DesignMatrix* X :
                     {static_cast<const design::DesignMatrix*>(&dense),
                      static_cast<const design::DesignMatrix*>(&csc)}) {
                    const auto model = loss.exact_model(*X, beta0);
                    ASSERT_NE(model, nullptr);
                    // the trace of each group's curvature bounds its top eigenvalue
                    Vector lip(4, 0.0);
                    for (std::size_t g = 0; g < 4; ++g) {
                        const Matrix c = model->group_curvature(*X, groups.members(g));
                        for (std::size_t a = 0; a < 3; ++a) lip[g] += c(a, a);
                    }
                    const auto gram =
                        solver::gram_block_solve(beta0, model->init_residual(*X, beta0), ws, lip,
                                                 *X, *model, *pen, groups, 1e-12, 100);
                    ASSERT_TRUE(gram.converged) << lam;
                    const Vector r = model->init_residual(*X, gram.beta);
                    Vector grad(p);
                    for (std::size_t j = 0; j < p; ++j) grad[j] = model->coord_grad(*X, j, r);
                    EXPECT_LT(group_kkt_violation_at(grad, gram.beta, groups, kk, lam), 1e-8)
                        << lam;
                    EXPECT_NEAR(gram.objective, model->value(r) + pen->value(gram.beta, groups),
                                1e-12);
                    if (first.empty()) {
                        const solver::CdConfig cfg{.max_iter = 1000000, .tol = 1e-13};
                        const auto cd =
                            solver::block_cd_solve_subset(beta0, model->init_residual(*X, beta0),
                                                          ws, lip, *X, *model, *pen, groups, cfg);
                        ASSERT_TRUE(cd.converged);
                        for (std::size_t j = 0; j < p; ++j)
                            EXPECT_NEAR(gram.beta[j], cd.beta[j], 1e-7) << j;
                        first = gram.beta;
                        continue;
                    }
                    for (std::size_t j = 0; j < p; ++j) EXPECT_NEAR(gram.beta[j], first[j], 1e-9);
                }
            }
        }
    }
}

TEST(GramBlock, CoxExactModelSolvesReweightedSparseGroupTerms) {
    // The Cox loss's exact model on groups of 6 columns correlated 0.9 within each group, with the
    // sparse-group MCP and SCAD steps re-weighted at their own start: the solve converges within
    // 100 sweeps to a fixed point of the re-weighting (the sparse-group lasso whose weights the
    // kind's rule takes at the point itself). Its tangent steps alone closed in by a constant share
    // per sweep.
    std::mt19937_64 rng(47);
    const std::size_t n = 120, p = 24;
    const Matrix x = correlated_matrix(n, p, 6, 0.9, rng);
    Vector time(n), event(n);
    std::exponential_distribution<double> wait(1.0);
    std::bernoulli_distribution died(0.8);
    for (std::size_t i = 0; i < n; ++i) {
        double eta = 0.0;
        for (std::size_t j = 0; j < 6; ++j) eta += 0.3 * x(i, j);
        time[i] = wait(rng) / std::exp(eta);
        event[i] = died(rng) ? 1.0 : 0.0;
    }
    const design::DenseMatrix X(x);
    const Groups groups = Groups::from_csr({0, 6, 12, 18, 24}, all_indices(p));
    const IndexVector ws = all_indices(4);
    const Vector beta0(p, 0.0);
    const datafit::CoxPH loss(time, event, datafit::CoxTies::Breslow);
    const auto model = loss.exact_model(X, beta0);
    ASSERT_NE(model, nullptr);
    Vector lip(4, 0.0);
    for (std::size_t g = 0; g < 4; ++g) {
        const Matrix c = model->group_curvature(X, groups.members(g));
        for (std::size_t a = 0; a < 6; ++a) lip[g] += c(a, a);
    }
    using Kind = penalty::ReweightParams::Kind;
    const double alpha = 0.5;
    for (const Kind kind : {Kind::SparseGroupMcp, Kind::SparseGroupScad}) {
        const penalty::ReweightParams params{.kind = kind,
                                             .group_weights = Vector(4, 1.0),
                                             .coord_weights = Vector(p, 1.0),
                                             .shape = 3.0,
                                             .alpha = alpha};
        const auto weight = [&](double base, double u, double level) {
            return params.mcp() ? penalty::mcp_weight(base, u, level, params.shape)
                                : penalty::scad_weight(base, u, level, params.shape);
        };
        for (const double lam : {0.05, 0.01}) {
            const penalty::ReweightedSteps steps(params, beta0, groups, lam);
            const auto gram = solver::gram_block_solve(beta0, model->init_residual(X, beta0), ws,
                                                       lip, X, *model, steps, groups, 1e-10, 100);
            ASSERT_TRUE(gram.converged) << static_cast<int>(kind) << " " << lam;
            const Vector& b = gram.beta;
            const Vector r = model->init_residual(X, b);
            Vector grad(p), cw(p);
            for (std::size_t j = 0; j < p; ++j) {
                grad[j] = model->coord_grad(X, j, r);
                cw[j] = weight(1.0, std::fabs(b[j]), lam * alpha);
            }
            Vector gw(4);
            for (std::size_t g = 0; g < 4; ++g) {
                double sq = 0.0;
                for (std::size_t j : groups.members(g)) sq += b[j] * b[j];
                gw[g] = weight(1.0, std::sqrt(sq), lam * (1.0 - alpha));
            }
            const GroupKkt kk{
                .kind = GroupKkt::Kind::SparseGroup, .gw = gw, .cw = cw, .alpha = alpha};
            EXPECT_LT(group_kkt_violation_at(grad, b, groups, kk, lam), 1e-7)
                << static_cast<int>(kind) << " " << lam;
            EXPECT_NEAR(gram.objective, model->value(r) + steps.value(b, groups), 1e-12);
        }
    }
}

TEST(GramBlock, CoxExactModelSolvesReweightedGroupTermsAcrossCorrelatedGroups) {
    // Group MCP and SCAD steps of pairs on the Cox loss's exact model, the pairs correlated 0.8
    // four at a time: inside the concave pieces the coupled Newton systems are indefinite and
    // the solve keeps a factor across steps whose curvature moved (its own systems differ from
    // the one factored). The solve still converges within 200 sweeps to a fixed point of the
    // re-weighting (the group lasso whose weights the kind's rule takes at the point itself),
    // from zero and from a start inside the concave pieces.
    std::mt19937_64 rng(53);
    const std::size_t n = 150, p = 24, G = p / 2;
    const Matrix x = correlated_matrix(n, p, 8, 0.8, rng);
    Vector time(n), event(n);
    std::exponential_distribution<double> wait(1.0);
    std::bernoulli_distribution died(0.8);
    for (std::size_t i = 0; i < n; ++i) {
        double eta = 0.0;
        for (std::size_t j = 0; j < p; j += 3) eta += 0.4 * x(i, j);
        time[i] = wait(rng) / std::exp(eta);
        event[i] = died(rng) ? 1.0 : 0.0;
    }
    const design::DenseMatrix X(x);
    IndexVector starts;
    for (std::size_t g = 0; g <= G; ++g) starts.push_back(2 * g);
    const Groups groups = Groups::from_csr(starts, all_indices(p));
    const IndexVector ws = all_indices(G);
    const Vector beta0(p, 0.0);
    const datafit::CoxPH loss(time, event, datafit::CoxTies::Efron);
    const auto model = loss.exact_model(X, beta0);
    ASSERT_NE(model, nullptr);
    Vector lip(G, 0.0);
    for (std::size_t g = 0; g < G; ++g) {
        const Matrix c = model->group_curvature(X, groups.members(g));
        lip[g] = c(0, 0) + c(1, 1);
    }
    using Kind = penalty::ReweightParams::Kind;
    for (const Kind kind : {Kind::GroupMcp, Kind::GroupScad}) {
        const penalty::ReweightParams params{
            .kind = kind, .group_weights = Vector(G, 1.0), .coord_weights = {}, .shape = 3.0};
        for (const double lam : {0.05, 0.02}) {
            Vector inside(p, 0.0);
            for (std::size_t j = 0; j < p; ++j) inside[j] = (j % 2 == 0 ? 0.5 : -0.5) * lam;
            for (const Vector& start : {beta0, inside}) {
                const penalty::ReweightedSteps steps(params, start, groups, lam);
                const auto gram =
                    solver::gram_block_solve(start, model->init_residual(X, start), ws, lip, X,
                                             *model, steps, groups, 1e-10, 200);
                ASSERT_TRUE(gram.converged) << static_cast<int>(kind) << " " << lam;
                const Vector& b = gram.beta;
                const Vector r = model->init_residual(X, b);
                Vector grad(p);
                for (std::size_t j = 0; j < p; ++j) grad[j] = model->coord_grad(X, j, r);
                Vector gw(G);
                std::size_t nonzero = 0;
                for (std::size_t g = 0; g < G; ++g) {
                    const double u = std::hypot(b[2 * g], b[2 * g + 1]);
                    nonzero += u > 0.0;
                    gw[g] = params.mcp() ? penalty::mcp_weight(1.0, u, lam, params.shape)
                                         : penalty::scad_weight(1.0, u, lam, params.shape);
                }
                EXPECT_GT(nonzero, 0u) << static_cast<int>(kind) << " " << lam;
                const GroupKkt kk{.kind = GroupKkt::Kind::Lasso, .gw = gw, .cw = {}, .alpha = 1.0};
                EXPECT_LT(group_kkt_violation_at(grad, b, groups, kk, lam), 1e-7)
                    << static_cast<int>(kind) << " " << lam;
                EXPECT_NEAR(gram.objective, model->value(r) + steps.value(b, groups), 1e-12);
            }
        }
    }
}
