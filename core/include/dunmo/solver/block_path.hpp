// The group path driver: for every lambda of a path, warm-started, a screened working set of
// groups, block coordinate descent over it and KKT passes that add violating groups, for the
// convex group penalties (group lasso, group elastic net, sparse-group lasso). One driver
// serves every design through DesignMatrix; the loss is least squares (r = X beta - y).
#pragma once

#include "dunmo/datafit/datafit.hpp"
#include "dunmo/groups.hpp"
#include "dunmo/penalty/group_penalty.hpp"
#include "dunmo/solver/block/block_cd.hpp"
#include "dunmo/solver/block/block_screening.hpp"
#include "dunmo/solver/config.hpp"
#include "dunmo/solver/results.hpp"

namespace dunmo::solver {

// Re-solves of one lambda that find no violator but whose last solve stopped at max_iter.
inline constexpr std::size_t kMaxBlockResolves = 10;

// Outcome of the pass loop of one lambda.
struct BlockLambdaSolve {
    std::size_t iters = 0;   // sweeps of the last solve
    bool converged = false;  // last solve converged and no violator left
    double objective = 0.0;  // objective of the last solve
    std::size_t passes = 0;  // solves run
    Vector residual;         // r = X beta - y after the last solve
};

// The pass loop of one lambda, shared by the group drivers: solve over the working set (the
// parallel solver and KKT checks when config.parallel: the same results on a team of threads),
// and unless screening is Off
// add the KKT violators and solve again. The lambda ends when no violator remains and the last
// solve converged; a last solve that stopped at max_iter is continued by up to
// kMaxBlockResolves re-solves (none with max_iter 0, a tol that cannot be met or a NaN
// objective), after which converged is false. beta and working_set are updated in place.
// eigen: exact group steps (block_cd.hpp), or null. kkt_grads: receives the gradients of the
// last KKT check (at the returned residual), or null. context: passed to every solve.
BlockLambdaSolve solve_block_lambda(Vector& beta, IndexVector& working_set, VecView lipschitz,
                                    const design::DesignMatrix& X, const datafit::Datafit& datafit,
                                    const penalty::GroupPenalty& penalty, const Groups& groups,
                                    const BlockPathConfig& config, double lambda, double kkt_tol,
                                    ThreadPool* pool = nullptr, const GroupEigen* eigen = nullptr,
                                    GroupGradients* kkt_grads = nullptr,
                                    const SolveContext& context = {});
// The same from the caller's residual at beta (moved in; the result's residual moves out): the
// residual then passes from solve to solve, never formed again from beta.
BlockLambdaSolve solve_block_lambda(Vector& beta, Vector residual, IndexVector& working_set,
                                    VecView lipschitz, const design::DesignMatrix& X,
                                    const datafit::Datafit& datafit,
                                    const penalty::GroupPenalty& penalty, const Groups& groups,
                                    const BlockPathConfig& config, double lambda, double kkt_tol,
                                    ThreadPool* pool = nullptr, const GroupEigen* eigen = nullptr,
                                    GroupGradients* kkt_grads = nullptr,
                                    const SolveContext& context = {});

// Fits the path. The builder is called once at lambda 1.0 for lambda_max when no lambdas are
// given, then once per lambda in path order. pool: the worker pool of parallel sweeps (the
// process-wide pool when null).
CdPathResult solve_block_path(const design::DesignMatrix& X, const datafit::Datafit& datafit,
                              const penalty::GroupPenaltyBuilder& builder, const Groups& groups,
                              const BlockPathConfig& config, ThreadPool* pool = nullptr);

}  // namespace dunmo::solver
