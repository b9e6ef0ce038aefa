// The regularization path driver of the separable penalties.
#pragma once

#include <span>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/penalty/penalty.hpp"
#include "dunmo/solver/config.hpp"
#include "dunmo/solver/results.hpp"

namespace dunmo::solver {

using datafit::Datafit;
using datafit::LeastSquares;
using design::DesignMatrix;

// Fits the path: screening, warm starts, working-set passes with outer checks. A lambda stops
// when the largest prox step is below tol or the duality gap below tol^2; passes are bounded,
// and a lambda whose stop test never passed (tol <= 0 or NaN, NaN data or lambda, a tol below
// the resolution of the coefficients) is recorded with converged false, and so is every lambda
// that withdraw_unmet refuses (non-finite values, max_iter 0). Tall unweighted dense
// data (n >= 2p) is fitted on the Cholesky factor of X^T X, with the same solutions.
CdPathResult solve_cd_path(const DesignMatrix& X, const LeastSquares& datafit,
                           const penalty::PenaltyBuilder& builder, const PathConfig& config);

}  // namespace dunmo::solver
