// The stationarity measure of the scalar solvers: the largest proximal step at a point, in
// units of the columns' spreads (the units of their stopping tests). A solve's sweeps measure
// their changes along the way; this measures the point a solve ends at.
#pragma once

#include <span>

#include "dunmo/datafit/datafit.hpp"
#include "dunmo/penalty/penalty.hpp"

namespace dunmo::solver {

using datafit::Datafit;
using design::DesignMatrix;
using penalty::Penalty;

// The stationarity of (beta, residual) over every feature: the largest proximal step
// max_j u_j |prox_j(beta_j - g_j / L_j, 1 / L_j) - beta_j| over the features with L_j > 0, in
// units of the columns' spreads u (all p; raw units where empty); NaN where a gradient or step
// is NaN. One gradient pass (a product with X). `lipschitz`: the L_j of every feature where the
// caller keeps them (a path checking many points of one loss), else each is asked of the loss.
double largest_prox_step(const DesignMatrix& X, const Datafit& datafit, const Penalty& penalty,
                         VecView beta, VecView residual, std::span<const double> spreads,
                         std::span<const double> lipschitz = {});

}  // namespace dunmo::solver
