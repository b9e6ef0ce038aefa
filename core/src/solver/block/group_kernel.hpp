// Group access of the block solvers (internal): the loss gradient over a group's members and
// the residual update r += X_g d, over fixed row pieces. The pieces depend on the design's
// shape only, and every gradient is the sum of its per-piece parts in piece order, so a team
// of threads that shares a group step's pieces computes exactly what one thread computes.
#pragma once

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "dunmo/datafit/datafit.hpp"
#include "dunmo/datafit/glm.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "dunmo/groups.hpp"
#include "solver/block/tied_multitask.hpp"

namespace dunmo::solver {

// Dense least-squares designs: groups of adjacent columns with at least this many rows take one
// matrix-vector product for the group gradient and one for the residual update; shorter ones go
// column by column (measured on groups of 10: the products gain 1.45x at 10 000 rows and lose
// up to 20% at 1 000 rows, where the residual stays in L1 anyway).
inline constexpr std::size_t kGroupBlockMinRows = 4096;

}  // namespace dunmo::solver

namespace dunmo::solver::detail {

// Inner rows per piece at least (a piece's share of a group step must outweigh a barrier), and
// at most this many pieces per task and in all.
inline constexpr std::size_t kPieceRows = 2048;
inline constexpr std::size_t kMaxTaskPieces = 16;
inline constexpr std::size_t kMaxPieces = 64;

// Routes, fixed once per solve and per working-set item:
//  - dense: least squares on a dense column-major design; a group of adjacent columns with at
//    least kGroupBlockMinRows rows takes one matrix-vector product for its gradient and one
//    for its update (r is read once per group, not once per member), other groups go column
//    by column; under sample weights any group of adjacent columns takes one product for its
//    gradient (on w * r, formed per group anyway); only the columns' leading rows are read;
//  - multitask: least squares on the block-diagonal design of T tasks over a dense design,
//    member c = j T + t reading inner column j against task t's block of r;
//  - CSC: least squares on a CSC design, over the stored entries;
//  - tied multitask: the tied model on a multitask design (a multinomial Newton model), groups
//    of one inner column's tasks read in place and updated centred (tied_multitask.hpp);
//  - every other design or loss: member by member through the interfaces.
// Without sample weights the dense and multitask routes split each task's rows into pieces
// of at least kPieceRows rows; every other route is one piece.
class GroupKernel {
public:
    GroupKernel(const design::DesignMatrix& X, const datafit::Datafit& datafit,
                std::span<const std::size_t> ws, const Groups& groups);

    std::size_t pieces() const { return n_pieces_; }
    // The pieces member `member` of a team of `size` computes: ranges of piece indices. With
    // several tasks and no more members than pieces per task, every member takes the same rows
    // of each task (the design's rows it reads serve every task); else contiguous ranges.
    std::vector<std::pair<std::size_t, std::size_t>> member_pieces(std::size_t member,
                                                                   std::size_t size) const;
    // Entries of the scratch vector that grad_input may fill.
    std::size_t scratch_size() const { return w_ && !csc_ ? n_ : 0; }

    // The vector the gradients of item `item` read: r itself, or w * r under sample weights on
    // the dense route (into scratch; the CSC route weighs the stored rows only, and a group of
    // adjacent columns each row as it reads it).
    const double* grad_input(std::size_t item, const double* r, std::span<double> scratch) const;

    // The parts of the gradient of item `item` from pieces [q0, q1): part[q * stride + c] for
    // member c (members with no rows in piece q are not written).
    void grad_pieces(std::size_t item, std::span<const std::size_t> members, const double* v,
                     std::size_t q0, std::size_t q1, double* part, std::size_t stride) const;
    // out[c] = d loss / d beta at member c: its parts summed in piece order.
    void reduce(std::span<const std::size_t> members, const double* part, std::size_t stride,
                double* out) const {
        const auto nf = static_cast<double>(n_);
        for (std::size_t c = 0; c < members.size(); ++c) {
            const std::size_t q0 = first_piece(members[c]), q1 = end_piece(members[c]);
            double s = part[q0 * stride + c];
            for (std::size_t q = q0 + 1; q < q1; ++q) s += part[q * stride + c];
            out[c] = divide_ ? s / nf : s;
        }
    }
    // Both over every piece; part holds pieces() * members.size() entries.
    void grad(std::size_t item, std::span<const std::size_t> members, const double* v, double* out,
              double* part) const {
        grad_pieces(item, members, v, 0, n_pieces_, part, members.size());
        reduce(members, part, members.size(), out);
    }

