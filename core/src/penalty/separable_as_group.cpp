// A separable penalty read as a group penalty of one-member groups.
#include "dunmo/penalty/separable_as_group.hpp"

#include <limits>

namespace dunmo::penalty {

SeparableAsGroup::SeparableAsGroup(PenaltyPtr scalar, double lambda)
    : scalar_(std::move(scalar)), lambda_(lambda) {}

// The groups are ignored: each coefficient is its own group, so the scalar penalty's value over
// beta is the group value.
double SeparableAsGroup::value(VecView beta, const Groups& /*groups*/) const {
    return scalar_->value(beta);
}

// Group g is coefficient g, so only z[0] is read and rewritten; z must hold at least one entry.
void SeparableAsGroup::prox_group(std::size_t g, std::span<double> z, double t) const {
    z[0] = scalar_->prox_coord(g, z[0], t);
}

VecView SeparableAsGroup::weights() const { return scalar_->weights(); }

std::optional<GroupPenalty::NormDerivatives> SeparableAsGroup::norm_derivatives(std::size_t g,
                                                                                double u) const {
    // At a zero norm the derivative is this object's lambda_ times weight g, with no curvature;
    // elsewhere the scalar penalty's smooth_coord supplies grad and hess, or nothing when it has
    // none.
    if (u == 0.0) return NormDerivatives{lambda_ * scalar_->weights()[g], 0.0};
    const std::optional<Penalty::SmoothCoord> c = scalar_->smooth_coord(g, u);
    if (!c) return std::nullopt;
    return NormDerivatives{c->grad, c->hess};
}

double SeparableAsGroup::slope(std::size_t g, double u) const {
    const std::optional<NormDerivatives> d = norm_derivatives(g, u);
    // NaN stands for a slope with no derivatives.
    return d ? d->first : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace dunmo::penalty
