// The four penalties of the multi-output paths (multinomial classes, multitask tasks), one group
// per feature: group lasso, group elastic net, and group MCP / SCAD by re-weighting. The shape
// parameter's check and the penalty each driver takes.
#pragma once

#include "dunmo/groups.hpp"
#include "dunmo/penalty/group_penalty.hpp"
#include "dunmo/solver/block_lla_path.hpp"
#include "lib/convert.hpp"

namespace dunmo::py {

enum class GroupForm { Lasso, ElasticNet, Mcp, Scad };

// Re-weighted (group MCP / SCAD): fitted by the LLA drivers.
bool is_reweighted(GroupForm form);

// The form's shape parameter read and checked before any other check: alpha ("alpha must be in
// [0, 1]; got {}"), a ("SCAD shape parameter `a` must be > 2; got {}"), gamma unchecked; 1 for
// the group lasso.
double group_form_shape(const Args& args, GroupForm form);

struct GroupFormPenalty {
    GroupForm form;
    double shape;
    Vector weights;        // one per group
    Vector ridge_weights;  // the elastic net's quadratic term; empty: the weights

    // convex forms: one penalty per lambda
    penalty::GroupPenaltyBuilder builder() const;
    // re-weighted forms: the base weights and the shape
    solver::ReweightParams params() const;
};

}  // namespace dunmo::py
