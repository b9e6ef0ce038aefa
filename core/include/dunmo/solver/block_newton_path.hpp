// Proximal-Newton paths of the generalized linear losses with group penalties: every Newton
// step solves the penalized weighted least-squares model by block coordinate descent over the
// working groups (screened as the separable path screens features, see newton_path.hpp), with
// step constants that bound the model's weighted curvature of each group
// (||W^1/2 X_g||_2^2 / n at that step, gram/group_curvature.hpp); a small working set whose
// descent stalls moves to the solve on its Gram (gram/gram_block.hpp). Convex group penalties
// come from a builder; the nonconvex ones (group and sparse-group MCP / SCAD) are re-weighted
// at every Newton step by local linear approximation from the coefficients at its start, and
// again at every block step of its solve (penalty/lla_steps.hpp).
#pragma once

#include "dunmo/groups.hpp"
#include "dunmo/penalty/group_penalty.hpp"
#include "dunmo/solver/block_lla_path.hpp"
#include "dunmo/solver/newton_path.hpp"

namespace dunmo::solver {

// Convex group penalties (group lasso, sparse-group lasso, group elastic net). A generated
// grid starts at the null model, with the lambda_max of the penalty built at lambda 1 (its own
// zero-group test) there; `lmax_builder`, when given, builds that penalty instead (a penalty
// whose parameters are reported only at the first Newton step). `column_means` (with `tasks`
// coefficients per column): as for solve_newton_path, the optimality conditions held in the
// caller's columns.
NewtonPathResult solve_block_newton_path(
    const DesignMatrix& X, const GlmDatafit& loss, const penalty::GroupPenaltyBuilder& builder,
    const Groups& groups, std::size_t n_lambdas, std::optional<std::vector<double>> lambdas,
    double lambda_min_ratio, double outer_tol, const CdConfig& cd, std::size_t max_outer,
    const penalty::GroupPenaltyBuilder* lmax_builder = nullptr,
    ScreeningRule screening = ScreeningRule::Strong, std::span<const double> column_means = {},
    std::size_t tasks = 1);

// Nonconvex group penalties by re-weighting: each Newton step's penalty is the convex surrogate
// of `params` at the step's start (its checks run at the first step). A generated grid starts
// at the null model, lambda_max as for the re-weighted least-squares path (from
// lambda_max_weights) there.
NewtonPathResult solve_block_newton_path(
    const DesignMatrix& X, const GlmDatafit& loss, VecView lambda_max_weights,
    const ReweightParams& params, const Groups& groups, std::size_t n_lambdas,
    std::optional<std::vector<double>> lambdas, double lambda_min_ratio, double outer_tol,
    const CdConfig& cd, std::size_t max_outer, ScreeningRule screening = ScreeningRule::Strong,
    std::span<const double> column_means = {}, std::size_t tasks = 1);

}  // namespace dunmo::solver
