// The re-weighted bridge path: the penalty sum_j base_j (eps + |beta_j|)^q (0 < q <= 1) fitted by
// local linear approximation, a weighted lasso per re-weighting solved by coordinate descent
// over all features, warm-started across re-weightings and lambdas. No screening.
#pragma once

#include <optional>
#include <vector>

#include "dunmo/datafit/datafit.hpp"
#include "dunmo/solver/config.hpp"
#include "dunmo/solver/results.hpp"

namespace dunmo::solver {

// lambdas: the caller's values (used unchanged) or, when absent, n_lambdas grid values from the
// lasso lambda_max with the base weights. The lambda's re-weighting loop ends when the largest
// coefficient change is below outer_tol (a NaN change or objective never ends it) or after
// max_outer. final_objs: loss + lambda sum_j v_j |beta_j|, v the bridge weights at the final beta.
BridgePathResult solve_bridge_path(const design::DesignMatrix& X, const datafit::Datafit& datafit,
                                   Vector base_weights, std::size_t n_lambdas,
                                   std::optional<std::vector<double>> lambdas,
                                   const CdConfig& config, std::size_t max_outer, double q,
                                   double eps, double lambda_min_ratio, double outer_tol);

}  // namespace dunmo::solver
