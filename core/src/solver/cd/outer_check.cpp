// The outer check of the scalar path driver and its dual points.
// Legend: g gradient X^T r / n, w penalty weights, K dual scale, n rows, p features.
#include "solver/cd/outer_check.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "dunmo/blas.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/penalty/separable.hpp"
#include "dunmo/solver/cd/coordinate_descent.hpp"
#include "solver/cd/prox_steps.hpp"
#include "solver/cd/screen_args.hpp"
#include "solver/path/spreads.hpp"
#include "solver/path/stationarity.hpp"

namespace dunmo::solver {

using detail::check_len;
using detail::gradient_at;

void FreeColumnProjection::reset(const DesignMatrix& X, IndexVector cols) {
    cols_ = std::move(cols);
    const std::size_t k = cols_.size();
    usable_ = k <= kMaxColumns;
    chol_ = Matrix();
    cross_.clear();
    if (!usable_ || k == 0) return;
    // A = X_U^T X_U, one column copy per free feature
    Matrix a(k, k);
    for (std::size_t i = 0; i < k; ++i) {
        const std::size_t idx[1] = {cols_[i]};
        const Matrix xi = X.columns(idx);
        const VecView col(xi.data(), xi.rows());
        for (std::size_t j = 0; j <= i; ++j) a(i, j) = X.col_dot(cols_[j], col);
    }
    // Cholesky A = L L^T; a pivot below 1e-12 of the largest diagonal means dependent columns
    double dmax = 0.0;
    for (std::size_t i = 0; i < k; ++i) dmax = std::max(dmax, a(i, i));
    for (std::size_t j = 0; j < k; ++j) {
        double d = a(j, j);
        for (std::size_t c = 0; c < j; ++c) d -= a(j, c) * a(j, c);
        if (!(d > 1e-12 * dmax)) {
            usable_ = false;
            return;
        }
        d = std::sqrt(d);
        a(j, j) = d;
        for (std::size_t i = j + 1; i < k; ++i) {
            double s = a(i, j);
            for (std::size_t c = 0; c < j; ++c) s -= a(i, c) * a(j, c);
            a(i, j) = s / d;
        }
    }
    chol_ = std::move(a);
}

Vector FreeColumnProjection::project(const DesignMatrix& X, VecView r, Vector* coef) const {
    Vector u = r.to_vector();
    const std::size_t k = cols_.size();
    if (k == 0) return u;
    DUNMO_CHECK(usable_, "projection onto dependent free columns");
    if (coef) DUNMO_CHECK_EQ(coef->size(), k, "projection coefficients length");
    Vector c(k);
    // two passes: the second removes what rounding left of X_U^T u
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < k; ++i) c[i] = X.col_dot(cols_[i], u);
        // solve L L^T c = X_U^T u
        for (std::size_t i = 0; i < k; ++i) {
            for (std::size_t j = 0; j < i; ++j) c[i] -= chol_(i, j) * c[j];
            c[i] /= chol_(i, i);
        }
        for (std::size_t i = k; i-- > 0;) {
            for (std::size_t j = i + 1; j < k; ++j) c[i] -= chol_(j, i) * c[j];
            c[i] /= chol_(i, i);
        }
        // u -= X_U c
        for (std::size_t i = 0; i < k; ++i)
            if (c[i] != 0.0) X.col_axpy(cols_[i], -c[i], u);
        if (coef)
            for (std::size_t i = 0; i < k; ++i) (*coef)[i] += c[i];
    }
    return u;
}

Vector FreeColumnProjection::projected_gradient(const DesignMatrix& X, const Vector& g,
                                                const Vector& coef) const {
    const std::size_t k = cols_.size(), p = X.n_features();
    DUNMO_CHECK_EQ(coef.size(), k, "projection coefficients length");
    DUNMO_CHECK_EQ(g.size(), p, "gradient length must equal n_features");
    if (cross_.size() != k) {
        cross_.clear();
        for (std::size_t i = 0; i < k; ++i) {
            const std::size_t idx[1] = {cols_[i]};
            const Matrix xi = X.columns(idx);
            cross_.push_back(X.rmatvec(VecView(xi.data(), xi.rows())));
        }
    }
    // g_u = g - X^T X_U c / n
    Vector out = g;
    const double nf = static_cast<double>(X.n_samples());
    for (std::size_t i = 0; i < k; ++i)
        if (coef[i] != 0.0) blas::daxpy(p, -coef[i] / nf, cross_[i].data(), out.data());
    return out;
}

namespace {

// Dual value at the point built from residual r: -K u / n with u the residual projected off the
// free columns, minus the penalty's conjugate term. Fills g_u (gradient at u) when it succeeds.
std::optional<double> dual_value(const DesignMatrix& X, const Datafit& datafit,
                                 const Penalty& penalty, VecView beta, VecView r, const Vector& g,
                                 const FreeColumnProjection& proj, Vector& g_u) {
    std::optional<double> D;
    if (proj.columns().empty()) {
        g_u = g;
        const double K = penalty.dual_scale(g_u);
        D = datafit.lasso_dual_obj(X, beta, r, g_u, K);
        if (D) *D -= penalty.dual_correction(g_u, K);
        return D;
    }
    // an unweighted least-squares gradient is linear in the residual: the projected point's
    // comes from g and the projection's coefficients, without a product with X
    const auto* ls = dynamic_cast<const datafit::LeastSquares*>(&datafit);
    const bool linear = ls && !ls->sample_weights() && ls->tied_samples() == 0;
    Vector coef(proj.columns().size(), 0.0);
    const Vector u = proj.project(X, r, linear ? &coef : nullptr);
    g_u = linear ? proj.projected_gradient(X, g, coef) : datafit.full_grad(X, u);
    const double K = penalty.dual_scale(g_u);
    D = datafit.lasso_dual_obj(X, beta, u, g_u, K);
    if (D) *D -= penalty.dual_correction(g_u, K);
    return D;
}

}  // namespace

