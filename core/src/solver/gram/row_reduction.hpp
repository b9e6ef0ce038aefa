// Least-squares fits of tall dense data on an equivalent design with at most p rows (one
// response or several), built from the Gram columns of gram_columns.hpp.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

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

}  // namespace dunmo::solver
