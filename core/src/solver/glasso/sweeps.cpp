// The column sweeps of the graphical lasso (column-wise Gram-form regressions on W read in
// place) and the precision formed from them.
#include "solver/glasso/sweeps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "dunmo/blas.hpp"
#include "dunmo/interrupt.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/penalty/separable.hpp"
#include "dunmo/solver/cd/coordinate_descent.hpp"
#include "solver/gram/gram_block.hpp"

namespace dunmo::solver {

namespace {

// The design of column `skip`'s regression: W without row and column `skip`, read in place as
// the p x p matrix W whose row `skip` counts as zero (column `skip` is never in the working
// set). Columns are contiguous columns of W, so no block is copied per column, and every update
// leaves entry `skip` of a vector as it was: a residual that starts with 0 there keeps it.
class MaskedGram final : public design::DesignMatrix {
public:
    MaskedGram(const double* w, std::size_t p, std::size_t skip) : w_(w), p_(p), skip_(skip) {}

    const double* col(std::size_t k) const { return w_ + k * p_; }
    // y += alpha * W[:, k] off row `skip`
    void axpy(std::size_t k, double alpha, double* y) const {
        const double keep = y[skip_];
        blas::daxpy(p_, alpha, col(k), y);
        y[skip_] = keep;
    }
    // out = W11 b over the non-zero coefficients (out[skip] = 0): O(p) per non-zero
    void sparse_product(const Vector& b, Vector& out) const {
        std::fill(out.begin(), out.end(), 0.0);
        for (std::size_t k = 0; k < p_; ++k)
            if (b[k] != 0.0 && k != skip_) axpy(k, b[k], out.data());
    }

private:
    double masked_dot(const double* c, VecView v) const {
        double s = 0.0;
        for (std::size_t i = 0; i < p_; ++i)
            if (i != skip_) s += c[i] * v[i];
        return s;
    }
    std::size_t do_n_samples() const override { return p_; }
    std::size_t do_n_features() const override { return p_; }
    Vector do_matvec(VecView v) const override {
        Vector b = v.to_vector();
        b[skip_] = 0.0;
        Vector out(p_);
        sparse_product(b, out);
        return out;
    }
    Vector do_rmatvec(VecView r) const override {
        Vector out(p_, 0.0);
        for (std::size_t k = 0; k < p_; ++k)
            if (k != skip_) out[k] = masked_dot(col(k), r);
        return out;
    }
    double do_col_dot(std::size_t k, VecView v) const override { return masked_dot(col(k), v); }
    double do_col_sq_norm(std::size_t k) const override {
        const double* c = col(k);
        double s = 0.0;
        for (std::size_t i = 0; i < p_; ++i)
            if (i != skip_) s += c[i] * c[i];
        return s;
    }
    Matrix do_columns(std::span<const std::size_t> idx) const override {
        Matrix out(p_, idx.size(), Layout::RowMajor);
        for (std::size_t c = 0; c < idx.size(); ++c) {
            const double* src = col(idx[c]);
            for (std::size_t i = 0; i < p_; ++i) out(i, c) = i == skip_ ? 0.0 : src[i];
        }
        return out;
    }
    void do_col_axpy(std::size_t k, double alpha, std::span<double> y) const override {
        axpy(k, alpha, y.data());
    }

    const double* w_;
    std::size_t p_;
    std::size_t skip_;
};

// The lasso of a column regression (an ElasticNet at alpha 1) with the smooth form of its L1
// term off zero, lambda w_j sign(b_j), for the Newton steps of the Gram solve (the ElasticNet
// has none of its own: the lasso paths keep to their sweeps). Everything else is the lasso's.
class SmoothL1 final : public penalty::Penalty {
public:
    explicit SmoothL1(const penalty::ElasticNet& lasso) : lasso_(lasso) {}

