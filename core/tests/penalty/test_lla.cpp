// Local-linear-approximation weight rules: lambda times each weight is the penalty's derivative
// at the current norm (checked against central differences of the published penalties), the
// bridge slope, the shapes at the edges and the checks in their order.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "dunmo/error.hpp"
#include "dunmo/penalty/lla.hpp"
#include "support/errors.hpp"

using namespace dunmo;
using dunmo::testref::error_text;
using namespace dunmo::penalty;

namespace {

double mcp(double u, double lam, double gamma) {
    return u <= gamma * lam ? lam * u - u * u / (2.0 * gamma) : 0.5 * gamma * lam * lam;
}

double scad(double u, double lam, double a) {
    if (u <= lam) return lam * u;
    if (u <= a * lam) return (2.0 * a * lam * u - u * u - lam * lam) / (2.0 * (a - 1.0));
    return lam * lam * (a + 1.0) / 2.0;
}

double derivative(const std::function<double(double)>& f, double u) {
    const double h = 1e-6;
    return (f(u + h) - f(u - h)) / (2.0 * h);
}

}  // namespace

TEST(LlaRules, GroupWeightsAreScaledDerivatives) {
    // two groups {0, 1} and {2}; norms chosen on every piece of MCP and SCAD
    const Groups groups = Groups::from_csr({0, 2, 3}, {0, 1, 2});
    const Vector gw{1.5, 0.8};
    const double lam = 0.4, gamma = 3.0, a = 3.7;
    for (double scale : {0.1, 0.5, 0.9, 1.3, 2.2, 5.0}) {
        const Vector beta{0.6 * scale, -0.8 * scale, 0.7 * scale};  // norms scale, 0.7 scale
        const Vector wm = surrogate_weights_group_mcp(beta, groups, gw, lam, gamma);
        const Vector ws = surrogate_weights_group_scad(beta, groups, gw, lam, a);
        const double norms[2] = {scale, 0.7 * scale};
        for (std::size_t g = 0; g < 2; ++g) {
            const double lg = lam * gw[g];
            EXPECT_NEAR(lam * wm[g],
                        derivative([&](double u) { return mcp(u, lg, gamma); }, norms[g]), 1e-7);
            EXPECT_NEAR(lam * ws[g], derivative([&](double u) { return scad(u, lg, a); }, norms[g]),
                        1e-7);
        }
    }
    // at beta = 0 every rule returns the base weights (the first surrogate is the plain lasso)
    const Vector zero(3, 0.0);
    EXPECT_EQ(surrogate_weights_group_mcp(zero, groups, gw, lam, gamma), gw);
    EXPECT_EQ(surrogate_weights_group_scad(zero, groups, gw, lam, a), gw);
    // a zero base weight stays zero under SCAD; lambda gamma = 0 gives 0 under MCP
    EXPECT_EQ(surrogate_weights_group_scad(zero, groups, Vector{0.0, 1.0}, lam, a)[0], 0.0);
    EXPECT_EQ(surrogate_weights_group_mcp(zero, groups, gw, 0.0, gamma), (Vector{0.0, 0.0}));
    // an empty group gets its full base weight
    const Groups with_empty = Groups::from_csr({0, 0, 1}, {0});
    EXPECT_EQ(surrogate_weights_group_mcp(Vector{5.0}, with_empty, Vector{2.0, 1.0}, 1.0, 3.0)[0],
              2.0);
}

