// The penalty-strength grid and the regularization path driver of the separable penalties.
#pragma once

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/penalty/penalty.hpp"
#include "dunmo/solver/config.hpp"

namespace dunmo::solver {

using datafit::Datafit;
using datafit::LeastSquares;
using design::DesignMatrix;

// Smallest lambda at which every penalized coefficient is zero (lasso form).
double lambda_max(const DesignMatrix& X, const Datafit& datafit, VecView weights);
// n values evenly spaced in log scale from lambda_max down to lambda_max * ratio.
std::vector<double> lambda_grid(std::size_t n, double lambda_max, double lambda_min_ratio);

// Fits the path: screening, warm starts, working-set passes with outer checks.
PathResult solve_path(const DesignMatrix& X, const LeastSquares& datafit,
                      const penalty::PenaltyBuilder& builder, const PathConfig& config);

}  // namespace dunmo::solver