    double value(VecView beta) const override { return lasso_.value(beta); }
    std::optional<double> partial_value(std::span<const std::size_t> coords,
                                        VecView beta) const override {
        return lasso_.partial_value(coords, beta);
    }
    double prox_coord(std::size_t j, double z, double t) const override {
        return lasso_.prox_coord(j, z, t);
    }
    VecView weights() const override { return lasso_.weights(); }
    bool convex_kinked() const override { return lasso_.convex_kinked(); }
    // (none for a negative or non-finite strength: the solve then keeps to its sweeps)
    std::optional<SmoothCoord> smooth_coord(std::size_t j, double b) const override {
        const double lj = lasso_.lambda() * lasso_.raw_weights()[j];
        if (!(lj >= 0.0) || !std::isfinite(lj) || !std::isfinite(b)) return std::nullopt;
        if (lj == 0.0) return SmoothCoord{};
        if (b == 0.0) return SmoothCoord{.held = true};
        return SmoothCoord{.grad = std::copysign(lj, b), .kink_at_zero = true};
    }

private:
    const penalty::ElasticNet& lasso_;
};

}  // namespace

namespace detail {

SweepOutcome column_sweeps(Matrix& W, Matrix& B, const Matrix& S, const Matrix* E,
                           const penalty::ScalarPenaltyFactory& factory,
                           const GlassoOptions& options, std::size_t max_sweeps) {
    const std::size_t p = W.rows();
    SweepOutcome out;
    // Column j's regression lives in the full p-space with coordinate j left out: its Gram
    // matrix is W read in place (MaskedGram), its linear term column j of S with a 0 at j. It
    // starts from the previous sweep's coefficients (row j of B) and is solved on a working set
    // (the non-zero coefficients and the coordinates a step from zero would move), grown by a
    // full check of the others until none would move: after the first sweeps a column costs a
    // few passes over its few non-zeros, and W b costs O(p) per non-zero coefficient.
    Vector diag(p), xty(p), weights(p, 1.0), beta(p), residual(p), w12(p);
    for (std::size_t i = 0; i < p; ++i) diag[i] = W(i, i);  // no sweep changes the diagonal
    double w_scale = 1.0;
    for (double d : diag) w_scale = std::fmax(w_scale, std::fabs(d));
    // without edge weights one penalty serves every column (the weight at j meets only b_j = 0)
    const penalty::PenaltyPtr shared_pen = E ? nullptr : factory.build(weights);
    std::vector<std::size_t> working_set;
    working_set.reserve(p);
    CdConfig probe = options.cd;
    probe.max_iter = std::min(options.cd.max_iter, kGramProbeSweeps);
    std::vector<char> in_set(p, 0);
    for (std::size_t it = 1; it <= max_sweeps; ++it) {
        const Matrix W_old = W;
        bool inner_converged = true;
        // The largest change any column's write makes to W in this sweep. Entry (i, j) is
        // written by column i and again by column j: comparing W only between sweeps misses two
        // writes that disagree in every sweep (a non-convex penalty can keep them apart), and
        // W would then be no inverse of the precision formed from it. Measured against the
        // scale of W (its largest diagonal entry, at least 1): the inner solves' own tolerance
        // leaves a disagreement in proportion to it.
        double write_delta = 0.0;
        for (std::size_t j = 0; j < p; ++j) {
            check_interrupt();
            std::copy_n(S.data() + j * p, p, xty.data());
            xty[j] = 0.0;
            std::copy_n(B.data() + j * p, p, beta.data());
            penalty::PenaltyPtr own_pen;
            if (E) {
                for (std::size_t i = 0; i < p; ++i) weights[i] = i == j ? 0.0 : (*E)(i, j);
                own_pen = factory.build(weights);
            }
            const Penalty& pen = E ? *own_pen : *shared_pen;
            const auto* lasso = dynamic_cast<const penalty::ElasticNet*>(&pen);
            std::optional<SmoothL1> smooth;
            if (lasso && lasso->alpha() == 1.0) smooth.emplace(*lasso);
            const MaskedGram gram(W.data(), p, j);
            const datafit::GramLeastSquares fit(xty, diag);
            // r = W11 b - s12 (entry j: 0)
            gram.sparse_product(beta, residual);
            for (std::size_t i = 0; i < p; ++i) residual[i] -= xty[i];
            // A pass over the coordinates outside the set (all at zero): one whose prox step
            // leaves zero takes that step and joins the set, so the next solve starts with it
            // among the non-zeros (a zero curvature never moves, as in the sweeps).
            const auto add_movers = [&] {
                bool added = false;
                for (std::size_t k = 0; k < p; ++k) {
                    if (k == j || in_set[k] || diag[k] == 0.0) continue;
                    const double L = diag[k];
                    const double step = pen.prox_coord(k, -residual[k] / L, 1.0 / L);
                    // a NaN gradient joins the set, where the solve reports it unconverged
                    if (std::isnan(residual[k])) {
                        in_set[k] = 1;
                        added = true;
                        continue;
                    }
                    if (step == 0.0) continue;
                    in_set[k] = 1;
                    added = true;
                    beta[k] = step;
                    gram.axpy(k, step, residual.data());  // r += step * W11[:, k]
                }
                return added;
            };
            // the set starts from the non-zeros (the last sweep's support); only an empty one
            // is filled by a check before the first solve
            bool any = false;
            for (std::size_t k = 0; k < p; ++k) {
                in_set[k] = k != j && beta[k] != 0.0;
                any = any || in_set[k];
            }
            bool column_converged = true;
            for (bool solve = any || add_movers(); solve; solve = add_movers()) {
                working_set.clear();
                for (std::size_t k = 0; k < p; ++k)
                    if (in_set[k]) working_set.push_back(k);
                // minimizes b' W11 b / 2 - s12' b + penalty(b) over the working set: sweeps,
                // and where kGramProbeSweeps of them do not settle, the rest of the budget on
                // the working set's block of W with Newton steps on the non-zero coefficients.
                // On collinear variables the sweeps alone crawl: breast_cancer correlations at
                // 0.5 lambda_max, the first sweep's column 3 (3 non-zeros, block condition
                // number 1.4e3) needed 268 sweeps, so inner_max_iter decided where it stopped
                // and with it the steps that followed; at lambda 0 on a rank-2 S the column
                // solves never settled (p = 30: not converged after 100 sweeps).
                CdResult cd = cd_solve_subset(std::move(beta), std::move(residual), working_set,
                                              gram, fit, pen, probe);
                if (!cd.converged && cd.iters == probe.max_iter &&
                    probe.max_iter < options.cd.max_iter) {
                    cd = gram_coord_solve(std::move(cd.beta), std::move(cd.residual), working_set,
                                          gram, fit, smooth ? *smooth : pen, options.cd.tol,
                                          options.cd.max_iter - probe.max_iter);
                    cd.iters += probe.max_iter;
                }
                beta = std::move(cd.beta);
                residual = std::move(cd.residual);
                // the set grows in every further round, so the rounds end (at most p)
                column_converged = cd.converged;
            }
            inner_converged = inner_converged && column_converged;
            // w12 = W11 b, formed afresh rather than from the solve's residual
            gram.sparse_product(beta, w12);
            // row j of B (beta[j] is 0), then column and row j of W off the diagonal
            std::copy_n(beta.data(), p, B.data() + j * p);
            double* wd = W.data();
            w12[j] = wd[j * p + j];
            for (std::size_t i = 0; i < p; ++i) {
                const double d = std::fabs(w12[i] - wd[j * p + i]);
                write_delta = d > write_delta || std::isnan(d) ? d : write_delta;
            }
            std::copy_n(w12.data(), p, wd + j * p);
            for (std::size_t i = 0; i < p; ++i) wd[i * p + j] = w12[i];
        }
        // largest |W - W_old|, NaN differences flagged and skipped (four running maxima)
        double dmax[4] = {0.0, 0.0, 0.0, 0.0};
        bool nan = false;
        const double* wn = W.data();
        const double* wo = W_old.data();
        const std::size_t total = W.size();
        std::size_t k = 0;
        for (; k + 4 <= total; k += 4)
            for (std::size_t u = 0; u < 4; ++u) {
                const double d = std::fabs(wn[k + u] - wo[k + u]);
                nan = nan || std::isnan(d);
                dmax[u] = d > dmax[u] ? d : dmax[u];
            }
        for (; k < total; ++k) {
            const double d = std::fabs(wn[k] - wo[k]);
            nan = nan || std::isnan(d);
            dmax[0] = d > dmax[0] ? d : dmax[0];
        }
        const double delta = std::max(std::max(dmax[0], dmax[1]), std::max(dmax[2], dmax[3]));
        out.last_delta = nan ? std::numeric_limits<double>::quiet_NaN() : delta;
        out.sweeps = it;
        out.columns_converged = inner_converged;
        // a NaN change never converges, nor a sweep whose column solves did not all converge
        // or whose writes still disagree
        if (!nan && delta < options.outer_tol && write_delta < options.outer_tol * w_scale &&
            inner_converged) {
            out.converged = true;
            break;
        }
    }

    return out;
}

Matrix precision_from_sweeps(const Matrix& W, const Matrix& B, bool& schur_positive) {
    const std::size_t p = W.rows();
    // Theta from W and B column by column: theta_ii = 1 / (w_ii - w_12' b), theta_12 = -b theta_ii
    Matrix theta(p, p);
    schur_positive = true;
    for (std::size_t i = 0; i < p; ++i) {
        double d = W(i, i);
        for (std::size_t k = 0; k < p; ++k)
            if (k != i) d -= W(k, i) * B(i, k);
        // d = 1 / theta_ii: a positive-definite Theta has every d finite and positive, so a
        // settled W with d <= 0 or NaN in some column is no estimate and does not converge
        schur_positive = schur_positive && std::isfinite(d) && d > 0.0;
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
    return theta;
}

// a Cholesky factorization, left looking (one matrix-vector product per column)
bool is_positive_definite(const Matrix& a) {
    const std::size_t p = a.rows();
    Matrix L = MatrixView::of(a).copy(Layout::ColMajor);
    double* l = L.data();
    Vector row(p);
    for (std::size_t j = 0; j < p; ++j) {
        // L[j:, j] -= L[j:, :j] . L[j, :j]
        for (std::size_t k = 0; k < j; ++k) row[k] = l[k * p + j];
        if (j > 0)
            blas::dgemv_colmajor(false, p - j, j, -1.0, l + j, p, row.data(), 1.0, l + j * p + j);
        const double d = l[j * p + j];
        if (!(d > 0.0 && std::isfinite(d))) return false;
        const double r = 1.0 / std::sqrt(d);
        for (std::size_t i = j; i < p; ++i) l[j * p + i] *= r;
    }
    return true;
}

}  // namespace detail

}  // namespace dunmo::solver
