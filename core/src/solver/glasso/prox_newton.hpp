// Proximal Newton steps for the graphical MCP / SCAD (used by the re-weighted estimator in
// reweighted.cpp): each step minimizes the log-determinant's quadratic model plus the edge
// penalty itself by coordinate sweeps over the free pairs, then backtracks on the objective.
#pragma once

#include <cstddef>
#include <optional>

#include "dunmo/array.hpp"
#include "dunmo/penalty/separable_as_group.hpp"

namespace dunmo::solver::detail {

// The largest violation of the stationarity conditions of
// -log det Theta + tr(S Theta) + sum_{i != j} pen(|theta_ij|) at Theta with W its inverse:
// |s_ij - w_ij + pen'(|theta_ij|) sign(theta_ij)| on the nonzero pairs, the excess of
// |s_ij - w_ij| over pen'(0+) on the zero pairs, |s_ii - w_ii| on the diagonal. NaN as such.
// pen has one one-member group per pair i < j in the order (0, 1), (0, 2), ..., (1, 2), ...
// (pen' is its norm_derivatives: a GroupLasso of those groups for the lasso).
double stationarity_violation(const Matrix& theta, const Matrix& W, const Matrix& S,
                              const penalty::GroupPenalty& pen);

// The edge weights of the pairs i < j in that order: E(i, j), ones when E is null.
Vector pair_weights(const Matrix* E, std::size_t p);

struct ProxNewtonOutcome {
    std::size_t steps = 0;          // steps taken (accepted by the line search)
    bool stationary = false;        // the violation fell to tol
    std::optional<Matrix> inverse;  // of theta as returned, when positive definite
};

// Steps from the symmetric positive-definite theta (updated in place; it stays positive
// definite) until the stationarity violation is at most tol, max_steps have been taken, a
// step no longer descends, or the steps crawl (the least violation not halved in kStallSteps
// steps: the model's sweeps on an ill-conditioned precision, where the caller's Newton steps on
// the pattern do better). A step sweeps the diagonal and the free pairs (nonzero, or zero with
// |s_ij - w_ij| above the slope at zero), at most max_sweeps times, each coordinate to its
// exact minimizer of the model by the penalty's proximal map, in O(p) from the product of the
// step and W kept up to date. They also end, not stationary, once the violation is at most
// handoff with the nonzero pattern of the step before: Newton steps on the pattern finish in one
// or two there, where the model's sweeps on an ill-conditioned precision halve the violation per
// step and stop wherever the objective's rounding stops them (SCAD on breast_cancer correlations
// at 0.5 lambda_max: 5 to 8 steps from 1e-7 to 1e-9, by machine and budget).
ProxNewtonOutcome prox_newton_steps(Matrix& theta, const Matrix& S,
                                    const penalty::SeparableAsGroup& pen, std::size_t max_steps,
                                    std::size_t max_sweeps, double tol, double handoff = 0.0);

}  // namespace dunmo::solver::detail
