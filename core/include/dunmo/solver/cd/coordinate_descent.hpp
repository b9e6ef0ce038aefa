// Proximal coordinate descent with Anderson acceleration over a working set.
#pragma once

#include <optional>
#include <span>

#include "dunmo/datafit/datafit.hpp"
#include "dunmo/penalty/penalty.hpp"
#include "dunmo/solver/config.hpp"
#include "dunmo/solver/results.hpp"
#include "dunmo/solver/solve_context.hpp"

namespace dunmo::solver {

using datafit::Datafit;
using design::DesignMatrix;
using penalty::Penalty;

// Minimizes datafit + penalty over the coordinates of `working_set` from the warm start beta.
// A sweep has converged when every coefficient's change, in units of its column's spread
// (context.spreads, all p columns), is below config.tol.
CdResult cd_solve_subset(Vector beta, std::span<const std::size_t> working_set,
                         const DesignMatrix& X, const Datafit& datafit, const Penalty& penalty,
                         const CdConfig& config, const SolveContext& context = {});
// The same from a residual the caller already holds (it must be the datafit's init_residual at
// beta, as the residual of a previous solve is): saves a product with X per call.
CdResult cd_solve_subset(Vector beta, Vector residual, std::span<const std::size_t> working_set,
                         const DesignMatrix& X, const Datafit& datafit, const Penalty& penalty,
                         const CdConfig& config, const SolveContext& context = {});
// cd_solve_subset over all features 0 .. p-1.
CdResult cd_solve_all(Vector beta, const DesignMatrix& X, const Datafit& datafit,
                      const Penalty& penalty, const CdConfig& config,
                      const SolveContext& context = {});

// cd_solve_subset over every feature from (beta, its residual), converged only where the
// largest proximal step at the end point, in the same units, is below config.tol too; where it
// is not, the sweeps go on at a tighter tolerance within max_iter (iters: all sweeps run).
CdResult cd_solve_stationary(Vector beta, Vector residual, const DesignMatrix& X,
                             const Datafit& datafit, const Penalty& penalty, const CdConfig& config,
                             const SolveContext& context = {});

// The coordinate gradients and constants L_j of `datafit` at `residual` (its residual at some
// coefficients, as a solve returns it) over `working_set`, one entry per position, read as the
// sweeps read them: one read of each column where the sweeps take both from one read.
// With `beta`, the same pass also adds X[:, j] beta_j to `product` for the non-zero beta_j
// of the working set, in its order, while each column is in cache (the working-set product
// X beta with one read of the columns for both).
void coordinate_gradients(const DesignMatrix& X, const Datafit& datafit,
                          std::span<const std::size_t> working_set, const Vector& residual,
                          Vector& grads, Vector& lips, const Vector* beta = nullptr,
                          Vector* product = nullptr);

// From all-zero coefficients, changes in units of the columns' spreads (taken here, whatever
// context.spreads holds); converged only where
// the largest proximal step at the result, in the same units, is below config.tol too. On
// least squares with a penalty of smooth form, where ten sweeps of every feature do not
// settle, the non-zero coefficients are solved on the Gram of their columns (a Gram sweep or
// Newton step counts as a sweep) between sweeps of every feature, which decide convergence.
CdSolveResult cd_solve(const DesignMatrix& X, const Datafit& datafit, const Penalty& penalty,
                       const CdConfig& config);

}  // namespace dunmo::solver
