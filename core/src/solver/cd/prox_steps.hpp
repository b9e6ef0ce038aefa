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

// Feature j's step toward stationarity at b under gradient g and curvature L, in units of its
// spread u: the step of the coordinate map the sweeps iterate, u |prox_j(b - g / L, 1 / L) - b|
// (path/stationarity.hpp: coordinate_spread_step at kSweepShare); 0 where L is 0, NaN where g
// is NaN.
double coordinate_step(const Penalty& penalty, std::size_t j, double b, double g, double L,
                       double u);

// Feature j's violation of its optimality condition on the gradient scale over its term's level
// (step_distance's relative measure, from the short step); 0 where L is 0 or there is no level,
// NaN where g is NaN.
double coordinate_relative(const Penalty& penalty, std::size_t j, double b, double g, double L,
                           double level);

// The stationarity of (beta, residual) over every feature: the largest coordinate_step over
// the features (all p; raw units where `spreads` is empty); NaN where a gradient or step is
// NaN. One gradient pass (a product with X). `lipschitz`: the L_j of every feature where the
// caller keeps them (a path checking many points of one loss), else each is asked of the loss.
double largest_prox_step(const DesignMatrix& X, const Datafit& datafit, const Penalty& penalty,
                         VecView beta, VecView residual, std::span<const double> spreads,
                         std::span<const double> lipschitz = {});

// The weighted column norms sqrt(sum_i w_i x_ij^2) that bound a least-squares gradient; empty
// where no such bound holds (another loss, a negative sample weight).
Vector gradient_bound_norms(const DesignMatrix& X, const Datafit& datafit);

// largest_prox_step for a path checking many points: a zero coefficient whose step stays zero
// under every gradient within |g_j| <= norms_j sqrt(sum_i w_i r_i^2) / n (Cauchy-Schwarz; the
// prox of a convex term is monotone) is read without its gradient, the others one column each.
// Without norms: largest_prox_step.
double largest_prox_step_bounded(const DesignMatrix& X, const Datafit& datafit,
                                 const Penalty& penalty, VecView beta, VecView residual,
                                 std::span<const double> spreads, std::span<const double> lipschitz,
                                 std::span<const double> norms);

}  // namespace dunmo::solver
