// Block steps re-weighted at their own start.
// Legend: u = ||beta_g|| at the step's start, t the step, lambda_g = lambda times a weight.
#include "dunmo/penalty/lla_steps.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "dunmo/error.hpp"
#include "dunmo/penalty/group.hpp"
#include "dunmo/penalty/lla.hpp"
#include "dunmo/penalty/penalty.hpp"

namespace dunmo::penalty {

namespace {

// the kind's weight rule for one norm (lla.hpp)
double rule(const ReweightParams& params, double base, double u, double level) {
    return params.mcp() ? mcp_weight(base, u, level, params.shape)
                        : scad_weight(base, u, level, params.shape);
}

// Steps below this make the kind's one-norm problem (b - z)^2 / (2 t) + pen(b) convex: 1 / t
// above the term's largest concavity (1 / gamma, 1 / (a - 1)).
double concave_limit(const ReweightParams& params) {
    return params.mcp() ? params.shape : params.shape - 1.0;
}

// the kind's proximal map of the norm rho >= 0 at level lambda w (lla.hpp)
double radial_prox(const ReweightParams& params, double rho, double t, double lambda, double w) {
    return params.mcp() ? mcp_prox(rho, t, lambda, w, params.shape)
                        : scad_prox(rho, t, lambda, w, params.shape);
}

// z *= max(1 - s / ||z||, 0): the block soft threshold of the group stage
void shrink_norm(std::span<double> z, double s) {
    double sq = 0.0;
    for (double v : z) sq += v * v;
    const double nrm = std::sqrt(sq);
    if (s >= nrm) {
        for (double& v : z) v = 0.0;
        return;
    }
    if (!(s > 0.0)) return;
    const double f = 1.0 - s / nrm;
    for (double& v : z) v *= f;
}

}  // namespace

ReweightedSteps::ReweightedSteps(const ReweightParams& params, VecView beta, const Groups& groups,
                                 double lambda)
    : params_(params),
      groups_(groups),
      lambda_(lambda),
      surrogate_(reweighted_surrogate(params, beta, groups, lambda)) {}

double ReweightedSteps::value(VecView beta, const Groups& groups) const {
    return reweighted_penalty_value(params_, beta, groups, lambda_);
}

double ReweightedSteps::partial_value(VecView beta, const Groups& groups,
                                      std::span<const std::size_t> which) const {
    double total = 0.0;
    for (std::size_t g : which)
        total += reweighted_group_term(params_, beta, groups.members(g), g, lambda_);
    return total;
}

void ReweightedSteps::prox_group(std::size_t g, std::span<double> z, double t) const {
    surrogate_->prox_group(g, z, t);
}

void ReweightedSteps::prox_group_from(std::size_t g, std::span<double> z, double t,
                                      std::span<const double> beta,
                                      std::span<const std::size_t> members) const {
    DUNMO_CHECK(z.size() == members.size(), "one step entry per member of group {}", g);
    // u: the norm at the step's start, which the tangents read
    const auto start_norm = [&] {
        double sq = 0.0;
        for (std::size_t j : members) sq += beta[j] * beta[j];
        return std::sqrt(sq);
    };
    const double gw = params_.group_weights.at(g);
    if (!params_.sparse()) {
        // (a NaN level keeps the tangent's rule, which reads it as no weight)
        if (t < concave_limit(params_) && lambda_ * gw >= 0.0) {
            // A convex group problem: the step minimises the majorizer with the nonconvex term
            // itself, its proximal map along z (the term depends on the norm alone). The
            // tangent's step reaches that point only over many sweeps (by a factor t / gamma
            // per sweep inside the concave piece), each one reading the group's columns.
            // (a group of one member: its size, no square root and no division on the chain
            // from the gradient to the update)
            const bool one = z.size() == 1;
            double rho = 0.0;
            if (one) {
                rho = std::fabs(z[0]);
            } else {
                for (double v : z) rho += v * v;
                rho = std::sqrt(rho);
            }
            // (an infinite or NaN norm takes the tangent's step below, which keeps it)
            if (rho < std::numeric_limits<double>::infinity()) {
                if (rho > 0.0) {
                    const double r = radial_prox(params_, rho, t, lambda_, gw);
                    if (one) {
                        z[0] = std::copysign(r, z[0]);
                    } else {
                        const double f = r / rho;
                        for (double& v : z) v *= f;
                    }
                }
                return;
            }
        }
        // the surrogate GroupLasso's step with the weight at u
        shrink_norm(z, (t * lambda_) * rule(params_, gw, start_norm(), lambda_));
        return;
    }
    const double u = start_norm();
    // the surrogate SparseGroupLasso's step with the weights at beta_g: soft thresholds at
    // t alpha lambda cw_k, then the block threshold at t (1 - alpha) lambda gw
    const double alpha = params_.alpha;
    const double base = (t * alpha) * lambda_;
    for (std::size_t k = 0; k < z.size(); ++k) {
        const double cw = alpha == 0.0 ? 0.0
                                       : rule(params_, params_.coord_weights.at(members[k]),
                                              std::fabs(beta[members[k]]), lambda_ * alpha);
        z[k] = soft(z[k], base * cw);
    }
    if (z.empty()) return;
    const double w = alpha == 1.0 ? 0.0 : rule(params_, gw, u, lambda_ * (1.0 - alpha));
    shrink_norm(z, (lambda_ * (t * (1.0 - alpha))) * w);
}

VecView ReweightedSteps::weights() const { return surrogate_->weights(); }

std::optional<penalty::GroupPenalty::NormQuadratic> ReweightedSteps::l1_norm_form(
    std::size_t g, std::span<const double> beta, std::span<const std::size_t> members,
    std::span<double> l1) const {
    double sq = 0.0;
    for (std::size_t j : members) sq += beta[j] * beta[j];
    const double u = std::sqrt(sq);
    const double gw = params_.group_weights.at(g);
    const double alpha = params_.sparse() ? params_.alpha : 0.0;
    for (std::size_t k = 0; k < members.size(); ++k)
        l1[k] = alpha == 0.0
                    ? 0.0
                    : (lambda_ * alpha) * rule(params_, params_.coord_weights.at(members[k]),
                                               std::fabs(beta[members[k]]), lambda_ * alpha);
    const double level = lambda_ * (1.0 - alpha);
    const double c = alpha == 1.0 ? 0.0 : level * rule(params_, gw, u, level);
    if (!(c >= 0.0)) return std::nullopt;
    for (std::size_t k = 0; k < members.size(); ++k)
        if (!(l1[k] >= 0.0)) return std::nullopt;
    return NormQuadratic{c, 0.0};
}

bool ReweightedSteps::smooth_part(std::size_t g, std::span<const double> beta_g,
                                  std::span<char> free, std::span<double> grad,
                                  std::span<double> hess) const {
    const auto members = groups_.members(g);
    DUNMO_CHECK(beta_g.size() == members.size(), "one coefficient per member of group {}", g);
    double sq = 0.0;
    for (double b : beta_g) sq += b * b;
    const double u = std::sqrt(sq);
    const double gw = params_.group_weights.at(g);
    std::vector<double> l1(members.size(), 0.0);
    if (!params_.sparse())
        return l1_norm_smooth_part(lambda_ * rule(params_, gw, u, lambda_), l1, beta_g, free, grad,
                                   hess);
    // the weights of prox_group_from at beta_g
    const double alpha = params_.alpha;
    if (alpha != 0.0)
        for (std::size_t k = 0; k < members.size(); ++k)
            l1[k] = (lambda_ * alpha) * rule(params_, params_.coord_weights.at(members[k]),
                                             std::fabs(beta_g[k]), lambda_ * alpha);
    const double w = alpha == 1.0 ? 0.0 : rule(params_, gw, u, lambda_ * (1.0 - alpha));
    return l1_norm_smooth_part(lambda_ * (1.0 - alpha) * w, l1, beta_g, free, grad, hess);
}

bool ReweightedSteps::concave_part(std::size_t g, std::span<const double> beta_g,
                                   std::span<const char> free, std::span<double> hess) const {
    const auto members = groups_.members(g);
    const std::size_t k = members.size();
    DUNMO_CHECK(beta_g.size() == k && free.size() >= k && hess.size() >= k * k,
                "concave_part: buffers too short for group {}", g);
    const double bend = -1.0 / concave_limit(params_);
    // whether a norm u at strength `level` with base weight `base` is inside the kind's concave
    // piece: MCP below gamma level base, SCAD between level base and a level base
    const auto inside = [&](double base, double u, double level) {
        const double w = rule(params_, base, u, level);
        return params_.mcp() ? w > 0.0 : w > 0.0 && w < base;
    };
    const double alpha = params_.sparse() ? params_.alpha : 0.0;
    bool any = false;
    if (alpha != 0.0)
        for (std::size_t i = 0; i < k; ++i)
            if (free[i] && beta_g[i] != 0.0 &&
                inside(params_.coord_weights.at(members[i]), std::fabs(beta_g[i]),
                       lambda_ * alpha)) {
                hess[i * k + i] += bend;
                any = true;
            }
    double sq = 0.0;
    for (double b : beta_g) sq += b * b;
    const double u = std::sqrt(sq);
    if (alpha == 1.0 || !(u > 0.0) ||
        !inside(params_.group_weights.at(g), u, lambda_ * (1.0 - alpha)))
        return any;
    for (std::size_t l = 0; l < k; ++l)
        for (std::size_t i = 0; i < k; ++i)
            if (free[i] && free[l]) hess[l * k + i] += bend * (beta_g[i] / u) * (beta_g[l] / u);
    return true;
}

double ReweightedSteps::kkt_grad_norm(std::size_t g, std::span<const double> grad_g,
                                      double lam) const {
    return surrogate_->kkt_grad_norm(g, grad_g, lam);
}

double ReweightedSteps::kkt_weight(std::size_t g) const { return surrogate_->kkt_weight(g); }

double ReweightedSteps::level_weight(std::size_t g) const {
    return reweighted_level_weight(params_, groups_.members(g), g);
}

double ReweightedSteps::zero_lambda(std::size_t g, std::span<const double> grad_g) const {
    return surrogate_->zero_lambda(g, grad_g);
}

}  // namespace dunmo::penalty