    // r += sum_c d[c] X[:, members[c]] over the rows of pieces [q0, q1); members with
    // d[c] == 0 cost nothing. The loss's settle() is left to the caller (a no-op wherever
    // there is more than one piece).
    void apply_pieces(std::size_t item, std::span<const std::size_t> members, const double* d,
                      double* r, std::size_t q0, std::size_t q1) const;
    // Over every piece, settled by the loss.
    void apply(std::size_t item, std::span<const std::size_t> members, const double* d,
               double* r) const;

private:
    // Per item, the block of a group of adjacent columns under sample weights (dense, or CSC
    // columns storing the same leading rows in full), whose products go through
    // few_columns.hpp's loops: the gradient weighs r as it reads it, the update moves r once
    // per kFewColumns columns, where a dot or a daxpy per member read and wrote r each time and
    // the gradient read a copy of w * r formed per group first (x null: another route).
    struct Block {
        const double* x = nullptr;  // the first member's column
        std::size_t rows = 0;       // leading rows read
        std::size_t ld = 0;         // from one column to the next
    };

    bool use_csc(std::optional<VecView> w, std::span<const std::size_t> ws, const Groups& groups);
    // the block of item `item` (blocks_), or null
    const Block* block(std::size_t item) const {
        return item < blocks_.size() && blocks_[item].x ? &blocks_[item] : nullptr;
    }
    // the gradient of a block's k members into out, or the update r += X_g d over them, where
    // the item has a block (one piece: under sample weights); false elsewhere
    bool block_grad(std::size_t item, std::size_t k, const double* v, double* out) const;
    bool block_update(std::size_t item, std::size_t k, const double* d, double* r) const;
    void make_pieces(std::size_t inner_rows, std::size_t tasks);
    // pieces of member c: all of them, or those of its task
    std::size_t task_of(std::size_t member) const { return tasks_ > 1 ? member % tasks_ : 0; }
    std::size_t first_piece(std::size_t member) const {
        return tasks_ > 1 ? task_of(member) * task_pieces_ : 0;
    }
    std::size_t end_piece(std::size_t member) const {
        return tasks_ > 1 ? first_piece(member) + task_pieces_ : n_pieces_;
    }
    // the task of piece q, and the inner column of member c (one task: no division, which
    // costs a small group's step as much as its arithmetic)
    std::size_t piece_task(std::size_t q) const { return tasks_ > 1 ? q / task_pieces_ : 0; }
    std::size_t column_of(std::size_t member) const {
        return tasks_ > 1 ? member / tasks_ : member;
    }
    // rows [a, b) of piece q within its task's block, clipped to `rows` leading rows
    std::size_t piece_in_task(std::size_t q) const { return tasks_ > 1 ? q % task_pieces_ : q; }
    std::size_t piece_begin(std::size_t q) const { return bounds_[piece_in_task(q)]; }
    std::size_t piece_len(std::size_t q, std::size_t rows) const {
        const std::size_t i = piece_in_task(q);
        const std::size_t a = bounds_[i];
        const std::size_t b = std::min(bounds_[i + 1], rows);
        return b > a ? b - a : 0;
    }

    static constexpr std::size_t kNotAdjacent = static_cast<std::size_t>(-1);
    const design::DesignMatrix& X_;
    const datafit::Datafit& datafit_;
    std::size_t n_;                                    // rows of X
    bool divide_ = true;                               // parts are sums over rows: divide by n
    const design::SparseCSC* csc_ = nullptr;           // the CSC route, or null
    std::optional<TiedMultitask> tied_;                // the tied multitask route, or none
    const datafit::CurvatureModel* curved_ = nullptr;  // a curvature model's own updates
    const design::DenseMatrix* dense_ = nullptr;       // the dense or multitask route, or null
    const double* x_ = nullptr;                        // column-major, inner_rows_ rows
    const double* w_ = nullptr;                        // sample weights or null
    std::size_t inner_rows_ = 0;                       // rows of the dense design (per task)
    std::size_t tasks_ = 1;                            // > 1: the multitask route
    std::size_t task_pieces_ = 1;
    std::size_t n_pieces_ = 1;
    std::vector<std::size_t> bounds_{0, 0};  // task_pieces_ + 1 row offsets within a task
    std::vector<std::size_t> first_;         // per item: first column, or kNotAdjacent
    std::vector<std::size_t> rows_;          // per item: leading rows of the block
    std::vector<Block> blocks_;
};

}  // namespace dunmo::solver::detail
