// Least-squares losses over the residual r = X . beta - y (legend: n rows, w sample weights).
#include "dunmo/datafit/least_squares.hpp"

#include <algorithm>
#include <cmath>

#include "dunmo/blas.hpp"

namespace dunmo::datafit {
namespace {

// returns r . r for any stride
double self_dot(VecView r) {
    return blas::ddot(r.size(), r.data(), r.stride(), r.data(), r.stride());
}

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

LeastSquares::LeastSquares(Vector y, Vector sample_weights, std::size_t tied_samples)
    : LeastSquares(std::move(y), std::move(sample_weights)) {
    if (tied_samples == 0) return;
    const std::size_t N = y_.size();
    DUNMO_CHECK(N % tied_samples == 0, "tied rows: {} rows do not split into {} samples", N,
                tied_samples);
    tied_ = tied_samples;
    const Vector& w = *sample_weights_;
    inv_tie_weight_.assign(tied_, 0.0);
    if (tied_ == 1) {
        // every row one free shift (the Cox model): the same sum in a register, where the
        // loop below waits on its store of the running sum at every row
        double sum = 0.0;
        for (const double v : w) sum += v;
        inv_tie_weight_[0] = sum;
    } else {
        // (a wrapping counter for row % tied_: an integer division per row cost more than the
        // sum)
        for (std::size_t row = 0, sample = 0; row < N; ++row) {
            inv_tie_weight_[sample] += w[row];
            if (++sample == tied_) sample = 0;
        }
    }
    for (double& v : inv_tie_weight_) v = 1.0 / v;  // a zero sum gives inf: settle makes NaN
    unit_weights_ = std::all_of(w.begin(), w.end(), [](double v) { return v == 1.0; });
}

LeastSquares LeastSquares::free_shift(Vector y) {
    Vector ones(y.size(), 1.0);
    return LeastSquares(std::move(y), std::move(ones), 1);
}

void LeastSquares::settle(std::span<double> r) const {
    if (tied_ == 0) return;
    const Vector& w = *sample_weights_;
    const std::size_t m = tied_;
    DUNMO_CHECK_EQ(r.size(), w.size(), "tied rows: residual length must equal the weights'");
    // rows i, m + i, ... of sample i are K streams advancing together: no scratch needed
    for (std::size_t i = 0; i < m; ++i) {
        double s = 0.0;
        for (std::size_t row = i; row < r.size(); row += m) s += w[row] * r[row];
        const double c = s * inv_tie_weight_[i];
        for (std::size_t row = i; row < r.size(); row += m) r[row] -= c;
    }
}

double LeastSquares::value(VecView r) const {
    const auto m = static_cast<double>(r.size());
    if (!sample_weights_) return 0.5 * self_dot(r) / m;
    const Vector& w = *sample_weights_;
    DUNMO_CHECK(w.size() >= r.size(), "sample weights of length {} shorter than residual {}",
                w.size(), r.size());
    double s = 0.0;
    if (tied_ != 0) {
        // each sample's best shift c (its weighted mean) taken out, in two passes for accuracy
        DUNMO_CHECK_EQ(r.size(), w.size(), "tied rows: residual length must equal the weights'");
        for (std::size_t i = 0; i < tied_; ++i) {
            double wr = 0.0;
            for (std::size_t row = i; row < r.size(); row += tied_) wr += w[row] * r[row];
            const double c = wr * inv_tie_weight_[i];
            for (std::size_t row = i; row < r.size(); row += tied_) {
                const double d = r[row] - c;
                s += w[row] * d * d;
            }
        }
        return 0.5 * s / m;
    }
    for (std::size_t i = 0; i < r.size(); ++i) s += w[i] * r[i] * r[i];
    return 0.5 * s / m;
}

Vector LeastSquares::init_residual(const DesignMatrix& X, VecView beta) const {
    Vector r = residual_minus(X, beta, y_);
    settle(r);
    return r;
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
    DUNMO_CHECK_EQ(w.size(), X.n_samples(), "coord_lipschitz: sample weights length must equal n");
    // sum_i w_i x_ij^2, read in place by the design (a sparse column over its entries only)
    if (tied_ == 0) return std::fmax(X.col_wsq_norm(j, w), 0.0) / n;
    if (tied_ == 1) {
        // the free shift: (sum w x^2 - (sum w x)^2 / sum w) / n, both sums read in place (a
        // sparse column over its entries only; no copy of the column per call)
        const double a = X.col_dot(j, w);
        return std::fmax(X.col_wsq_norm(j, w) - a * a * inv_tie_weight_[0], 0.0) / n;
    }
    const std::size_t idx[1] = {j};
    const Matrix col = X.columns(idx);  // n x 1: contiguous column
    const double* x = col.data();
    double s = 0.0;
    for (std::size_t i = 0; i < col.rows(); ++i) s += x[i] * (x[i] * w[i]);
    // tied: less each sample's shift, (sum_k w x)^2 / sum_k w
    for (std::size_t i = 0; i < tied_; ++i) {
        double a = 0.0;
        for (std::size_t row = i; row < col.rows(); row += tied_) a += w[row] * x[row];
        s -= a * a * inv_tie_weight_[i];
    }
    return std::fmax(s, 0.0) / n;
}

std::optional<VecView> LeastSquares::sample_weights() const {
    if (!sample_weights_) return std::nullopt;
    return VecView(*sample_weights_);
}

std::optional<double> LeastSquares::lasso_dual_obj(const DesignMatrix& X, VecView beta, VecView r,
                                                   VecView g, double s) const {
    // (the tied model with unit weights: r is the centred residual, g its centred gradient,
    // and the formula is the dual of the centred problem)
    if (sample_weights_ && !unit_weights_) return std::nullopt;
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
