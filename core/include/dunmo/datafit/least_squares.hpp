// Least-squares losses: LeastSquares f(beta) = sum_i w_i (x_i . beta - y_i)^2 / (2n), also the
// weighted least-squares surrogate of every generalized linear loss; GramLeastSquares, the
// un-averaged Gram-form loss of the graphical lasso's inner problems. Residual r = X.beta - y.
//
// Tied rows: the model of a loss that ignores a shift shared by all rows of one sample (the
// multinomial logit over its K classes). With `tied_samples` = m, the N = m*K rows i, m + i,
// ..., (K-1) m + i belong to sample i, and the loss is minimized over one free shift c_i per
// sample: sum_i min_c sum_k w_ik (r_ik - c)^2 / (2N). Its Hessian in the rows of a sample is
// W - w w^T / sum(w), not W. The residual the block solver keeps is the centred one (weighted
// mean 0 over each sample's rows): init_residual returns it, settle() restores it after an
// update, value() centres on the fly.
#pragma once

#include "dunmo/datafit/datafit.hpp"

namespace dunmo::datafit {

class LeastSquares final : public Datafit {
public:
    explicit LeastSquares(Vector y);
    // Checks equal lengths ("sample_weights length must equal y length").
    LeastSquares(Vector y, Vector sample_weights);
    // Tied rows as above (weights required, every sample's weight sum positive; tied_samples 0
    // is the untied model). "tied rows: {} rows do not split into {} samples".
    LeastSquares(Vector y, Vector sample_weights, std::size_t tied_samples);
    // The unweighted loss with an intercept fitted as a free shift of all rows (one tie group,
    // unit weights): the loss of the centred columns and response, which the sweeps centre
    // implicitly (the intercept is then mean(y) - mean(X) . beta).
    static LeastSquares free_shift(Vector y);

    const Vector& y() const { return y_; }
    // samples of the tied model, 0 when untied
    std::size_t tied_samples() const { return tied_; }
    // the model of free_shift: one tie group, every weight 1
    bool is_free_shift() const { return tied_ == 1 && unit_weights_; }
    // 1 / (sum of the weights of tied sample i), i < tied_samples()
    double inv_tie_weight(std::size_t i) const { return inv_tie_weight_.at(i); }

    double value(VecView r) const override;
    Vector init_residual(const DesignMatrix& X, VecView beta) const override;
    double coord_grad(const DesignMatrix& X, std::size_t j, VecView r) const override;
    Vector full_grad(const DesignMatrix& X, VecView r) const override;
    double coord_lipschitz(const DesignMatrix& X, std::size_t j) const override;
    std::optional<VecView> sample_weights() const override;
    std::optional<double> lasso_dual_obj(const DesignMatrix& X, VecView beta, VecView r, VecView g,
                                         double s) const override;
    void settle(std::span<double> r) const override;

private:
    Vector y_;
    std::optional<Vector> sample_weights_;
    std::size_t tied_ = 0;
    Vector inv_tie_weight_;      // 1 / sum of each sample's weights (tied model)
    bool unit_weights_ = false;  // tied with every weight 1: the lasso dual of the centred data
};

class GramLeastSquares final : public Datafit {
public:
    GramLeastSquares(Vector xty, Vector diag);

    double value(VecView r) const override;
    Vector init_residual(const DesignMatrix& X, VecView beta) const override;
    double coord_grad(const DesignMatrix& X, std::size_t j, VecView r) const override;
    double coord_lipschitz(const DesignMatrix& X, std::size_t j) const override;
    std::optional<VecView> sample_weights() const override;

private:
    Vector xty_;
    Vector diag_;
};

}  // namespace dunmo::datafit
