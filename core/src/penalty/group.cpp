// Group penalties: values, proximal maps of one group and the zero-group optimality tests.
#include "dunmo/penalty/group.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "dunmo/error.hpp"
#include "dunmo/penalty/penalty.hpp"

namespace dunmo::penalty {

namespace {

// sqrt(sum of squares) of the n entries entry(0 .. n-1), with the largest magnitude factored
// out when the squares overflow or fall below the normal range: a finite vector has a finite
// norm up to the largest double, and a non-zero one below 1e-154 a non-zero norm (the
// lambda_max of tiny gradients is no 0); a NaN or infinite entry stays so.
template <class Entry>
double norm_of(std::size_t n, const Entry& entry) {
    double sum_sq = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double v = entry(k);
        sum_sq += v * v;
    }
    // The plain sum stands when it is NaN, or finite and at least the smallest normal double. Only
    // a sum that overflowed to infinity, or fell below the normal range, goes on to the rescaled
    // pass.
    if (std::isnan(sum_sq) ||
        (std::isfinite(sum_sq) && sum_sq >= std::numeric_limits<double>::min()))
        return std::sqrt(sum_sq);
    double m = 0.0;
    for (std::size_t k = 0; k < n; ++k) m = std::fmax(m, std::fabs(entry(k)));
    if (m == 0.0) return 0.0;
    // With an infinite entry, sum_sq is +inf (a NaN sum returned above), so the infinity is
    // returned as it is.
    if (!std::isfinite(m)) return sum_sq;
    // Dividing by the largest magnitude puts each scaled entry in [-1, 1], so s lies between 1 and
    // n. Two entries of 1e200 give m = 1e200, s = 2 and a norm of about 1.414e200 instead of
    // infinity.
    double s = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double v = entry(k) / m;
        s += v * v;
    }
    return m * std::sqrt(s);
}

double norm2(std::span<const double> z) {
    return norm_of(z.size(), [&](std::size_t k) { return z[k]; });
}

void fill_zero(std::span<double> z) {
    for (double& v : z) v = 0.0;
}

void scale(std::span<double> z, double f) {
    for (double& v : z) v *= f;
}

// Checks the group index against the weight count before reading, so a bad group throws rather
// than reading past the end.
double weight_at(const Vector& w, std::size_t g) {
    DUNMO_CHECK(g < w.size(), "group {} out of range for {} group weights", g, w.size());
    return w[g];
}

}  // namespace

// Sums the squares of beta at the member indices directly, without the rescaling of norm_of.
double group_norm(VecView beta, std::span<const std::size_t> members) {
    double s = 0.0;
    for (std::size_t j : members) {
        const double b = beta.at(j);
        s += b * b;
    }
    return std::sqrt(s);
}

// ---- interface defaults -------------------------------------------------------------------

double GroupPenalty::partial_value(VecView beta, const Groups& groups,
                                   std::span<const std::size_t>) const {
    // The default ignores the subset of members and returns the value over all groups.
    return value(beta, groups);
}

void GroupPenalty::prox_group_from(std::size_t g, std::span<double> z, double t,
                                   std::span<const double>, std::span<const std::size_t>) const {
    // The default ignores the extra spans and applies the plain one-group prox to z.
    prox_group(g, z, t);
}

// The default KKT measure is the Euclidean norm of the group gradient; lambda takes no part.
double GroupPenalty::kkt_grad_norm(std::size_t, std::span<const double> grad_g, double) const {
    return norm2(grad_g);
}

double GroupPenalty::kkt_weight(std::size_t g) const { return weights().at(g); }

double GroupPenalty::level_weight(std::size_t g) const { return kkt_weight(g); }

// Returns ||grad_g|| / w, the lambda at which the gradient's norm equals lambda times the weight.
// For example, grad (3, 4) with w = 2 gives 2.5.
double GroupPenalty::zero_lambda(std::size_t g, std::span<const double> grad_g) const {
    const double w = weights().at(g);
    if (!(w > 0.0)) return 0.0;  // unpenalized (or NaN weight): never sets lambda_max
    return norm2(grad_g) / w;
}

// With neither closed form overridden, smooth_part returns false.
std::optional<GroupPenalty::NormDerivatives> GroupPenalty::norm_derivatives(std::size_t,
                                                                            double) const {
    return std::nullopt;
}

