// Column scales for standardize_x outside the dense least-squares paths: the population
// standard deviation of each column from one pass of sums,
//   mean = s / n,  var = max((ss - mean * (mean * n)) / n, 0),  sd = sqrt(var),
//   scale = sd if sd > 1e-12 else 1.0
// (s = sum of the column, ss = sum of its squares, both from +0.0). Constant, NaN or infinite
// columns and designs without rows get 1.0; a finite column whose s or ss overflows gets +inf
// (refused by Standardized: "x_scale[{}] = {} must be > 0 and finite"). The three intakes give the
// same scales bit for bit on the same matrix (chunked files may differ in the last bits: their
// squares are summed chunk by chunk).
#pragma once

#include "dunmo/array.hpp"
#include "dunmo/design/design_matrix.hpp"
#include "dunmo/design/sparse_csc.hpp"

namespace dunmo {

// x: n x p, any layout; sums over rows in increasing order.
Vector compute_dense_glmnet_scales(const MatrixView& x);
// Sums over the stored values of each column in stored order; n counts the unstored zeros.
Vector compute_csc_glmnet_scales(const design::SparseCSC& x);
// File-backed designs (MmapMatrix, MmapMatrixF32, Chunked of either): s from columns({j}) in
// row order, ss from the squared norms cached at open.
Vector compute_design_glmnet_scales(const design::DesignMatrix& x);

}  // namespace dunmo
