// Screening rules, the outer check of the scalar path driver and the extrapolated dual
// candidate. Legend: g gradient X^T r / n, w penalty weights, K dual scale, n rows, p features.
#include "solver/cd/screening.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "dunmo/blas.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "solver/accel/anderson.hpp"
#include "dunmo/solver/cd/coordinate_descent.hpp"

namespace dunmo::solver {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

void check_len(std::size_t have, std::size_t need, const char* what) {
    DUNMO_CHECK(have >= need, "{} of length {} shorter than {} features", what, have, need);
}


// full_grad at the residual, or the caller's copy of it
Vector gradient_at(const DesignMatrix& X, const Datafit& datafit, VecView residual,
                   const std::optional<VecView>& given) {
    if (!given) return datafit.full_grad(X, residual);
    DUNMO_CHECK_EQ(given->size(), X.n_features(), "given gradient length must equal n_features");
    return given->to_vector();
}

}  // namespace

// ---------------------------------------------------------------- free-column projection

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

// ---------------------------------------------------------------- screening rules

namespace {

std::size_t count_nonzero(VecView beta, std::size_t p) {
    std::size_t nnz = 0;
    for (std::size_t j = 0; j < p; ++j) nnz += beta[j] != 0.0;  // NaN counts as non-zero
    return nnz;
}

// The screening score |g_j| / w_j: +inf for a non-zero or unpenalized feature, -inf for NaN
// (a NaN score never enters ahead of a number).
Vector screening_scores(VecView g, VecView weights, VecView beta, std::size_t p) {
    Vector score(p);
    for (std::size_t j = 0; j < p; ++j) {
        const double s = (weights[j] <= 0.0 || beta[j] != 0.0) ? kInf : std::fabs(g[j]) / weights[j];
        score[j] = std::isnan(s) ? -kInf : s;
    }
    return score;
}

// The k (1 <= k < p) features of highest score, ascending; equal scores by lower index, so the
// choice is deterministic.
IndexVector top_scores(const Vector& score, std::size_t k) {
    IndexVector all(score.size());
    std::iota(all.begin(), all.end(), std::size_t{0});
    const auto before = [&](std::size_t a, std::size_t b) {
        return score[a] > score[b] || (score[a] == score[b] && a < b);
    };
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k - 1), all.end(),
                     before);
    all.resize(k);
    std::sort(all.begin(), all.end());
    return all;
}

IndexVector all_features(std::size_t p) {
    IndexVector all(p);
    std::iota(all.begin(), all.end(), std::size_t{0});
    return all;
}

}  // namespace

IndexVector priority_rule_screen(const DesignMatrix& X, const Datafit& datafit, VecView residual,
                                 VecView weights, VecView beta, std::size_t min_working_set,
                                 std::optional<VecView> gradient) {
    const std::size_t p = X.n_features();
    check_len(weights.size(), p, "weights");
    check_len(beta.size(), p, "beta");
    const std::size_t target = std::max(2 * count_nonzero(beta, p), min_working_set);
    const std::size_t k = std::min(p, target);
    if (k == 0) return {};
    if (target >= p) return all_features(p);
    const Vector g = gradient_at(X, datafit, residual, gradient);
    return top_scores(screening_scores(g, weights, beta, p), k);
}

IndexVector strong_rule_screen(VecView gradient, VecView weights, VecView beta, double lambda,
                               double lambda_prev, std::size_t min_working_set) {
    const std::size_t p = gradient.size();
    check_len(weights.size(), p, "weights");
    check_len(beta.size(), p, "beta");
    const Vector score = screening_scores(gradient, weights, beta, p);
    // (a NaN threshold passes no zero feature)
    const double threshold = 2.0 * lambda - lambda_prev;
    std::size_t forced = 0, strong = 0;
    for (double s : score) {
        forced += s == kInf;
        strong += s == kInf || s >= threshold;
    }
    const std::size_t cap = std::max(2 * count_nonzero(beta, p), min_working_set);
    const std::size_t k = std::min(p, std::max({std::min(strong, cap), min_working_set, forced}));
    if (k == 0) return {};
    if (k == p) return all_features(p);
    return top_scores(score, k);
}