std::optional<GroupPenalty::NormQuadratic> GroupPenalty::norm_quadratic(std::size_t) const {
    return std::nullopt;
}

// When the norm has a quadratic form, the default has no L1 part, so it zeroes the first
// members.size() strengths. Otherwise l1 is left untouched.
std::optional<GroupPenalty::NormQuadratic> GroupPenalty::l1_norm_form(
    std::size_t g, std::span<const double>, std::span<const std::size_t> members,
    std::span<double> l1) const {
    const std::optional<NormQuadratic> q = norm_quadratic(g);
    if (q) std::fill_n(l1.begin(), members.size(), 0.0);
    return q;
}

namespace {

// grad += c e and hess += c / u (I - e e^T) + second e e^T over the free members, e = b / u,
// u = ||b|| > 0 (the term p(||b||) with p'(u) = c, p''(u) = second).
void add_norm_term(std::span<const double> b, double u, double c, double second,
                   std::span<const char> free, std::span<double> grad, std::span<double> hess) {
    const std::size_t k = b.size();
    for (std::size_t i = 0; i < k; ++i) {
        if (!free[i]) continue;
        const double ei = b[i] / u;
        grad[i] += c * ei;
        for (std::size_t l = 0; l < k; ++l) {
            if (!free[l]) continue;
            const double el = b[l] / u;
            // Entry (i, l) of c/u (I - e e^T) + second e e^T: (second - c/u) e_i e_l, plus c/u on
            // the diagonal. Take b = (3, 4), c = 1 and second = 0. Then e = (0.6, 0.8), grad gains
            // (0.6, 0.8), the diagonal gains 0.128 and 0.072, and each off-diagonal entry gains
            // -0.096. Rows and columns of members that are not free stay zero.
            hess[l * k + i] += (second - c / u) * ei * el + (i == l ? c / u : 0.0);
        }
    }
}

bool clear_parts(std::span<const double> b, std::span<char> free, std::span<double> grad,
                 std::span<double> hess) {
    const std::size_t k = b.size();
    DUNMO_CHECK(free.size() >= k && grad.size() >= k && hess.size() >= k * k,
                "smooth_part: buffers too short for a group of {} members", k);
    // A non-finite coefficient returns false before any buffer is written. The size check above
    // throws instead.
    for (double v : b)
        if (!std::isfinite(v)) return false;
    std::fill(free.begin(), free.begin() + static_cast<std::ptrdiff_t>(k), char{0});
    std::fill(grad.begin(), grad.begin() + static_cast<std::ptrdiff_t>(k), 0.0);
    std::fill(hess.begin(), hess.begin() + static_cast<std::ptrdiff_t>(k * k), 0.0);
    return true;
}

}  // namespace

bool GroupPenalty::smooth_part(std::size_t g, std::span<const double> beta_g, std::span<char> free,
                               std::span<double> grad, std::span<double> hess) const {
    const double u = norm2(beta_g);
    double c = 0.0, second = 0.0;
    // A quadratic form is preferred over the general derivatives. Its ridge adds ridge u to the
    // slope at u.
    if (const std::optional<NormQuadratic> q = norm_quadratic(g)) {
        // c u + ridge u^2 / 2: p' = c + ridge u, p'' = ridge
        c = q->c + q->ridge * u;
        second = q->ridge;
    } else if (const std::optional<NormDerivatives> d = norm_derivatives(g, u)) {
        c = d->first;
        second = d->second;
    } else {
        return false;
    }
    // Non-finite derivatives are rejected before clear_parts runs, so the buffers keep their
    // contents on that failure.
    if (!std::isfinite(c) || !std::isfinite(second) || !clear_parts(beta_g, free, grad, hess))
        return false;
    const std::size_t k = beta_g.size();
    // At u = 0 the slope is q->c or p'(0). For a group lasso that is lambda w > 0, so the method
    // returns true with no member free and grad and hess all zero.
    if (u == 0.0) {
        // a kink at the zero group unless p'(0+) = 0; then the Hessian there is p''(0) I
        if (c != 0.0) return true;
        for (std::size_t i = 0; i < k; ++i) {
            free[i] = kSmooth;
            hess[i * k + i] = second;
        }
        return true;
    }
    // A positive slope marks each member with kGroupKink as well, since the norm term has a kink
    // where the whole group reaches zero.
    const char kind = c > 0.0 ? kSmooth | kGroupKink : kSmooth;
    std::fill(free.begin(), free.begin() + static_cast<std::ptrdiff_t>(k), kind);
    add_norm_term(beta_g, u, c, second, free, grad, hess);
    return true;
}

