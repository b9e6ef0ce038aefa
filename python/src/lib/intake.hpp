// The intake axis shared by the entry families, without Python: the screening option, lambda
// arrays, group labels, length checks, and the designs with an intercept: the dense
// least-squares paths centre the data (centre), every other path fits a column of ones placed
// last beside the columns whose mean dominates their spread centred (intercept_design,
// penalty_weights, intercept_groups). The core's intercept-column steps are in
// dunmo/intercept.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dunmo/array.hpp"
#include "dunmo/design/design_matrix.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "dunmo/groups.hpp"
#include "dunmo/intercept.hpp"
#include "dunmo/solver/config.hpp"
#include "dunmo/standardize.hpp"

namespace dunmo::py {

// "off" / "strong" / "gap_safe", compared byte for byte; else ValueError.
solver::ScreeningRule parse_screening(std::string_view screening);

// Copy of a view in logical order (any stride).
std::vector<double> array_to_vector(VecView v);

// ValueError "{name} length {length} does not match {of} {expected}" unless they are equal.
void check_length(std::string_view name, std::size_t length, std::string_view of,
                  std::size_t expected);

// weights[j] /= scales[j] for j < scales.size(): the penalty on the scaled coefficients stays on
// the caller's scale. A zero scale (a constant column left unscaled) keeps its weight.
void divide_by_scales(std::span<double> weights, const Vector& scales);

// The weights of a quadratic penalty term, from weights already divided by the scales: divided
// once more (w_j / s_j^2 overall), so the ridge term on the scaled coefficients also stays on
// the caller's scale. Empty without scales (the quadratic term then takes the weights).
Vector ridge_weights(const Vector& divided_weights, const std::optional<Vector>& scales);

// Groups from one non-negative label per feature, labels forming 0 .. n_groups - 1 without
// gaps; members of each group in increasing feature order. ValueError otherwise.
Groups groups_from_labels(std::span<const std::int64_t> labels);

// ---- centring convention (dense paths) -----------------------------------------------------

// x and y centred under fit_intercept, the columns of x scaled under standardize_x; with
// `parallel`, the columns on the worker pool (the same numbers).
StandardizedData centre(const MatrixView& x, VecView y, bool fit_intercept, bool standardize_x,
                        bool parallel = false);

// ---- intercept-column convention (GLM, CSC and file-backed paths) ---------------------------

// (the designs with an intercept column: dunmo/intercept.hpp)

// q penalty weights (the caller's, else ones), then 0.0 for the intercept column or group
// (under fit_intercept); with scales, the first scales->size() divided by them.
Vector penalty_weights(const std::optional<Vector>& weights, std::size_t q, bool fit_intercept,
                       const std::optional<Vector>& scales = std::nullopt);

// The groups of the fit: label_groups (the groups of labels), then under fit_intercept a group
// of its own (label n_groups) for the intercept column.
Groups intercept_groups(std::span<const std::int64_t> labels, Groups label_groups,
                        bool fit_intercept);

}  // namespace dunmo::py
