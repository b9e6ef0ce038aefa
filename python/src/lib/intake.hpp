// Intake helpers shared by the entry families: the screening option, lambda and label arrays,
// and the intercept-column convention (a column of ones placed last, penalty weight 0, split
// off after the fit).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "dunmo/array.hpp"
#include "dunmo/groups.hpp"
#include "dunmo/solver/config.hpp"

namespace dunmo::py {

// "off" / "strong" / "gap_safe", compared byte for byte; else ValueError.
solver::ScreeningRule parse_screening(std::string_view screening);

// Copy of a view in logical order (any stride).
std::vector<double> array_to_vector(VecView v);

// Groups from one non-negative label per feature, labels forming 0 .. n_groups - 1 without
// gaps; members of each group in increasing feature order. ValueError otherwise.
Groups groups_from_labels(std::span<const std::int64_t> labels);

// x (n x p, any layout) with a column of ones appended last: n x (p + 1), in `layout`.
Matrix append_intercept_column(const MatrixView& x, Layout layout = Layout::ColMajor);

// labels followed by new_label.
std::vector<std::int64_t> append_intercept_group(std::span<const std::int64_t> labels,
                                                 std::int64_t new_label);

// The first q weights (or q ones), followed by 0.0 for the intercept column with fit_intercept.
std::vector<double> build_sparse_coord_weights(std::optional<VecView> weights, std::size_t q,
                                               bool fit_intercept);

// Splits a coefficient path (one row per lambda) into coefficients and intercepts: with
// fit_intercept the last column holds the intercepts; without, the intercepts are zeros.
std::pair<Matrix, std::vector<double>> split_intercept(Matrix path, bool fit_intercept);

}  // namespace dunmo::py
