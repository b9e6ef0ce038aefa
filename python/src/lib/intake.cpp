// Shared intake helpers of the entry families.
#include "lib/intake.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "dunmo/error.hpp"
#include "dunmo/intercept.hpp"
#include "dunmo/parallel/thread_pool.hpp"

namespace dunmo::py {

// The match is exact and case-sensitive, so "Strong" or " strong" falls through to the ValueError.
solver::ScreeningRule parse_screening(std::string_view screening) {
    if (screening == "off") return solver::ScreeningRule::Off;
    if (screening == "strong") return solver::ScreeningRule::Strong;
    if (screening == "gap_safe") return solver::ScreeningRule::GapSafe;
    throw ValueError(
        format("screening must be one of 'off', 'strong', 'gap_safe' (got '{}')", screening));
}

std::vector<double> array_to_vector(VecView v) { return v.to_vector(); }

void check_length(std::string_view name, std::size_t length, std::string_view of,
                  std::size_t expected) {
    if (length != expected)
        throw ValueError(format("{} length {} does not match {} {}", name, length, of, expected));
}

// Scales may cover only a prefix of the weights. For example, 3 scales for 4 weights leave the
// fourth weight (an intercept column's) as it is.
void divide_by_scales(std::span<double> weights, const Vector& scales) {
    DUNMO_CHECK(scales.size() <= weights.size(), "{} scales for {} weights", scales.size(),
                weights.size());
    for (std::size_t j = 0; j < scales.size(); ++j)
        if (scales[j] > 0.0) weights[j] /= scales[j];
}

// Example: caller weights {4, 4} and scales {2, 0} arrive divided as {2, 4} and leave here as {1,
// 4}. The zero scale keeps its weight both times.
Vector ridge_weights(const Vector& divided_weights, const std::optional<Vector>& scales) {
    if (!scales) return {};
    Vector rw = divided_weights;
    divide_by_scales(rw, *scales);
    return rw;
}

Groups groups_from_labels(std::span<const std::int64_t> labels) {
    if (labels.empty()) return Groups{};
    // The negative-label check runs before largest is used, so the cast below never sees a
    // negative value.
    const std::int64_t largest = *std::max_element(labels.begin(), labels.end());
    if (std::any_of(labels.begin(), labels.end(), [](std::int64_t l) { return l < 0; }))
        throw ValueError("groups labels must be non-negative");
    // A largest label at or above the number of features always leaves a group empty; say so
    // before sizing a count table by it.
    if (static_cast<std::uint64_t>(largest) >= labels.size())
        throw ValueError("groups labels must form 0..n_groups (no empty groups)");
    const auto n_groups = static_cast<std::size_t>(largest) + 1;
    std::vector<std::size_t> ptr(n_groups + 1, 0);
    // Each count is stored one slot ahead of its label, so the prefix sum below turns ptr into
    // each group's start offset.
    for (std::int64_t l : labels) ++ptr[static_cast<std::size_t>(l) + 1];
    for (std::size_t g = 0; g < n_groups; ++g)
        if (ptr[g + 1] == 0)
            throw ValueError("groups labels must form 0..n_groups (no empty groups)");
    // Example: labels {1, 0, 1} give counts ptr {0, 1, 2}, then starts {0, 1, 3}. Placing the
    // features gives idx {1, 0, 2}: group 0 holds feature 1, and group 1 holds features 0 and 2.
    for (std::size_t g = 0; g < n_groups; ++g) ptr[g + 1] += ptr[g];
    // counting sort: members in increasing feature order, groups in label order
    std::vector<std::size_t> next(ptr.begin(), ptr.end() - 1);
    std::vector<std::size_t> idx(labels.size());
    for (std::size_t j = 0; j < labels.size(); ++j)
        idx[next[static_cast<std::size_t>(labels[j])]++] = j;
    // A structural failure reported by from_csr is rethrown as ValueError, so the caller sees a
    // usage error rather than an internal one.
    try {
        return Groups::from_csr(std::move(ptr), std::move(idx));
    } catch (const DunmoError& e) {
        throw ValueError(e.what());
    }
}

StandardizedData centre(const MatrixView& x, VecView y, bool fit_intercept, bool standardize_x,
                        bool parallel) {
    // Centring of x and of y both follow fit_intercept, and y is never scaled.
    return standardize(
        x, y, {.center_x = fit_intercept, .scale_x = standardize_x, .center_y = fit_intercept},
        parallel ? &parallel::global_pool() : nullptr);
}

Vector penalty_weights(const std::optional<Vector>& weights, std::size_t q, bool fit_intercept,
                       const std::optional<Vector>& scales) {
    std::optional<VecView> view;
    if (weights) view = VecView(*weights);
    // Zero-length or absent weights are handled by build_sparse_coord_weights; the scale division
    // comes only after the intercept entry has been appended.
    Vector w = build_sparse_coord_weights(view, q, fit_intercept);
    if (scales) divide_by_scales(w, *scales);
    return w;
}

Groups intercept_groups(std::span<const std::int64_t> labels, Groups label_groups,
                        bool fit_intercept) {
    // Without an intercept, the label groups pass through unchanged and labels is not read.
    if (!fit_intercept) return label_groups;
    // The new label is one past the largest existing label, so the intercept column gets a group
    // of its own placed last. For example, 3 groups give it label 3. The groups are then rebuilt
    // from the extended labels.
    const auto intercept_label = static_cast<std::int64_t>(label_groups.n_groups());
    return groups_from_labels(append_intercept_group(labels, intercept_label));
}

}  // namespace dunmo::py
