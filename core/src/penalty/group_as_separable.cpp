// Group penalties over single-coefficient groups as separable penalties: the coordinate form of
// each group term, so no call goes through the group interface per coordinate.
#include "dunmo/penalty/group_as_separable.hpp"

#include <cmath>
#include <memory>
#include <span>

namespace dunmo::penalty {

namespace {

// A group penalty whose groups are single coefficients, as the separable penalty it is: the
// separable path's coordinate descent (constants taken with the first gradient, centred
// updates of a tied model) and its bounded checks then serve it.
class GroupAsSeparable final : public Penalty {
public:
    static constexpr std::size_t kFree = static_cast<std::size_t>(-1);
    // (weights: the coordinate weights of pen's, mapped by coordinate_weights)
    GroupAsSeparable(GroupPenaltyPtr pen, const Groups& groups, const IndexVector& group_of,
                     std::shared_ptr<const Vector> weights)
        : pen_(std::move(pen)), groups_(groups), group_of_(group_of), weights_(std::move(weights)) {
        const std::size_t p = group_of_.size();
        // a group term c |b| + ridge b^2 / 2 for every group: the coordinate forms below (the
        // same numbers without a call through the group interface per coordinate)
        terms_.c.assign(p, 0.0);
        terms_.ridge.assign(p, 0.0);
        closed_ = true;
        kinked_ = true;
        for (std::size_t j = 0; j < p && closed_; ++j) {
            if (group_of_[j] == kFree) continue;
            const auto q = pen_->norm_quadratic(group_of_[j]);
            if (!q || !std::isfinite(q->c) || !std::isfinite(q->ridge)) {
                closed_ = false;
                break;
            }
            terms_.c[j] = q->c;
            terms_.ridge[j] = q->ridge;
            if (q->c == 0.0 && q->ridge != 0.0) kinked_ = false;
        }
        kinked_ = kinked_ && closed_;
    }
    double value(VecView beta) const override {
        if (!closed_) return pen_->value(beta, groups_);
        double s = 0.0;
        for (std::size_t j = 0; j < beta.size(); ++j) s += term(j, beta[j]);
        return s;
    }
    std::optional<double> partial_value(std::span<const std::size_t> coords,
                                        VecView beta) const override {
        if (!closed_) return std::nullopt;
        double s = 0.0;
        for (std::size_t j : coords) s += term(j, beta[j]);
        return s;
    }
    double prox_coord(std::size_t j, double z, double t) const override {
        // (a NaN stays NaN, as the group form leaves it)
        if (closed_) return terms_.prox(j, z, t);
        const std::size_t g = group_of_.at(j);
        if (g != kFree) pen_->prox_group(g, std::span<double>(&z, 1), t);
        return z;
    }
    VecView weights() const override { return *weights_; }
    const ShrinkTerms* shrink_terms() const override { return closed_ ? &terms_ : nullptr; }
    bool convex_kinked() const override { return kinked_; }
    // c |b| + ridge b^2 / 2 away from zero (the inner solves' Newton steps on the Gram of the
    // working columns take it); a penalized zero is held at its kink.
    std::optional<SmoothCoord> smooth_coord(std::size_t j, double b) const override {
        if (!closed_ || j >= terms_.c.size() || !std::isfinite(b)) return std::nullopt;
        const double c = terms_.c[j], ridge = terms_.ridge[j];
        if (c == 0.0) return SmoothCoord{.grad = ridge * b, .hess = ridge};
        if (b == 0.0) return SmoothCoord{.held = true};
        return SmoothCoord{
            .grad = std::copysign(c, b) + ridge * b, .hess = ridge, .kink_at_zero = true};
    }

private:
    double term(std::size_t j, double b) const {
        if (b == 0.0) return 0.0;
        const double a = std::fabs(b);
        return terms_.c[j] * a + a * (0.5 * terms_.ridge[j] * a);
    }

    GroupPenaltyPtr pen_;
    const Groups& groups_;
    const IndexVector& group_of_;
    std::shared_ptr<const Vector> weights_;  // (shared by the penalties of one path)
    ShrinkTerms terms_;  // the group term of each coordinate (closed_ only)
    bool closed_ = false;
    bool kinked_ = false;
};

}  // namespace

std::optional<IndexVector> single_member_groups(const Groups& groups, std::size_t p) {
    IndexVector group_of(p, GroupAsSeparable::kFree);
    for (std::size_t g = 0; g < groups.n_groups(); ++g) {
        const auto members = groups.members(g);
        if (members.size() != 1 || group_of[members[0]] != GroupAsSeparable::kFree)
            return std::nullopt;
        group_of[members[0]] = g;
    }
    return group_of;
}

// The coordinate weights of pen's group weights (0 for a coefficient in no group).
std::shared_ptr<const Vector> coordinate_weights(const GroupPenalty& pen,
                                                 const IndexVector& group_of) {
    const VecView gw = pen.weights();
    auto w = std::make_shared<Vector>(group_of.size(), 0.0);
    for (std::size_t j = 0; j < group_of.size(); ++j)
        if (group_of[j] != GroupAsSeparable::kFree && group_of[j] < gw.size())
            (*w)[j] = gw[group_of[j]];
    return w;
}

PenaltyPtr as_separable(GroupPenaltyPtr pen, const Groups& groups, const IndexVector& group_of) {
    std::shared_ptr<const Vector> w = coordinate_weights(*pen, group_of);
    return std::make_unique<GroupAsSeparable>(std::move(pen), groups, group_of, std::move(w));
}

PenaltyBuilder separable_builder(const GroupPenaltyBuilder& builder, const Groups& groups,
                                 const IndexVector& group_of) {
    // (a penalty's weights are those lambda_max is taken in: the same at every lambda)
    return [&builder, &groups, &group_of,
            w = std::shared_ptr<const Vector>()](double lambda) mutable -> PenaltyPtr {
        GroupPenaltyPtr pen = builder(lambda);
        if (!w) w = coordinate_weights(*pen, group_of);
        return std::make_unique<GroupAsSeparable>(std::move(pen), groups, group_of, w);
    };
}

}  // namespace dunmo::penalty
