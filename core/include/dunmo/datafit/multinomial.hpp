// Multinomial logit loss with K classes on a multi-output design of n*K stacked rows (row
// k*n + i is sample i, class k) and p*K coefficients (j*K + k is feature j, class k). Its
// quadratic model is the exact second-order one: a least-squares model whose K rows per sample
// are tied (least_squares.hpp).
#pragma once

#include <optional>

#include "dunmo/datafit/glm.hpp"

namespace dunmo::datafit {

struct Softmax {
    Matrix eta;    // n x K, eta(i, k) = stacked eta[k*n + i]
    Vector lse;    // n row log-sum-exps
    Matrix probs;  // n x K class probabilities
};

// Max-shifted softmax of every sample; a NaN entry never becomes the row maximum.
Softmax reshape_and_softmax(VecView eta, std::size_t n, std::size_t n_classes);

class MultinomialLogit final : public GlmDatafit {
public:
    // y: n x K one-hot indicators. "MultinomialLogit: n_classes must be ≥ 2".
    explicit MultinomialLogit(Matrix y);

    std::size_t n_classes() const { return n_classes_; }

    // Working weights K * p (floored) per stacked row, rows tied per sample: averaged over the
    // n*K rows the model's curvature is the Hessian of the loss averaged over the n samples.
    WorkingResponse surrogate_at(const DesignMatrix& X, VecView beta) const override;
    // Mean over the n = n_samples()/K samples.
    double loss(const DesignMatrix& X, VecView beta) const override;
    // Whether beta ranks every sample's own class strictly first (the classes separated):
    // scaling such a beta up lowers the loss towards 0, and no point of the ray minimises it.
    bool falls_along_ray(const DesignMatrix& X, VecView beta) const override;
    bool may_fall_along_ray() const override { return true; }

private:
    Matrix y_;
    std::size_t n_classes_;
};

}  // namespace dunmo::datafit
