// Huber loss and its semismooth Newton model.
#include "dunmo/datafit/huber.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace dunmo::datafit {

namespace {
// The w-weighted median of v (w null: all weights 1): the smallest v_i whose weights up to it
// reach half the total.
double weighted_median(const Vector& v, const Vector* w) {
    const auto weight = [&](std::size_t i) { return w ? (*w)[i] : 1.0; };
    std::vector<std::size_t> order(v.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return v[a] < v[b]; });
    double total = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) total += weight(i);
    double sum = 0.0;
    for (std::size_t i : order) {
        sum += weight(i);
        if (sum >= 0.5 * total) return v[i];
    }
    return std::numeric_limits<double>::quiet_NaN();
}

// The spread of y the loss's steps are measured against: its normalized median absolute
// deviation, 1.4826 MAD (the standard deviation for normal data, and unmoved by the gross
// outliers the loss is for), sample-weighted where weights are given; where more than half the
// weight sits on one value, the (weighted) standard deviation about the mean; 1 where both are
// 0, or not finite.
double response_spread(const Vector& y, const Vector* w) {
    const auto weight = [&](std::size_t i) { return w ? (*w)[i] : 1.0; };
    const double med = weighted_median(y, w);
    Vector dev(y.size());
    for (std::size_t i = 0; i < y.size(); ++i) dev[i] = std::fabs(y[i] - med);
    double u = 1.4826 * weighted_median(dev, w);
    if (!(u > 0.0)) {
        double tw = 0.0, s = 0.0, ss = 0.0;
        for (std::size_t i = 0; i < y.size(); ++i) {
            tw += weight(i);
            s += weight(i) * y[i];
        }
        const double mean = s / tw;
        for (std::size_t i = 0; i < y.size(); ++i) ss += weight(i) * (y[i] - mean) * (y[i] - mean);
        u = std::sqrt(ss / tw);
    }
    return u > 0.0 && std::isfinite(u) ? u : 1.0;
}
}  // namespace

Huber::Huber(Vector y, double delta) : Huber(std::move(y), delta, std::nullopt) {}

Huber::Huber(Vector y, double delta, Vector sample_weights)
    : Huber(std::move(y), delta, std::optional<Vector>(std::move(sample_weights))) {}

Huber::Huber(Vector y, double delta, std::optional<Vector> sample_weights)
    : y_(std::move(y)), delta_(delta), sample_weights_(std::move(sample_weights)) {
    DUNMO_CHECK(delta > 0.0, "Huber delta must be strictly positive");
    DUNMO_CHECK(std::isfinite(delta), "Huber delta must be finite");
    if (sample_weights_)
        DUNMO_CHECK_EQ(sample_weights_->size(), y_.size(),
                       "sample_weights length must equal y length");
    unit_ = response_spread(y_, sample_weights_ ? &*sample_weights_ : nullptr);
}

// The generalized Hessian of the loss: curvature sw inside +-delta, none on the linear side.
// The semismooth Newton steps on it converge in a few steps once the rows inside are the
// solution's (the re-weighting majorizer psi(r)/r converged linearly, by 0.5-0.9 a step).
// The linear side's curvature is floored at kWeightFloor: where every residual of a column
// lies outside, its coordinate constant would be 0 and the model linear, unbounded below
// (the step's line search takes what the long step of the floored model gains). z there
// keeps the pull at psi(r) = +-delta, so the model's gradient is the loss's.
WorkingResponse Huber::surrogate_at(const DesignMatrix& X, VecView beta) const {
    const std::size_t n = X.n_samples();
    DUNMO_CHECK_EQ(y_.size(), n, "Huber: y length must equal the design's rows");
    WorkingResponse s{X.matvec(beta), Vector(n)};
    for (std::size_t i = 0; i < n; ++i) {
        const double eta = s.z[i];
        const double r = eta - y_[i];
        const double sw = sample_weights_ ? (*sample_weights_)[i] : 1.0;
        if (std::fabs(r) <= delta_) {
            s.w[i] = sw;
            s.z[i] = y_[i];
        } else {  // (a NaN residual too: it stays NaN in z)
            s.w[i] = kWeightFloor * sw;
            s.z[i] = eta - std::copysign(delta_, r) / kWeightFloor;
        }
    }
    return s;
}

double Huber::loss(const DesignMatrix& X, VecView beta) const {
    const std::size_t n = X.n_samples();
    DUNMO_CHECK_EQ(y_.size(), n, "Huber: y length must equal the design's rows");
    const Vector eta = X.matvec(beta);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double r = eta[i] - y_[i];
        const double a = std::fabs(r);
        const double rho = a <= delta_ ? r * (r * 0.5) : delta_ * (a - 0.5 * delta_);
        sum += sample_weights_ ? (*sample_weights_)[i] * rho : rho;
    }
    return sum / static_cast<double>(n);
}

}  // namespace dunmo::datafit
