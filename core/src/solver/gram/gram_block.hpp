// Block solves of a penalized weighted least-squares model on the Gram matrix of its working
// columns, for the Newton steps of the group GLM paths where block descent on the design is
// slowed by correlation across groups (near-collinear real data): a sweep on
// H = X_W^T diag(w) X_W / n costs m^2 instead of n m, and between sweeps a Newton step on the
// free coefficients of the non-zero groups, where the penalty is smooth, solves the model
// there in a few steps whatever its conditioning. The sweeps find the zeros and decide
// convergence as block descent does: a sweep over the working set that moves no group by tol.
#pragma once

#include <span>

#include "dunmo/datafit/glm.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/groups.hpp"
#include "dunmo/penalty/group_penalty.hpp"
#include "dunmo/penalty/penalty.hpp"
#include "dunmo/solver/config.hpp"
#include "dunmo/solver/gram/group_curvature.hpp"
#include "dunmo/solver/results.hpp"

namespace dunmo::solver {

// Working sets of at most this many columns may be solved on their Gram (its m^2 entries and
// the Newton systems' m^3 / 3 stay below a few hundred sweeps of the design).
inline constexpr std::size_t kGramMaxColumns = 1024;
// Sweeps of coordinate or block descent a solve runs before working columns that did not
// settle move to their Gram.
inline constexpr std::size_t kGramProbeSweeps = 10;

// Continues a block solve of `model` (least squares, weighted or tied) plus `penalty` over the
// working groups ws (distinct) from beta, whose residual under the model is `residual`, with
// the group step constants `lipschitz` (upper bounds of each group's curvature), for at most
// max_sweeps sweeps, a Newton step counting as one. Newton steps are taken where the penalty
// has a smooth form (GroupPenalty::smooth_part) and lower the model's objective. The result
// is that of block descent: the residual at the final beta, the objective (model value +
// penalty) after the last sweep, converged when a sweep moved every group by less than tol
// (in units of the columns' spreads where `spreads` is given, as block descent measures under
// SolveContext::spreads; raw units without).
BlockCdResult gram_block_solve(Vector beta, Vector residual, std::span<const std::size_t> ws,
                               VecView lipschitz, const design::DesignMatrix& X,
                               const datafit::LeastSquares& model,
                               const penalty::GroupPenalty& penalty, const Groups& groups,
                               double tol, std::size_t max_sweeps, const Vector* spreads = nullptr);

// The same on a loss's exact quadratic model, whose Gram is its group curvature over the
// working columns; there a group of several members with an L1 term takes its exact step on
// its block of the Gram (as block descent on that model does) in place of a proximal one.
BlockCdResult gram_block_solve(Vector beta, Vector residual, std::span<const std::size_t> ws,
                               VecView lipschitz, const design::DesignMatrix& X,
                               const datafit::CurvatureModel& model,
                               const penalty::GroupPenalty& penalty, const Groups& groups,
                               double tol, std::size_t max_sweeps, const Vector* spreads = nullptr);

// The first form's solve on a model given by its Gram (see gram_coord_solve below).
BlockCdResult gram_block_solve(Vector beta, Vector residual, std::span<const std::size_t> ws,
                               VecView lipschitz, const design::DesignMatrix& X,
                               const datafit::GramLeastSquares& model,
                               const penalty::GroupPenalty& penalty, const Groups& groups,
                               double tol, std::size_t max_sweeps, const Vector* spreads = nullptr);

// The first form's solve for a separable penalty, one coefficient per block: coordinate sweeps
// on the Gram of the working columns ws (distinct), with their weighted curvatures as step
// constants, and Newton steps on the non-zero coefficients where Penalty::smooth_coord gives
// the penalty's derivatives (a penalty without them keeps to the sweeps). The result is that
// of coordinate descent: the residual at the final beta, converged when a sweep moved every
// coefficient by less than tol (in units of the columns' spreads where `spreads` is given).
CdResult gram_coord_solve(Vector beta, Vector residual, std::span<const std::size_t> ws,
                          const design::DesignMatrix& X, const datafit::LeastSquares& model,
                          const penalty::Penalty& penalty, double tol, std::size_t max_sweeps,
                          const Vector* spreads = nullptr);
// The same on a loss's exact quadratic model.
CdResult gram_coord_solve(Vector beta, Vector residual, std::span<const std::size_t> ws,
                          const design::DesignMatrix& X, const datafit::CurvatureModel& model,
                          const penalty::Penalty& penalty, double tol, std::size_t max_sweeps,
                          const Vector* spreads = nullptr);
// The same on a model given by its Gram (GramLeastSquares: X's columns are the Gram's own, and
// the Gram of the working columns is X's rows and columns ws).
CdResult gram_coord_solve(Vector beta, Vector residual, std::span<const std::size_t> ws,
                          const design::DesignMatrix& X, const datafit::GramLeastSquares& model,
                          const penalty::Penalty& penalty, double tol, std::size_t max_sweeps,
                          const Vector* spreads = nullptr);

}  // namespace dunmo::solver
