// Nonconvex group penalties fitted by re-weighting (group MCP / SCAD, sparse-group MCP /
// SCAD) as data: the kind, its weights and shape; the penalty's value; the convex surrogate
// (GroupLasso or SparseGroupLasso) that the kind's weight rule gives at beta; and the first
// surrogate, whose lambda_max starts a generated grid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "dunmo/array.hpp"
#include "dunmo/groups.hpp"
#include "dunmo/penalty/group_penalty.hpp"

namespace dunmo::penalty {

// The nonconvex group penalty that the driver re-weights.
struct ReweightParams {
    enum class Kind : std::uint8_t { GroupMcp, GroupScad, SparseGroupMcp, SparseGroupScad };
    Kind kind = Kind::GroupMcp;
    Vector group_weights;  // one per group
    Vector coord_weights;  // one per feature (sparse-group kinds)
    double shape = 3.0;    // gamma (MCP kinds) or a (SCAD kinds)
    double alpha = 0.5;    // share of the L1 term (sparse-group kinds)

    bool sparse() const { return kind == Kind::SparseGroupMcp || kind == Kind::SparseGroupScad; }
    bool mcp() const { return kind == Kind::GroupMcp || kind == Kind::SparseGroupMcp; }
};

// The nonconvex penalty itself at beta: the sum of the kind's MCP or SCAD terms of the group
// norms (level lambda gw_g, times 1 - alpha for the sparse-group kinds) and, for the
// sparse-group kinds, of |beta_j| (level lambda alpha cw_j).
double reweighted_penalty_value(const ReweightParams& params, VecView beta, const Groups& groups,
                                double lambda);

// Group g's term of reweighted_penalty_value.
double reweighted_group_term(const ReweightParams& params, VecView beta,
                             std::span<const std::size_t> members, std::size_t g, double lambda);

// The level weight of group g (members) under params' base weights, whatever the
// re-weighting: gw_g, or for the sparse-group kinds sparse_group_level_weight.
double reweighted_level_weight(const ReweightParams& params, std::span<const std::size_t> members,
                               std::size_t g);

// The convex surrogate of params at beta and lambda (the weight rule's checks apply).
GroupPenaltyPtr reweighted_surrogate(const ReweightParams& params, VecView beta,
                                     const Groups& groups, double lambda);

// The penalty of lambda_max of the re-weighted paths at lambda 1: the first surrogate (the base
// weights, beta = 0) with lambda_max_weights as its group weights; the group lasso when alpha
// is outside [0, 1] (reported at the first re-weighting instead).
GroupPenaltyPtr lla_lambda_max_penalty(VecView lambda_max_weights, const ReweightParams& params,
                                       const Groups& groups);

}  // namespace dunmo::penalty