// No concave part is given by default; the output is not touched.
bool GroupPenalty::concave_part(std::size_t, std::span<const double>, std::span<const char>,
                                std::span<double>) const {
    return false;
}

// ---- GroupLasso ---------------------------------------------------------------------------

GroupLasso::GroupLasso(Vector weights, double lambda)
    : weights_(std::move(weights)), lambda_(lambda) {}

double GroupLasso::term(std::size_t g, VecView beta, std::span<const std::size_t> members) const {
    const double nrm = group_norm(beta, members);
    // A zero norm gives 0 even when lambda times the weight is infinite, avoiding 0 * inf = NaN.
    return nrm != 0.0 ? nrm * (lambda_ * weight_at(weights_, g)) : 0.0;
}

void GroupLasso::prox_group(std::size_t g, std::span<double> z, double t) const {
    // The weight is read before the empty check, so a bad group index throws even for an empty
    // group.
    const double w = weight_at(weights_, g);
    if (z.empty()) return;
    // block soft-thresholding of the group norm
    const double s = (t * lambda_) * w;
    const double nrm = norm2(z);
    // With z = (3, 4) and a threshold of 1, nrm = 5 and z is scaled by 0.8 to (2.4, 3.2). Any
    // threshold of 5 or more zeroes z. A zero z with a zero threshold also lands here, with no
    // 0/0.
    if (nrm <= s) return fill_zero(z);
    scale(z, 1.0 - s / nrm);
}

VecView GroupLasso::weights() const { return weights_; }

// The term lambda w u has a constant slope and no curvature.
std::optional<GroupPenalty::NormDerivatives> GroupLasso::norm_derivatives(std::size_t g,
                                                                          double) const {
    return NormDerivatives{lambda_ * weight_at(weights_, g), 0.0};
}

std::optional<GroupPenalty::NormQuadratic> GroupLasso::norm_quadratic(std::size_t g) const {
    const double c = lambda_ * weight_at(weights_, g);
    // A nullopt here makes smooth_part fall back to norm_derivatives.
    if (!(c >= 0.0)) return std::nullopt;  // (a negative or NaN strength has no such form)
    return NormQuadratic{c, 0.0};
}

// ---- GroupElasticNet ----------------------------------------------------------------------

GroupElasticNet::GroupElasticNet(Vector weights, double lambda, double alpha, Vector ridge_weights)
    : weights_(std::move(weights)),
      ridge_weights_(std::move(ridge_weights)),
      lambda_(lambda),
      alpha_(alpha) {
    DUNMO_CHECK(alpha >= 0.0 && alpha <= 1.0, "GroupElasticNet: alpha must be in [0, 1]; got {}",
                alpha);
    // Empty ridge weights default to a copy of the weights, one per group.
    if (ridge_weights_.empty()) ridge_weights_ = weights_;
    DUNMO_CHECK(ridge_weights_.size() == weights_.size(),
                "GroupElasticNet: {} ridge weights for {} weights", ridge_weights_.size(),
                weights_.size());
    // The L1 weights alpha w are what weights() exposes. The default kkt_weight and zero_lambda
    // therefore use alpha w.
    l1_weights_.resize(weights_.size());
    for (std::size_t g = 0; g < weights_.size(); ++g) l1_weights_[g] = alpha * weights_[g];
}

