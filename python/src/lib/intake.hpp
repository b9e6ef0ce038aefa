// The intake axis shared by the entry families, without Python: the screening option, lambda
// arrays, group labels, length checks, and the two intercept conventions: the dense paths
// centre the data (centre), the CSC and file-backed paths fit a column of ones placed last
// (intercept_design, penalty_weights, intercept_groups). The core's intercept-column steps
// are in dunmo/intercept.hpp.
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

// x_scale of a standardized design: the column scales, then 1.0 for the intercept column.
Vector scales_with_intercept(const Vector& scales, bool fit_intercept);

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

// The design the solver sees and the column scales of the data matrix (under standardize_x,
// taken before the intercept column exists): the matrix, a column of ones last (under
// fit_intercept), Standardized over both with x_scale = scales_with_intercept.
struct InterceptDesign {
    design::DesignPtr design;
    std::optional<Vector> scales;
    Vector means = {};  // the means taken out of the columns (design::Centred), or empty
};
// The dense matrix is copied once, column-major, with its column of ones written in the same
// pass (the scales are read from x itself). With `centre` (and fit_intercept), the copy's
// columns whose mean dominates their spread are centred in place (design::dominant_mean; the
// means in the result).
InterceptDesign intercept_design(const MatrixView& x, bool fit_intercept, bool standardize_x,
                                 bool centre = false);
// The CSC matrix stores its column of ones. With `centre` (and fit_intercept), the columns whose
// mean dominates their spread are centred by the Centred adapter (design::dominant_column_means;
// the means in the result): beside the ones they would make the sweeps crawl. The intercept of
// the caller's columns is then the fitted one less means . beta.
InterceptDesign intercept_design(design::SparseCSC matrix, bool fit_intercept, bool standardize_x,
                                 bool centre = false);
// The CSC matrix with its column of ones implicit (Augmented adapter), scales from the CSC
// arrays: nothing is densified or stored; `centre` as above.
InterceptDesign implicit_intercept_design(design::SparseCSC matrix, bool fit_intercept,
                                          bool standardize_x, bool centre = false);
// The design of a loss that ignores a common shift of eta (Cox), with its columns centred: a
// column's mean then changes no fit, and far from zero (calendar years, ages in days) it would
// cost digits in every sum of the solves over the column (a curvature x'Hx loses mean^2 / var
// of them to cancellation). The dense copy is centred in full; a CSC column only where it
// stores every row (implicit zeros stay zeros). Scales under standardize_x are taken after.
InterceptDesign shift_free_design(const MatrixView& x, bool standardize_x);
InterceptDesign shift_free_design(design::SparseCSC matrix, bool standardize_x);
// A file-backed design (mmap or chunked) gets the Augmented adapter; `centre` as above, through
// the Centred adapter under it (the file is never copied).
InterceptDesign intercept_design(design::DesignPtr file_design, bool fit_intercept,
                                 bool standardize_x, bool centre = false);

// q penalty weights (the caller's, else ones), then 0.0 for the intercept column or group
// (under fit_intercept); with scales, the first scales->size() divided by them.
Vector penalty_weights(const std::optional<Vector>& weights, std::size_t q, bool fit_intercept,
                       const std::optional<Vector>& scales = std::nullopt);

// The groups of the fit: label_groups (the groups of labels), then under fit_intercept a group
// of its own (label n_groups) for the intercept column.
Groups intercept_groups(std::span<const std::int64_t> labels, Groups label_groups,
                        bool fit_intercept);

}  // namespace dunmo::py
