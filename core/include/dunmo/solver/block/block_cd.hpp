// Block (group) coordinate descent over a working set of groups: the Gauss-Seidel solver, on
// the calling thread or with each group step shared by a team of threads of the worker pool.
// Its step constants come from gram/group_curvature.hpp.
#pragma once

#include <optional>
#include <span>

#include "dunmo/datafit/datafit.hpp"
#include "dunmo/groups.hpp"
#include "dunmo/penalty/group_penalty.hpp"
#include "dunmo/solver/config.hpp"
#include "dunmo/solver/gram/group_curvature.hpp"
#include "dunmo/solver/results.hpp"
#include "dunmo/solver/solve_context.hpp"

namespace dunmo::parallel {
class ThreadPool;
}  // namespace dunmo::parallel

namespace dunmo::solver {

using parallel::ThreadPool;

// max_g ||a_g - b_g|| over the groups (members checked in range), each member's change
// times its column's spread when `spreads` is given; a NaN group change is not taken but sets
// saw_nan (which is never cleared).
double max_group_change(const Vector& a, const Vector& b, const Groups& groups, bool& saw_nan,
                        const Vector* spreads = nullptr);

// Gauss-Seidel sweeps over the working set (distinct group indices, visited in order) from the
// warm start beta until the largest group change norm in a sweep over the whole set is below
// config.tol (a NaN change is never converged) or config.max_iter sweeps ran; a member's change
// counts in units of its column's spread where context.spreads holds them. Between full
// sweeps the non-zero groups are swept alone, and the iterates are extrapolated (Anderson,
// memory kBlockAndersonMemory, accepted on a strict decrease of the objective). Reads
// config.max_iter and config.tol only: the caller's Anderson memory is for the scalar solver;
// and of the context its spreads and inner Gram matrix.
// With `eigen` (only for a datafit that exact_group_steps_apply to), the groups it holds take
// exact steps where the penalty has a norm_quadratic form and their curvature is well
// conditioned; every other group takes the proximal step with its constant. Where some
// working group holds an eigen entry the memory is kExactStepAndersonMemory: the phases on the
// non-zero groups of a least-squares path are a few sweeps long, and a history of 5 is full
// too late to extrapolate in most of them (measured on groups of 10, 1 000 x 10 000: 9 % fewer
// sweeps with 3 for the group lasso, 7 % for the sparse-group lasso, the same accuracy). Groups
// of one column hold none and keep 5 (group MCP, 2 000 x 512: 10 % fewer group steps than 3).
inline constexpr std::size_t kBlockAndersonMemory = 5;
inline constexpr std::size_t kExactStepAndersonMemory = 3;
BlockCdResult block_cd_solve_subset(Vector beta, std::span<const std::size_t> working_set,
                                    VecView lipschitz, const design::DesignMatrix& X,
                                    const datafit::Datafit& datafit,
                                    const penalty::GroupPenalty& penalty, const Groups& groups,
                                    const CdConfig& config, const GroupEigen* eigen = nullptr,
                                    const SolveContext& context = {});
// The same from a caller's residual at beta (datafit.init_residual(X, beta), or the residual of
// an earlier solve), which saves forming it again.
BlockCdResult block_cd_solve_subset(Vector beta, Vector residual,
                                    std::span<const std::size_t> working_set, VecView lipschitz,
                                    const design::DesignMatrix& X, const datafit::Datafit& datafit,
                                    const penalty::GroupPenalty& penalty, const Groups& groups,
                                    const CdConfig& config, const GroupEigen* eigen = nullptr,
                                    const SolveContext& context = {});

// The same solver with a team of threads of the worker pool (pool, or the process-wide pool
// when null) sharing every group step of a sweep: the rows of each task of the design are cut
// into fixed pieces (by the design's shape alone), each member computes the gradient parts of
// its pieces, and after a barrier every member sums the parts in piece order, takes the same
// group step and updates the residual over its own pieces. The arithmetic is that of the
// sequential solver, so the results are bit-identical to it for any number of threads. Only
// least squares without sample weights on a dense design or a multitask design over one has
// several pieces; everything else, and a sweep too small to repay waking the team, runs on
// the calling thread. A member's exception is rethrown here.
// Sweeps of fewer multiply-adds (rows x members over the sweep) stay on the calling thread,
// and a team has at most one member per kTeamMinStepWork multiply-adds of a group step.
inline constexpr std::size_t kTeamMinSweepWork = std::size_t{1} << 18;
inline constexpr std::size_t kTeamMinStepWork = std::size_t{1} << 13;
BlockCdResult block_cd_solve_subset_parallel(Vector beta, std::span<const std::size_t> working_set,
                                             VecView lipschitz, const design::DesignMatrix& X,
                                             const datafit::Datafit& datafit,
                                             const penalty::GroupPenalty& penalty,
                                             const Groups& groups, const CdConfig& config,
                                             ThreadPool* pool = nullptr,
                                             const GroupEigen* eigen = nullptr,
                                             const SolveContext& context = {});
BlockCdResult block_cd_solve_subset_parallel(
    Vector beta, Vector residual, std::span<const std::size_t> working_set, VecView lipschitz,
    const design::DesignMatrix& X, const datafit::Datafit& datafit,
    const penalty::GroupPenalty& penalty, const Groups& groups, const CdConfig& config,
    ThreadPool* pool = nullptr, const GroupEigen* eigen = nullptr,
    const SolveContext& context = {});

}  // namespace dunmo::solver
