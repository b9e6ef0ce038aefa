// Products over adjacent columns of n rows (column-major, stride n) for the curvature model's
// group moves: up to kFewColumns columns as written-out loops (the residual and the gradients'
// vector move in one pass, where a BLAS matrix-vector product took one pass each and, on two to
// eight columns of a few thousand rows, spent a good part of it getting ready), BLAS past them.
#pragma once

#include <cstddef>

namespace dunmo::datafit::detail {

// the most columns the written-out loops take
inline constexpr std::size_t kFewColumns = 8;

// r += X d and, where q is not null, q += P d: X and P hold k columns each, d their k changes
void columns_update(const double* x, const double* p, const double* d, std::size_t k, std::size_t n,
                    double* r, double* q);
// the same over the n leading rows of columns ld apart
void columns_update(const double* x, const double* p, const double* d, std::size_t k, std::size_t n,
                    std::size_t ld, double* r, double* q);

// out[c] = scale * (X[:, c] . v) for the k columns of X
void columns_dots(const double* x, std::size_t k, std::size_t n, const double* v, double scale,
                  double* out);
// out[c] = scale * sum_i X[i, c] (w_i v_i) over the n leading rows of k columns ld apart (w null:
// v alone); with weights, at most kFewColumns columns
void columns_wdots(const double* x, std::size_t k, std::size_t n, std::size_t ld, const double* w,
                   const double* v, double scale, double* out);

}  // namespace dunmo::datafit::detail
