// The penalty that the re-weighted group paths hand to block coordinate descent. Re-weighting
// alone converges linearly, and where the loss is flat along the working groups (more working
// coefficients than rows) it creeps for hundreds of re-weightings past near-stationary points;
// block steps that re-weight at their own start move there at the pace of the sweeps instead.
#pragma once

#include "dunmo/penalty/group_lla.hpp"

namespace dunmo::penalty {

// The convex surrogate of `params` built at a re-weighting's start serves the screening, the
// KKT checks, lambda_max and prox_group; each block step of a solver (prox_group_from) takes
// the kind's weights at the group's current coefficients instead. Such a step minimises the
// loss's majorizer over the group plus the nonconvex penalty's tangent at the step's start, a
// majorizer of loss + nonconvex penalty, so every step lowers that objective
// (majorization-minimization), and its fixed points are the stationary points of the
// nonconvex problem, the fixed points of re-weighting. The group kinds' proximal steps take the
// nonconvex term itself where the group problem is convex (step below gamma, a - 1): the exact
// minimiser of the loss's majorizer plus the penalty, which the tangent's steps only approach
// sweep by sweep; the same fixed points. value() is the nonconvex penalty: the objective that
// these steps (and the solver's extrapolations, judged on it) decrease.
// params and groups must outlive the penalty.
class ReweightedSteps final : public GroupPenalty {
public:
    // The weight rule's checks apply (those of reweighted_surrogate).
    ReweightedSteps(const ReweightParams& params, VecView beta, const Groups& groups,
                    double lambda);

    const GroupPenalty& surrogate() const { return *surrogate_; }

    double value(VecView beta, const Groups& groups) const override;
    double partial_value(VecView beta, const Groups& groups,
                         std::span<const std::size_t> which) const override;
    void prox_group(std::size_t g, std::span<double> z, double t) const override;
    void prox_group_from(std::size_t g, std::span<double> z, double t, std::span<const double> beta,
                         std::span<const std::size_t> members) const override;
    VecView weights() const override;
    // The surrogate's form with the weights of prox_group_from at beta[members].
    std::optional<NormQuadratic> l1_norm_form(std::size_t g, std::span<const double> beta,
                                              std::span<const std::size_t> members,
                                              std::span<double> l1) const override;
    // The smooth part of the surrogate re-weighted at beta_g, as the steps of prox_group_from:
    // the tangent of the nonconvex penalty there (a Newton step on it is a majorization step).
    bool smooth_part(std::size_t g, std::span<const double> beta_g, std::span<char> free,
                     std::span<double> grad, std::span<double> hess) const override;
    // The kind's own curvature inside its concave pieces: -1 / gamma (MCP), -1 / (a - 1) (SCAD)
    // along each member whose L1 term is there and along the group's direction e e^T where its
    // norm term is.
    bool concave_part(std::size_t g, std::span<const double> beta_g, std::span<const char> free,
                      std::span<double> hess) const override;
    double kkt_grad_norm(std::size_t g, std::span<const double> grad_g, double lam) const override;
    double kkt_weight(std::size_t g) const override;
    // the base weights' level (reweighted_level_weight), not the surrogate's
    double level_weight(std::size_t g) const override;
    double zero_lambda(std::size_t g, std::span<const double> grad_g) const override;

private:
    const ReweightParams& params_;
    const Groups& groups_;
    double lambda_;
    GroupPenaltyPtr surrogate_;
};

}  // namespace dunmo::penalty
