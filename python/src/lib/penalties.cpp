// Penalty parameter checks and builders by kind.
#include "lib/penalties.hpp"

#include <memory>

#include "dunmo/error.hpp"
#include "dunmo/format.hpp"
#include "dunmo/penalty/group.hpp"
#include "dunmo/penalty/separable.hpp"

namespace dunmo::py {

// Both ends of the interval are accepted: 0.0 and 1.0 pass, while 1.0000001 or -0.0001 fail.
void check_alpha(double alpha) {
    if (!(alpha >= 0.0 && alpha <= 1.0))  // NaN fails too
        throw ValueError(format("alpha must be in [0, 1]; got {}", alpha));
}

// The bound is strict, so a = 2.0 itself fails; writing the test as a negation also rejects NaN,
// since every comparison with NaN is false.
void check_scad_a(double a) {
    if (!(a > 2.0)) throw ValueError(format("SCAD shape parameter `a` must be > 2; got {}", a));
}

// q is checked before eps, so when both are bad only the q message is raised; q = 1 passes and q =
// 0 fails.
void check_bridge(double q, double eps) {
    if (!(q > 0.0 && q <= 1.0)) throw ValueError(format("bridge q must be in (0, 1]; got {}", q));
    if (!(eps > 0.0)) throw ValueError(format("bridge eps must be > 0; got {}", eps));
}

// The code after the switch runs only for a value outside the three enumerators; the empty return
// just gives the function a return path.
std::string_view shape_name(ScalarPenalty kind) {
    switch (kind) {
        case ScalarPenalty::Mcp: return "gamma";
        case ScalarPenalty::Scad: return "a";
        case ScalarPenalty::ElasticNet: return "alpha";
    }
    DUNMO_CHECK(false, "unknown penalty kind");
    return {};
}

// shape is passed straight on as each kind's own parameter (gamma for MCP, a for SCAD, alpha for
// the elastic net); ridge_weights reaches only the elastic-net builder and is dropped for the
// other kinds.
penalty::PenaltyBuilder scalar_penalty(ScalarPenalty kind, Vector weights, double shape,
                                       Vector ridge_weights) {
    switch (kind) {
        case ScalarPenalty::Mcp: return penalty::make_mcp(std::move(weights), shape);
        case ScalarPenalty::Scad: return penalty::make_scad(std::move(weights), shape);
        case ScalarPenalty::ElasticNet:
            return penalty::make_elastic_net(std::move(weights), shape, std::move(ridge_weights));
    }
    DUNMO_CHECK(false, "unknown penalty kind");
    return {};
}

penalty::GroupPenaltyBuilder convex_group_penalty(ConvexGroupPenalty kind, Vector group_weights,
                                                  double alpha, const Groups& groups,
                                                  bool intercept_group) {
    switch (kind) {
        case ConvexGroupPenalty::GroupLasso:
            return penalty::make_group_lasso(std::move(group_weights));
        case ConvexGroupPenalty::GroupElasticNet:
            return penalty::make_group_elastic_net(std::move(group_weights), alpha);
        // Without an intercept group the library builder is used as is; with one, the builder
        // below supplies its own coordinate weights.
        case ConvexGroupPenalty::SparseGroupLasso: {
            if (!intercept_group)
                return penalty::make_sparse_group_lasso(std::move(group_weights), alpha);
            // coordinate weights 1, and 0 on the intercept column's group
            const std::size_t n_groups = groups.n_groups();
            // The coordinate weights are one vector per group, each sized to that group's members.
            // For example, groups of sizes 2, 3 and 1 give {1,1}, {1,1,1} and {0}.
            std::vector<Vector> cw(n_groups);
            for (std::size_t g = 0; g < n_groups; ++g)
                cw[g].assign(groups.members(g).size(), g + 1 < n_groups ? 1.0 : 0.0);
            // The closure owns cw and the group weights and builds a new SparseGroupLasso each
            // time it is called with a lambda.
            return [cw = std::move(cw), gw = std::move(group_weights), alpha](double lambda) {
                return penalty::GroupPenaltyPtr(
                    std::make_unique<penalty::SparseGroupLasso>(cw, gw, lambda, alpha));
            };
        }
    }
    DUNMO_CHECK(false, "unknown group penalty kind");
    return {};
}

// This is true for the two SCAD kinds only; every other kind counts as non-SCAD.
bool is_scad(ReweightKind kind) {
    return kind == ReweightKind::GroupScad || kind == ReweightKind::SparseGroupScad;
}

// This is true for the sparse-group MCP and SCAD kinds only.
bool is_sparse_group(ReweightKind kind) {
    return kind == ReweightKind::SparseGroupMcp || kind == ReweightKind::SparseGroupScad;
}

// Every kind for which is_scad is false, MCP ones included, reports "gamma".
std::string_view shape_name(ReweightKind kind) { return is_scad(kind) ? "a" : "gamma"; }

}  // namespace dunmo::py
