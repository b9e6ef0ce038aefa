// Least-squares losses over the residual r = X . beta - y (legend: n rows, w sample weights).
#include "dunmo/datafit/least_squares.hpp"

#include "dunmo/blas.hpp"

namespace dunmo::datafit {
namespace {

// returns r . r for any stride
double self_dot(VecView r) { return blas::ddot(r.size(), r.data(), r.stride(), r.data(), r.stride()); }

// returns X . beta - offset; an offset of length 1 is subtracted from every row
Vector residual_minus(const DesignMatrix& X, VecView beta, const Vector& offset) {
    Vector r = X.matvec(beta);
    if (offset.size() == 1) {
        for (double& v : r) v -= offset[0];
        return r;
    }
    DUNMO_CHECK_EQ(offset.size(), r.size(), "residual: response length must equal n_samples");
    for (std::size_t i = 0; i < r.size(); ++i) r[i] -= offset[i];
    return r;
}

}  // namespace

LeastSquares::LeastSquares(Vector y) : y_(std::move(y)) {}

LeastSquares::LeastSquares(Vector y, Vector sample_weights) {
    DUNMO_CHECK_EQ(y.size(), sample_weights.size(), "sample_weights length must equal y length");
    y_ = std::move(y);
    sample_weights_ = std::move(sample_weights);
}

double LeastSquares::value(VecView r) const {
    const auto m = static_cast<double>(r.size());
    if (!sample_weights_) return 0.5 * self_dot(r) / m;
    const Vector& w = *sample_weights_;
    DUNMO_CHECK(w.size() >= r.size(), "sample weights of length {} shorter than residual {}",
                w.size(), r.size());
    double s = 0.0;
    for (std::size_t i = 0; i < r.size(); ++i) s += w[i] * r[i] * r[i];
    return 0.5 * s / m;
}

Vector LeastSquares::init_residual(const DesignMatrix& X, VecView beta) const {
    return residual_minus(X, beta, y_);
}

double LeastSquares::coord_grad(const DesignMatrix& X, std::size_t j, VecView r) const {
    const auto n = static_cast<double>(X.n_samples());
    // X[:, j] . (w * r) / n, fused so no temporary is formed
    if (sample_weights_) return X.col_wdot(j, *sample_weights_, r) / n;
    return X.col_dot(j, r) / n;
}

Vector LeastSquares::full_grad(const DesignMatrix& X, VecView r) const {
    const auto n = static_cast<double>(X.n_samples());
    Vector g;
    if (sample_weights_) {
        const Vector& w = *sample_weights_;
        DUNMO_CHECK_EQ(w.size(), r.size(), "full_grad: sample weights length must equal residual");
        Vector wr(r.size());
        for (std::size_t i = 0; i < wr.size(); ++i) wr[i] = w[i] * r[i];
        g = X.rmatvec(wr);
    } else {
        g = X.rmatvec(r);
    }
    for (double& v : g) v /= n;
    return g;
}

double LeastSquares::coord_lipschitz(const DesignMatrix& X, std::size_t j) const {
    const auto n = static_cast<double>(X.n_samples());
    if (!sample_weights_) return X.col_sq_norm(j) / n;
    const Vector& w = *sample_weights_;
    const std::size_t idx[1] = {j};
    const Matrix col = X.columns(idx);  // n x 1: contiguous column
    DUNMO_CHECK_EQ(w.size(), col.rows(), "coord_lipschitz: sample weights length must equal n");
    const double* x = col.data();
    double s = 0.0;
    for (std::size_t i = 0; i < col.rows(); ++i) s += x[i] * (x[i] * w[i]);
    return s / n;
}

std::optional<VecView> LeastSquares::sample_weights() const {
    if (!sample_weights_) return std::nullopt;
    return VecView(*sample_weights_);
}

std::optional<double> LeastSquares::lasso_dual_obj(const DesignMatrix& X, VecView beta, VecView r,
                                                   VecView g, double s) const {
    if (sample_weights_) return std::nullopt;
    DUNMO_CHECK_EQ(beta.size(), g.size(), "lasso_dual_obj: beta and gradient lengths differ");
    const auto n = static_cast<double>(X.n_samples());
    // (1 - s/2) * s * |r|^2 / n - s * beta . g  =  (|y|^2 - |y + s r|^2) / (2n)
    const double bg = blas::ddot(beta.size(), beta.data(), beta.stride(), g.data(), g.stride());
    return (1.0 - 0.5 * s) * (s * (self_dot(r) / n)) - s * bg;
}

GramLeastSquares::GramLeastSquares(Vector xty, Vector diag)
    : xty_(std::move(xty)), diag_(std::move(diag)) {}

double GramLeastSquares::value(VecView r) const { return 0.5 * self_dot(r); }

Vector GramLeastSquares::init_residual(const DesignMatrix& X, VecView beta) const {
    return residual_minus(X, beta, xty_);
}

double GramLeastSquares::coord_grad(const DesignMatrix&, std::size_t j, VecView r) const {
    return r.at(j);
}

double GramLeastSquares::coord_lipschitz(const DesignMatrix&, std::size_t j) const {
    DUNMO_CHECK(j < diag_.size(), "index {} out of range for {} Lipschitz constants", j,
                diag_.size());
    return diag_[j];
}

std::optional<VecView> GramLeastSquares::sample_weights() const { return std::nullopt; }

}  // namespace dunmo::datafit
