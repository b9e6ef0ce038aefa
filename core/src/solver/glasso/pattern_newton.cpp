// Newton solves on the joint graphical lasso's sparse iterate's nonzero pattern: with the zero
// pairs held at zero the objective is smooth, so a few Newton steps (conjugate gradients on the
// pattern) take the ADMM's iterate from its tolerance to rounding level.
#include "solver/glasso/pattern_newton.hpp"

#include <algorithm>
#include <cmath>

#include "dunmo/blas.hpp"
#include "dunmo/groups.hpp"
#include "dunmo/interrupt.hpp"
#include "dunmo/linalg/cholesky.hpp"
#include "dunmo/penalty/prox.hpp"

namespace dunmo::solver::detail {

namespace {

using Mats = std::vector<Matrix>;

double dot(const Mats& a, const Mats& b) {
    double s = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k)
        for (std::size_t e = 0; e < a[k].size(); ++e) s += a[k].storage()[e] * b[k].storage()[e];
    return s;
}

double max_abs(const Mats& a) {
    double m = 0.0;
    for (const Matrix& x : a)
        for (double v : x.storage())
            if (!(std::abs(v) <= m)) m = std::abs(v);  // a NaN is kept
    return m;
}

// The range of the share of the gradient's norm to which a Newton system is solved.
constexpr double kMinForcing = 1e-6;
constexpr double kMaxForcing = 0.1;

struct Pair {
    std::size_t i, j, g;
};

}  // namespace

std::optional<Matrix> pd_inverse(const Matrix& x, double* logdet) {
    const std::size_t p = x.rows();
    linalg::SemidefiniteCholesky chol;
    // a pivot at or below zero (or not finite) stops the factor: no positive-definite inverse
    if (chol.factor(x.storage(), p, 0.0, true) !=
            linalg::SemidefiniteCholesky::Outcome::kFactored ||
        chol.n_dropped() > 0)
        return std::nullopt;
    Matrix inv(p, p);
    const double ld = chol.inverse(inv.storage());
    if (!std::isfinite(ld)) return std::nullopt;
    if (logdet) *logdet = ld;
    return inv;
}

