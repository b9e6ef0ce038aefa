// Intake helpers shared by the entry families: the screening option, lambda arrays, group
// labels and the column scales of standardized designs. (The intercept-column helpers live in
// the core: dunmo/intercept.hpp.)
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "dunmo/array.hpp"
#include "dunmo/groups.hpp"
#include "dunmo/solver/config.hpp"

namespace dunmo::py {

// "off" / "strong" / "gap_safe", compared byte for byte; else ValueError.
solver::ScreeningRule parse_screening(std::string_view screening);

// Copy of a view in logical order (any stride).
std::vector<double> array_to_vector(VecView v);

// x_scale of a standardized design: the column scales, then 1.0 for the intercept column.
Vector scales_with_intercept(const Vector& scales, bool fit_intercept);

// Groups from one non-negative label per feature, labels forming 0 .. n_groups - 1 without
// gaps; members of each group in increasing feature order. ValueError otherwise.
Groups groups_from_labels(std::span<const std::int64_t> labels);

}  // namespace dunmo::py
