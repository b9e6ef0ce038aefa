// Response and per-sample checks.
#include "lib/responses.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dunmo/error.hpp"
#include "lib/intake.hpp"

namespace dunmo::py {
namespace {
// isfinite already rejects NaN and ±inf; the negated comparison then rejects only values below
// zero.
bool finite_non_negative(double v) { return std::isfinite(v) && !(v < 0.0); }
}  // namespace

// The test is exact equality, so 0.5 or 2.0 fails. An empty span passes, because all_of over no
// elements is true.
void check_binary_labels(std::span<const double> y) {
    if (!std::all_of(y.begin(), y.end(), [](double v) { return v == 0.0 || v == 1.0; }))
        throw ValueError("logistic regression requires y ∈ {0, 1}");
}

// Non-integer counts such as 2.5 pass; only sign and finiteness are tested. An empty y passes.
void check_counts(std::span<const double> y) {
    if (!std::all_of(y.begin(), y.end(), finite_non_negative))
        throw ValueError("Poisson regression requires y ≥ 0 (finite)");
}

// The upper bound excludes +inf, and NaN fails both comparisons; 1e-300 is accepted.
void check_huber_delta(double delta) {
    if (!(delta > 0.0 && delta < std::numeric_limits<double>::infinity()))
        throw ValueError("Huber delta must be a positive finite number");
}

void check_finite_response(std::span<const double> y) {
    if (!std::all_of(y.begin(), y.end(), [](double v) { return std::isfinite(v); }))
        throw ValueError("Huber regression requires finite y (no NaN, no ±∞)");
}

// An all-zero weight vector passes here, as does an empty one.
void check_sample_weights(std::span<const double> sample_weights) {
    if (!std::all_of(sample_weights.begin(), sample_weights.end(), finite_non_negative))
        throw ValueError("sample_weights must be finite and non-negative");
}

// Length is checked before copying and before finiteness, so an offset that is both too short and
// NaN reports the length error. The finiteness check runs on the copy, which is then returned.
std::optional<Vector> offset_intake(std::optional<VecView> offset, std::size_t n_samples) {
    if (!offset) return std::nullopt;
    check_length("offset", offset->size(), "n_samples", n_samples);
    Vector out = offset->to_vector();
    if (!std::all_of(out.begin(), out.end(), [](double v) { return std::isfinite(v); }))
        throw ValueError("Poisson offset must be finite");
    return out;
}

}  // namespace dunmo::py
