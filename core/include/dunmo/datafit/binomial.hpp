// Logistic loss for 0/1 labels: mean of sw_i (softplus(eta_i) - y_i eta_i), evaluated without
// overflow for any eta.
#pragma once

#include <optional>

#include "dunmo/datafit/glm.hpp"

namespace dunmo::datafit {

class BinomialLogit final : public GlmDatafit {
public:
    explicit BinomialLogit(Vector y);
    // Checks equal lengths ("sample_weights length must equal y length").
    BinomialLogit(Vector y, Vector sample_weights);

    const Vector& y() const { return y_; }

    WorkingResponse surrogate_at(const DesignMatrix& X, VecView beta) const override;
    double loss(const DesignMatrix& X, VecView beta) const override;
    // every sample of positive weight on its label's side of zero: (2 y_i - 1) eta_i > 0 with
    // eta = X beta
    bool falls_along_ray(const DesignMatrix& X, VecView beta) const override;
    bool may_fall_along_ray() const override { return true; }

private:
    Vector y_;
    std::optional<Vector> sample_weights_;
};

// 1 / (1 + exp(-x)) from exp(-|x|): never exponentiates a positive number.
double stable_sigmoid(double x);
// log(1 + exp(x)) without overflow.
double softplus(double x);

}  // namespace dunmo::datafit
