// The exact step of one group under a re-weighted sparse-group MCP/SCAD term: solved again under
// the term's form at its own result, it reaches the stationary point of the group's model plus
// the nonconvex term itself, where a single step under the form at its start (the term's
// tangent) stops short; and every re-solve lowers that objective.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "dunmo/penalty/lla.hpp"
#include "dunmo/penalty/lla_steps.hpp"
#include "solver/gram/sparse_group_step.hpp"
#include "support/kkt.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::testref;

namespace {

struct GroupModel {
    std::size_t k;
    Matrix H;      // curvature, k x k
    Vector grad;   // the model's gradient at beta
    Vector beta;   // the step's start
    Groups groups;

    // gradient of the model at b: grad + H (b - beta)
    Vector gradient_at(const Vector& b) const {
        Vector g = grad;
        for (std::size_t j = 0; j < k; ++j)
            for (std::size_t i = 0; i < k; ++i) g[i] += H(i, j) * (b[j] - beta[j]);
        return g;
    }
    double value(const Vector& b, const penalty::GroupPenalty& pen) const {
        double f = 0.0;
        const Vector g = gradient_at(b);
        // model change g0.d + d^T H d / 2 = (g0 + g(b)).d / 2
        for (std::size_t i = 0; i < k; ++i) f += 0.5 * (grad[i] + g[i]) * (b[i] - beta[i]);
        return f + pen.value(b, groups);
    }
};

// One group of six correlated members (AR(1) 0.8, curvature 1 on the diagonal) whose model's
// minimiser is `target`, started from `start`.
GroupModel group_model(const Vector& target, const Vector& start) {
    const std::size_t k = target.size();
    GroupModel m{k, Matrix(k, k), Vector(k), start, Groups::from_csr({0, k}, all_indices(k))};
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j < k; ++j)
            m.H(i, j) = std::pow(0.8, std::fabs(static_cast<double>(i) - static_cast<double>(j)));
    for (std::size_t i = 0; i < k; ++i) {
        m.grad[i] = 0.0;
        for (std::size_t j = 0; j < k; ++j) m.grad[i] += m.H(i, j) * (start[j] - target[j]);
    }
    return m;
}

// the nonconvex problem's optimality violation at b (weights: the kind's derivatives at b)
double violation(const GroupModel& m, const penalty::ReweightParams& params, const Vector& b,
                 double lam) {
    const auto weight = [&](double base, double u, double level) {
        return params.mcp() ? penalty::mcp_weight(base, u, level, params.shape)
                            : penalty::scad_weight(base, u, level, params.shape);
    };
    Vector cw(m.k);
    double sq = 0.0;
    for (std::size_t j = 0; j < m.k; ++j) {
        cw[j] = weight(1.0, std::fabs(b[j]), lam * params.alpha);
        sq += b[j] * b[j];
    }
    const Vector gw{weight(1.0, std::sqrt(sq), lam * (1.0 - params.alpha))};
    const GroupKkt kk{.kind = GroupKkt::Kind::SparseGroup, .gw = gw, .cw = cw,
                      .alpha = params.alpha};
    return group_kkt_violation_at(m.gradient_at(b), b, m.groups, kk, lam);
}

}  // namespace

TEST(SettledSparseGroupStep, ReachesTheNonconvexTermsStationaryPoint) {
    using Kind = penalty::ReweightParams::Kind;
    const double lam = 0.1;
    // a minimiser past every concave piece (the form settles: the step is exact), and one
    // inside them (the re-solves close in linearly)
    const Vector far{2.0, -1.5, 1.2, 0.0, 0.9, -1.1};
    const Vector near{0.12, -0.09, 0.05, 0.0, 0.08, -0.04};
    const Vector start{0.05, -0.05, 0.02, 0.01, 0.03, -0.02};
    for (const Kind kind : {Kind::SparseGroupMcp, Kind::SparseGroupScad}) {
        const penalty::ReweightParams params{.kind = kind,
                                             .group_weights = Vector(1, 1.0),
                                             .coord_weights = Vector(6, 1.0),
                                             .shape = 3.7,
                                             .alpha = 0.5};
        for (const bool past : {true, false}) {
            const GroupModel m = group_model(past ? far : near, start);
            const penalty::ReweightedSteps pen(params, m.beta, m.groups, lam);
            const auto members = m.groups.members(0);
            std::vector<double> scratch(solver::detail::step_scratch(m.k));
            // the tangent step: one solve under the form at the start
            Vector tangent = m.grad;
            auto form = pen.l1_norm_form(0, m.beta, members, std::span<double>(scratch.data(), 6));
            ASSERT_TRUE(form);
            ASSERT_TRUE(solver::detail::sparse_group_step(
                m.H.data(), std::span<const double>(scratch.data(), 6), form->c, form->ridge,
                members, m.beta, tangent, scratch.data() + 6));
            Vector settled = m.grad;
            ASSERT_TRUE(solver::detail::exact_l1_group_step(0, m.H.data(), members, m.beta,
                                                            settled, pen, scratch.data()));
            const double v_tangent = violation(m, params, tangent, lam);
            const double v_settled = violation(m, params, settled, lam);
            SCOPED_TRACE(::testing::Message() << static_cast<int>(kind) << " past " << past);
            EXPECT_GT(v_tangent, 1e-3 * lam);
            if (past)
                EXPECT_LT(v_settled, 1e-10 * lam);
            else
                EXPECT_LT(v_settled, 0.05 * v_tangent);
            EXPECT_LT(m.value(settled, pen), m.value(tangent, pen));
        }
    }
}