double GroupElasticNet::term(std::size_t g, VecView beta,
                             std::span<const std::size_t> members) const {
    const double nrm = group_norm(beta, members);
    if (nrm == 0.0) return 0.0;
    // each term is skipped where its factor of alpha is 0 (no 0 * inf from an infinite weight)
    const double l1 = alpha_ > 0.0 ? weight_at(weights_, g) * (alpha_ * nrm) : 0.0;
    const double ridge = alpha_ < 1.0 ? ((1.0 - alpha_) * 0.5) * weight_at(ridge_weights_, g) : 0.0;
    // The value is lambda (alpha w u + (1 - alpha)/2 rw u^2). With u = 2, w = rw = 1, alpha = 0.5
    // and lambda = 1: l1 = 1, ridge = 0.25, and the value is 1 + 2 * 0.5 = 2.
    return lambda_ * (l1 + nrm * (ridge * nrm));
}

void GroupElasticNet::prox_group(std::size_t g, std::span<double> z, double t) const {
    const double w = weight_at(weights_, g);
    const double rw = weight_at(ridge_weights_, g);
    if (z.empty()) return;
    // block soft-threshold of the L1 part, then the ridge shrinkage 1 / (1 + t lambda (1 - a) rw)
    const double s = (lambda_ * (t * alpha_)) * w;
    const double nrm = norm2(z);
    // The check uses >=, so a zero z (nrm 0) is zeroed even when s is 0 (alpha = 0) rather than
    // divided by.
    if (s >= nrm) return fill_zero(z);
    // With lambda = t = 1, alpha = 0.5, rw = 2 and w = 1: denom = 2 and s = 0.5. Then z = (3, 4)
    // is scaled by (1 - 0.1) / 2 = 0.45.
    const double denom = alpha_ < 1.0 ? (lambda_ * (t * (1.0 - alpha_))) * rw + 1.0 : 1.0;
    scale(z, (1.0 - s / nrm) / denom);
}

VecView GroupElasticNet::weights() const { return l1_weights_; }

std::optional<GroupPenalty::NormQuadratic> GroupElasticNet::norm_quadratic(std::size_t g) const {
    // The slope is lambda w alpha and the ridge is lambda rw (1 - alpha). A negative or NaN result
    // in either gives no form.
    const NormQuadratic q{(lambda_ * weight_at(weights_, g)) * alpha_,
                          (lambda_ * weight_at(ridge_weights_, g)) * (1.0 - alpha_)};
    if (!(q.c >= 0.0 && q.ridge >= 0.0)) return std::nullopt;
    return q;
}

// ---- GroupMcp -----------------------------------------------------------------------------

GroupMcp::GroupMcp(Vector weights, double lambda, double gamma)
    : weights_(std::move(weights)), lambda_(lambda), gamma_(gamma) {}

double GroupMcp::term(std::size_t g, VecView beta, std::span<const std::size_t> members) const {
    const double u = group_norm(beta, members);
    if (u == 0.0) return 0.0;
    const double lg = lambda_ * weight_at(weights_, g);
    // The MCP of the norm, lg u - u^2/(2 gamma), rises up to u = gamma lg and then stays at gamma
    // lg^2 / 2. With lg = 1 and gamma = 3: u = 2 gives about 1.333, and u = 3 or u = 4 both give
    // 1.5.
    return gamma_ * lg >= u ? u * lg - u * u / (2.0 * gamma_) : lg * (gamma_ * lg) * 0.5;
}

void GroupMcp::prox_group(std::size_t g, std::span<double> z, double t) const {
    const double lg = lambda_ * weight_at(weights_, g);
    const double u = norm2(z);
    if (t >= gamma_) {
        // non-convex step: hard threshold at lambda_g sqrt(t gamma)
        if (u <= std::sqrt(lg * (lg * (t * gamma_)))) fill_zero(z);
        return;
    }
    // From here t < gamma. A norm on the flat part (u >= gamma lg) is left unchanged.
    if (u >= gamma_ * lg) return;
    if (u <= t * lg) return fill_zero(z);
    // firm threshold of the norm
    scale(z, (1.0 - t * lg / u) / (1.0 - t / gamma_));
}

VecView GroupMcp::weights() const { return weights_; }

std::optional<GroupPenalty::NormDerivatives> GroupMcp::norm_derivatives(std::size_t g,
                                                                        double u) const {
    const double lg = lambda_ * weight_at(weights_, g);
    // p' = lg - u/gamma and p'' = -1/gamma on the rising part; at u = 0 the slope lg is positive.
    // On the flat part both are zero.
    if (u < gamma_ * lg) return NormDerivatives{lg - u / gamma_, -1.0 / gamma_};
    return NormDerivatives{0.0, 0.0};
}

