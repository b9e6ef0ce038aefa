// The curvature matrix of one group of columns.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "dunmo/array.hpp"
#include "dunmo/design/design_matrix.hpp"

namespace dunmo::solver {

// Curvature matrix of one group: X_g^T diag(w) X_g / n, k x k column-major for k members, with
// w the sample weights (ones when absent; n entries read). With `tied_samples` m > 0 (weights
// required), the curvature of the tied model (least_squares.hpp): minus
// sum_i a_i a_i^T / (n s_i), a_i = the w-weighted sum of sample i's rows of X_g, s_i its weights;
// `tied_inverse_sums`, where given, the 1 / s_i of a multitask design's inner rows, taken once
// for all the groups of one model.
// `row_scales`, where given, holds sqrt(w_i / n) (row_scales below), taken once by a caller
// that forms the curvatures of many groups under the same weights.
Matrix group_gram(const design::DesignMatrix& X, std::span<const std::size_t> members,
                  std::optional<VecView> w = std::nullopt, std::size_t tied_samples = 0,
                  const Vector* tied_inverse_sums = nullptr, const Vector* row_scales = nullptr);

// sqrt(w_i / n) for each of the n sample weights w.
Vector row_scales(VecView w, std::size_t n);

}  // namespace dunmo::solver
