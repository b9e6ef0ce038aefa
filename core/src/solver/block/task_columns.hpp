// Multitask least squares over a dense design, read a column at a time for every task
// (internal to the block solvers): the design, loss and group shape where a group's T
// gradients come from one product over the column's rows instead of T dot products.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "dunmo/datafit/datafit.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/design_matrix.hpp"

namespace dunmo::solver::detail {

struct TaskColumns {
    const design::DenseMatrix* inner;  // column-major, n rows
    std::size_t n;                     // inner rows (per task)
    std::size_t tasks;

    // Some when X is a multitask design over a column-major dense design and the loss least
    // squares without sample weights (the residual then holds task t in rows t n .. t n + n - 1).
    static std::optional<TaskColumns> of(const design::DesignMatrix& X,
                                         const datafit::Datafit& datafit);
    // The inner column of a group holding one column of each task, members j T, ..., j T + T - 1
    // in order; none for any other group.
    std::optional<std::size_t> column(std::span<const std::size_t> members) const;
    // out[t] = x_j . r_t over the column's leading rows, for every task (one read of x_j)
    void dots(std::size_t j, const double* r, double* out) const;
    // out[t * cols + c] = x_{j0 + c} . r_t for the adjacent columns j0 .. j0 + cols - 1 and every
    // task, in one product over the columns' leading rows (the most of any of them: the rows
    // below a column's own are zeros of the design)
    void block_dots(std::size_t j0, std::size_t cols, const double* r, double* out) const;
};

}  // namespace dunmo::solver::detail
