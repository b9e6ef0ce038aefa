// The Cholesky row reduction of tall dense least-squares problems.
#include "solver/gram/row_reduction.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "dunmo/blas.hpp"
#include "dunmo/design/memory_budget.hpp"
#include "dunmo/design/multitask.hpp"
#include "dunmo/parallel/thread_pool.hpp"

namespace dunmo::solver {

using datafit::LeastSquares;
using design::DesignMatrix;
using detail::kPanelCols;

std::optional<RowReduced> reduce_rows(const DesignMatrix& X, const LeastSquares& f,
                                      ThreadPool* panels) {
    // Declines tall-only: the reduction needs n >= 2p, so for n = 100, p = 60 (100 < 120) the
    // caller keeps its own problem.
    if (X.n_samples() < 2 * X.n_features()) return std::nullopt;
    std::optional<GramColumns> gram = GramColumns::make(X, f, panels);
    // Either step can decline: make for designs it does not take, complete when forming the Gram
    // columns fails; both hand back nothing instead of a partial reduction.
    if (!gram || !gram->complete(panels)) return std::nullopt;
    return gram->reduced(panels);
}

std::optional<TaskRowReduced> reduce_task_rows(const DesignMatrix& X, const LeastSquares& f,
                                               ThreadPool* panels) {
    const auto* mt = dynamic_cast<const design::MultiTaskDesign*>(&X);
    // Only an unweighted MultiTaskDesign with no tied samples is reduced; anything else keeps the
    // caller's path.
    if (!mt || f.sample_weights() || f.tied_samples() != 0) return std::nullopt;
    const auto* inner = dynamic_cast<const design::DenseMatrix*>(&mt->inner());
    const std::size_t T = mt->n_tasks();
    // Column-major is required because the products below read column j0 at x + j0 n with leading
    // dimension n.
    if (!inner || inner->values().layout() != Layout::ColMajor) return std::nullopt;
    const std::size_t n = inner->values().rows(), p = inner->n_features();
    // The response must be exactly T stacked blocks of n rows, task t starting at t n.
    if (n < 2 * p || f.y().size() != n * T) return std::nullopt;
    const double* y = f.y().data();  // task t: rows t n .. t n + n - 1
    // the factor from the first task's response; the others' right-hand sides after it
    const LeastSquares first(Vector(y, y + n));
    std::optional<GramColumns> gram = GramColumns::make(*inner, first, panels);
    if (!gram || !gram->complete(panels)) return std::nullopt;
    RowReduced red = gram->reduced(panels);
    const std::size_t m = red.X.n_samples();
    // Each task's z'_t is stored scaled by sqrt(m / n): with m = 50 and n = 200 the scale is 0.5.
    const double scale = std::sqrt(static_cast<double>(m) / static_cast<double>(n));
    // C[:, t - 1] = X^T y_t for t >= 1 (p x (T - 1), column-major), by blocks of columns of X
    // (one read of X)
    Vector C(p * (T - 1));
    // Each block of at most kPanelCols columns writes only its own rows j0 .. j0 + w - 1 of C
    // (leading dimension p), so blocks run independently on the pool.
    const auto products = [&](std::size_t b0, std::size_t b1) {
        const double* x = inner->values().data();
        for (std::size_t b = b0; b < b1; ++b) {
            const std::size_t j0 = b * kPanelCols, w = std::min(kPanelCols, p - j0);
            // With a single task C is empty and there is nothing to multiply.
            if (T > 1)
                blas::dgemm_colmajor(true, false, w, T - 1, n, 1.0, x + j0 * n, n, y + n, n, 0.0,
                                     C.data() + j0, p);
        }
    };
    // Rounds up so a narrower last block is included.
    const std::size_t blocks = (p + kPanelCols - 1) / kPanelCols;
    if (panels)
        panels->for_each_piece(blocks, products);
    else
        products(0, blocks);
    // z' stacked by task; the shift of task 0 is the reduced problem's own
    Vector z(m * T);
    std::copy(red.f.y().begin(), red.f.y().end(), z.begin());
    // Shifts are summed unnormalised, scaled back by n here, and divided by n T once at the
    // return.
    double shift = red.shift * static_cast<double>(n);  // (|y_0|^2 - |z_0|^2) / 2
    for (std::size_t t = 1; t < T; ++t) {
        const Vector zt = gram->forward(std::span<const double>(C.data() + (t - 1) * p, p));
        double yy = 0.0, zz = 0.0;
        for (std::size_t i = 0; i < n; ++i) yy += y[t * n + i] * y[t * n + i];
        for (std::size_t i = 0; i < m; ++i) {
            // One non-finite entry declines the whole multitask reduction.
            if (!std::isfinite(zt[i])) return std::nullopt;
            // zz uses the unscaled forward solve, matching |y_t|^2 on the original n rows.
            zz += zt[i] * zt[i];
            z[t * m + i] = scale * zt[i];
        }
        shift += (yy - zz) / 2.0;
    }
    auto design = std::make_unique<design::MultiTaskDesign>(
        std::make_unique<design::DenseMatrix>(std::move(red.X)), T);
    // the Gram matrix of R''s columns: (m / n) X^T X
    Vector inner_gram = gram->gram();
    const double ratio = static_cast<double>(m) / static_cast<double>(n);
    // Scaled by m / n so it is the Gram of the stored, scaled factor rather than of X.
    for (double& v : inner_gram) v *= ratio;
    return TaskRowReduced{std::move(design), LeastSquares(std::move(z)),
                          shift / static_cast<double>(n * T), std::move(inner_gram)};
}

PathProblem::PathProblem(const DesignMatrix& X, const datafit::Datafit& f, ThreadPool* workers,
                         bool reduce)
    : X_(&X), f_(&f) {
    const auto* ls = dynamic_cast<const LeastSquares*>(&f);
    if (!ls || !reduce) return;
    // A one-thread pool when none is given, so the products still run by the same blocks and give
    // the same numbers.
    ThreadPool alone(1);
    ThreadPool* panels = workers != nullptr ? workers : &alone;
    red_ = reduce_rows(X, *ls, panels);
    // The multitask form is tried only when the single-response reduction declines.
    if (!red_) task_red_ = reduce_task_rows(X, *ls, panels);
    if (red_) {
        // X_ and f_ point into this object's own optionals, which is why copying is deleted.
        X_ = &red_->X;
        f_ = &red_->f;
    } else if (task_red_) {
        X_ = task_red_->X.get();
        f_ = &task_red_->f;
    }
}

}  // namespace dunmo::solver
