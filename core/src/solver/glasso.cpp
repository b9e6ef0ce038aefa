// Graphical lasso by column-wise Gram-form lasso regressions.
#include "dunmo/solver/glasso.hpp"

#include <cmath>
#include <limits>

#include "dunmo/blas.hpp"
#include "dunmo/interrupt.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/solver/cd.hpp"

namespace dunmo::solver {

namespace {

// The q x q block W11 of one column regression, borrowed from a buffer reused across columns
// (column-major, leading dimension q).
class GramBlock final : public design::DesignMatrix {
public:
    GramBlock(const double* data, std::size_t q) : a_(data), q_(q) {}

private:
    std::span<const double> column(std::size_t j) const { return {a_ + j * q_, q_}; }
    std::size_t do_n_samples() const override { return q_; }
    std::size_t do_n_features() const override { return q_; }
    Vector do_matvec(VecView v) const override {
        const Vector x = v.to_vector();
        Vector out(q_, 0.0);
        // out = W11 @ v
        blas::dgemv_colmajor(false, q_, q_, 1.0, a_, q_ == 0 ? 1 : q_, x.data(), 0.0, out.data());
        return out;
    }
    Vector do_rmatvec(VecView r) const override { return do_matvec(r); }  // symmetric
    double do_col_dot(std::size_t j, VecView v) const override {
        const auto c = column(j);
        if (v.contiguous()) return dot(c, v.span());
        double s = 0.0;
        for (std::size_t i = 0; i < q_; ++i) s += c[i] * v[i];
        return s;
    }
    double do_col_sq_norm(std::size_t j) const override { return sq_norm(column(j)); }
    Matrix do_columns(std::span<const std::size_t> idx) const override {
        Matrix out(q_, idx.size(), Layout::RowMajor);
        for (std::size_t c = 0; c < idx.size(); ++c) {
            const auto col = column(idx[c]);
            for (std::size_t i = 0; i < q_; ++i) out(i, c) = col[i];
        }
        return out;
    }
    void do_col_axpy(std::size_t j, double alpha, std::span<double> y) const override {
        blas::daxpy(q_, alpha, column(j).data(), y.data());
    }