// ---- SparseGroupLasso ---------------------------------------------------------------------

SparseGroupLasso::SparseGroupLasso(std::optional<std::vector<Vector>> coord_weights,
                                   Vector group_weights, double lambda, double alpha)
    : coord_weights_(std::move(coord_weights)),
      group_weights_(std::move(group_weights)),
      lambda_(lambda),
      alpha_(alpha) {
    DUNMO_CHECK(alpha >= 0.0 && alpha <= 1.0, "alpha must be in [0, 1] (got {})", alpha);
    // When present, coord_weights holds one Vector per group, matched to the group weights.
    if (coord_weights_)
        DUNMO_CHECK_EQ(coord_weights_->size(), group_weights_.size(),
                       "coord_weights must have one entry per group");
}

double SparseGroupLasso::coord_weight(std::size_t g, std::size_t k, std::size_t group_size) const {
    // Without coordinate weights, each coordinate weight is 1. The checks below require the group
    // index to be in range and the group's array to hold at least group_size entries; each caller
    // here passes k below group_size.
    if (!coord_weights_) return 1.0;
    DUNMO_CHECK(g < coord_weights_->size(), "group {} out of range for {} coordinate-weight arrays",
                g, coord_weights_->size());
    const Vector& cw = (*coord_weights_)[g];
    DUNMO_CHECK(group_size <= cw.size(),
                "coordinate weights of group {}: {} entries for {} members", g, cw.size(),
                group_size);
    return cw[k];
}

double SparseGroupLasso::term(std::size_t g, VecView beta,
                              std::span<const std::size_t> members) const {
    const double gw = weight_at(group_weights_, g);
    double l1 = 0.0;
    for (std::size_t k = 0; k < members.size(); ++k) {
        const double b = beta.at(members[k]);
        // A zero coefficient is skipped, so an infinite coordinate weight cannot give 0 * inf.
        if (b != 0.0) l1 += coord_weight(g, k, members.size()) * std::fabs(b);
    }
    const double nrm = group_norm(beta, members);
    const double group_term = nrm == 0.0 ? 0.0 : nrm * ((1.0 - alpha_) * gw);
    // The value is lambda (alpha sum cw |b| + (1 - alpha) gw ||b||). With b = (3, -4), unit
    // weights, alpha = 0.5 and lambda = 1: 0.5 * 7 + 2.5 = 6.
    return lambda_ * (alpha_ * l1 + group_term);
}

void SparseGroupLasso::prox_group(std::size_t g, std::span<double> z, double t) const {
    const double gw = weight_at(group_weights_, g);
    // coordinate stage: soft-threshold every entry at t alpha lambda cw_k
    const double base = (t * alpha_) * lambda_;
    // With z = (3, -4), t = lambda = 1, alpha = 0.5 and unit weights, base = 0.5 gives (2.5,
    // -3.5). The group stage then scales that by about 1 - 0.5/4.30.
    for (std::size_t k = 0; k < z.size(); ++k)
        z[k] = soft(z[k], base * coord_weight(g, k, z.size()));
    if (z.empty()) return;
    // group stage: block soft-threshold of what remains
    const double s = (lambda_ * (t * (1.0 - alpha_))) * gw;
    const double nrm = norm2(z);
    if (s >= nrm) return fill_zero(z);
    // A zero s (alpha = 1) or a NaN s leaves z as the coordinate stage left it.
    if (!(s > 0.0)) return;
    scale(z, 1.0 - s / nrm);
}

// These are the unscaled group weights; kkt_weight applies the factor 1 - alpha.
VecView SparseGroupLasso::weights() const { return group_weights_; }

std::optional<GroupPenalty::NormQuadratic> SparseGroupLasso::l1_norm_form(
    std::size_t g, std::span<const double>, std::span<const std::size_t> members,
    std::span<double> l1) const {
    const double c = lambda_ * (1.0 - alpha_) * weight_at(group_weights_, g);
    const double a = lambda_ * alpha_;
    // Gives no form for a negative or NaN strength. A bad coordinate weight below returns nullopt
    // with l1 already partly written.
    if (!(c >= 0.0) || !(a >= 0.0)) return std::nullopt;
    const std::size_t k = members.size();
    for (std::size_t i = 0; i < k; ++i) {
        l1[i] = a * coord_weight(g, i, k);
        if (!(l1[i] >= 0.0)) return std::nullopt;
    }
    return NormQuadratic{c, 0.0};
}

