// Huber loss and its semismooth Newton model.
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
