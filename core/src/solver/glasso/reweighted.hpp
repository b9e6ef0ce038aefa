// The graphical MCP / SCAD estimator: re-weighted graphical lassos (internal to glasso.cpp).
#pragma once

#include "dunmo/array.hpp"
#include "dunmo/penalty/factory.hpp"
#include "dunmo/solver/config.hpp"
#include "dunmo/solver/results.hpp"

namespace dunmo::solver::detail {

// The MCP / SCAD estimator (factory.concave()): S and E symmetric, W the starting covariance,
// p >= 2.
GlassoResult reweighted_glasso(const Matrix& S, const Matrix* E,
                               const penalty::ScalarPenaltyFactory& factory,
                               const GlassoOptions& options, Matrix W);

}  // namespace dunmo::solver::detail