bool SparseGroupLasso::smooth_part(std::size_t g, std::span<const double> beta_g,
                                   std::span<char> free, std::span<double> grad,
                                   std::span<double> hess) const {
    const double c = lambda_ * (1.0 - alpha_) * weight_at(group_weights_, g);
    const double a = lambda_ * alpha_;
    const std::size_t k = beta_g.size();
    // Builds the members' L1 strengths lambda alpha cw_k in a fresh vector on each call, then
    // delegates.
    std::vector<double> l1(k);
    for (std::size_t i = 0; i < k; ++i) l1[i] = a * coord_weight(g, i, k);
    return l1_norm_smooth_part(c, l1, beta_g, free, grad, hess);
}

bool l1_norm_smooth_part(double c, std::span<const double> l1, std::span<const double> beta_g,
                         std::span<char> free, std::span<double> grad, std::span<double> hess) {
    const std::size_t k = beta_g.size();
    DUNMO_CHECK(l1.size() >= k, "smooth_part: {} L1 strengths for {} members", l1.size(), k);
    if (!std::isfinite(c) || !clear_parts(beta_g, free, grad, hess)) return false;
    for (std::size_t i = 0; i < k; ++i)
        if (!std::isfinite(l1[i])) return false;
    const double u = norm2(beta_g);
    using GP = GroupPenalty;
    for (std::size_t i = 0; i < k; ++i) {
        // a zero coefficient sits at the L1 kink, a zero group at the norm's
        if ((beta_g[i] == 0.0 && l1[i] != 0.0) || (u == 0.0 && c != 0.0)) continue;
        free[i] = static_cast<char>(GP::kSmooth | (l1[i] != 0.0 ? GP::kMemberKink : 0) |
                                    (c != 0.0 ? GP::kGroupKink : 0));
        // Takes the L1 slope with the coefficient's sign; the norm slope is added below.
        if (beta_g[i] != 0.0) grad[i] = beta_g[i] > 0.0 ? l1[i] : -l1[i];
    }
    // The norm term is linear, so second is 0. With c = 1, l1 = (0.5, 0.5) and beta = (3, 0):
    // member 1 stays non-free, grad_0 = 0.5 + 1 = 1.5, and hess_00 = -1/3 + 1/3 = 0.
    if (u > 0.0) add_norm_term(beta_g, u, c, 0.0, free, grad, hess);
    return true;
}

double SparseGroupLasso::kkt_grad_norm(std::size_t g, std::span<const double> grad_g,
                                       double lam) const {
    // The L1 part of the subdifferential absorbs up to lam alpha cw_k per coordinate; what is
    // left must fit in the group ball. A negative level (strong rule far from lambda_prev)
    // absorbs nothing.
    const double level = (lam > 0.0 ? lam : 0.0) * alpha_;
    const std::size_t n = grad_g.size();
    // With grad (3, -4), lam = 2, alpha = 0.5 and unit weights, the level is 1. That gives (2, -3)
    // and a norm of about 3.606.
    return norm_of(n,
                   [&](std::size_t k) { return soft(grad_g[k], level * coord_weight(g, k, n)); });
}

double SparseGroupLasso::kkt_weight(std::size_t g) const {
    return (1.0 - alpha_) * weight_at(group_weights_, g);
}

double sparse_group_level_weight(double gw, double cw, double alpha) {
    // A non-positive or NaN weight adds nothing. For example, gw = 2, cw = 1 and alpha = 0.25 give
    // 1.5 + 0.25 = 1.75.
    return (gw > 0.0 ? (1.0 - alpha) * gw : 0.0) + (cw > 0.0 ? alpha * cw : 0.0);
}

double largest_coord_weight(VecView cw) {
    // NaN entries never exceed top. An empty or all non-positive array gives 0.
    double top = 0.0;
    for (std::size_t k = 0; k < cw.size(); ++k)
        if (cw[k] > top) top = cw[k];
    return top;
}

