// Checks of the response and the per-sample inputs of the path functions, one text each: binary
// labels (logistic), counts (Poisson), the Huber threshold and finite responses (Huber), sample
// weights and the offset. Each family calls them at
// its own place in its order of checks.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "dunmo/array.hpp"

namespace dunmo::py {

// Every value compares equal to 0.0 or 1.0 (-0.0 passes, NaN fails); else ValueError
// "logistic regression requires y ∈ {0, 1}".
void check_binary_labels(std::span<const double> y);

// Every value finite and not below zero (-0.0 passes); else ValueError
// "Poisson regression requires y ≥ 0 (finite)".
void check_counts(std::span<const double> y);

// 0 < delta < +inf (NaN fails); else ValueError "Huber delta must be a positive finite number".
void check_huber_delta(double delta);

// Every value finite; else ValueError "Huber regression requires finite y (no NaN, no ±∞)".
void check_finite_response(std::span<const double> y);

// Every weight finite and not below zero (-0.0 passes); else ValueError
// "sample_weights must be finite and non-negative".
void check_sample_weights(std::span<const double> sample_weights);

// The optional offset, copied: ValueError "offset length {} does not match n_samples {}" unless
// it has n_samples entries, then "Poisson offset must be finite" for a NaN or infinite entry.
std::optional<Vector> offset_intake(std::optional<VecView> offset, std::size_t n_samples);

}  // namespace dunmo::py
