// Group-level tests of the group path drivers: lambda_max, the sequential strong rule, the
// gap-safe sphere test and the KKT check. The zero-group test of each group is the penalty's
// own (GroupPenalty::kkt_grad_norm / kkt_weight / zero_lambda), so the sparse-group lasso is
// tested with its coordinate weights. Results are ascending lists of group indices.
#pragma once

#include <span>
#include <vector>

#include "dunmo/datafit/datafit.hpp"
#include "dunmo/groups.hpp"
#include "dunmo/penalty/group_penalty.hpp"
#include "dunmo/solver/gram/group_curvature.hpp"

namespace dunmo::parallel {
class ThreadPool;
}  // namespace dunmo::parallel

namespace dunmo::solver {

using parallel::ThreadPool;

// Slack of the group KKT check: 1e-6 * max(lambda, 1e-12) (1e-18 for a NaN lambda).
double block_kkt_tol(double lambda);

// Largest lambda at which some penalized group leaves zero: max over groups of the penalty's
// zero_lambda at the gradient of beta = 0 (0 when no group is penalized; a NaN zero_lambda,
// from a NaN weight, never wins). A penalized group whose gradient is not finite (the data's)
// gives NaN, which lambda_grid refuses; a finite one over a weight so small that the ratio
// overflows is the ValueError of throw_lambda_max_overflow(Weights). Without samples it is 0.
double block_lambda_max(const design::DesignMatrix& X, const datafit::Datafit& datafit,
                        const penalty::GroupPenalty& penalty, const Groups& groups);
// The same at the coefficients whose residual is r. `pool`: the groups' gradients on the
// workers as in block_find_kkt_violators (the same number either way), or null.
double block_lambda_max_at(const design::DesignMatrix& X, const datafit::Datafit& datafit,
                           VecView r, const penalty::GroupPenalty& penalty, const Groups& groups,
                           ThreadPool* pool = nullptr);

// Loss gradients of some groups at one residual: the KKT check records those it computes, so
// that the next lambda's strong rule, screening at that same residual, reads them instead of
// the design. grad has one entry per coefficient, known one per group.
struct GroupGradients {
    Vector grad;
    std::vector<char> known;
};

// Sequential strong rule at level 2 lambda - lambda_prev: keeps groups with a non-zero
// coefficient, every group when the level is not positive, and otherwise those with
// kkt_grad_norm(level) >= level * kkt_weight (a NaN comparison drops the group). `known`:
// gradients at `residual` already computed (null: none).
IndexVector block_strong_rule_screen(const design::DesignMatrix& X, const datafit::Datafit& datafit,
                                     VecView residual, const penalty::GroupPenalty& penalty,
                                     VecView beta, const Groups& groups, double lambda,
                                     double lambda_prev, const GroupGradients* known = nullptr);

// Gap-safe sphere test in the least-squares group-lasso form with weights w and the group
// step constants (sqrt(L_j n) bounds the spectral norm of the group's columns).
IndexVector block_gap_safe_screen(const design::DesignMatrix& X, const datafit::Datafit& datafit,
                                  VecView residual, VecView beta, VecView weights,
                                  const Groups& groups, double lambda, VecView lipschitz);

// Groups outside the ascending working set whose zero-group test fails by more than kkt_tol:
// kkt_grad_norm(lambda) > lambda * kkt_weight + kkt_tol (kkt_tol alone for an unpenalized
// group; a NaN threshold reports nothing). `record`: receives the gradients of the groups
// checked (and forgets every other group's), or null. `pool`: computes the groups' gradients
// on as many of its threads as the entries of X read repay (ThreadPool::threads_for; each
// group's as on one thread), or null.
IndexVector block_find_kkt_violators(const design::DesignMatrix& X, const datafit::Datafit& datafit,
                                     VecView residual, const penalty::GroupPenalty& penalty,
                                     std::span<const std::size_t> working_set, double lambda,
                                     double kkt_tol, const Groups& groups,
                                     GroupGradients* record = nullptr, ThreadPool* pool = nullptr);

// Largest step toward stationarity at beta over the groups, in units of the columns' spreads u:
// per group the norm of its members' steps u_j |v_j| / L_j (GroupSteps, the measure the Newton
// group steps take too), with v_j the member's part of the distance of minus the loss gradient
// from the penalty's subdifferential at beta (the group's l1-and-norm form,
// GroupPenalty::l1_norm_form; a zero group's excess over its ball) and L_j = h_j > 0 the
// member's own curvature (members with h_j = 0 never move). Below a tolerance, no group's
// coordinate steps under their own curvatures move it by that much: a group whose proximal
// steps with its top curvature crawl (an ill-conditioned group) is not taken for stationary.
// `spreads` null: raw units. `known`: gradients at `residual` already computed for the groups it
// marks (the others are computed, on `pool` as in block_find_kkt_violators). A group without that
// form is not measured; NaN when some step is NaN.
double block_largest_group_step(const design::DesignMatrix& X, const datafit::Datafit& datafit,
                                VecView residual, const penalty::GroupPenalty& penalty,
                                std::span<const double> beta, const Groups& groups,
                                VecView curvature, const Vector* spreads,
                                const GroupGradients* known = nullptr, ThreadPool* pool = nullptr,
                                double lambda = 0.0, double* relative = nullptr);

// The units of block_largest_group_step for a fit: each coefficient's own curvature (the loss's
// coordinate curvature) and the columns' spreads, except beside an intercept column of ones (the
// exact steps' `eigen->intercept`, least squares without weights), whose optimum given the others
// is explicit: there a column counts centred, curvature h_j = ||x_j||^2 / n - mean_j^2 and spread
// sqrt(h_j) (raw, a column far from zero beside the ones would read a large step along the pair
// as small).
struct MemberStepUnits {
    Vector curvature;
    Vector spreads;  // empty: the caller's spreads
    const Vector* spreads_or(const Vector* u) const { return spreads.empty() ? u : &spreads; }
};
MemberStepUnits member_step_units(const design::DesignMatrix& X, const datafit::Datafit& datafit,
                                  const GroupEigen* eigen);

}  // namespace dunmo::solver