OuterState compute_outer_state(const DesignMatrix& X, const Datafit& datafit,
                               const Penalty& penalty, VecView beta, VecView residual,
                               double lambda, double tol, std::span<const std::size_t> working_set,
                               VecView lipschitz, const std::optional<ExtrapolatedPoint>& candidate,
                               double& best_dual, FreeColumnProjection* projection,
                               std::optional<VecView> gradient, std::span<const double> spreads,
                               std::span<const char> known) {
    const std::size_t p = X.n_features();
    const VecView w = penalty.weights();
    check_len(w.size(), p, "weights");
    if (!spreads.empty()) check_len(spreads.size(), p, "column spreads");
    check_len(lipschitz.size(), p, "Lipschitz constants");
    check_len(beta.size(), p, "beta");
    const bool dual = penalty.has_lasso_form_dual_gap();
    const Vector g = gradient_at(X, datafit, residual, gradient);
    if (!known.empty()) check_len(known.size(), p, "read marks");
    const auto certified = [&](std::size_t j) { return !known.empty() && !known[j]; };

    OuterState st;
    IndexVector free_cols;
    bool nan_step = false;
    std::size_t k = 0;  // walks the sorted working set alongside j
    for (std::size_t j = 0; j < p; ++j) {
        while (k < working_set.size() && working_set[k] < j) ++k;
        const bool in_ws = k < working_set.size() && working_set[k] == j;
        const double L = lipschitz[j];
        if (L == 0.0) continue;
        if (dual && penalty.dual_unpenalized(j)) free_cols.push_back(j);
        if (certified(j)) continue;
        // (NaN where the gradient is: no optimality even where the threshold zeroes the step)
        const double step = coordinate_step(penalty, j, beta[j], g[j], L, spread_of(spreads, j));
        if (step > st.max_prox_step) st.max_prox_step = step;
        if (std::isnan(step)) nan_step = true;
        const double rel =
            coordinate_relative(penalty, j, beta[j], g[j], L, detail::term_level(lambda, w[j]));
        if (!(rel <= st.max_relative)) st.max_relative = rel;
        // (a feature whose step passes a loose tol can still violate its conditions relative
        // to lambda, which the stop test asks too: the working set would never take it)
        if ((step > tol || rel > detail::kRelativeSlack) && !in_ws) st.violators.push_back(j);
    }
    // a NaN step is no optimality: it must never pass the stop test
    if (nan_step) st.max_prox_step = std::numeric_limits<double>::quiet_NaN();
    if (!dual) return st;
    // a datafit without a lasso dual objective (weighted least squares) gives no gap: ask
    // before paying for any projection
    if (!datafit.lasso_dual_obj(X, beta, residual, g, 1.0)) return st;

    // With certified zeros the gradient's other entries decide the dual point (the lasso's scale
    // and the elastic net's conjugate ignore a gradient within lambda alpha w_j); a projection
    // would need them all.
    if (!known.empty() && (!free_cols.empty() || !penalty::ElasticNet::for_all_of(penalty, p)))
        return st;
    // The dual point must be orthogonal to the unpenalized columns: project the residual.
    FreeColumnProjection local;
    FreeColumnProjection& proj = projection ? *projection : local;
    if (proj.columns() != free_cols) proj.reset(X, std::move(free_cols));
    if (!proj.usable()) return st;

    Vector g_u;
    const std::optional<double> d_cur =
        dual_value(X, datafit, penalty, beta, residual, g, proj, g_u);
    if (!d_cur) return st;
    if (*d_cur > best_dual) best_dual = *d_cur;  // NaN never replaces
    if (candidate) {
        const Vector g_ex = gradient_at(X, datafit, candidate->residual, candidate->gradient);
        Vector g_ex_u;
        const std::optional<double> d_ex = dual_value(X, datafit, penalty, candidate->beta,
                                                      candidate->residual, g_ex, proj, g_ex_u);
        if (d_ex && *d_ex > best_dual) best_dual = *d_ex;
    }
    if (!std::isfinite(best_dual)) return st;
    const double P = datafit.value(residual) + penalty.value(beta);
    const double gap = P - best_dual;
    if (std::isnan(gap)) return st;  // a NaN gap is no gap: no stop, no drops
    st.gap = std::max(gap, 0.0);

    // Gap-safe drops (Fercoq et al. 2015; Ndiaye et al. 2017). The dual is n-strongly concave,
    // so |theta* - theta_cur| <= sqrt(2 (P - D_cur) / n): the sphere is centred at the current
    // dual point with the current point's own gap (best_dual may come from another point).
    const double cur_gap = P - *d_cur;
    if (!(lambda > 0.0) || !(*st.gap > 0.0) || !(cur_gap >= 0.0)) return st;
    const double rho = std::sqrt(2.0 * cur_gap / static_cast<double>(X.n_samples()));
    for (std::size_t j = 0; j < p; ++j) {
        const double wj = w[j];
        if (!(wj > 0.0 && std::isfinite(wj)) || beta[j] != 0.0 || certified(j)) continue;
        if (rho * std::sqrt(X.col_sq_norm(j)) + std::fabs(g_u[j]) < lambda * wj)
            st.safe_drops.push_back(j);
    }
    return st;
}

}  // namespace dunmo::solver