double SparseGroupLasso::level_weight(std::size_t g) const {
    // The largest coordinate weight of the group stands in for the whole group.
    const double cw = coord_weights_ ? largest_coord_weight(coord_weights_->at(g)) : 1.0;
    return sparse_group_level_weight(weight_at(group_weights_, g), cw, alpha_);
}

double SparseGroupLasso::zero_lambda(std::size_t g, std::span<const double> grad_g) const {
    const double b = kkt_weight(g);
    const std::size_t k_size = grad_g.size();
    // Upper bounds of the root: the group ball alone, and the level that zeroes every soft
    // threshold. A coordinate with a non-zero gradient and no L1 weight defeats the second.
    double hi = std::numeric_limits<double>::infinity();
    bool any_nan = std::isnan(b);
    const double gnorm = norm2(grad_g);
    if (std::isnan(gnorm)) any_nan = true;
    // A zero gradient returns 0 here, ahead of the NaN return below.
    if (gnorm == 0.0) return 0.0;
    bool bounded = b > 0.0;
    if (bounded) hi = gnorm / b;
    double l1_bound = 0.0;
    bool l1_ok = true;
    for (std::size_t k = 0; k < k_size; ++k) {
        const double a = alpha_ * coord_weight(g, k, k_size);
        if (std::isnan(a)) any_nan = true;
        if (grad_g[k] == 0.0) continue;
        if (!(a > 0.0)) {
            l1_ok = false;
            continue;
        }
        // The level lam alpha cw_k zeroes coordinate k once lam reaches |grad_k| / (alpha cw_k).
        // The largest such level zeroes them all.
        l1_bound = std::max(l1_bound, std::fabs(grad_g[k]) / a);
    }
    if (any_nan) return std::numeric_limits<double>::quiet_NaN();
    if (l1_ok && l1_bound < hi) hi = l1_bound;
    // never zero (unpenalized, or an infinite gradient): takes no part in lambda_max
    if (!(bounded || l1_ok) || std::isinf(gnorm)) return 0.0;
    // a finite gradient over a tiny weight: the root is beyond the largest double
    if (std::isinf(hi)) return hi;
    // f(lam) = ||soft(grad, lam alpha cw)|| - lam b is decreasing; keep f(hi) <= 0.
    double lo = 0.0;
    // Bisection for at most 200 steps, until the bracket is within 1e-15 relative. For grad (3,
    // 4), alpha = 0.5 and unit weights: b = 0.5, the bound 10 is cut to 8, and the root is 2 (7 -
    // sqrt(24)), about 4.202.
    for (int it = 0; it < 200 && hi - lo > 1e-15 * hi; ++it) {
        const double mid = 0.5 * (lo + hi);
        if (kkt_grad_norm(g, grad_g, mid) - mid * b <= 0.0)
            hi = mid;
        else
            lo = mid;
    }
    // Returns the upper end, so the zero group passes the KKT test at the returned lambda.
    return hi;
}

// ---- builders -----------------------------------------------------------------------------

GroupPenaltyBuilder make_group_lasso(Vector weights) {
    // The lambda owns the weights. Each call copies them into a new penalty for that lambda.
    return [w = std::move(weights)](double lambda) -> GroupPenaltyPtr {
        return std::make_unique<GroupLasso>(w, lambda);
    };
}

GroupPenaltyBuilder make_group_elastic_net(Vector weights, double alpha, Vector ridge_weights) {
    return [w = std::move(weights), alpha,
            rw = std::move(ridge_weights)](double lambda) -> GroupPenaltyPtr {
        // Each call copies both weight vectors. An empty ridge vector takes the weights' values in
        // the constructor.
        return std::make_unique<GroupElasticNet>(w, lambda, alpha, rw);
    };
}

GroupPenaltyBuilder make_sparse_group_lasso(Vector weights, double alpha) {
    return [w = std::move(weights), alpha](double lambda) -> GroupPenaltyPtr {
        // Penalties built here have no coordinate weights, so each coordinate weight is 1.
        return std::make_unique<SparseGroupLasso>(std::nullopt, w, lambda, alpha);
    };
}

}  // namespace dunmo::penalty
