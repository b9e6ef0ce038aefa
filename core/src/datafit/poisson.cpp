// Poisson loss with log link, offset and clamp, and its Newton surrogate.
#include "dunmo/datafit/poisson.hpp"

#include <algorithm>
#include <cmath>

#include "datafit/vector_exp.hpp"

namespace dunmo::datafit {

namespace {

void check_y(const Vector& y) {
    for (double v : y)
        DUNMO_CHECK(std::isfinite(v) && v >= 0.0, "PoissonLog requires y ≥ 0 (got {})", v);
}
void check_offset(const Vector& y, const Vector& offset) {
    DUNMO_CHECK_EQ(offset.size(), y.size(), "offset length must equal y length");
    for (double v : offset)
        DUNMO_CHECK(std::isfinite(v), "PoissonLog offset must be finite (got {})", v);
}
void check_weights(const Vector& y, const Vector& w) {
    DUNMO_CHECK_EQ(w.size(), y.size(), "sample_weights length must equal y length");
}

// The clamp's upper end: 30, or a margin of 5 above the log of the largest count (e^5 = 148
// times it), so that the loss keeps its minimum where the counts put it; at most 700, where
// exp stays finite.
double upper_clamp(const Vector& y) {
    double top = 0.0;
    for (double v : y) top = std::fmax(top, v);  // (NaN counts are refused elsewhere)
    return std::clamp(std::log(top) + 5.0, PoissonLog::kEtaClamp, 700.0);
}
}  // namespace

PoissonLog::PoissonLog(Vector y, std::optional<Vector> sample_weights, std::optional<Vector> offset)
    : y_(std::move(y)),
      offset_(std::move(offset)),
      sample_weights_(std::move(sample_weights)),
      upper_(upper_clamp(y_)) {}

PoissonLog::PoissonLog(Vector y) : y_(std::move(y)), upper_(upper_clamp(y_)) { check_y(y_); }

PoissonLog PoissonLog::with_offset(Vector y, Vector offset) {
    check_offset(y, offset);
    check_y(y);
    return PoissonLog(std::move(y), std::nullopt, std::move(offset));
}

PoissonLog PoissonLog::with_sample_weights(Vector y, Vector sample_weights) {
    check_weights(y, sample_weights);
    check_y(y);
    return PoissonLog(std::move(y), std::move(sample_weights), std::nullopt);
}

PoissonLog PoissonLog::with_sample_weights_and_offset(Vector y, Vector sample_weights,
                                                      Vector offset) {
    check_weights(y, sample_weights);
    check_offset(y, offset);
    check_y(y);
    return PoissonLog(std::move(y), std::move(sample_weights), std::move(offset));
}

std::shared_ptr<PoissonLog::Exps> PoissonLog::exps(Vector eta) const {
    const std::size_t n = eta.size();
    DUNMO_CHECK_EQ(y_.size(), n, "PoissonLog: y length must equal the design's rows");
    {
        const std::lock_guard<std::mutex> lock(memo_.lock);
        // bitwise equal entries (a NaN entry never matches)
        for (const std::shared_ptr<Exps>& e : memo_.recent)
            if (e && e->eta == eta) return e;
    }
    auto ex = std::make_shared<Exps>();
    ex->mu.resize(n);
    double* mu = ex->mu.data();
    // the clamp keeps mu below e^upper <= e^700 (std::clamp leaves NaN as NaN); the clamped
    // predictors first, then their exponentials in a loop of arithmetic alone, which vectorizes
    const auto clamped = [&](std::size_t i) {
        const double o = offset_ ? (*offset_)[i] : 0.0;
        return std::clamp(eta[i] + o, -kEtaClamp, upper_);
    };
    for (std::size_t i = 0; i < n; ++i) mu[i] = clamped(i);
    for (std::size_t i = 0; i < n; ++i) mu[i] = detail::exp_in_range(mu[i]);
    // the loss's sum with them (nearly every predictor whose exponentials are taken has its loss
    // asked for too: a step's objective), in four sums that do not wait on each other
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < n; ++i) {
        const double term = mu[i] - y_[i] * clamped(i);
        sums[i % 4] += sample_weights_ ? (*sample_weights_)[i] * term : term;
    }
    const double sum = (sums[0] + sums[1]) + (sums[2] + sums[3]);
    ex->loss = sum / static_cast<double>(n);
    ex->eta = std::move(eta);
    const std::lock_guard<std::mutex> lock(memo_.lock);
    memo_.recent[1] = std::move(memo_.recent[0]);
    memo_.recent[0] = ex;
    return ex;
}

WorkingResponse PoissonLog::surrogate_at(const DesignMatrix& X, VecView beta) const {
    const std::size_t n = X.n_samples();
    const std::shared_ptr<const Exps> ex = exps(X.matvec(beta));
    WorkingResponse s{Vector(n), Vector(n)};
    for (std::size_t i = 0; i < n; ++i) {
        const double o = offset_ ? (*offset_)[i] : 0.0;
        const double eta = ex->eta[i];
        const double e = std::clamp(eta + o, -kEtaClamp, upper_);
        const double mu = ex->mu[i];
        // (std::fmax's value, NaN included, without its call)
        const double v = mu > kWeightFloor ? mu : kWeightFloor;
        s.w[i] = sample_weights_ ? v * (*sample_weights_)[i] : v;
        // on the scale of X.beta: the offset is taken back out
        s.z[i] = (e - o) + (y_[i] - mu) / v;
        // Below the clamp the loss is flat in eta: the model's gradient w (eta - z) is zero
        // there too, where (e - o) would pull the row back to -30 with the floored weight.
        // That pull is not the loss's: fits that send zero counts below -30 (wide designs at
        // small lambda) stalled at points where the loss's gradient met its tolerance and the
        // model's did not, and Newton steps towards the model's minimiser raised the loss.
        if (eta + o < -kEtaClamp) s.z[i] = eta;
    }
    return s;
}

double PoissonLog::loss(const DesignMatrix& X, VecView beta) const {
    return exps(X.matvec(beta))->loss;
}

}  // namespace dunmo::datafit