TEST(LlaRules, SparseGroupRulesSplitTheStrength) {
    const Groups groups = Groups::from_csr({0, 2, 3}, {2, 0, 1});  // {2, 0} and {1}
    const Vector gw{1.0, 2.0}, cw{0.5, 1.0, 1.5};
    const Vector beta{0.3, -0.2, 0.9};
    const double lam = 0.5, gamma = 2.5, alpha = 0.4, a = 3.7;
    const SparseGroupWeights m =
        surrogate_sparse_group_mcp(beta, groups, gw, cw, lam, gamma, alpha);
    ASSERT_EQ(m.coord_weights.size(), 2u);
    ASSERT_EQ(m.coord_weights[0].size(), 2u);
    ASSERT_EQ(m.coord_weights[1].size(), 1u);
    const double n0 = std::hypot(0.9, 0.3);
    EXPECT_NEAR(m.group_weights[0], std::max(1.0 - n0 / (gamma * lam * (1 - alpha)), 0.0), 1e-15);
    // member order: feature 2 then feature 0
    EXPECT_NEAR(m.coord_weights[0][0], std::max(1.5 - 0.9 / (gamma * lam * alpha), 0.0), 1e-15);
    EXPECT_NEAR(m.coord_weights[0][1], std::max(0.5 - 0.3 / (gamma * lam * alpha), 0.0), 1e-15);
    const SparseGroupWeights s = surrogate_sparse_group_scad(beta, groups, gw, cw, lam, a, alpha);
    const double t1 = lam * (1 - alpha) * gw[1];
    EXPECT_NEAR(s.group_weights[1],
                gw[1] * derivative([&](double u) { return scad(u, t1, a); }, 0.2) / t1, 1e-7);
    // alpha 1: no group term; alpha 0: no L1 term
    const auto m1 = surrogate_sparse_group_mcp(beta, groups, gw, cw, lam, gamma, 1.0);
    EXPECT_EQ(m1.group_weights, (Vector{0.0, 0.0}));
    const auto s0 = surrogate_sparse_group_scad(beta, groups, gw, cw, lam, a, 0.0);
    EXPECT_EQ(s0.coord_weights[0], (Vector{0.0, 0.0}));
    EXPECT_EQ(s0.coord_weights[1], (Vector{0.0}));
}

TEST(LlaRules, BridgeSlope) {
    const Vector base{1.0, 2.0, 0.0};
    EXPECT_EQ(surrogate_weights_bridge(Vector{0.5, -3.0, 1.0}, base, 1.0, 1e-6), base);
    const Vector w = surrogate_weights_bridge(Vector{0.0, 0.0, 0.0}, base, 0.5, 1e-6);
    EXPECT_NEAR(w[0], 500.0, 1e-9);
    EXPECT_NEAR(w[1], 1000.0, 1e-9);
    EXPECT_EQ(w[2], 0.0);
    // the slope of base (eps + |b|)^q
    const double q = 0.3, eps = 0.01, b = -0.7;
    const double slope =
        derivative([&](double u) { return 2.0 * std::pow(eps + std::fabs(u), q); }, b);
    EXPECT_NEAR(surrogate_weights_bridge(Vector{b}, Vector{2.0}, q, eps)[0], -slope, 1e-7);
}

TEST(LlaRules, ChecksInTheirOrder) {
    const Groups groups = Groups::from_csr({0, 1}, {0});
    const Vector one{1.0};
    EXPECT_EQ(error_text([&] { surrogate_weights_bridge(one, one, 0.0, 1.0); }),
              "bridge q must be in (0, 1] (got 0)");
    EXPECT_EQ(error_text([&] { surrogate_weights_bridge(one, one, std::nan(""), std::nan("")); }),
              "bridge q must be in (0, 1] (got NaN)");
    EXPECT_EQ(error_text([&] { surrogate_weights_bridge(one, one, 0.5, 0.0); }),
              "bridge eps must be > 0 (got 0)");
    EXPECT_EQ(error_text([&] { surrogate_weights_group_scad(one, groups, one, 1.0, 2.0); }),
              "SCAD shape parameter `a` must be > 2 (got 2)");
    EXPECT_EQ(
        error_text([&] { surrogate_sparse_group_scad(one, groups, one, one, 1.0, 2.0, 2.0); }),
        "SCAD shape parameter `a` must be > 2 (got 2)");
    EXPECT_EQ(
        error_text([&] { surrogate_sparse_group_scad(one, groups, one, one, 1.0, 3.0, 2.0); }),
        "alpha must be in [0, 1] (got 2)");
    EXPECT_EQ(
        error_text([&] { surrogate_sparse_group_mcp(one, groups, one, one, 1.0, -5.0, 1.5); }),
        "alpha must be in [0, 1] (got 1.5)");
    // a weight array shorter than the groups it serves
    EXPECT_THROW(surrogate_weights_group_mcp(one, groups, Vector{}, 1.0, 3.0), InternalError);
}
