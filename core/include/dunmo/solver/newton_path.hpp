// Proximal-Newton solvers of the generalized linear losses with a separable penalty: each
// Newton step solves the penalized weighted least-squares model of the loss by coordinate
// descent, then moves along the step with halving until loss + penalty does not increase
// (Lee, Sun and Saunders 2014). Where no halving helps (a nonconvex penalty whose model jumps
// across a bump) the model's curvature is raised until a step descends.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "dunmo/datafit/glm.hpp"
#include "dunmo/penalty/penalty.hpp"
#include "dunmo/solver/config.hpp"
#include "dunmo/solver/results.hpp"
#include "dunmo/solver/null_model.hpp"

namespace dunmo::solver {

using datafit::GlmDatafit;
using design::DesignMatrix;

// Minimizes loss + penalty from `beta`. A step converges when the Newton step, in units of each
// column's spread (path/spreads.hpp), is finite and below outer_tol, its inner solve converged,
// the objective is finite and the point is stationary (path/stationarity.hpp: in spread units
// and relative to lambda); after a safeguarded step, also when the point alone meets that
// stationarity test.
ProxNewtonResult prox_newton_solve(const DesignMatrix& X, const GlmDatafit& datafit,
                                   const penalty::Penalty& penalty, Vector beta,
                                   const CdConfig& cfg, double outer_tol, std::size_t max_outer);

// The path over the caller's lambdas (used as given) or a grid of n_lambdas values from the
// lambda_max of the model at zero; warm starts from lambda to lambda.
// With screening (any rule but Off, the default) each lambda's Newton steps run on a working
// set: the nonzero coefficients at the previous lambda's solution and the sequential strong
// rule's features (those whose zero fails the optimality test of the penalty at 2 lambda_k -
// lambda_{k-1}, on the true loss's gradient at that solution). A lambda is accepted only after
// a full check on the true loss: every feature outside the set whose coordinate step exceeds
// outer_tol joins (with the features close to joining), and the lambda is solved again from
// where it stood. The rounds take one Newton step each until a check (counting a feature as
// violating at a step of sqrt(outer_tol) while that step did not converge, at outer_tol once
// it did) finds no violator, then go to a step of sqrt(outer_tol) until a check (at outer_tol)
// finds none there, then to outer_tol. The rounds share one
// budget of max_outer Newton steps (outer_iters counts them all); a round past the first phase
// that does not converge, or a budget spent before the check passes, ends the lambda
// unconverged. A NaN in the check's gradient or weights (NaN data in columns the working
// products skip) ends it unconverged too; and withdraw_unmet has the last word on every flag
// (non-finite values, no step or sweep).
// `null_start_of`, when given, provides the null model of a generated grid and its lambda_max
// (otherwise those of the weights of builder(1.0)): the group paths whose groups are single
// coefficients run here with their own.
// `column_means`, when not empty (p - 1 entries), are the means taken out of the caller's
// columns by a design whose last column is the intercept's ones: the caller's column j is
// X_j + column_means[j] X_{p-1}. The optimality conditions are then held relative to each
// term's level in the caller's columns: there the intercept's gradient adds column_means[j]
// times itself to column j's.
NewtonPathResult solve_newton_path(const DesignMatrix& X, const GlmDatafit& datafit,
                                   const penalty::PenaltyBuilder& builder, std::size_t n_lambdas,
                                   std::optional<std::vector<double>> lambdas, const CdConfig& cfg,
                                   double lambda_min_ratio, double outer_tol, std::size_t max_outer,
                                   ScreeningRule screening = ScreeningRule::Strong,
                                   const std::function<NullStart()>* null_start_of = nullptr,
                                   std::span<const double> column_means = {});

}  // namespace dunmo::solver
