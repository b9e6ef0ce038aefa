// Local-linear-approximation weight rules: at the current coefficients a concave penalty is
// replaced by its tangent, a weighted L1 or weighted group penalty. Each rule returns the new
// weights (lambda times a weight is the penalty's derivative at the current norm); the caller
// puts them into an ElasticNet (alpha 1), GroupLasso or SparseGroupLasso with the same lambda.
#pragma once

#include <vector>

#include "dunmo/array.hpp"
#include "dunmo/groups.hpp"

namespace dunmo::penalty {

// w_j = base_j * q * (eps + |beta_j|)^(q - 1), the slope of base_j * (eps + |beta_j|)^q.
// Internal checks "bridge q must be in (0, 1] (got {})", "bridge eps must be > 0 (got {})".
Vector surrogate_weights_bridge(VecView beta, VecView base_weights, double q, double eps);

// w_g = max(gw_g - ||beta_g|| / (lambda gamma), 0), a NaN difference giving 0.
Vector surrogate_weights_group_mcp(VecView beta, const Groups& groups, VecView group_weights,
                                   double lambda, double gamma);

// w_g = gw_g * s(||beta_g||, lambda gw_g), 0 when lambda gw_g is not positive.
// Internal check "SCAD shape parameter `a` must be > 2 (got {})".
Vector surrogate_weights_group_scad(VecView beta, const Groups& groups, VecView group_weights,
                                    double lambda, double a);

// Weights of a SparseGroupLasso: one per group, and per group one per member in member order.
struct SparseGroupWeights {
    Vector group_weights;
    std::vector<Vector> coord_weights;
};

// MCP derivatives of the group term (strength lambda (1 - alpha)) and of the L1 term (strength
// lambda alpha); coord_weights holds one base weight per feature.
// Internal check "alpha must be in [0, 1] (got {})".
SparseGroupWeights surrogate_sparse_group_mcp(VecView beta, const Groups& groups,
                                              VecView group_weights, VecView coord_weights,
                                              double lambda, double gamma, double alpha);

// The same with SCAD derivatives; checks `a` first, then alpha.
SparseGroupWeights surrogate_sparse_group_scad(VecView beta, const Groups& groups,
                                               VecView group_weights, VecView coord_weights,
                                               double lambda, double a, double alpha);

// The penalties whose slopes the rules return, at u = |b| or ||b_g|| >= 0 with level lj > 0:
// MCP u lj - u^2 / (2 gamma) up to gamma lj, gamma lj^2 / 2 beyond; SCAD lj u up to lj, the
// quadratic blend up to a lj, (a + 1) lj^2 / 2 beyond. Both are 0 at u = 0.
double mcp_value(double u, double lj, double gamma);
double scad_value(double u, double lj, double a);

// Their proximal maps: the global minimiser over b of (b - z)^2 / (2 t) + pen(|b|) at level
// lj = lambda w, step t > 0. Convex problems for t < gamma (MCP) and t < a - 1 (SCAD): the firm
// and SCAD thresholds; else the better end of the concave piece.
double mcp_prox(double z, double t, double lambda, double w, double gamma);
double scad_prox(double z, double t, double lambda, double w, double a);

// The SCAD ratio SCAD'(u) / lambda_g at threshold t > 0: 1 for u <= t, (a - u/t) / (a - 1) for
// t < u <= a t, 0 beyond.
double scad_ratio(double u, double t, double a);

// The rules for one norm u (a group norm or |beta_j|) with base weight `base` at strength
// `level` (lambda, or its share lambda (1 - alpha) or lambda alpha): MCP max(base - u / (gamma
// level), 0), a NaN difference giving 0; SCAD base * s(u, level base), 0 when level base is
// not positive. Every rule above is made of these two.
double mcp_weight(double base, double u, double level, double gamma);
double scad_weight(double base, double u, double level, double a);

}  // namespace dunmo::penalty
