// Least-squares fits of tall dense data on an equivalent design with at most p rows.
#pragma once

#include <optional>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/dense.hpp"

namespace dunmo::solver {

// Least squares with many more rows than columns, refitted on at most p rows. With
// X^T X = R^T R (Cholesky over the non-zero columns) and z = R^{-T} X^T y,
//   |X b - y|^2 / (2n) = |R' b - z'|^2 / (2m) + c,   R' = sqrt(m/n) R,  z' = sqrt(m/n) z,
//   c = (|y|^2 - |z|^2) / (2n),  m = rank,
// so both problems have the same gradients, (group) Lipschitz constants, duality gaps and
// solutions, and a coordinate update costs O(p) instead of O(n) (the covariance updates of
// Friedman, Hastie & Tibshirani 2010). Taken for dense unweighted data with n >= 2p and
// p <= 2048, and only when the columns are far from dependent (the Gram matrix squares the
// conditioning).
struct RowReduced {
    design::DenseMatrix X;
    datafit::LeastSquares f;
    double shift;  // c, added back to the reported objectives
};

// The reduced problem of X and f, or nothing when it does not apply (not a DenseMatrix,
// sample weights, p = 0 or above 2048, n < 2p, no non-zero column, NaN or infinite entries,
// nearly dependent columns).
std::optional<RowReduced> reduce_rows(const design::DesignMatrix& X,
                                      const datafit::LeastSquares& f);

}  // namespace dunmo::solver
