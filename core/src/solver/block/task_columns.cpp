// Multitask least squares over a dense design, a column at a time for every task
// (task_columns.hpp).
#include "solver/block/task_columns.hpp"

#include <algorithm>

#include "dunmo/blas.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/multitask.hpp"

namespace dunmo::solver::detail {

// Returns none unless every check below passes; X must be multitask and the loss plain least
// squares before the inner design is cast.
std::optional<TaskColumns> TaskColumns::of(const design::DesignMatrix& X,
                                           const datafit::Datafit& datafit) {
    const auto* ls = dynamic_cast<const datafit::LeastSquares*>(&datafit);
    const auto* mt = dynamic_cast<const design::MultiTaskDesign*>(&X);
    if (!ls || !mt || ls->sample_weights() || ls->tied_samples() != 0) return std::nullopt;
    const auto* d = dynamic_cast<const design::DenseMatrix*>(&mt->inner());
    if (!d || d->values().layout() != Layout::ColMajor) return std::nullopt;
    const std::size_t T = mt->n_tasks(), n = d->values().rows();
    // The residual is read as an n x T column-major block, so X's rows and y must both hold n T
    // entries, e.g. n = 100, T = 3 needs 300.
    if (n * T != X.n_samples() || ls->y().size() != n * T) return std::nullopt;
    return TaskColumns{d, n, T};
}

std::optional<std::size_t> TaskColumns::column(std::span<const std::size_t> members) const {
    if (members.size() != tasks) return std::nullopt;
    // With members {6, 7, 8} and T = 3, j = 2; the loop then rejects any other order, such as {6,
    // 8, 7}.
    const std::size_t j = members[0] / tasks;
    for (std::size_t c = 0; c < tasks; ++c)
        if (members[c] != j * tasks + c) return std::nullopt;
    return j;
}

// Leading dimension n places task t's residual at r + t n; only the column's leading rows are
// read.
void TaskColumns::dots(std::size_t j, const double* r, double* out) const {
    // out = R[0:h, :]^T x_j[0:h], R = r as n x T
    blas::dgemv_colmajor(true, inner->col_rows(j), tasks, 1.0, r, n, inner->values().data() + j * n, 0.0,
                         out);
}

void TaskColumns::block_dots(std::size_t j0, std::size_t cols, const double* r, double* out) const {
    std::size_t h = 0;
    // Rows below a column's own leading rows are zeros, so reading to the deepest column adds
    // nothing.
    for (std::size_t c = 0; c < cols; ++c) h = std::max(h, inner->col_rows(j0 + c));
    // No column has stored rows, so every output is zero and no product runs.
    if (h == 0) {
        std::fill_n(out, cols * tasks, 0.0);
        return;
    }
    // out = X[0:h, j0:j0+cols]^T R[0:h, :]
    blas::dgemm_colmajor(true, false, cols, tasks, h, 1.0, inner->values().data() + j0 * n, n, r, n, 0.0,
                         out, cols);
}

}  // namespace dunmo::solver::detail
