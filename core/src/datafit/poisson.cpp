// Poisson loss with log link, offset and clamp, and its Newton surrogate.
#include "dunmo/datafit/poisson.hpp"

#include <algorithm>
#include <cmath>

#include "datafit/vector_exp.hpp"
#include "dunmo/cpu_features.hpp"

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

// mu = exp(clamp(eta + o, lo, hi)) (o: none, or the offset), the clamped predictors first, then
// their exponentials in a loop of arithmetic alone, which vectorizes
__attribute__((always_inline)) inline void clamped_exps(const double* eta, const double* o,
                                                        double lo, double hi, double* mu,
                                                        std::size_t n) {
    if (o)
        for (std::size_t i = 0; i < n; ++i) mu[i] = std::clamp(eta[i] + o[i], lo, hi);
    else
        for (std::size_t i = 0; i < n; ++i) mu[i] = std::clamp(eta[i], lo, hi);
    for (std::size_t i = 0; i < n; ++i) mu[i] = detail::exp_in_range(mu[i]);
}

#if defined(__GNUC__) && defined(__x86_64__)
// clamped_exps four rows at a time where the processor has AVX2: the same arithmetic (no fused
// multiply-adds), so the same numbers to the bit. The exponentials were a tenth of the tall
// Poisson lasso (10 000 x 100), two passes over the rows per lambda.
__attribute__((target("avx2"))) void clamped_exps_quad(const double* eta, const double* o,
                                                       double lo, double hi, double* mu,
                                                       std::size_t n) {
    clamped_exps(eta, o, lo, hi, mu, n);
}
#endif

void exps_of(const double* eta, const double* o, double lo, double hi, double* mu, std::size_t n) {
#if defined(__GNUC__) && defined(__x86_64__)
    if (has_avx2()) return clamped_exps_quad(eta, o, lo, hi, mu, n);
#endif
    clamped_exps(eta, o, lo, hi, mu, n);
}

// A working response's inputs per row: the predictors X beta, the offset and sample weights
// (or none), the counts, the means and the clamp's upper end.
struct Rows {
    const double *eta, *o, *sw, *y, *mu;
    double hi;
};

// The working weights w and responses z of the rows (the offset and weights tested once, outside
// the loop, which then vectorizes).
__attribute__((always_inline)) inline void fill_rows(const Rows& in, double* w, double* z,
                                                     std::size_t n) {
    const double *eta = in.eta, *o = in.o, *sw = in.sw, *y = in.y, *mu = in.mu;
    const double lo = -PoissonLog::kEtaClamp, hi = in.hi;
    const auto fill = [&](auto offset_at, auto weight_at) __attribute__((always_inline)) {
        for (std::size_t i = 0; i < n; ++i) {
            const double oi = offset_at(i);
            const double e = std::clamp(eta[i] + oi, lo, hi);
            // (std::fmax's value, NaN included, without its call)
            const double v = mu[i] > kWeightFloor ? mu[i] : kWeightFloor;
            w[i] = weight_at(i, v);
            // on the scale of X.beta: the offset is taken back out. Below the clamp the loss
            // is flat in eta: the model's gradient w (eta - z) is zero there too, where
            // (e - o) would pull the row back to -30 with the floored weight. That pull is not
            // the loss's: fits that send zero counts below -30 (wide designs at small lambda)
            // stalled at points where the loss's gradient met its tolerance and the model's
            // did not, and Newton steps towards the model's minimiser raised the loss.
            z[i] = (e - oi) + (y[i] - mu[i]) / v;
        }
        // (a second loop: with the division under a condition the first would not vectorize)
        for (std::size_t i = 0; i < n; ++i)
            if (eta[i] + offset_at(i) < lo) z[i] = eta[i];
    };
    const auto no_offset = [](std::size_t) { return 0.0; };
    const auto offset_at = [o](std::size_t i) { return o[i]; };
    const auto unweighted = [](std::size_t, double v) { return v; };
    const auto weighted = [sw](std::size_t i, double v) { return v * sw[i]; };
    if (o && sw)
        fill(offset_at, weighted);
    else if (o)
        fill(offset_at, unweighted);
    else if (sw)
        fill(no_offset, weighted);
    else
        fill(no_offset, unweighted);
}

#if defined(__GNUC__) && defined(__x86_64__)
// fill_rows four rows at a time where the processor has AVX2 (as clamped_exps_quad)
__attribute__((target("avx2"))) void fill_rows_quad(const Rows& in, double* w, double* z,
                                                    std::size_t n) {
    fill_rows(in, w, z, n);
}
#endif

void working_rows(const Rows& in, double* w, double* z, std::size_t n) {
#if defined(__GNUC__) && defined(__x86_64__)
    if (has_avx2()) return fill_rows_quad(in, w, z, n);
#endif
    fill_rows(in, w, z, n);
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
    // the clamp keeps mu below e^upper <= e^700 (std::clamp leaves NaN as NaN); the offset and
    // weights tested once, outside the loops
    const double* o = offset_ ? offset_->data() : nullptr;
    const double* sw = sample_weights_ ? sample_weights_->data() : nullptr;
    const double* y = y_.data();
    const double hi = upper_;
    const auto clamped = [&](std::size_t i) {
        return std::clamp(o ? eta[i] + o[i] : eta[i], -kEtaClamp, hi);
    };
    exps_of(eta.data(), o, -kEtaClamp, hi, mu, n);
    // the loss's sum with them (nearly every predictor whose exponentials are taken has its loss
    // asked for too: a step's objective), in four sums that do not wait on each other (row i
    // in sum i mod 4)
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    const auto term = [&](std::size_t i) {
        const double t = mu[i] - y[i] * clamped(i);
        return sw ? sw[i] * t : t;
    };
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += term(i);
        s1 += term(i + 1);
        s2 += term(i + 2);
        s3 += term(i + 3);
    }
    if (i < n) s0 += term(i++);
    if (i < n) s1 += term(i++);
    if (i < n) s2 += term(i++);
    const double sum = (s0 + s1) + (s2 + s3);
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
    const Rows rows{ex->eta.data(),
                    offset_ ? offset_->data() : nullptr,
                    sample_weights_ ? sample_weights_->data() : nullptr,
                    y_.data(),
                    ex->mu.data(),
                    upper_};
    working_rows(rows, s.w.data(), s.z.data(), n);
    return s;
}

double PoissonLog::loss(const DesignMatrix& X, VecView beta) const {
    return exps(X.matvec(beta))->loss;
}

}  // namespace dunmo::datafit