void add_path_predicted(IndexVector& ws, VecView gradient, VecView gradient_older,
                        VecView weights, VecView beta, double lambda, double lambda_prev,
                        double lambda_older, std::size_t room) {
    const std::size_t p = gradient.size();
    check_len(gradient_older.size(), p, "older gradient");
    check_len(weights.size(), p, "weights");
    check_len(beta.size(), p, "beta");
    const double t = (lambda - lambda_prev) / (lambda_prev - lambda_older);
    if (!(t > 0.0 && t <= 4.0) || room == 0) return;  // (NaN too)
    std::vector<char> in(p, 0);
    for (std::size_t j : ws) in[j] = 1;
    IndexVector add;
    Vector score(p, 0.0);
    for (std::size_t j = 0; j < p; ++j) {
        if (in[j] || beta[j] != 0.0 || !(weights[j] > 0.0)) continue;
        const double g = gradient[j] + t * (gradient[j] - gradient_older[j]);
        score[j] = std::fabs(g) / weights[j];
        // (a NaN score adds nothing)
        if (score[j] >= kPredictMargin * lambda) add.push_back(j);
    }
    if (add.empty()) return;
    if (add.size() > room) {
        std::partial_sort(add.begin(), add.begin() + static_cast<std::ptrdiff_t>(room), add.end(),
                          [&](std::size_t a, std::size_t b) {
                              return score[a] > score[b] || (score[a] == score[b] && a < b);
                          });
        add.resize(room);
    }
    ws.insert(ws.end(), add.begin(), add.end());
    std::sort(ws.begin(), ws.end());
}

IndexVector gap_safe_screen(const DesignMatrix& X, const Datafit& datafit, VecView residual,
                            VecView beta, VecView weights, double lambda,
                            std::optional<VecView> gradient) {
    const std::size_t p = X.n_features();
    check_len(weights.size(), p, "weights");
    check_len(beta.size(), p, "beta");
    const auto n = static_cast<double>(X.n_samples());
    const Vector g = gradient_at(X, datafit, residual, gradient);
    double S = 0.0;
    for (std::size_t j = 0; j < p; ++j)
        if (weights[j] > 0.0) {
            const double v = std::fabs(g[j]) / (lambda * weights[j]);
            if (v > S) S = v;  // NaN ignored
        }
    const double K = S > 1.0 ? 1.0 / S : 1.0;
    const double I = blas::ddot(residual.size(), residual.data(), residual.stride(),
                                residual.data(), residual.stride());
    double W = 0.0, C = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
        if (weights[j] > 0.0) W += weights[j] * std::fabs(beta[j]);  // NaN weight counts as 0
        C += beta[j] * g[j];
    }
    const double P = I / (2.0 * n) + lambda * W;
    const double D = (1.0 - K / 2.0) * K * (I / n) - K * C;
    const double diff = P - D;
    const double rho = std::sqrt(2.0 * (diff > 0.0 ? diff : 0.0) / n);  // NaN counts as 0
    IndexVector keep;
    for (std::size_t j = 0; j < p; ++j) {
        const double w = weights[j];
        if (w <= 0.0 || beta[j] != 0.0 ||
            lambda * w <= rho * std::sqrt(X.col_sq_norm(j)) + K * std::fabs(g[j]))
            keep.push_back(j);
    }
    return keep;
}

// ---------------------------------------------------------------- outer check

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
                               std::optional<VecView> gradient) {
    const std::size_t p = X.n_features();
    const VecView w = penalty.weights();
    check_len(w.size(), p, "weights");
    check_len(lipschitz.size(), p, "Lipschitz constants");
    check_len(beta.size(), p, "beta");
    const bool dual = penalty.has_lasso_form_dual_gap();
    const Vector g = gradient_at(X, datafit, residual, gradient);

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
        const double step = std::fabs(penalty.prox_coord(j, beta[j] - (1.0 / L) * g[j], 1.0 / L) -
                                      beta[j]);
        if (step > st.max_prox_step) st.max_prox_step = step;
        // a NaN gradient is no optimality even where the threshold turns it into a zero step
        if (std::isnan(step) || std::isnan(g[j])) nan_step = true;
        if (step > tol && !in_ws) st.violators.push_back(j);
    }
    // a NaN step is no optimality: it must never pass the stop test
    if (nan_step) st.max_prox_step = std::numeric_limits<double>::quiet_NaN();
    if (!dual) return st;
    // a datafit without a lasso dual objective (weighted least squares) gives no gap: ask
    // before paying for any projection
    if (!datafit.lasso_dual_obj(X, beta, residual, g, 1.0)) return st;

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
        if (!(wj > 0.0 && std::isfinite(wj)) || beta[j] != 0.0) continue;
        if (rho * std::sqrt(X.col_sq_norm(j)) + std::fabs(g_u[j]) < lambda * wj)
            st.safe_drops.push_back(j);
    }
    return st;
}

}  // namespace dunmo::solver
