// Graphical lasso: a sparse precision matrix from one sample covariance S by block coordinate
// descent over the columns of the working covariance W (Friedman, Hastie and Tibshirani 2008).
// Column j solves a penalized regression in Gram form on the other variables.
#pragma once

#include <optional>

#include "dunmo/array.hpp"
#include "dunmo/penalty/factory.hpp"
#include "dunmo/solver/config.hpp"
#include "dunmo/solver/results.hpp"

namespace dunmo::solver {

// Checks (internal errors): S square, E and warm_start p x p, p >= 1.
GlassoResult solve_glasso(const MatrixView& sample_cov,
                          const std::optional<MatrixView>& edge_weights,
                          const penalty::ScalarPenaltyFactory& factory,
                          const GlassoOptions& options);

}  // namespace dunmo::solver