// Newton refinement of the sparse iterate Z on its nonzero pattern. With the zero pairs held at
// zero the objective is smooth (the penalty is a function of each nonzero pair's norm), so a few
// Newton steps, each solved by conjugate gradients on the pattern, take Z from the ADMM's
// tolerance to rounding level. The refined matrices replace Z only when they meet the optimality
// conditions of the whole problem: every precision positive definite, the gradient zero on the
// pattern (the Newton steps have converged), every zero pair inside its subdifferential ball,
// and no nonzero pair turned around (which would mean a wrong pattern). A zero pair outside its
// ball joins the pattern, started at the one-dimensional Newton step along its gradient, and the
// pattern is solved again (a few rounds): near a nonconvex penalty's threshold the ADMM's
// pattern lags behind for hundreds of iterations. Z is kept otherwise, and
// kNotPositiveDefinite reports a Z with an eigenvalue that is not positive (or not finite).
// On kRefined, W holds the inverses of the refined matrices.
//
// `damped` is for penalties with a concave piece, where the pattern's Hessian is indefinite away
// from a local minimum and the ADMM's iterate can be far from any stationary point (on
// collinear data its pairs drift for thousands of iterations). There a Newton system that meets
// non-positive curvature is solved again with the concave curvature left out (a majorization:
// the step still descends), every step is backtracked on the objective (Armijo), and a nonzero
// pair that the full step would turn around leaves the pattern instead of ending the solve.
Refined refine_on_support(Mats& Z, Mats& W, const Mats& S, std::span<const double> n,
                          const penalty::GroupPenalty& pen, bool damped,
                          const RefineBudget& budget) {
    const int pattern_rounds = budget.rounds;
    const int newton_steps = budget.steps;
    const std::size_t K = Z.size(), p = Z[0].rows();
    Vector logdet(K), logdet_try(K);
    W.clear();
    for (std::size_t k = 0; k < K; ++k) {
        std::optional<Matrix> w = pd_inverse(Z[k], &logdet[k]);
        if (!w) return Refined::kNotPositiveDefinite;
        W.push_back(std::move(*w));
    }
    std::vector<Pair> support, zeros;
    for (std::size_t i = 0, g = 0; i < p; ++i)
        for (std::size_t j = i + 1; j < p; ++j, ++g) {
            bool nonzero = false;
            for (const Matrix& z : Z) nonzero = nonzero || z(i, j) != 0.0;
            (nonzero ? support : zeros).push_back({i, j, g});
        }
    // per nonzero pair: the norm u over the populations, p'(u) / u, p''(u) and the unit vector
    Vector d1_over_u, d2, unit;
    double n_max = 0.0, s_max = 0.0;
    for (std::size_t k = 0; k < K; ++k) {
        n_max = std::max(n_max, n[k]);
        for (double v : S[k].storage()) s_max = std::max(s_max, std::abs(v));
    }

    Mats X = Z, start = Z, G(K, Matrix(p, p)), D(K, Matrix(p, p)), R(K, Matrix(p, p)),
         P(K, Matrix(p, p)), HP(K, Matrix(p, p)), Y(K, Matrix(p, p));
    // The pattern (the diagonal and the nonzero pairs) by columns, and its entries i <= j;
    // rebuilt at every Newton step (pairs join and leave between steps).
    std::vector<std::size_t> col_start(p + 1), col_rows;
    std::vector<std::pair<std::size_t, std::size_t>> entries;
    const auto index_pattern = [&] {
        std::vector<std::size_t> count(p, 1);
        for (const Pair& q : support) ++count[q.i], ++count[q.j];
        col_start[0] = 0;
        for (std::size_t j = 0; j < p; ++j) col_start[j + 1] = col_start[j] + count[j];
        col_rows.resize(col_start[p]);
        std::vector<std::size_t> next(col_start.begin(), col_start.end() - 1);
        entries.clear();
        for (std::size_t j = 0; j < p; ++j) {
            col_rows[next[j]++] = j;
            entries.emplace_back(j, j);
        }
        for (const Pair& q : support) {
            col_rows[next[q.j]++] = q.i;
            col_rows[next[q.i]++] = q.j;
            entries.emplace_back(q.i, q.j);
        }
    };
    // out = scale * A in A on the pattern, zero off it, for A and in symmetric and in zero off
    // the pattern. A sparse pattern goes by one axpy of a column of A per pattern entry (A in),
    // then one dot per entry of the result: O(p (p + m)) for m nonzero pairs; one denser than
    // a quarter of the matrix by dense products, which BLAS runs faster there: A in, then the
    // upper triangle of (A in) A (the result is symmetric) by column blocks, 5/8 of a product.
    constexpr std::size_t kTriangleBlocks = 4;
    Matrix AD(p, p), DA(p, p);
    const auto pattern_product = [&](const Matrix& a, const Matrix& in, double scale, Matrix& out) {
        std::fill(out.storage().begin(), out.storage().end(), 0.0);
        if (4 * col_rows.size() > p * p) {
            blas::dgemm_colmajor(false, false, p, p, p, 1.0, a.data(), p, in.data(), p, 0.0,
                                 AD.data(), p);
            for (std::size_t b = 0; b < kTriangleBlocks; ++b) {
                const std::size_t c0 = p * b / kTriangleBlocks, c1 = p * (b + 1) / kTriangleBlocks;
                if (c1 > c0)
                    blas::dgemm_colmajor(false, false, c1, c1 - c0, p, scale, AD.data(), p,
                                         a.data() + c0 * p, p, 0.0, DA.data() + c0 * p, p);
            }
            for (const auto& [i, j] : entries) out(i, j) = out(j, i) = DA(i, j);  // i <= j
            return;
        }
        std::fill(AD.storage().begin(), AD.storage().end(), 0.0);
        for (std::size_t j = 0; j < p; ++j)
            for (std::size_t e = col_start[j]; e < col_start[j + 1]; ++e) {
                const std::size_t r = col_rows[e];
                blas::daxpy(p, in(r, j), a.data() + r * p, AD.data() + j * p);
            }
        // DA = in A = (A in)^T
        for (std::size_t j = 0; j < p; ++j)
            for (std::size_t i = 0; i < p; ++i) DA(i, j) = AD(j, i);
        for (const auto& [i, j] : entries)
            out(i, j) = out(j, i) =
                scale * blas::ddot(p, a.data() + i * p, 1, DA.data() + j * p, 1);
    };
    // the concave curvature left out of the Hessian (damped solves only)
    bool majorize = false;
    // HP = the Hessian on the pattern applied to P (symmetric in, symmetric out)
    const auto hessian = [&](const Mats& in, Mats& out) {
        for (std::size_t k = 0; k < K; ++k) pattern_product(W[k], in[k], n[k], out[k]);
        for (std::size_t s = 0; s < support.size(); ++s) {
            const Pair& q = support[s];
            const double second = majorize ? std::max(d2[s], 0.0) : d2[s];
            double along = 0.0;
            for (std::size_t k = 0; k < K; ++k) along += unit[s * K + k] * in[k](q.i, q.j);
            for (std::size_t k = 0; k < K; ++k) {
                const double uk = unit[s * K + k], dk = in[k](q.i, q.j);
                const double h = second * uk * along + d1_over_u[s] * (dk - uk * along);
                out[k](q.i, q.j) += h;
                out[k](q.j, q.i) += h;
            }
        }
    };

    // out = X_k in X_k / n_k on the pattern: the inverse of the log-det part of the Hessian
    // off the pattern, a close preconditioner on it
    const auto precondition = [&](const Mats& in, Mats& out) {
        for (std::size_t k = 0; k < K; ++k) pattern_product(X[k], in[k], 1.0 / n[k], out[k]);
    };

    // preconditioned conjugate gradients for H D = -G, to `forcing` of the gradient's norm;
    // false on a direction of non-positive curvature, or once a damped refinement's budget is
    // spent
    std::size_t cg_left = budget.cg_total;
    const auto conjugate_gradients = [&](std::size_t max_cg, double forcing) -> bool {
        for (std::size_t k = 0; k < K; ++k) {
            std::fill(D[k].storage().begin(), D[k].storage().end(), 0.0);
            for (std::size_t e = 0; e < G[k].size(); ++e) R[k].storage()[e] = -G[k].storage()[e];
        }
        precondition(R, Y);
        for (std::size_t k = 0; k < K; ++k) P[k] = Y[k];
        const double rr_stop = forcing * forcing * dot(R, R);
        double ry = dot(R, Y);
        for (std::size_t it = 0; it < max_cg && dot(R, R) > rr_stop; ++it) {
            check_interrupt();
            if (damped && cg_left == 0) return false;
            if (damped) --cg_left;
            hessian(P, HP);
            const double curv = dot(P, HP);
            if (!(curv > 0.0)) return false;  // no strict minimum on the pattern
            const double a = ry / curv;
            for (std::size_t k = 0; k < K; ++k)
                for (std::size_t e = 0; e < D[k].size(); ++e) {
                    D[k].storage()[e] += a * P[k].storage()[e];
                    R[k].storage()[e] -= a * HP[k].storage()[e];
                }
            precondition(R, Y);
            const double ry_next = dot(R, Y);
            const double beta = ry_next / ry;
            for (std::size_t k = 0; k < K; ++k)
                for (std::size_t e = 0; e < P[k].size(); ++e)
                    P[k].storage()[e] = Y[k].storage()[e] + beta * P[k].storage()[e];
            ry = ry_next;
        }
        return true;
    };

    // The objective at x (log-determinants given): sum_k n_k (<S_k, x_k> - log det x_k) plus
    // the penalty of every pair, counted in both triangles as the gradient above counts it.
    const std::size_t n_values = damped ? p * (p - 1) / 2 * K : 0;
    const Groups pair_groups = Groups::contiguous_blocks(n_values, K);
    Vector pair_values(n_values);
    const auto objective = [&](const Mats& x, const Vector& ld) {
        double f = 0.0;
        for (std::size_t k = 0; k < K; ++k) {
            double tr = 0.0;
            for (std::size_t e = 0; e < x[k].size(); ++e)
                tr += S[k].storage()[e] * x[k].storage()[e];
            f += n[k] * (tr - ld[k]);
        }
        for (std::size_t i = 0, g = 0; i < p; ++i)
            for (std::size_t j = i + 1; j < p; ++j, ++g)
                for (std::size_t k = 0; k < K; ++k) pair_values[g * K + k] = x[k](i, j);
        return f + 2.0 * pen.value(pair_values, pair_groups);
    };

    // W and logdet from X; false unless every X_k is positive definite
    const auto invert = [&]() -> bool {
        for (std::size_t k = 0; k < K; ++k) {
            std::optional<Matrix> w = pd_inverse(X[k], &logdet[k]);
            if (!w) return false;
            W[k] = std::move(*w);
        }
        return true;
    };

    // The trial point X + t D with the pairs in `held` at zero, into X_try, W_try and
    // logdet_try; false unless every matrix is positive definite
    Mats X_try(K, Matrix(p, p)), W_try(K);
    const auto try_point = [&](double t, std::span<const Pair> held) -> bool {
        for (std::size_t k = 0; k < K; ++k) {
            for (std::size_t e = 0; e < X[k].size(); ++e)
                X_try[k].storage()[e] = X[k].storage()[e] + t * D[k].storage()[e];
            for (const Pair& q : held) X_try[k](q.i, q.j) = X_try[k](q.j, q.i) = 0.0;
            std::optional<Matrix> w = pd_inverse(X_try[k], &logdet_try[k]);
            if (!w) return false;
            W_try[k] = std::move(*w);
        }
        return true;
    };
    const auto accept_trial = [&] {
        std::swap(X, X_try);
        std::swap(W, W_try);
        std::swap(logdet, logdet_try);
    };

    // Armijo backtracking along D from X, from step t (damped solves): X, W and logdet move to
    // the accepted point; returns the step length, 0 when no step decreases the objective enough
    const auto line_search = [&](double t) -> double {
        const double slope = dot(G, D);
        if (!(slope < 0.0)) return 0.0;
        const double f0 = objective(X, logdet);
        // near the solution the decrease falls below the rounding of the objective's terms
        const double rounding = 1e-12 * std::abs(f0);
        for (; t > 1e-12; t *= 0.5)
            if (try_point(t, {}) &&
                objective(X_try, logdet_try) <= f0 + 1e-4 * t * slope + rounding) {
                accept_trial();
                return t;
            }
        return 0.0;
    };

    // Pairs that the full step turns around (their component along themselves changes sign:
    // through zero, where the penalty has a kink) leave the pattern, held at zero. Tried in
    // order: the full step with every such pair held at zero, where the objective falls as its
    // slope along the move promises (Armijo); every such pair zeroed at X; else the step to where
    // the first of them turns, that pair zeroed; the last two only where the objective does not
    // increase. Returns true when pairs left; else tau is the fraction of the step at which the
    // first pair turns (1 when none does). (Dropping one pair per Newton step cost a re-weighting
    // of the graphical MCP on a singular correlation twenty Newton solves.)
    std::vector<Pair> turned, held;
    std::vector<double> turns_at;  // per turned pair, the fraction of the step where it turns
    const auto drop_turned = [&](double& tau) -> bool {
        turned.clear();
        turns_at.clear();
        tau = 1.0;
        std::size_t first = support.size();
        for (std::size_t s = 0; s < support.size(); ++s) {
            const Pair& q = support[s];
            double xx = 0.0, xd = 0.0;
            for (std::size_t k = 0; k < K; ++k) {
                xx += X[k](q.i, q.j) * X[k](q.i, q.j);
                xd += X[k](q.i, q.j) * D[k](q.i, q.j);
            }
            if (xx + xd > 0.0) continue;
            turned.push_back(q);
            turns_at.push_back(xx / -xd);  // <x, x + t d> = 0
            if (turns_at.back() < tau) {
                tau = turns_at.back();
                first = s;
            }
        }
        if (turned.empty()) return false;
        // a point is taken only where the objective does not increase
        const double f0 = objective(X, logdet), rounding = 1e-12 * std::abs(f0);
        const auto descends = [&] { return objective(X_try, logdet_try) <= f0 + rounding; };
        // backtracked from the full step while some pair turns within it: the pairs turned by
        // step t held at zero
        const auto projected_step = [&] {
            for (double t = 1.0; t > tau; t *= 0.5) {
                held.clear();
                for (std::size_t s = 0; s < turned.size(); ++s)
                    if (turns_at[s] <= t) held.push_back(turned[s]);
                if (!try_point(t, held)) continue;
                double slope = 0.0;
                for (std::size_t k = 0; k < K; ++k)
                    for (std::size_t e = 0; e < X[k].size(); ++e)
                        slope += G[k].storage()[e] * (X_try[k].storage()[e] - X[k].storage()[e]);
                if (slope < 0.0 && objective(X_try, logdet_try) <= f0 + 1e-4 * slope + rounding) {
                    turned = held;
                    return true;
                }
            }
            return false;
        };
        if (!projected_step() && !(try_point(0.0, turned) && descends())) {
            turned.assign(1, support[first]);
            if (!(try_point(tau, turned) && descends())) return false;
        }
        accept_trial();
        for (const Pair& q : turned) {
            zeros.push_back(q);
            std::erase_if(support, [&](const Pair& r) { return r.g == q.g; });
        }
        return true;
    };

    // Newton steps on the current pattern until they settle; false when they cannot
    const auto solve_pattern = [&]() -> bool {
        for (int newton = 0; newton < newton_steps; ++newton) {
            check_interrupt();
            const std::size_t m = support.size();
            index_pattern();
            d1_over_u.assign(m, 0.0);
            d2.assign(m, 0.0);
            unit.assign(m * K, 0.0);
            const std::size_t max_cg = std::min<std::size_t>(K * (p + m) + 10, budget.cg_per_step);
            // gradient on the pattern: n_k (S_k - W_k) plus p'(u) t / u on the nonzero pairs
            for (std::size_t k = 0; k < K; ++k) {
                for (std::size_t e = 0; e < G[k].size(); ++e)
                    G[k].storage()[e] = n[k] * (S[k].storage()[e] - W[k].storage()[e]);
                for (const Pair& z : zeros) G[k](z.i, z.j) = G[k](z.j, z.i) = 0.0;
            }
            for (std::size_t s = 0; s < m; ++s) {
                const Pair& q = support[s];
                double u2 = 0.0;
                for (std::size_t k = 0; k < K; ++k) u2 += X[k](q.i, q.j) * X[k](q.i, q.j);
                const double u = std::sqrt(u2);
                const auto der = pen.norm_derivatives(q.g, u);
                if (!der || !(u > 0.0)) return false;
                d1_over_u[s] = der->first / u;
                d2[s] = der->second;
                for (std::size_t k = 0; k < K; ++k) {
                    unit[s * K + k] = X[k](q.i, q.j) / u;
                    G[k](q.i, q.j) += der->first * unit[s * K + k];
                    G[k](q.j, q.i) = G[k](q.i, q.j);
                }
            }
            // An inexact Newton step: the system is solved to a share of the gradient that
            // shrinks with it (the square root of its size on the data's scale, between 1e-6
            // and 0.1), which keeps the steps' superlinear rate near the solution and spares
            // the conjugate gradients far from it (a re-weighting of the graphical MCP on a
            // singular 150 x 150 correlation took 740 iterations a step at a fixed 1e-6).
            const double relative = max_abs(G) / (n_max * s_max);
            if (relative <= budget.gradient_tol) return true;
            const double forcing = std::isfinite(relative)
                                       ? std::clamp(std::sqrt(relative), kMinForcing, kMaxForcing)
                                       : kMinForcing;
            majorize = false;
            bool solved = conjugate_gradients(max_cg, forcing);
            if (!solved && damped) {
                majorize = true;
                solved = conjugate_gradients(max_cg, forcing);
            }
            if (!solved) return false;
            if (!damped) {
                for (std::size_t k = 0; k < K; ++k)
                    for (std::size_t e = 0; e < X[k].size(); ++e)
                        X[k].storage()[e] += D[k].storage()[e];
                if (!invert()) return false;
                const double step = max_abs(D);
                if (!std::isfinite(step)) return false;
                if (step <= 1e-10 * max_abs(X)) return true;
                continue;
            }
            double tau = 1.0;
            if (drop_turned(tau)) continue;
            // no pair may turn within the step when none could leave the pattern
            const double t = line_search(tau < 1.0 ? 0.5 * tau : 1.0);
            if (!(t > 0.0)) return false;
            const double step = t * max_abs(D);
            if (!std::isfinite(step)) return false;
            if (t == 1.0 && step <= 1e-10 * max_abs(X)) return true;
        }
        return false;
    };

    // a zero pair is optimal when the norm of its gradients is at most p'(0+), up to rounding
    // of the gradients' scale
    const double slack = 1e-9 * n_max * s_max;
    Vector grad(K);
    for (int round = 0; round < pattern_rounds; ++round) {
        if (!solve_pattern()) return Refined::kKept;
        // (a damped solve has dropped the pairs its steps would turn around)
        for (const Pair& q : damped ? std::vector<Pair>{} : support) {
            double turn = 0.0;
            for (std::size_t k = 0; k < K; ++k) turn += X[k](q.i, q.j) * start[k](q.i, q.j);
            if (!(turn > 0.0)) return Refined::kKept;
        }
        std::vector<Pair> kept;
        bool joined = false;
        for (const Pair& z : zeros) {
            for (std::size_t k = 0; k < K; ++k) grad[k] = n[k] * (S[k](z.i, z.j) - W[k](z.i, z.j));
            const auto der = pen.norm_derivatives(z.g, 0.0);
            if (!der) return Refined::kKept;
            double g2 = 0.0;
            for (double v : grad) g2 += v * v;
            const double norm = std::sqrt(g2);
            if (norm <= der->first * (1.0 + 1e-9) + slack) {
                kept.push_back(z);
                continue;
            }
            // the step along -grad that the log-det curvature of the pair alone would take
            double curv = 0.0;
            for (std::size_t k = 0; k < K; ++k)
                curv = std::max(curv, n[k] * (W[k](z.i, z.i) * W[k](z.j, z.j) +
                                              W[k](z.i, z.j) * W[k](z.i, z.j)));
            const double len = (norm - der->first) / curv;
            if (!(len > 0.0 && std::isfinite(len))) return Refined::kKept;
            for (std::size_t k = 0; k < K; ++k)
                X[k](z.i, z.j) = X[k](z.j, z.i) = -len * grad[k] / norm;
            support.push_back(z);
            joined = true;
        }
        if (!joined) {
            Z = std::move(X);
            return Refined::kRefined;
        }
        zeros = std::move(kept);
        start = X;
        if (!invert()) return Refined::kKept;
    }
    return Refined::kKept;
}

}  // namespace dunmo::solver::detail
