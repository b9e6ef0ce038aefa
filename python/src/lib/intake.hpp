// Intake helpers shared by the entry families: the screening option, lambda arrays and group
// labels. (The intercept-column helpers live in the core: dunmo/intercept.hpp.)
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

// Groups from one non-negative label per feature, labels forming 0 .. n_groups - 1 without
// gaps; members of each group in increasing feature order. ValueError otherwise.
Groups groups_from_labels(std::span<const std::int64_t> labels);

}  // namespace dunmo::py
