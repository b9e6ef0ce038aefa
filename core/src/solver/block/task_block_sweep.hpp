// Gauss-Seidel sweeps of multitask least squares in blocks of groups (internal to the block
// solver, sequential or parallel): a block's gradients are read from the residual at its
// start, in fixed row pieces, and each group step adds the changes of the block's earlier
// groups through their Gram entries, g_b = X_b^T (r + sum_{a<b} X_a d_a) / n =
// (X_b^T r + sum_{a<b} G_ba d_a) / n. A block's work comes in row pieces, each for all T tasks
// at once (one read of a column's rows); the threads of a team share the pieces and meet once
// per block instead of once per group step. The arithmetic depends on the design's shape only,
// so either solver and every team size give the same numbers. Only a column's leading rows
// are read (the triangular factors of tall data).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "dunmo/datafit/datafit.hpp"
#include "dunmo/groups.hpp"
#include "solver/accel/phased_descent.hpp"

namespace dunmo::parallel {
class ThreadPool;
}  // namespace dunmo::parallel

namespace dunmo::solver {
using parallel::ThreadPool;
}

namespace dunmo::solver::detail {

// Groups per block (more where the Gram matrix is given: no entries to form), and inner rows
// per piece at least (a power of two of pieces, at most kTaskMaxPieces, that share the
// multiply-adds of the design's columns evenly).
inline constexpr std::size_t kTaskBlockGroups = 8;
inline constexpr std::size_t kTaskKnownGramBlockGroups = 32;
inline constexpr std::size_t kTaskPieceRows = 512;
inline constexpr std::size_t kTaskMaxPieces = 16;
// Sweeps of fewer multiply-adds stay on one thread; a team has at most one member per
// kTaskMemberWork multiply-adds of a block.
inline constexpr std::size_t kTaskMinSweepWork = std::size_t{1} << 17;
inline constexpr std::size_t kTaskMemberWork = std::size_t{1} << 13;

class TaskBlockSweep {
public:
    // z (the group's gradient on entry) becomes the group's new coefficients: the block
    // solver's group step, reading beta of the group's own members only. scratch holds 3 T
    // entries.
    using Step = std::function<void(std::size_t g, double L, std::span<const std::size_t> members,
                                    std::span<double> z, double* scratch)>;

    // Nothing unless X is a multitask design over a column-major dense design, the loss least
    // squares without sample weights, and every working-set group is the T coefficients of
    // one inner column (members j T, ..., j T + T - 1). `gram`, when given, is the Gram
    // matrix of the inner columns (q x q column-major; ignored unless of that size): the
    // blocks read their entries from it.
    static std::optional<TaskBlockSweep> make(const design::DesignMatrix& X,
                                              const datafit::Datafit& datafit,
                                              std::span<const std::size_t> ws, const Groups& groups,
                                              const Vector* gram = nullptr);

    // multiply-adds of a sweep over the working-set positions `items`
    std::size_t work(std::span<const std::size_t> items) const;
    // Threads worth waking for such a sweep on a pool of `pool_size` threads.
    std::size_t team_for(std::span<const std::size_t> items, std::size_t pool_size) const;

    // One sweep over the working-set positions `items` in order, updating beta and r
    // (r = X beta - y), on a team of up to `team` threads of `pool` (1: this thread alone).
    // Groups with L = 0 are skipped. A group's change is measured in units of the columns'
    // spreads `u` (one per coefficient; raw units when null).
    SweepOutcome sweep(std::span<const std::size_t> items, std::span<const std::size_t> ws,
                       const Groups& groups, VecView lipschitz, Vector& beta, Vector& r,
                       ThreadPool* pool, std::size_t team, const Step& step,
                       const double* u = nullptr);

private:
    TaskBlockSweep(const double* x, std::size_t rows, std::size_t tasks,
                   std::vector<std::size_t> col, std::vector<std::size_t> top, const double* gram,
                   std::size_t cols, std::vector<std::size_t> bounds);
    // the Gram entries of a list's blocks (strictly lower, block_^2 per block), kept for the
    // last two lists swept (when no Gram matrix is given)
    struct GramCache {
        std::vector<std::size_t> items;
        std::vector<double> gram;
        std::vector<char> done;
        std::size_t used = 0;
    };
    GramCache& cache_for(std::span<const std::size_t> items, std::size_t n_blocks);

    const double* x_;  // inner design, column-major, rows_ rows
    std::size_t rows_, tasks_;
    const double* gram_;  // the inner columns' Gram matrix (cols_ x cols_), or null
    std::size_t cols_;
    std::size_t block_;                // groups per block
    std::vector<std::size_t> col_;     // per working-set position: its inner column
    std::vector<std::size_t> top_;     // per working-set position: the column's leading rows
    std::vector<std::size_t> bounds_;  // pieces + 1 row offsets
    std::array<GramCache, 2> caches_;
    std::size_t clock_ = 0;
};

}  // namespace dunmo::solver::detail
