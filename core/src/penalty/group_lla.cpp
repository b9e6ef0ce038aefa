// Re-weighted group penalties as data: value, convex surrogate, first surrogate.
#include "dunmo/penalty/group_lla.hpp"

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "dunmo/error.hpp"
#include "dunmo/penalty/group.hpp"
#include "dunmo/penalty/lla.hpp"

namespace dunmo::penalty {

namespace {

using Kind = ReweightParams::Kind;

// Per-group coordinate weights gathered from per-feature ones, in member order.
std::vector<Vector> gather_coord_weights(VecView per_feature, const Groups& groups) {
    // One vector per group; a group with no members keeps an empty vector.
    std::vector<Vector> out(groups.n_groups());
    for (std::size_t g = 0; g < groups.n_groups(); ++g) {
        const auto members = groups.members(g);
        out[g].resize(members.size());
        // Entry k is the weight of the group's k-th member, so the result follows member order,
        // and a feature in two groups has its weight in both.
        for (std::size_t k = 0; k < members.size(); ++k) out[g][k] = per_feature.at(members[k]);
    }
    return out;
}

}  // namespace

// Sums one MCP or SCAD term (by kind, with params.shape as its shape) on group_norm of the members
// and, for sparse kinds, one more term per member on its absolute value.
double reweighted_group_term(const ReweightParams& params, VecView beta,
                             std::span<const std::size_t> members, std::size_t g, double lambda) {
    const auto value = [&](double u, double level) {
        return params.mcp() ? mcp_value(u, level, params.shape)
                            : scad_value(u, level, params.shape);
    };
    // Sparse kinds split lambda: with lambda = 2, alpha = 0.25 and group weight 1 the group level
    // is 2 * 0.75 * 1 = 1.5, and a member of weight 1 gets 2 * 0.25 * 1 = 0.5.
    const double group_share = params.sparse() ? 1.0 - params.alpha : 1.0;
    double total =
        value(group_norm(beta, members), lambda * group_share * params.group_weights.at(g));
    if (params.sparse())
        for (std::size_t j : members)
            total +=
                value(std::fabs(beta.at(j)), lambda * params.alpha * params.coord_weights.at(j));
    return total;
}

// Coefficients in no group add nothing, since only group members enter a term.
double reweighted_penalty_value(const ReweightParams& params, VecView beta, const Groups& groups,
                                double lambda) {
    double total = 0.0;
    for (std::size_t g = 0; g < groups.n_groups(); ++g)
        total += reweighted_group_term(params, beta, groups.members(g), g, lambda);
    return total;
}

double reweighted_level_weight(const ReweightParams& params, std::span<const std::size_t> members,
                               std::size_t g) {
    const double gw = params.group_weights.at(g);
    if (!params.sparse()) return gw;
    double cw = 0.0;
    // The largest member weight, floored at 0 where cw starts; fmax drops a NaN member weight in
    // favour of the running maximum.
    for (std::size_t j : members) cw = std::fmax(cw, params.coord_weights.at(j));
    return sparse_group_level_weight(gw, cw, params.alpha);
}

// Each kind's weight rule turns the base weights into weights at beta, which a GroupLasso or
// SparseGroupLasso then carries at the same lambda.
GroupPenaltyPtr reweighted_surrogate(const ReweightParams& params, VecView beta,
                                     const Groups& groups, double lambda) {
    switch (params.kind) {
        case Kind::GroupMcp:
            return std::make_unique<GroupLasso>(
                surrogate_weights_group_mcp(beta, groups, params.group_weights, lambda,
                                            params.shape),
                lambda);
        case Kind::GroupScad:
            return std::make_unique<GroupLasso>(
                surrogate_weights_group_scad(beta, groups, params.group_weights, lambda,
                                             params.shape),
                lambda);
        case Kind::SparseGroupMcp:
        case Kind::SparseGroupScad: {
            // The two sparse kinds differ only in the rule that yields the per-group coordinate
            // weights and the group weights.
            SparseGroupWeights w =
                params.kind == Kind::SparseGroupMcp
                    ? surrogate_sparse_group_mcp(beta, groups, params.group_weights,
                                                 params.coord_weights, lambda, params.shape,
                                                 params.alpha)
                    : surrogate_sparse_group_scad(beta, groups, params.group_weights,
                                                  params.coord_weights, lambda, params.shape,
                                                  params.alpha);
            return std::make_unique<SparseGroupLasso>(
                std::move(w.coord_weights), std::move(w.group_weights), lambda, params.alpha);
        }
    }
    // Reached only by a kind outside the four handled above; the check reports its integer value.
    DUNMO_CHECK(false, "unknown re-weighting kind {}", static_cast<int>(params.kind));
    return nullptr;
}

GroupPenaltyPtr lla_lambda_max_penalty(VecView weights, const ReweightParams& params,
                                       const Groups& groups) {
    // At beta = 0 every rule returns its base weights, so the first surrogate is the plain
    // group or sparse-group lasso; lambda_max is that problem's. An alpha outside [0, 1] is
    // reported by the weight rule at the first re-weighting, not here.
    if (params.sparse() && params.alpha >= 0.0 && params.alpha <= 1.0)
        return std::make_unique<SparseGroupLasso>(
            gather_coord_weights(params.coord_weights, groups), weights.to_vector(), 1.0,
            params.alpha);
    // Non-sparse kinds take this plain group lasso, and so does a sparse kind whose alpha lies
    // outside [0, 1].
    return std::make_unique<GroupLasso>(weights.to_vector(), 1.0);
}

}  // namespace dunmo::penalty
