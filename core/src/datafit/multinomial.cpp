// Multinomial logit loss over a multi-output design, with a max-shifted softmax.
#include "dunmo/datafit/multinomial.hpp"

#include <cmath>
#include <limits>

namespace dunmo::datafit {

namespace {
// Least working weight of a class row (a probability that underflows). The model's steps along
// a direction that grows the margins of well-classified samples are those of Newton only where
// the curvature of their p ~ 1e-8 rows is kept: floored at 1e-6 (the other losses' floor) the
// curvature there was that of 1e-6, the steps shrank by that ratio, and near separation the
// Newton steps crawled (digits 0-4 under MCP: 82-300 Newton steps a lambda, 10-27 here). The
// floor still keeps |z - eta| <= 1e12, finite where p underflows to 0.
constexpr double kSoftmaxWeightFloor = 1e-12;
}  // namespace

Softmax reshape_and_softmax(VecView eta, std::size_t n, std::size_t n_classes) {
    const std::size_t K = n_classes;
    DUNMO_CHECK(eta.size() >= checked_mul(n, K, "stacked rows"),
                "reshape_and_softmax: eta of length {} shorter than {} x {}", eta.size(), n, K);
    Softmax out{Matrix(n, K, Layout::RowMajor), Vector(n), Matrix(n, K, Layout::RowMajor)};
    for (std::size_t i = 0; i < n; ++i) {
        double m = -std::numeric_limits<double>::infinity();
        for (std::size_t k = 0; k < K; ++k) {
            const double v = eta[k * n + i];
            out.eta(i, k) = v;
            if (v > m) m = v;  // NaN never becomes the maximum
        }
        // shift by the maximum so no exponential overflows
        double s = 0.0;
        for (std::size_t k = 0; k < K; ++k) s += std::exp(out.eta(i, k) - m);
        const double lse = m + std::log(s);
        out.lse[i] = lse;
        for (std::size_t k = 0; k < K; ++k) out.probs(i, k) = std::exp(out.eta(i, k) - lse);
    }
    return out;
}

MultinomialLogit::MultinomialLogit(Matrix y) : y_(std::move(y)), n_classes_(y_.cols()) {
    DUNMO_CHECK(n_classes_ >= 2, "MultinomialLogit: n_classes must be ≥ 2");
}

WorkingResponse MultinomialLogit::surrogate_at(const DesignMatrix& X, VecView beta) const {
    const std::size_t K = n_classes_;
    const std::size_t N = X.n_samples();
    const std::size_t n = N / K;
    DUNMO_CHECK(y_.rows() >= n, "MultinomialLogit: {} indicator rows for {} samples", y_.rows(), n);
    const Softmax sm = reshape_and_softmax(X.matvec(beta), n, K);
    // The Hessian of a sample's log-sum-exp is diag(p) - p p^T: the tied model with weights p
    // (each sample's rows free to shift together) has exactly that curvature. Weights are
    // floored where a probability underflows; times K because the model is averaged over n*K
    // rows while the loss is averaged over n samples. w (eta - z) = K (p - y) keeps the
    // gradient exact whatever the floor.
    const auto Kf = static_cast<double>(K);
    WorkingResponse s{Vector(N, 0.0), Vector(N, 0.0), n};
    for (std::size_t k = 0; k < K; ++k)
        for (std::size_t i = 0; i < n; ++i) {
            const double p = sm.probs(i, k);
            const double w = Kf * std::fmax(p, kSoftmaxWeightFloor);
            s.w[k * n + i] = w;
            s.z[k * n + i] = sm.eta(i, k) - Kf * (p - y_(i, k)) / w;
        }
    return s;
}

double MultinomialLogit::loss(const DesignMatrix& X, VecView beta) const {
    const std::size_t K = n_classes_;
    const std::size_t n = X.n_samples() / K;
    DUNMO_CHECK(y_.rows() >= n, "MultinomialLogit: {} indicator rows for {} samples", y_.rows(), n);
    // (the log-sum-exp of each sample as reshape_and_softmax takes it, without the
    // probabilities)
    const Vector eta = X.matvec(beta);
    DUNMO_CHECK(eta.size() >= checked_mul(n, K, "stacked rows"),
                "MultinomialLogit: eta of length {} shorter than {} x {}", eta.size(), n, K);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double m = -std::numeric_limits<double>::infinity();
        for (std::size_t k = 0; k < K; ++k)
            if (eta[k * n + i] > m) m = eta[k * n + i];  // NaN never becomes the maximum
        double s = 0.0, fit = 0.0;
        for (std::size_t k = 0; k < K; ++k) {
            s += std::exp(eta[k * n + i] - m);
            fit += y_(i, k) * eta[k * n + i];
        }
        sum += (m + std::log(s)) - fit;
    }
    return sum / static_cast<double>(n);
}

bool MultinomialLogit::falls_along_ray(const DesignMatrix& X, VecView beta) const {
    const std::size_t K = n_classes_;
    const std::size_t n = X.n_samples() / K;
    DUNMO_CHECK(y_.rows() >= n, "MultinomialLogit: {} indicator rows for {} samples", y_.rows(), n);
    const Vector eta = X.matvec(beta);
    for (std::size_t i = 0; i < n; ++i) {
        // the row must be a label: with fractional indicators the minimiser is at a finite eta
        std::size_t label = K, ones = 0;
        for (std::size_t k = 0; k < K; ++k) {
            if (y_(i, k) == 1.0) {
                label = k;
                ++ones;
            } else if (y_(i, k) != 0.0) {
                return false;
            }
        }
        if (ones != 1) return false;
        // every other class strictly below the label's (a NaN fails)
        const double own = eta[label * n + i];
        for (std::size_t k = 0; k < K; ++k)
            if (k != label && !(own > eta[k * n + i])) return false;
    }
    return n > 0;
}

}  // namespace dunmo::datafit
