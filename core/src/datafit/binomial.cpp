// Logistic loss and its Newton surrogate.
#include "dunmo/datafit/binomial.hpp"

#include <cmath>

namespace dunmo::datafit {

namespace {

// The bodies of stable_sigmoid and softplus, visible to the loops below: the exported functions
// of a shared library are not inlined into their callers.
inline double sigmoid_of(double x) {
    if (x >= 0.0) return 1.0 / (1.0 + std::exp(-x));
    const double ex = std::exp(x);
    return ex / (1.0 + ex);
}

inline double softplus_of(double x) {
    if (x > 0.0) return x + std::log1p(std::exp(-x));
    return std::log1p(std::exp(x));
}

}  // namespace

double stable_sigmoid(double x) { return sigmoid_of(x); }

double softplus(double x) { return softplus_of(x); }

BinomialLogit::BinomialLogit(Vector y) : y_(std::move(y)) {}

BinomialLogit::BinomialLogit(Vector y, Vector sample_weights) : y_(std::move(y)) {
    DUNMO_CHECK_EQ(sample_weights.size(), y_.size(), "sample_weights length must equal y length");
    sample_weights_ = std::move(sample_weights);
}

WorkingResponse BinomialLogit::surrogate_at(const DesignMatrix& X, VecView beta) const {
    const std::size_t n = X.n_samples();
    DUNMO_CHECK_EQ(y_.size(), n, "BinomialLogit: y length must equal the design's rows");
    WorkingResponse s{X.matvec(beta), Vector(n)};
    for (std::size_t i = 0; i < n; ++i) {
        const double eta = s.z[i];
        const double p = sigmoid_of(eta);
        // floor keeps the division in z bounded where the fit saturates (a NaN takes the floor,
        // as fmax gives, without its call)
        const double pq = p * (1.0 - p);
        const double v = pq >= kWeightFloor ? pq : kWeightFloor;
        s.w[i] = sample_weights_ ? v * (*sample_weights_)[i] : v;
        s.z[i] = eta + (y_[i] - p) / v;
    }
    return s;
}

double BinomialLogit::loss(const DesignMatrix& X, VecView beta) const {
    const std::size_t n = X.n_samples();
    DUNMO_CHECK_EQ(y_.size(), n, "BinomialLogit: y length must equal the design's rows");
    const Vector eta = X.matvec(beta);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double term = softplus_of(eta[i]) - eta[i] * y_[i];
        sum += sample_weights_ ? (*sample_weights_)[i] * term : term;
    }
    return sum / static_cast<double>(n);
}

bool BinomialLogit::falls_along_ray(const DesignMatrix& X, VecView beta) const {
    DUNMO_CHECK_EQ(y_.size(), X.n_samples(),
                   "BinomialLogit: y length must equal the design's rows");
    const Vector eta = X.matvec(beta);
    bool any = false;
    for (std::size_t i = 0; i < y_.size(); ++i) {
        const double sw = sample_weights_ ? (*sample_weights_)[i] : 1.0;
        if (sw == 0.0) continue;
        if (!(sw > 0.0)) return false;  // (a negative or NaN weight: no such claim)
        // y must be a label: a fractional y has its minimiser at a finite eta
        const double m = y_[i] == 1.0 ? eta[i] : (y_[i] == 0.0 ? -eta[i] : -1.0);
        if (!(m > 0.0)) return false;  // (NaN too)
        any = true;
    }
    return any;
}

}  // namespace dunmo::datafit
