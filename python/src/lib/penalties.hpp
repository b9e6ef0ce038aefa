// The penalty axis of the path functions: the checks of the penalty parameters (exact texts),
// and the builders of the scalar (MCP, SCAD, elastic net), convex group (group lasso, group
// elastic net, sparse-group lasso) and re-weighted group penalties, by kind. Which checks a
// function makes, and when, stays with its family.
#pragma once

#include <string_view>

#include "dunmo/groups.hpp"
#include "dunmo/penalty/group_penalty.hpp"
#include "dunmo/penalty/penalty.hpp"
#include "dunmo/solver/block_lla_path.hpp"

namespace dunmo::py {

// "alpha must be in [0, 1]; got {}" (NaN fails too)
void check_alpha(double alpha);
// "SCAD shape parameter `a` must be > 2; got {}"
void check_scad_a(double a);
// "bridge q must be in (0, 1]; got {}", then "bridge eps must be > 0; got {}"
void check_bridge(double q, double eps);

enum class ScalarPenalty { Mcp, Scad, ElasticNet };

// The parameter holding the kind's shape: "gamma", "a" or "alpha".
std::string_view shape_name(ScalarPenalty kind);
// One penalty per lambda over the per-coordinate weights; the elastic net's quadratic term takes
// ridge_weights when given (non-empty), the weights otherwise.
penalty::PenaltyBuilder scalar_penalty(ScalarPenalty kind, Vector weights, double shape,
                                       Vector ridge_weights = {});

enum class ConvexGroupPenalty { GroupLasso, GroupElasticNet, SparseGroupLasso };

// One penalty per lambda over the group weights (alpha unused by the group lasso). With
// intercept_group the last group of `groups` is the intercept column's: it carries neither the
// group nor, under the sparse-group lasso, the coordinate term.
penalty::GroupPenaltyBuilder convex_group_penalty(ConvexGroupPenalty kind, Vector group_weights,
                                                  double alpha, const Groups& groups,
                                                  bool intercept_group);

using ReweightKind = penalty::ReweightParams::Kind;

bool is_scad(ReweightKind kind);
bool is_sparse_group(ReweightKind kind);
// "a" for the SCAD kinds, else "gamma".
std::string_view shape_name(ReweightKind kind);

}  // namespace dunmo::py
