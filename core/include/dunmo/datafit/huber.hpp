// Huber loss: mean of sw_i rho(eta_i - y_i), rho quadratic up to delta and linear beyond. Its
// Newton model is the semismooth one: curvature sw inside delta, a floor of 1e-6 sw beyond.
#pragma once

#include <optional>

#include "dunmo/datafit/glm.hpp"

namespace dunmo::datafit {

class Huber final : public GlmDatafit {
public:
    // "Huber delta must be strictly positive" unless delta > 0, "Huber delta must be finite".
    Huber(Vector y, double delta);
    // Also "sample_weights length must equal y length".
    Huber(Vector y, double delta, Vector sample_weights);

    double delta() const { return delta_; }

    WorkingResponse surrogate_at(const DesignMatrix& X, VecView beta) const override;
    double loss(const DesignMatrix& X, VecView beta) const override;
    bool curvature_may_vanish() const override { return true; }
    // the spread of y: 1.4826 times its median absolute deviation (huber.cpp)
    double predictor_unit() const override { return unit_; }

private:
    Huber(Vector y, double delta, std::optional<Vector> sample_weights);

    Vector y_;
    double delta_;
    std::optional<Vector> sample_weights_;
    double unit_ = 1.0;
};

}  // namespace dunmo::datafit
