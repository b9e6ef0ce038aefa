// Least-squares fits of tall dense data on an equivalent design with at most p rows (one
// response or several), built from the Gram columns of gram_columns.hpp.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dunmo/datafit/datafit.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/penalty/penalty.hpp"
#include "solver/gram/gram_columns.hpp"

namespace dunmo::parallel {
class ThreadPool;
}  // namespace dunmo::parallel

namespace dunmo::solver {

using parallel::ThreadPool;

// The reduced problem of X and f, or nothing when it does not apply (as GramColumns::make,
// and n < 2p, nearly dependent columns). With `panels`, X^T X of a DenseMatrix is formed by
// blocks of columns on that pool (GramColumns::complete).
std::optional<RowReduced> reduce_rows(const design::DesignMatrix& X, const datafit::LeastSquares& f,
                                      ThreadPool* panels = nullptr);

// Multitask least squares (T responses stacked task by task over a MultiTaskDesign of a tall
// dense design) reduced the same way: the inner design becomes R' and each task's response its
// own z'_t = sqrt(m/n) R^{-T} X^T y_t, the shift c = sum_t (|y_t|^2 - |z_t|^2) / (2 n T).
struct TaskRowReduced {
    std::unique_ptr<design::DesignMatrix> X;  // a MultiTaskDesign over R'
    datafit::LeastSquares f;
    double shift;
    Vector gram;  // R'^T R' = (m / n) X^T X (p x p, column-major)
};

// Nothing where reduce_rows would give nothing for the inner design (and for sample weights
// or tied rows). The products and the factor as reduce_rows, on `panels` when given.
std::optional<TaskRowReduced> reduce_task_rows(const design::DesignMatrix& X,
                                               const datafit::LeastSquares& f,
                                               ThreadPool* panels = nullptr);

// The problem a group path runs on: tall dense least squares (one response or several)
// reduced as above, the caller's own problem otherwise. Its sweeps read p rows instead of n
// for the same gradients, group constants and solutions. The products on `workers`, or by the
// same blocks on the calling thread: the same numbers either way. Nothing is formed for a
// path without lambdas (`reduce` false).
class PathProblem {
public:
    PathProblem(const design::DesignMatrix& X, const datafit::Datafit& f, ThreadPool* workers,
                bool reduce = true);
    PathProblem(const PathProblem&) = delete;
    PathProblem& operator=(const PathProblem&) = delete;

    const design::DesignMatrix& X() const { return *X_; }
    const datafit::Datafit& datafit() const { return *f_; }
    // the caller's objective less the path's
    double shift() const { return red_ ? red_->shift : task_red_ ? task_red_->shift : 0.0; }
    // Reduced multitask data: the Gram matrix of the factor, which the blocked sweeps read
    // instead of forming entries; null otherwise.
    const Vector* inner_gram() const { return task_red_ ? &task_red_->gram : nullptr; }
    // Where lambda_max and the null model are taken: the caller's data, except reduced
    // multitask data (the factor gives the same gradients from p rows instead of T n; the
    // grid then equals the caller's up to rounding).
    const design::DesignMatrix& null_X(const design::DesignMatrix& caller) const {
        return task_red_ ? *X_ : caller;
    }
    const datafit::Datafit& null_datafit(const datafit::Datafit& caller) const {
        return task_red_ ? *f_ : caller;
    }
    double null_shift() const { return task_red_ ? task_red_->shift : 0.0; }

private:
    std::optional<RowReduced> red_;
    std::optional<TaskRowReduced> task_red_;
    const design::DesignMatrix* X_;
    const datafit::Datafit* f_;
};

}  // namespace dunmo::solver
