// The inner solve of a Newton step over a design read from files whose working columns do not
// fit in memory. The step's weighted least-squares model over the working columns W,
//   sum_i w_i (x_i[W] . b - z_i)^2 / (2n),
// is the same problem (the same gradients, coordinate constants and solutions; the objective
// shifted by a constant) as a plain least-squares model on k = |W| rows: with
// G = X_W^T diag(w) X_W = L L^T (Cholesky) and c = X_W^T (w z),
//   R' = sqrt(k/n) L^T,  z' = sqrt(k/n) L^{-1} c,
// as reduce_rows does for unweighted data. G and c are formed in one streamed pass of row
// blocks over the working columns (the copies held in memory served from memory), so the
// sweeps of the step read no file: one pass per Newton step instead of one per sweep.
#pragma once

#include <optional>
#include <span>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/penalty/penalty.hpp"
#include "dunmo/solver/config.hpp"
#include "dunmo/solver/results.hpp"

namespace dunmo::solver {

// When it applies: X is read in row blocks and the working columns do not fit what it holds
// in memory; the model is weighted and untied, with finite entries and weights >= 0;
// n >= 2k, and G with its factor within the memory budget. Otherwise nothing (before any
// read). Nothing too when the factor fails (a column nearly in the span of the others under
// these weights, or none left); the caller then sweeps the columns themselves.
// The result holds beta over all p features (zero outside W as in `beta`), the sweeps and the
// convergence flag; no residual.
std::optional<CdResult> weighted_gram_solve(const design::DesignMatrix& X,
                                            std::span<const std::size_t> working_set,
                                            const datafit::LeastSquares& model,
                                            const penalty::Penalty& penalty, const Vector& beta,
                                            const CdConfig& config);

}  // namespace dunmo::solver
