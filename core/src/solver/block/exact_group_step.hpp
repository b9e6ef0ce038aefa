// One group step of the block solvers (internal): the proximal step under the group's step
// constant, or, where an eigen cache holds the group's curvature, the group's exact minimiser
// (a norm-form penalty: eigendecomposition and a one-dimensional root; an L1-and-norm form on an
// ill-conditioned group: coordinate descent on its curvature).
#pragma once

#include <cstddef>
#include <span>

#include "dunmo/groups.hpp"
#include "dunmo/penalty/group_penalty.hpp"
#include "dunmo/solver/gram/group_curvature.hpp"
#include "solver/gram/sparse_group_step.hpp"

namespace dunmo::solver::detail {

// Whether the penalty leaves the intercept's group of `eigen` unpenalized (the steps of its
// centred groups then move the intercept to its optimum).
bool intercept_is_free(const GroupEigen& eigen, const penalty::GroupPenalty& penalty,
                       const Groups& groups, std::span<const double> beta);
// `eigen` without its centred groups and intercept: those groups take proximal steps.
GroupEigen without_centred_groups(const GroupEigen& eigen);

// (step_scratch: the entries of a group step's scratch buffer)

// z = the exact minimiser over group g of its model (the gradient in z on entry), where `eigen`
// holds the group and the penalty has the L1-and-norm form: the eigendecomposition and a
// one-dimensional root without an L1 term (eigen.decomposed), else coordinate descent on the
// group's curvature, taken only where that is ill conditioned for the step constant L
// (infinity: wherever the eigen step does not apply) or, with an L1 term, where
// eigen.exact_l1. False, z untouched, where neither is
// taken (a curvature too near singular, NaN). `scratch` has step_scratch(k) entries.
bool exact_group_minimiser(std::size_t g, double L, std::span<const std::size_t> members,
                           std::span<const double> beta, std::span<double> z,
                           const penalty::GroupPenalty& penalty, const GroupEigen& eigen,
                           double* scratch);

// z = the new coefficients of group g from its gradient (in z on entry): where `eigen` holds
// the group, the exact group minimiser for a penalty of the norm form (the eigendecomposition
// and a one-dimensional root), and, where the group is ill conditioned, for one of the
// L1-and-norm form or of the norm form too near singular for the eigen step (coordinate
// descent on its curvature); else
// prox_g(beta_g - grad_g / L_g, 1 / L_g) (prox_group_from: the penalty may read beta_g).
// `scratch` has step_scratch(k) entries.
void group_step(std::size_t g, double L, std::span<const std::size_t> members,
                std::span<const double> beta, std::span<double> z,
                const penalty::GroupPenalty& penalty, const GroupEigen* eigen, double* scratch);

}  // namespace dunmo::solver::detail
