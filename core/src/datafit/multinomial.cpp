// Multinomial logit loss over a multi-output design, with a max-shifted softmax.
#include "dunmo/datafit/multinomial.hpp"

#include <cmath>
#include <limits>

namespace dunmo::datafit {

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
    DUNMO_CHECK(y_.rows() >= n, "MultinomialLogit: {} indicator rows for {} samples", y_.rows(),
                n);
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
            const double w = Kf * std::fmax(p, kWeightFloor);
            s.w[k * n + i] = w;
            s.z[k * n + i] = sm.eta(i, k) - Kf * (p - y_(i, k)) / w;
        }
    return s;
}

double MultinomialLogit::loss(const DesignMatrix& X, VecView beta) const {
    const std::size_t K = n_classes_;
    const std::size_t n = X.n_samples() / K;
    DUNMO_CHECK(y_.rows() >= n, "MultinomialLogit: {} indicator rows for {} samples", y_.rows(),
                n);
    const Softmax sm = reshape_and_softmax(X.matvec(beta), n, K);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double fit = 0.0;
        for (std::size_t k = 0; k < K; ++k) fit += y_(i, k) * sm.eta(i, k);
        sum += sm.lse[i] - fit;
    }
    return sum / static_cast<double>(n);
}

}  // namespace dunmo::datafit
