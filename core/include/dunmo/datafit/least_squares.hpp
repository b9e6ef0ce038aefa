// Least-squares losses: LeastSquares f(beta) = sum_i w_i (x_i . beta - y_i)^2 / (2n), also the
// weighted least-squares surrogate of every generalized linear loss; GramLeastSquares, the
// un-averaged Gram-form loss of the graphical lasso's inner problems. Residual r = X.beta - y.
#pragma once

#include "dunmo/datafit/datafit.hpp"

namespace dunmo::datafit {

class LeastSquares final : public Datafit {
public:
    explicit LeastSquares(Vector y);
    // Checks equal lengths ("sample_weights length must equal y length").
    LeastSquares(Vector y, Vector sample_weights);

    const Vector& y() const { return y_; }

    double value(VecView r) const override;
    Vector init_residual(const DesignMatrix& X, VecView beta) const override;
    double coord_grad(const DesignMatrix& X, std::size_t j, VecView r) const override;
    Vector full_grad(const DesignMatrix& X, VecView r) const override;
    double coord_lipschitz(const DesignMatrix& X, std::size_t j) const override;
    std::optional<VecView> sample_weights() const override;
    std::optional<double> lasso_dual_obj(const DesignMatrix& X, VecView beta, VecView r,
                                         VecView g, double s) const override;

private:
    Vector y_;
    std::optional<Vector> sample_weights_;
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
