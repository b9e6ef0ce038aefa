// Shared intake helpers of the entry families.
#include "lib/intake.hpp"

#include <algorithm>

#include "dunmo/error.hpp"

namespace dunmo::py {

solver::ScreeningRule parse_screening(std::string_view screening) {
    if (screening == "off") return solver::ScreeningRule::Off;
    if (screening == "strong") return solver::ScreeningRule::Strong;
    if (screening == "gap_safe") return solver::ScreeningRule::GapSafe;
    throw ValueError(format("screening must be one of 'off', 'strong', 'gap_safe' (got '{}')",
                            screening));
}

std::vector<double> array_to_vector(VecView v) { return v.to_vector(); }

Vector scales_with_intercept(const Vector& scales, bool fit_intercept) {
    Vector out = scales;
    if (fit_intercept) out.push_back(1.0);
    return out;
}

Groups groups_from_labels(std::span<const std::int64_t> labels) {
    if (labels.empty()) return Groups{};
    const std::int64_t largest = *std::max_element(labels.begin(), labels.end());
    if (std::any_of(labels.begin(), labels.end(), [](std::int64_t l) { return l < 0; }))
        throw ValueError("groups labels must be non-negative");
    // A largest label at or above the number of features always leaves a group empty; say so
    // before sizing a count table by it.
    if (static_cast<std::uint64_t>(largest) >= labels.size())
        throw ValueError("groups labels must form 0..n_groups (no empty groups)");
    const auto n_groups = static_cast<std::size_t>(largest) + 1;
    std::vector<std::size_t> ptr(n_groups + 1, 0);
    for (std::int64_t l : labels) ++ptr[static_cast<std::size_t>(l) + 1];
    for (std::size_t g = 0; g < n_groups; ++g)
        if (ptr[g + 1] == 0)
            throw ValueError("groups labels must form 0..n_groups (no empty groups)");
    for (std::size_t g = 0; g < n_groups; ++g) ptr[g + 1] += ptr[g];
    // counting sort: members in increasing feature order, groups in label order
    std::vector<std::size_t> next(ptr.begin(), ptr.end() - 1);
    std::vector<std::size_t> idx(labels.size());
    for (std::size_t j = 0; j < labels.size(); ++j)
        idx[next[static_cast<std::size_t>(labels[j])]++] = j;
    try {
        return Groups::from_csr(std::move(ptr), std::move(idx));
    } catch (const DunmoError& e) {
        throw ValueError(e.what());
    }
}

}  // namespace dunmo::py
