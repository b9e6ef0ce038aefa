// The re-weighted group path: nonconvex group penalties (group MCP / SCAD, sparse-group MCP /
// SCAD) fitted by local linear approximation. At every re-weighting the kind's weight rule
// gives a convex surrogate (GroupLasso or SparseGroupLasso) at the current coefficients, which
// is solved by the group driver's screening and pass loop.
#pragma once

#include "dunmo/penalty/group_lla.hpp"
#include "dunmo/solver/block_path.hpp"
#include "dunmo/solver/results.hpp"

namespace dunmo::solver {

using penalty::ReweightParams;

// lambda_max of the first surrogate (lla_lambda_max_penalty) at the null model of the datafit.
double lla_lambda_max(const design::DesignMatrix& X, const datafit::Datafit& datafit,
                      VecView lambda_max_weights, const ReweightParams& params,
                      const Groups& groups);

// Fits the path. lambda_max_weights (one per group) are the group weights of lambda_max; for
// the sparse-group kinds lambda_max uses the sparse-group zero test with the coordinate weights.
// Each re-weighting screens and checks with the surrogate at its start, and its solve's block
// steps re-weight at their own start (ReweightedSteps, penalty/lla_steps.hpp); the next solve
// runs to a tenth of the last re-weighting's move (never looser within a lambda, not below a
// tenth of outer_tol). Between re-weightings the next start is extrapolated (Anderson, then
// longer steps along the last one) where that lowers loss + nonconvex penalty; outer_iters
// counts re-weightings and never exceeds max_outer. final_objs: the loss plus the last
// surrogate's penalty. A lambda is converged when its last re-weighting moved the
// coefficients by less than outer_tol, its solve converged, and the optimality conditions of
// the nonconvex problem hold to 1e-3 lambda (gradient scale); a settled but not stationary
// point makes the path's later solves use a sweep tolerance 100x tighter (down to 1e-4 tol).
BlockLlaPathResult solve_block_lla_path(const design::DesignMatrix& X,
                                        const datafit::Datafit& datafit, VecView lambda_max_weights,
                                        const ReweightParams& params, const Groups& groups,
                                        const BlockPathConfig& config, std::size_t max_outer,
                                        double outer_tol, ThreadPool* pool = nullptr);

}  // namespace dunmo::solver
