// Joint graphical lasso: K precision matrices of the same p variables, coupled by a group
// penalty over the K entries of every pair (i, j), fitted by ADMM with a scaled dual
// (Danaher, Wang and Witten 2014; Boyd et al. 2011).
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "dunmo/array.hpp"
#include "dunmo/penalty/factory.hpp"
#include "dunmo/solver/config.hpp"
#include "dunmo/solver/results.hpp"

namespace dunmo::solver {

// Minimizes sum_k n_k (tr(S'_k Theta_k) - log det Theta_k) + the pair penalty applied to both
// triangles of every Theta, with S'_k the symmetric part of S_k plus diag_offset; one population
// is thus the graphical lasso at lambda / n. Pair g = (i, j), i < j, in row-major order, is
// group g of the penalty; its weight is the symmetric part of E at (i, j) (ones without E).
// Checks (internal errors): K >= 1, K sizes, every S_k p x p, each n_k positive and finite,
// E p x p, p >= 1.
JointGlassoResult solve_joint_glasso(const std::vector<MatrixView>& sample_covs,
                                     std::span<const double> n_samples,
                                     const std::optional<MatrixView>& edge_weights,
                                     const penalty::GroupPenaltyFactory& factory,
                                     const JointGlassoOptions& options);

}  // namespace dunmo::solver
