// A separable penalty read as a group penalty of one-member groups (group g is coefficient g):
// the graphical lasso's MCP and SCAD edge penalties, one group per pair i < j, as the Newton
// solves on a precision's pattern read them (the value, each pair's slope and curvature).
#pragma once

#include <optional>
#include <span>

#include "dunmo/penalty/group_penalty.hpp"
#include "dunmo/penalty/penalty.hpp"

namespace dunmo::penalty {

class SeparableAsGroup final : public GroupPenalty {
public:
    // `scalar` holds one weight per group; lambda is its strength (for the slope at zero)
    SeparableAsGroup(PenaltyPtr scalar, double lambda);

    // the scalar penalty at beta (groups ignored: group g is coefficient g)
    double value(VecView beta, const Groups& groups) const override;
    void prox_group(std::size_t g, std::span<double> z, double t) const override;
    VecView weights() const override;
    // pen'(u) and pen''(u) at u > 0; at 0 the right slope lambda w_g (the subdifferential's
    // radius); empty where the term has no derivatives (a weight or u that is not finite)
    std::optional<NormDerivatives> norm_derivatives(std::size_t g, double u) const override;
    // pen'(u) at u >= 0, NaN where norm_derivatives is empty
    double slope(std::size_t g, double u) const;

private:
    PenaltyPtr scalar_;
    double lambda_;
};

}  // namespace dunmo::penalty
