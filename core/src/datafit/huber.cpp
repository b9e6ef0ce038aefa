// Huber loss and its re-weighting majorizer.
#include "dunmo/datafit/huber.hpp"

#include <cmath>

namespace dunmo::datafit {

Huber::Huber(Vector y, double delta) : y_(std::move(y)), delta_(delta) {
    DUNMO_CHECK(delta > 0.0, "Huber delta must be strictly positive");
    DUNMO_CHECK(std::isfinite(delta), "Huber delta must be finite");
}

Huber::Huber(Vector y, double delta, Vector sample_weights) : Huber(std::move(y), delta) {
    DUNMO_CHECK_EQ(sample_weights.size(), y_.size(), "sample_weights length must equal y length");
    sample_weights_ = std::move(sample_weights);
}

WorkingResponse Huber::surrogate_at(const DesignMatrix& X, VecView beta) const {
    const std::size_t n = X.n_samples();
    DUNMO_CHECK_EQ(y_.size(), n, "Huber: y length must equal the design's rows");
    WorkingResponse s{X.matvec(beta), Vector(n)};
    for (std::size_t i = 0; i < n; ++i) {
        const double eta = s.z[i];
        const double r = eta - y_[i];
        const double a = std::fabs(r);
        double v = 1.0;
        double psi = r;
        if (!(a <= delta_)) {
            v = std::fmax(delta_ / a, kWeightFloor);  // a NaN ratio takes the floor
            psi = std::copysign(delta_, r);
        }
        s.w[i] = sample_weights_ ? v * (*sample_weights_)[i] : v;
        // z = eta - psi(r)/v equals y off the floor; under the floor it keeps the pull at
        // psi(r) = delta instead of 1e-6*|r|, so the gradient stays exact for any outlier
        s.z[i] = (a <= delta_ || v > kWeightFloor) ? y_[i] : eta - psi / v;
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
