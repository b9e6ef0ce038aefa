// Separable penalties: ElasticNet (the lasso at alpha = 1), Mcp and Scad, and the penalty
// builders of the scalar paths.
#pragma once

#include <memory>

#include "dunmo/penalty/penalty.hpp"

namespace dunmo::penalty {

// lambda * sum_j (alpha w_j |b_j| + (1 - alpha) / 2 rw_j b_j^2). The ridge weights rw default
// to w; a fit on columns divided by scales s_j passes w_j / s_j and rw_j = w_j / s_j^2, so both
// terms stay those of the caller's columns.
class ElasticNet final : public Penalty {
public:
    // Internal checks "ElasticNet: alpha must be in [0, 1]; got {}" and, when ridge weights are
    // given, "ElasticNet: {} ridge weights for {} weights".
    ElasticNet(Vector weights, double lambda, double alpha, Vector ridge_weights = {});
    // The weights' parts that do not depend on lambda, shared by the penalties of a path (a
    // path of p features built p-vectors three times per lambda). No check here: the
    // constructor below makes those above.
    struct Parts {
        Vector weights;
        Vector ridge;  // rw, the weights when none are given
        Vector l1;     // alpha w
        double alpha = 1.0;
        bool nonnegative = true;  // every w_j and rw_j >= 0
    };
    static std::shared_ptr<const Parts> parts(Vector weights, double alpha,
                                              Vector ridge_weights = {});
    ElasticNet(std::shared_ptr<const Parts> parts, double lambda);

    // penalty at beta; a zero coefficient contributes 0 whatever its weight
    double value(VecView beta) const override;
    std::optional<double> partial_value(std::span<const std::size_t> coords,
                                        VecView beta) const override;
    double prox_coord(std::size_t j, double z, double t) const override;
    // `pen` as an elastic net with a weight for each of p coefficients, whose prox_unchecked
    // then serves every one of them; else null
    static const ElasticNet* for_all_of(const Penalty& pen, std::size_t p) {
        const auto* en = dynamic_cast<const ElasticNet*>(&pen);
        return en && en->raw_weights().size() >= p ? en : nullptr;
    }
    // prox_coord without its index check and virtual call (j below the weights' count), for
    // the passes of a path over every feature
    double prox_unchecked(std::size_t j, double z, double t) const {
        // soft(z, lambda t alpha w) / (1 + lambda t (1 - alpha) rw); the ridge term is skipped
        // at alpha = 1 so an infinite weight does not form 0 * inf
        const double denom =
            alpha_ < 1.0 ? (lambda_ * (t * (1.0 - alpha_))) * parts_->ridge[j] + 1.0 : 1.0;
        return soft(z, (lambda_ * (t * alpha_)) * parts_->weights[j]) / denom;
    }
    VecView weights() const override;  // alpha * weights
    // Exact elastic-net dual: for alpha = 1 the lasso dual scaled into the feasible set; for
    // alpha < 1 the conjugate of the penalty (no scaling needed). False for a negative or NaN
    // weight or a lambda that is negative or not finite: then no gap is sound.
    bool has_lasso_form_dual_gap() const override { return dual_ok_; }
    // non-negative weights and lambda (as for the gap) and an l1 part (alpha > 0)
    bool convex_kinked() const override { return dual_ok_ && alpha_ > 0.0; }
    bool dual_unpenalized(std::size_t j) const override;
    double dual_scale(VecView g) const override;
    double dual_correction(VecView g, double s) const override;

    double lambda() const { return lambda_; }
    double alpha() const { return alpha_; }
    const Vector& raw_weights() const { return parts_->weights; }

private:
    double term(std::size_t j, double b) const;  // pen_j(b)

    std::shared_ptr<const Parts> parts_;
    double lambda_;
    double alpha_;
    bool dual_ok_ = false;
};

class Mcp final : public Penalty {
public:
    Mcp(Vector weights, double lambda, double gamma);
    double concavity(std::size_t j) const override;
    double value(VecView beta) const override;
    std::optional<double> partial_value(std::span<const std::size_t> coords,
                                        VecView beta) const override;
    double prox_coord(std::size_t j, double z, double t) const override;
    VecView weights() const override;
    std::optional<SmoothCoord> smooth_coord(std::size_t j, double b) const override;

private:
    double term(std::size_t j, double b) const;

    Vector weights_;
    double lambda_;
    double gamma_;
};

// SCAD. For a step t < a - 1 the coordinate problem is convex and the prox is the classic
// three-branch map; for t >= a - 1 it is not, and the prox compares the minimizers of the
// convex branches (soft threshold clipped at lambda_j, identity beyond a * lambda_j).
class Scad final : public Penalty {
public:
    Scad(Vector weights, double lambda, double a);
    double concavity(std::size_t j) const override;
    double value(VecView beta) const override;
    std::optional<double> partial_value(std::span<const std::size_t> coords,
                                        VecView beta) const override;
    double prox_coord(std::size_t j, double z, double t) const override;
    VecView weights() const override;
    std::optional<SmoothCoord> smooth_coord(std::size_t j, double b) const override;

private:
    double term(std::size_t j, double b) const;

    Vector weights_;
    double lambda_;
    double a_;
};

// Penalty builders: each holds its own copy of the weights and the shape parameter.
PenaltyBuilder make_elastic_net(Vector weights, double alpha, Vector ridge_weights = {});
PenaltyBuilder make_mcp(Vector weights, double gamma);
PenaltyBuilder make_scad(Vector weights, double a);

}  // namespace dunmo::penalty
