// Separable penalties: ElasticNet (the lasso at alpha = 1), Mcp and Scad, and the penalty
// builders of the scalar paths.
#pragma once

#include "dunmo/penalty/penalty.hpp"

namespace dunmo::penalty {

class ElasticNet final : public Penalty {
public:
    // Internal check "ElasticNet: alpha must be in [0, 1]; got {}".
    ElasticNet(Vector weights, double lambda, double alpha);

    double value(VecView beta) const override;
    double prox_coord(std::size_t j, double z, double t) const override;
    VecView weights() const override;  // alpha * weights
    double dual_correction(VecView beta) const override;
    bool has_lasso_form_dual_gap() const override { return true; }

    double lambda() const { return lambda_; }
    double alpha() const { return alpha_; }
    const Vector& raw_weights() const { return weights_; }

private:
    Vector weights_;
    Vector l1_weights_;
    double lambda_;
    double alpha_;
};

class Mcp final : public Penalty {
public:
    Mcp(Vector weights, double lambda, double gamma);
    double value(VecView beta) const override;
    double prox_coord(std::size_t j, double z, double t) const override;
    VecView weights() const override;

private:
    Vector weights_;
    double lambda_;
    double gamma_;
};

class Scad final : public Penalty {
public:
    Scad(Vector weights, double lambda, double a);
    double value(VecView beta) const override;
    double prox_coord(std::size_t j, double z, double t) const override;
    VecView weights() const override;

private:
    Vector weights_;
    double lambda_;
    double a_;
};

// Penalty builders: each holds its own copy of the weights and the shape parameter.
PenaltyBuilder make_elastic_net(Vector weights, double alpha);
PenaltyBuilder make_mcp(Vector weights, double gamma);
PenaltyBuilder make_scad(Vector weights, double a);

}  // namespace dunmo::penalty
