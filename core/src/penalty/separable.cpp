// Separable penalties and their coordinate proximal maps (legend: lj = lambda * w_j, t the step,
// z the gradient step, u = |z|). A zero coefficient always costs 0, also under an infinite weight.
#include "dunmo/penalty/separable.hpp"

#include <algorithm>
#include <cmath>

#include "dunmo/penalty/lla.hpp"

namespace dunmo::penalty {
namespace {

// +1 for +0 and positive z, -1 for -0 and negative z
double sign_of(double z) { return std::signbit(z) ? -1.0 : 1.0; }

void check_index(std::size_t j, const Vector& w) {
    DUNMO_CHECK(j < w.size(), "coefficient index {} out of range for {} weights", j, w.size());
}

void check_beta(VecView beta, const Vector& w) {
    DUNMO_CHECK(beta.size() <= w.size(), "coefficient vector of length {} longer than {} weights",
                beta.size(), w.size());
}

// A zero coefficient costs nothing whatever its weight (an infinite weight would otherwise
// give inf * 0 = NaN), so both sums skip zeros.

// sum of term(j, beta[j]) over coords, in their order
template <class Term>
double sum_terms(std::span<const std::size_t> coords, VecView beta, const Vector& w,
                 const Term& term) {
    check_beta(beta, w);
    double s = 0.0;
    for (std::size_t j : coords) {
        DUNMO_CHECK(j < beta.size(), "coefficient index {} out of range for {} coefficients", j,
                    beta.size());
        if (beta[j] != 0.0) s += term(j, beta[j]);
    }
    return s;
}

// sum of term(j, beta[j]) over every coefficient, in index order
template <class Term>
double sum_all_terms(VecView beta, const Vector& w, const Term& term) {
    check_beta(beta, w);
    double s = 0.0;
    for (std::size_t j = 0; j < beta.size(); ++j)
        if (beta[j] != 0.0) s += term(j, beta[j]);
    return s;
}

}  // namespace

// ---------------------------------------------------------------- elastic net

std::shared_ptr<const ElasticNet::Parts> ElasticNet::parts(Vector weights, double alpha,
                                                           Vector ridge_weights) {
    auto q = std::make_shared<Parts>();
    q->weights = std::move(weights);
    q->ridge = ridge_weights.empty() ? q->weights : std::move(ridge_weights);
    q->alpha = alpha;
    q->l1.resize(q->weights.size());
    for (std::size_t j = 0; j < q->weights.size(); ++j) q->l1[j] = alpha * q->weights[j];
    for (double w : q->weights) q->nonnegative = q->nonnegative && w >= 0.0;
    for (double w : q->ridge) q->nonnegative = q->nonnegative && w >= 0.0;
    return q;
}

ElasticNet::ElasticNet(Vector weights, double lambda, double alpha, Vector ridge_weights)
    : ElasticNet(parts(std::move(weights), alpha, std::move(ridge_weights)), lambda) {}

ElasticNet::ElasticNet(std::shared_ptr<const Parts> parts, double lambda)
    : parts_(std::move(parts)), lambda_(lambda), alpha_(parts_->alpha) {
    DUNMO_CHECK(alpha_ >= 0.0 && alpha_ <= 1.0, "ElasticNet: alpha must be in [0, 1]; got {}",
                alpha_);
    DUNMO_CHECK(parts_->ridge.size() == parts_->weights.size(),
                "ElasticNet: {} ridge weights for {} weights", parts_->ridge.size(),
                parts_->weights.size());
    // The dual below bounds the primal only for a convex penalty: lambda >= 0 finite and every
    // weight >= 0 (+inf allowed: that coefficient is fixed at 0).
    dual_ok_ = lambda >= 0.0 && std::isfinite(lambda) && parts_->nonnegative;
}

double ElasticNet::term(std::size_t j, double b) const {
    if (b == 0.0) return 0.0;
    // each term is skipped where its factor of alpha is 0, so an infinite weight does not form
    // 0 * inf
    const double l1 = alpha_ > 0.0 ? parts_->weights[j] * (alpha_ * std::fabs(b)) : 0.0;
    const double ridge = alpha_ < 1.0 ? ((1.0 - alpha_) * 0.5) * parts_->ridge[j] : 0.0;
    return lambda_ * (l1 + b * (ridge * b));
}

double ElasticNet::value(VecView beta) const {
    return sum_all_terms(beta, parts_->weights,
                         [&](std::size_t j, double b) { return term(j, b); });
}

std::optional<double> ElasticNet::partial_value(std::span<const std::size_t> coords,
                                                VecView beta) const {
    return sum_terms(coords, beta, parts_->weights,
                     [&](std::size_t j, double b) { return term(j, b); });
}

double ElasticNet::prox_coord(std::size_t j, double z, double t) const {
    check_index(j, parts_->weights);
    return prox_unchecked(j, z, t);
}

VecView ElasticNet::weights() const { return parts_->l1; }

bool ElasticNet::dual_unpenalized(std::size_t j) const {
    check_index(j, parts_->weights);
    return parts_->weights[j] == 0.0;
}

double ElasticNet::dual_scale(VecView g) const {
    if (alpha_ < 1.0) return 1.0;  // the conjugate of the ridge part is finite everywhere
    // lasso: scale theta into {|X_j . theta| <= lambda w_j}
    DUNMO_CHECK(g.size() <= parts_->weights.size(), "gradient of length {} longer than {} weights",
                g.size(), parts_->weights.size());
    double S = 0.0;
    for (std::size_t j = 0; j < g.size(); ++j) {
        const double w = parts_->weights[j];
        if (w > 0.0 && std::isfinite(w)) S = std::max(S, std::fabs(g[j]) / w);
    }
    return S > lambda_ ? lambda_ / S : 1.0;
}

double ElasticNet::dual_correction(VecView g, double s) const {
    if (alpha_ >= 1.0) return 0.0;
    DUNMO_CHECK(g.size() <= parts_->weights.size(), "gradient of length {} longer than {} weights",
                g.size(), parts_->weights.size());
    // conjugate of lambda (alpha w |b| + (1 - alpha) rw b^2 / 2) at s g_j:
    //   (s |g_j| - lambda alpha w)_+^2 / (2 lambda (1 - alpha) rw)
    double c = 0.0;
    for (std::size_t j = 0; j < g.size(); ++j) {
        const double w = parts_->weights[j];
        if (!(w > 0.0 && std::isfinite(w))) continue;
        const double excess = s * std::fabs(g[j]) - lambda_ * alpha_ * w;
        if (std::isnan(excess)) return excess;
        // (an underflowed ridge weight gives +inf here: no finite gap, so no false convergence)
        if (excess > 0.0)
            c += excess * excess / (2.0 * lambda_ * (1.0 - alpha_) * parts_->ridge[j]);
    }
    return c;
}

// ---------------------------------------------------------------- MCP

Mcp::Mcp(Vector weights, double lambda, double gamma)
    : weights_(std::move(weights)), lambda_(lambda), gamma_(gamma) {}

double Mcp::term(std::size_t j, double b) const {
    return mcp_value(std::fabs(b), lambda_ * weights_[j], gamma_);
}

double Mcp::value(VecView beta) const {
    return sum_all_terms(beta, weights_, [&](std::size_t j, double b) { return term(j, b); });
}

std::optional<double> Mcp::partial_value(std::span<const std::size_t> coords, VecView beta) const {
    return sum_terms(coords, beta, weights_, [&](std::size_t j, double b) { return term(j, b); });
}

double Mcp::prox_coord(std::size_t j, double z, double t) const {
    check_index(j, weights_);
    return mcp_prox(z, t, lambda_, weights_[j], gamma_);
}

VecView Mcp::weights() const { return weights_; }

// (no term, no concavity: an unpenalized coefficient)
double Mcp::concavity(std::size_t j) const {
    check_index(j, weights_);
    return lambda_ * weights_[j] != 0.0 ? 1.0 / gamma_ : 0.0;
}

// The derivatives of mcp_value's pieces: u lj - u^2 / (2 gamma) up to gamma lj, flat beyond.
std::optional<Penalty::SmoothCoord> Mcp::smooth_coord(std::size_t j, double b) const {
    check_index(j, weights_);
    const double lj = lambda_ * weights_[j];
    if (!std::isfinite(lj) || !std::isfinite(b) || !std::isfinite(gamma_)) return std::nullopt;
    if (lj == 0.0) return SmoothCoord{};  // no term at all
    if (b == 0.0) return SmoothCoord{.held = true};
    const double u = std::fabs(b);
    if (u <= gamma_ * lj)
        return SmoothCoord{
            .grad = sign_of(b) * (lj - u / gamma_), .hess = -1.0 / gamma_, .kink_at_zero = true};
    return SmoothCoord{.kink_at_zero = true};
}

// ---------------------------------------------------------------- SCAD

Scad::Scad(Vector weights, double lambda, double a)
    : weights_(std::move(weights)), lambda_(lambda), a_(a) {}

double Scad::term(std::size_t j, double b) const {
    return scad_value(std::fabs(b), lambda_ * weights_[j], a_);
}

double Scad::value(VecView beta) const {
    return sum_all_terms(beta, weights_, [&](std::size_t j, double b) { return term(j, b); });
}

std::optional<double> Scad::partial_value(std::span<const std::size_t> coords, VecView beta) const {
    return sum_terms(coords, beta, weights_, [&](std::size_t j, double b) { return term(j, b); });
}

double Scad::prox_coord(std::size_t j, double z, double t) const {
    check_index(j, weights_);
    return scad_prox(z, t, lambda_, weights_[j], a_);
}

VecView Scad::weights() const { return weights_; }

double Scad::concavity(std::size_t j) const {
    check_index(j, weights_);
    return lambda_ * weights_[j] != 0.0 ? 1.0 / (a_ - 1.0) : 0.0;
}

// The derivatives of scad_value's pieces: lj u up to lj, the quadratic blend up to a lj, flat
// beyond.
std::optional<Penalty::SmoothCoord> Scad::smooth_coord(std::size_t j, double b) const {
    check_index(j, weights_);
    const double lj = lambda_ * weights_[j];
    if (!std::isfinite(lj) || !std::isfinite(b) || !std::isfinite(a_)) return std::nullopt;
    if (lj == 0.0) return SmoothCoord{};
    if (b == 0.0) return SmoothCoord{.held = true};
    const double u = std::fabs(b);
    if (u <= lj) return SmoothCoord{.grad = sign_of(b) * lj, .kink_at_zero = true};
    if (u <= a_ * lj)
        return SmoothCoord{.grad = sign_of(b) * (a_ * lj - u) / (a_ - 1.0),
                           .hess = -1.0 / (a_ - 1.0),
                           .kink_at_zero = true};
    return SmoothCoord{.kink_at_zero = true};
}

// ---------------------------------------------------------------- builders

PenaltyBuilder make_elastic_net(Vector weights, double alpha, Vector ridge_weights) {
    // (alpha and the ridge weights' count are checked as each penalty is built)
    return [q = ElasticNet::parts(std::move(weights), alpha, std::move(ridge_weights))](
               double lambda) -> PenaltyPtr { return std::make_unique<ElasticNet>(q, lambda); };
}

PenaltyBuilder make_mcp(Vector weights, double gamma) {
    return [w = std::move(weights), gamma](double lambda) -> PenaltyPtr {
        return std::make_unique<Mcp>(w, lambda, gamma);
    };
}

PenaltyBuilder make_scad(Vector weights, double a) {
    return [w = std::move(weights), a](double lambda) -> PenaltyPtr {
        return std::make_unique<Scad>(w, lambda, a);
    };
}

}  // namespace dunmo::penalty
