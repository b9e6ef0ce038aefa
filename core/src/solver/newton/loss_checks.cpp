// The loss and its gradient at a point of a screened Newton solve, shared by the scalar and
// block proximal-Newton paths: read in full, or bounded from the last full passes.
#include "solver/newton/loss_checks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "dunmo/blas.hpp"
#include "dunmo/interrupt.hpp"
#include "dunmo/design/centred.hpp"
#include "dunmo/error.hpp"
#include "dunmo/linalg/dense_solve.hpp"

#include "solver/newton/column_gradient.hpp"
#include "solver/newton/zero_test.hpp"
#include "dunmo/solver/gram/group_curvature.hpp"
#include "solver/path/spreads.hpp"

namespace dunmo::solver {

namespace detail {

void remember_solution(const WorkingColumns& Xw, const datafit::LeastSquares& model,
                       const Vector& beta, Vector residual) {
    // a tied model's residual is centred per sample: X beta is not residual + z there
    if (model.tied_samples() != 0) return;
    const Vector& z = model.y();
    for (std::size_t i = 0; i < residual.size(); ++i) residual[i] += z[i];
    Xw.remember(beta, std::move(residual));
}

std::size_t ones_column(const DesignMatrix& X, const penalty::Penalty& pen) {
    const std::size_t n = X.n_samples();
    if (n == 0) return kNoShift;
    const VecView w = pen.weights();
    const Vector ones(n, 1.0);
    for (std::size_t j = X.n_features(); j-- > 0;)
        if (j < w.size() && w[j] == 0.0 && is_ones_column(X, j, ones)) return j;
    return kNoShift;
}

std::size_t free_shift_column(const DesignMatrix& X, const penalty::Penalty& pen,
                              const datafit::WorkingResponse& s) {
    const std::size_t n = X.n_samples(), p = X.n_features();
    if (n == 0 || s.tied_samples != 0) return kNoShift;
    const double nf = static_cast<double>(n);
    const Vector ones(n, 1.0);
    const std::size_t shift = ones_column(X, pen);
    if (shift == kNoShift) return kNoShift;
    for (std::size_t j = 0; j < p; ++j) {
        if (j == shift) continue;
        const double m = X.col_dot(j, ones) / nf;
        if (design::far_from_zero(m, X.col_sq_norm(j) / nf - m * m)) return shift;
    }
    return kNoShift;
}

Vector newton_spreads(const DesignMatrix& X, const datafit::WorkingResponse& s, double unit) {
    Vector u = s.tied_samples == 1 ? centred_column_spreads(X) : column_spreads(X);
    if (unit != 1.0)
        for (double& v : u) v /= unit;
    return u;
}

LossAt start_loss(const DesignMatrix& X, WorkingColumns& Xw, const GlmDatafit& datafit,
                  const Vector& beta) {
    IndexVector support;
    for (std::size_t j = 0; j < beta.size(); ++j)
        if (beta[j] != 0.0) support.push_back(j);
    Xw.set(support);
    return loss_at(X, Xw, datafit, beta);
}

// u = w * (eta - z) at beta (the gradient of the mean loss in eta, times n); sets
// at.max_weight and at.shift_grad.
static Vector weighted_residual(const WorkingColumns& Xw, const Vector& beta, LossAt& at) {
    Vector u = Xw.matvec(beta);
    double sum = 0.0;
    for (std::size_t i = 0; i < u.size(); ++i) {
        u[i] = at.s.w[i] * (u[i] - at.s.z[i]);
        sum += u[i];
    }
    at.max_weight = largest_weight(VecView(at.s.w.data(), u.size()));
    at.shift_grad = u.empty() ? 0.0 : sum / static_cast<double>(u.size());
    return u;
}

// X^T u / n where beta is zero (one pass over X; other entries 0 or read as well); `read`, when
// given, marks the columns read.
static Vector full_gradient(const DesignMatrix& X, const Vector& beta, const Vector& u,
                            std::vector<char>* read = nullptr) {
    // the screens read the gradient where beta is zero only: with many nonzero coefficients
    // the pass skips their columns
    const std::size_t p = X.n_features();
    const auto nnz = static_cast<std::size_t>(
        std::count_if(beta.begin(), beta.end(), [](double b) { return b != 0.0; }));
    const auto nf = static_cast<double>(X.n_samples());
    if (nnz > p / 8) {
        Vector grad(p, 0.0);
        IndexVector zeros;
        zeros.reserve(p - nnz);
        for (std::size_t j = 0; j < p; ++j)
            if (beta[j] == 0.0) zeros.push_back(j);
        columns_dot(X, zeros, u, nf, grad);
        if (read)
            for (std::size_t j = 0; j < p; ++j) (*read)[j] = beta[j] == 0.0;
        return grad;
    }
    Vector grad = X.rmatvec(u);
    for (double& v : grad) v /= nf;
    if (read) std::fill(read->begin(), read->end(), 1);
    return grad;
}

LossAt loss_at(const DesignMatrix& X, const WorkingColumns& Xw, const GlmDatafit& datafit,
               const Vector& beta) {
    LossAt at{datafit.surrogate_at(Xw, beta), {}, 0.0};
    at.grad = full_gradient(X, beta, weighted_residual(Xw, beta, at));
    return at;
}

void GradientBound::set_columns(const DesignMatrix& X, Vector norms) {
    const std::size_t n = X.n_samples(), p = X.n_features();
    col_norms = std::move(norms);
    col_l1.clear();
    std::size_t j = 0;
    while (j < p && X.col_entries(j) >= n) ++j;
    if (j == p) return;
    col_l1.resize(p);
    for (j = 0; j < p; ++j)
        col_l1[j] = std::sqrt(static_cast<double>(X.col_entries(j))) * col_norms[j];
}

// (inline where std::fmax is a library call; a NaN in u reaches the bounds through the l2
// drift, which GradientBound::spread keeps)
static double larger(double a, double b) { return b > a ? b : a; }

static double largest_magnitude(const Vector& v) {
    double m = 0.0;
    for (double x : v) m = larger(m, std::fabs(x));
    return m;
}

void GradientBound::add(Vector u, Vector g, std::vector<char> known) {
    patches.clear();
    partial_reads = 0;
    if (refs.size() == kRefs) {
        refs.erase(refs.begin());
        // (a ref's products with the refs before it: the first was the one that left)
        for (std::size_t i = 0; i < refs.size(); ++i) {
            Vector& d = refs[i].dots;
            if (d.size() == i + 2)
                d.erase(d.begin());
            else
                d.clear();
        }
    }
    const std::size_t n = u.size();
    Vector dots;
    for (const Ref& r : refs) dots.push_back(blas::ddot(n, u.data(), 1, r.u.data(), 1));
    dots.push_back(blas::ddot(n, u.data(), 1, u.data(), 1));
    const double inf = largest_magnitude(u);
    refs.push_back(Ref{std::move(u), std::move(g), std::move(known), std::move(dots), inf});
}

void GradientBound::add_patch(Vector u, Vector g, std::vector<char> known) {
    partial_reads += static_cast<std::size_t>(std::count(known.begin(), known.end(), 1));
    if (patches.size() == kPatches) patches.erase(patches.begin());
    patches.push_back(Ref{std::move(u), std::move(g), std::move(known), {}});
}

// How far the gradient of a column can have moved from the pass at v, with a margin for the
// rounding of that pass's gradient: l2 = (||u - v|| + 1e-10 ||v||) / n per unit of ||x_j||,
// inf = (||u - v||_inf + 1e-10 ||v||_inf) / n per unit of ||x_j||_1.
struct Drift {
    double l2 = 0.0, inf = 0.0;
};
static Drift drift_from(const Vector& u, const Vector& v) {
    double d2 = 0.0, v2 = 0.0, dmax = 0.0, vmax = 0.0;
    for (std::size_t i = 0; i < u.size(); ++i) {
        const double d = u[i] - v[i];
        d2 += d * d;
        v2 += v[i] * v[i];
        dmax = larger(dmax, std::fabs(d));
        vmax = larger(vmax, std::fabs(v[i]));
    }
    const auto nf = static_cast<double>(u.size());
    return {(std::sqrt(d2) + 1e-10 * std::sqrt(v2)) / nf, (dmax + 1e-10 * vmax) / nf};
}

// u_i . u_k of two refs, k <= i: the kept product (taken afresh for a ref made without them)
static double ref_dot(const std::vector<GradientBound::Ref>& refs, std::size_t i, std::size_t k) {
    if (refs[i].dots.size() == i + 1) return refs[i].dots[k];
    return blas::ddot(refs[i].u.size(), refs[i].u.data(), 1, refs[k].u.data(), 1);
}

// The coefficients of the least-squares fit of u by the refs' u_i (the normal equations with a
// relative ridge); empty when they cannot be solved.
static Vector fit_refs(const std::vector<GradientBound::Ref>& refs, const Vector& u) {
    const std::size_t m = refs.size(), n = u.size();
    Matrix G(m, m);
    Vector rhs(m);
    double dmax = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        rhs[i] = blas::ddot(n, refs[i].u.data(), 1, u.data(), 1);
        for (std::size_t k = 0; k <= i; ++k) {
            const double v = ref_dot(refs, i, k);
            G(i, k) = v;
            G(k, i) = v;
        }
        dmax = std::fmax(dmax, G(i, i));
    }
    if (!(dmax > 0.0) || !std::isfinite(dmax)) return {};
    for (std::size_t i = 0; i < m; ++i) G(i, i) += 1e-12 * dmax;
    std::optional<Vector> a = linalg::solve_small(std::move(G), std::move(rhs));
    if (!a || !std::all_of(a->begin(), a->end(), [](double v) { return std::isfinite(v); }))
        return {};
    return std::move(*a);
}

Vector bounded_gradient(const DesignMatrix& X, const Vector& beta, Vector u, GradientBound& bound,
                        const penalty::Penalty& certify, const ColumnCurvature& curvature,
                        std::vector<char>& read) {
    const std::size_t n = X.n_samples(), p = X.n_features();
    const auto nf = static_cast<double>(n);
    read.assign(p, 0);
    if (!bound.refs.empty()) {
        const auto& refs = bound.refs;
        const GradientBound::Ref& last = refs.back();
        // the residual of the fit by every ref and the move from the last one, each with a
        // margin for the rounding of the refs' gradients and of the combination
        const Vector a = fit_refs(refs, u);
        double scale = 0.0;      // sum_i |a_i| ||u_i|| + ||u||
        double scale_inf = 0.0;  // sum_i |a_i| ||u_i||_inf + ||u||_inf
        for (std::size_t i = 0; i < a.size(); ++i) {
            scale += std::fabs(a[i]) * std::sqrt(ref_dot(refs, i, i));
            scale_inf += std::fabs(a[i]) * refs[i].inf;
        }
        // ||e||^2, ||u||^2 and the largest |e| and |u| in one pass, e = u - sum_i a_i u_i
        double e2 = 0.0, u2 = 0.0, emax = 0.0, umax = 0.0;
        if (a.size() == GradientBound::kRefs) {  // (the usual count, unrolled)
            const double *v0 = refs[0].u.data(), *v1 = refs[1].u.data(), *v2 = refs[2].u.data();
            for (std::size_t r = 0; r < n; ++r) {
                const double e = u[r] - a[0] * v0[r] - a[1] * v1[r] - a[2] * v2[r];
                e2 += e * e;
                u2 += u[r] * u[r];
                emax = larger(emax, std::fabs(e));
                umax = larger(umax, std::fabs(u[r]));
            }
        } else {
            for (std::size_t r = 0; r < n; ++r) {
                double e = u[r];
                for (std::size_t i = 0; i < a.size(); ++i) e -= a[i] * refs[i].u[r];
                e2 += e * e;
                u2 += u[r] * u[r];
                emax = larger(emax, std::fabs(e));
                umax = larger(umax, std::fabs(u[r]));
            }
        }
        scale += std::sqrt(u2);
        scale_inf += umax;
        const Drift fit_drift{(std::sqrt(e2) + 1e-10 * scale) / nf,
                              (emax + 1e-10 * scale_inf) / nf};
        const Drift drift = drift_from(u, last.u);
        const auto& patches = bound.patches;
        std::vector<Drift> patch_drift(patches.size());
        for (std::size_t k = 0; k < patches.size(); ++k)
            patch_drift[k] = drift_from(u, patches[k].u);
        // the columns to read, until there are too many for reads one by one
        const auto zeros = static_cast<std::size_t>(
            std::count_if(beta.begin(), beta.end(), [](double b) { return b == 0.0; }));
        const std::size_t budget = zeros > bound.partial_reads ? zeros - bound.partial_reads : 0;
        const std::size_t most = std::min(std::max(p / 8, zeros / 2), budget);
        IndexVector doubtful;
        with_zero_test(certify, p, [&](const auto& leaves) {
            for (std::size_t j = 0; j < p && doubtful.size() <= most; ++j) {
                if (beta[j] != 0.0) continue;
                const double L = curvature.at(j, bound.col_norms[j], nf);
                if (L == 0.0) continue;  // no curvature: no weight or a zero column, gradient 0
                double b = std::numeric_limits<double>::infinity();
                if (last.known[j]) b = std::fabs(last.g[j]) + bound.spread(j, drift.l2, drift.inf);
                for (std::size_t k = 0; k < patches.size(); ++k)
                    if (patches[k].known[j])
                        b = std::fmin(b,
                                      std::fabs(patches[k].g[j]) +
                                          bound.spread(j, patch_drift[k].l2, patch_drift[k].inf));
                if (!a.empty() &&
                    std::all_of(refs.begin(), refs.end(),
                                [j](const GradientBound::Ref& r) { return r.known[j] != 0; })) {
                    double est = 0.0;
                    for (std::size_t i = 0; i < a.size(); ++i) est += a[i] * refs[i].g[j];
                    b = std::fmin(b, std::fabs(est) + bound.spread(j, fit_drift.l2, fit_drift.inf));
                }
                // (the caller's gradient differs by mean_j g_c: a zero certified there too)
                if (curvature.caller) b += std::fabs(curvature.caller->mean(j) * curvature.shift);
                // (an infinite or NaN bound reads)
                if (std::isfinite(b) && !leaves(j, b, 1.0 / L)) continue;
                doubtful.push_back(j);
            }
        });
        if (doubtful.size() <= most) {
            Vector grad(p, 0.0);
            columns_dot(X, doubtful, u, nf, grad);
            for (std::size_t j : doubtful) read[j] = 1;
            if (!doubtful.empty()) bound.add_patch(std::move(u), grad, read);
            return grad;
        }
        // too many to read one by one: a full pass, the newest ref
    }
    Vector grad = full_gradient(X, beta, u, &read);
    std::vector<char> known(p, 0);
    for (std::size_t j = 0; j < p; ++j) known[j] = beta[j] == 0.0;
    bound.add(std::move(u), grad, std::move(known));
    return grad;
}

LossAt loss_at(const DesignMatrix& X, const WorkingColumns& Xw, const GlmDatafit& datafit,
               const Vector& beta, GradientBound& bound, const penalty::Penalty& certify,
               const CallerColumns* caller) {
    LossAt at{datafit.surrogate_at(Xw, beta), {}, 0.0};
    Vector u = weighted_residual(Xw, beta, at);
    std::vector<char> read;
    at.grad =
        bounded_gradient(X, beta, std::move(u), bound, certify,
                         {.weight = at.max_weight, .caller = caller, .shift = at.shift_grad}, read);
    return at;
}

std::optional<CallerColumns> caller_columns(const DesignMatrix& X,
                                            std::span<const double> column_means,
                                            std::size_t tasks) {
    const std::size_t p = X.n_features();
    if (std::all_of(column_means.begin(), column_means.end(), [](double m) { return m == 0.0; }))
        return std::nullopt;
    DUNMO_CHECK(tasks > 0 && (column_means.size() + 1) * tasks == p,
                "column_means must have one entry per column but the intercept's");
    CallerColumns c{Vector(p, 0.0), p - tasks, tasks};
    for (std::size_t i = 0; i < p - tasks; ++i) c.means[i] = column_means[i / tasks];
    return c;
}

}  // namespace detail

}  // namespace dunmo::solver