    const double* a_;
    std::size_t q_;
};

}  // namespace

Matrix symmetric_part(const MatrixView& a) {
    DUNMO_CHECK_EQ(a.rows, a.cols, "symmetric_part: the matrix must be square");
    const std::size_t p = a.rows;
    Matrix out(p, p, Layout::ColMajor);
    for (std::size_t j = 0; j < p; ++j)
        for (std::size_t i = 0; i < p; ++i) {
            const double u = a(i, j), v = a(j, i);
            // the sum of halves is the same both ways round and cannot overflow
            out(i, j) = u == v ? u : 0.5 * u + 0.5 * v;
        }
    return out;
}

GlassoResult glasso_solve(const MatrixView& sample_cov,
                          const std::optional<MatrixView>& edge_weights,
                          const penalty::ScalarPenaltyFactory& factory,
                          const GlassoOptions& options) {
    DUNMO_CHECK_EQ(sample_cov.rows, sample_cov.cols, "sample_cov must be square");
    const std::size_t p = sample_cov.rows;
    if (edge_weights) {
        DUNMO_CHECK_EQ(edge_weights->rows, p, "edge_weights must be (p, p)");
        DUNMO_CHECK_EQ(edge_weights->cols, p, "edge_weights must be (p, p)");
    }
    if (options.warm_start) {
        DUNMO_CHECK_EQ(options.warm_start->rows(), p,
                       "warm_start must have the same shape as sample_cov");
        DUNMO_CHECK_EQ(options.warm_start->cols(), p,
                       "warm_start must have the same shape as sample_cov");
    }
    // refused before any block of size p - 1 is formed
    DUNMO_CHECK(p > 0, "glasso_solve: sample_cov must have at least one variable");

    const Matrix S = symmetric_part(sample_cov);
    std::optional<Matrix> E;
    if (edge_weights) E = symmetric_part(*edge_weights);
    GlassoResult res;
    Matrix W = options.warm_start ? MatrixView::of(*options.warm_start).copy(Layout::ColMajor)
                                  : S;
    if (!options.warm_start && options.diag_offset != 0.0)  // NaN counts as an offset
        for (std::size_t i = 0; i < p; ++i) W(i, i) = options.diag_offset + S(i, i);
    Matrix B(p, p, Layout::RowMajor);  // row j: coefficients of column j's regression

    if (p == 1) {
        res.precision = Matrix(1, 1);
        res.precision(0, 0) = 1.0 / W(0, 0);
        res.covariance = std::move(W);
        res.max_w_delta = 0.0;
        // a non-positive or NaN variance has no positive-definite inverse
        res.converged = std::isfinite(res.covariance(0, 0)) && res.covariance(0, 0) > 0.0;
        return res;
    }

    res.max_w_delta = std::numeric_limits<double>::infinity();
    const std::size_t q = p - 1;
    Vector w11(q * q), diag(q), s12(q), weights(q);
    IndexVector others(q), working_set(q);
    for (std::size_t r = 0; r < q; ++r) working_set[r] = r;
    for (std::size_t it = 1; it <= options.max_outer_iter; ++it) {
        const Matrix W_old = W;
        bool inner_converged = true;
        for (std::size_t j = 0; j < p; ++j) {
            check_interrupt();
            for (std::size_t r = 0, i = 0; i < p; ++i)
                if (i != j) others[r++] = i;
            for (std::size_t c = 0; c < q; ++c)
                for (std::size_t r = 0; r < q; ++r) w11[c * q + r] = W(others[r], others[c]);
            for (std::size_t r = 0; r < q; ++r) {
                diag[r] = W(others[r], others[r]);
                s12[r] = S(others[r], j);
                weights[r] = E ? (*E)(others[r], j) : 1.0;
            }
            const penalty::PenaltyPtr pen = factory.build(weights);
            const GramBlock gram(w11.data(), q);
            const datafit::GramLeastSquares fit(s12, diag);
            // minimizes b' W11 b / 2 - s12' b + penalty(b), from zeros
            const CdResult cd =
                cd_solve_subset(Vector(q, 0.0), working_set, gram, fit, *pen, options.cd);
            inner_converged = inner_converged && cd.converged;
            const Vector w12 = gram.matvec(cd.beta);
            for (std::size_t r = 0; r < q; ++r) {
                B(j, others[r]) = cd.beta[r];
                W(others[r], j) = w12[r];
                W(j, others[r]) = w12[r];
            }
        }
        double delta = 0.0;
        bool nan = false;
        for (std::size_t k = 0; k < W.size(); ++k) {
            const double d = std::fabs(W.storage()[k] - W_old.storage()[k]);
            if (std::isnan(d))
                nan = true;
            else if (d > delta)
                delta = d;
        }
        res.max_w_delta = nan ? std::numeric_limits<double>::quiet_NaN() : delta;
        res.outer_iter = it;
        // a NaN change never converges, nor a sweep whose column solves did not all converge
        if (!nan && delta < options.outer_tol && inner_converged) {
            res.converged = true;
            break;
        }
    }

    // Theta from W and B column by column: theta_ii = 1 / (w_ii - w_12' b), theta_12 = -b theta_ii
    Matrix theta(p, p);
    bool positive_definite = true;
    for (std::size_t i = 0; i < p; ++i) {
        double d = W(i, i);
        for (std::size_t k = 0; k < p; ++k)
            if (k != i) d -= W(k, i) * B(i, k);
        // d = 1 / theta_ii: a positive-definite Theta has every d finite and positive, so a
        // settled W with d <= 0 or NaN in some column is no estimate and does not converge
        positive_definite = positive_definite && std::isfinite(d) && d > 0.0;
        // a near-singular column gets a huge but finite diagonal
        const double t = std::fabs(d) < 1e-30 ? 1.0 / 1e-30 : 1.0 / d;
        theta(i, i) = t;
        for (std::size_t k = 0; k < p; ++k)
            if (k != i) theta(k, i) = B(i, k) * (-t);
    }
    for (std::size_t i = 0; i < p; ++i)
        for (std::size_t k = i + 1; k < p; ++k) {
            const double m = (theta(i, k) + theta(k, i)) * 0.5;
            theta(i, k) = theta(k, i) = m;
        }
    res.converged = res.converged && positive_definite;
    res.precision = std::move(theta);
    res.covariance = std::move(W);
    return res;
}

}  // namespace dunmo::solver
