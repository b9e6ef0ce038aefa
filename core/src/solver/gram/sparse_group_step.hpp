// The exact minimiser of a group's quadratic model under a penalty term with per-member L1
// parts and a norm part: coordinate descent on the group's curvature block finished by Newton
// steps on the support. Shared by the group steps of block descent (exact_group_step.hpp) and
// of the solves on the working columns' Gram.
#pragma once

#include <cstddef>
#include <span>

#include "dunmo/penalty/group_penalty.hpp"

namespace dunmo::solver::detail {

// Entries of the scratch buffer a step of a group of k members needs.
constexpr std::size_t step_scratch(std::size_t k) { return 6 * k; }

// Exact minimiser over one group of
//   q(b) = grad.(b - beta_g) + (b - beta_g)^T H (b - beta_g) / 2
//          + sum_i l1_i |b_i| + c ||b|| + ridge ||b||^2 / 2,
// H the group's curvature (k x k). With a = grad - H beta_g, b = 0 when
// ||soft(-a, l1)|| <= c; otherwise coordinate descent on the small matrix, from beta_g or
// (from zero) from the minimiser along soft(-a, l1), which lies below q(0) so the descent never
// returns to the group's kink. Each coordinate's problem, the others held, is solved exactly:
// its norm term is smooth unless the others are all zero. The sweeps stop when no coordinate
// moves by more than kInnerTol of the group's size in units of its curvature, or where a sweep
// keeps the support and its signs and the Newton steps on them find the minimiser
// (support_newton: on an ill-conditioned group the sweeps crawl). z holds grad on
// entry and b on return; scratch has 2k entries. False (z untouched) when the problem has no
// minimiser to find this way (a direction of zero curvature, NaN).
bool sparse_group_step(const double* H, std::span<const double> l1, double c, double ridge,
                       std::span<const std::size_t> members, std::span<const double> beta,
                       std::span<double> z, double* scratch);

// sparse_group_step for group g with the L1-and-norm form `form` of `penalty` at beta (l1, its
// k entries, at the start of `scratch`); where the penalty's form depends on the coefficients
// (a nonconvex term re-weighted at the step's start), the step is solved again under the form
// at its own result until the form or the result settles: each solve minimises the model plus
// a majorizer of the nonconvex term touching it at the last result, so the group's objective
// falls at every solve, and where it settles the step is the exact minimiser of the model plus
// the nonconvex term itself. A single solve is a tangent step, which inside the term's concave
// pieces closes in on that point only by the share of the curvature the concavity leaves, one
// sweep of the design at a time. `scratch` has step_scratch(k) entries.
bool settled_sparse_group_step(std::size_t g, const double* H,
                               penalty::GroupPenalty::NormQuadratic form,
                               std::span<const std::size_t> members, std::span<const double> beta,
                               std::span<double> z, const penalty::GroupPenalty& penalty,
                               double* scratch);

// z = the exact minimiser over group g of its model under the curvature block H (k x k,
// column-major, the members' own curvature) where the penalty's group term has the
// L1-and-norm form with an L1 term on some member (sparse_group_step with that form): a
// proximal step under the group's top curvature crawls where the members are correlated.
// z holds the group's gradient on entry. False, z untouched, where it does not apply (no L1
// term, another penalty form, a direction of zero curvature, NaN). `scratch` has
// step_scratch(k) entries.
bool exact_l1_group_step(std::size_t g, const double* H, std::span<const std::size_t> members,
                         std::span<const double> beta, std::span<double> z,
                         const penalty::GroupPenalty& penalty, double* scratch);

}  // namespace dunmo::solver::detail
