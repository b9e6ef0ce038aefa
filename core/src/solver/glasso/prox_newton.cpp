// Proximal Newton steps for the graphical MCP / SCAD. The smooth part -log det Theta +
// tr(S Theta) has the quadratic model tr(G D) + tr(W D W D) / 2 at Theta (W = Theta^-1,
// G = S - W); with the edge penalty itself added, the model of one pair (i, j) along
// D_ij = D_ji = mu is a mu^2 / 2 + b mu + pen(|c + mu|), up to a factor 2 (both triangles),
// with a = w_ij^2 + w_ii w_jj, b = g_ij + (W D W)_ij and c = theta_ij + D_ij: its minimizer is
// the penalty's proximal map at c - b / a with step 1 / a (the global one where the pair's
// problem is not convex). (W D W)_ij is W's column i against column j of U = D W, kept up to
// date by two row updates per move. The step is backtracked on the objective (Armijo, every
// trial point positive definite by its Cholesky factor).
#include "solver/glasso/prox_newton.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "dunmo/blas.hpp"
#include "dunmo/groups.hpp"
#include "dunmo/interrupt.hpp"
#include "solver/glasso/pattern_newton.hpp"

namespace dunmo::solver::detail {

namespace {

// A step's sweeps: at least kSweeps (step k: kSweeps + k, at most the caller's cap), until one
// moves no entry by more than kSettled of the step's largest. Measured on AR(1) samples
// (p = 100, 200, n = 3p) and n = p = 200 at 0.05-0.1 lambda_max: tighter inner solves take
// fewer steps but more time; looser ones (one sweep a step at first) double the steps.
constexpr std::size_t kSweeps = 10;
constexpr double kSettled = 1e-2;

// Steps that converge halve the least violation so far within a few steps (near the solution
// every step: SCAD on breast_cancer correlations at 0.5 lambda_max goes 4e-6, 1e-7, 6e-8, 3e-8,
// 2e-8, 7e-9), though far from it the violation can rise and fall for twenty steps while the
// pattern settles (MCP on AR(1), p = 100, at 0.05 lambda_max: 27 steps between 9e-4 and 2e-2,
// then 14 to 5e-10). kStallSteps steps without halving it are a crawl: MCP on breast_cancer
// correlations at 0.5 lambda_max went from 0.17 to 0.019 in 94 steps (4 s at max_outer_iter
// 10^4), where the re-weightings after it finish in two.
constexpr std::size_t kStallSteps = 20;

}  // namespace

double stationarity_violation(const Matrix& theta, const Matrix& W, const Matrix& S,
                              const penalty::GroupPenalty& pen) {
    const std::size_t p = theta.rows();
    double worst = 0.0;
    const auto note = [&](double v) { worst = v > worst || std::isnan(v) ? v : worst; };
    for (std::size_t i = 0, g = 0; i < p; ++i) {
        note(std::fabs(S(i, i) - W(i, i)));
        for (std::size_t j = i + 1; j < p; ++j, ++g) {
            const double t = theta(i, j), u = std::fabs(t);
            const auto der = pen.norm_derivatives(g, u);
            const double grad = S(i, j) - W(i, j);
            const double slope = der ? der->first : std::numeric_limits<double>::quiet_NaN();
            if (std::isnan(slope)) note(slope);
            note(t == 0.0 ? std::fmax(std::fabs(grad) - slope, 0.0)
                          : std::fabs(grad + std::copysign(slope, t)));
        }
    }
    return worst;
}

Vector pair_weights(const Matrix* E, std::size_t p) {
    Vector w(p * (p - 1) / 2, 1.0);
    if (E)
        for (std::size_t i = 0, g = 0; i < p; ++i)
            for (std::size_t j = i + 1; j < p; ++j, ++g) w[g] = (*E)(i, j);
    return w;
}

ProxNewtonOutcome prox_newton_steps(Matrix& theta, const Matrix& S,
                                    const penalty::SeparableAsGroup& pen, std::size_t max_steps,
                                    std::size_t max_sweeps, double tol, double handoff) {
    const std::size_t p = theta.rows(), n_pairs = p * (p - 1) / 2;
    ProxNewtonOutcome out;
    double logdet = 0.0;
    out.inverse = pd_inverse(theta, &logdet);
    if (!out.inverse) return out;

    const Groups pair_groups = Groups::contiguous_blocks(n_pairs, 1);
    Vector pair_values(n_pairs);
    // the penalty of every pair of x, counted in both triangles
    const auto penalty_of = [&](const Matrix& x) {
        for (std::size_t i = 0, g = 0; i < p; ++i)
            for (std::size_t j = i + 1; j < p; ++j, ++g) pair_values[g] = x(i, j);
        return 2.0 * pen.value(pair_values, pair_groups);
    };
    const auto objective = [&](const Matrix& x, double ld) {
        double tr = 0.0;
        for (std::size_t e = 0; e < x.size(); ++e) tr += S.storage()[e] * x.storage()[e];
        return tr - ld + penalty_of(x);
    };

    struct Free {
        std::size_t i, j, g;
    };
    std::vector<Free> free;
    std::vector<char> pattern, last_pattern;
    Matrix D(p, p), U(p, p), trial(p, p);
    // U(i, :) += mu W(j, :) (W symmetric: its column j)
    const auto add_row = [&](std::size_t i, double mu, std::size_t j) {
        const double* wj = out.inverse->data() + j * p;
        double* u = U.data();
        for (std::size_t k = 0; k < p; ++k) u[k * p + i] += mu * wj[k];
    };
    // the least violation so far, and as it stood kStallSteps steps back
    double best = std::numeric_limits<double>::infinity();
    std::vector<double> recent(kStallSteps, best);
    for (std::size_t step = 0; step < max_steps; ++step) {
        check_interrupt();
        const Matrix& W = *out.inverse;
        const double violation = stationarity_violation(theta, W, S, pen);
        if (violation <= tol) {
            out.stationary = true;
            return out;
        }
        if (std::isnan(violation)) return out;
        // the start's violation is not the steps' own: from the lasso's precision the first
        // step can raise it tenfold before the steps bring it down
        if (step > 0) best = std::fmin(best, violation);
        double& back = recent[step % kStallSteps];
        if (!(best <= 0.5 * back) && step >= kStallSteps) return out;
        back = best;
        // within handoff on the last step's pattern: Newton steps on the pattern finish
        pattern.clear();
        for (std::size_t i = 0; i < p; ++i)
            for (std::size_t j = i + 1; j < p; ++j) pattern.push_back(theta(i, j) != 0.0);
        if (step > 0 && violation <= handoff && pattern == last_pattern) return out;
        std::swap(pattern, last_pattern);
        free.clear();
        for (std::size_t i = 0, g = 0; i < p; ++i)
            for (std::size_t j = i + 1; j < p; ++j, ++g)
                if (theta(i, j) != 0.0 || std::fabs(S(i, j) - W(i, j)) > pen.slope(g, 0.0))
                    free.push_back({i, j, g});
        std::fill(D.storage().begin(), D.storage().end(), 0.0);
        std::fill(U.storage().begin(), U.storage().end(), 0.0);
        // sweeps until one moves no entry by more than kSettled of the step's largest, at
        // most kSweeps + step of them (the model matters more near the solution)
        const std::size_t cap = std::min(max_sweeps, kSweeps + step);
        bool settled = false;
        for (std::size_t sweep = 0; sweep < cap && !settled; ++sweep) {
            check_interrupt();
            double moved = 0.0;
            for (std::size_t i = 0; i < p; ++i) {
                const double a = W(i, i) * W(i, i);
                const double b =
                    S(i, i) - W(i, i) + blas::ddot(p, W.data() + i * p, 1, U.data() + i * p, 1);
                const double mu = -b / a;
                if (!(mu != 0.0) || !std::isfinite(mu)) continue;
                D(i, i) += mu;
                moved = std::max(moved, std::fabs(mu));
                add_row(i, mu, i);
            }
            for (const Free& f : free) {
                const double a = W(f.i, f.j) * W(f.i, f.j) + W(f.i, f.i) * W(f.j, f.j);
                const double b = S(f.i, f.j) - W(f.i, f.j) +
                                 blas::ddot(p, W.data() + f.i * p, 1, U.data() + f.j * p, 1);
                const double c = theta(f.i, f.j) + D(f.i, f.j);
                double z = c - b / a;
                pen.prox_group(f.g, std::span<double>(&z, 1), 1.0 / a);
                const double mu = z - c;
                if (!(mu != 0.0) || !std::isfinite(mu)) continue;
                D(f.i, f.j) += mu;
                D(f.j, f.i) += mu;
                moved = std::max(moved, std::fabs(mu));
                add_row(f.i, mu, f.j);
                add_row(f.j, mu, f.i);
            }
            double largest = 0.0;
            for (double v : D.storage()) largest = std::max(largest, std::fabs(v));
            settled = moved <= kSettled * largest;
        }
        // the model's decrease less its curvature term: tr(G D) + pen(Theta + D) - pen(Theta)
        for (std::size_t e = 0; e < trial.size(); ++e)
            trial.storage()[e] = theta.storage()[e] + D.storage()[e];
        double decrease = penalty_of(trial) - penalty_of(theta);
        for (std::size_t e = 0; e < D.size(); ++e)
            decrease += (S.storage()[e] - W.storage()[e]) * D.storage()[e];
        if (!(decrease < 0.0)) return out;
        const double f0 = objective(theta, logdet);
        // near the solution the decrease falls below the rounding of the objective's terms
        const double rounding = 1e-12 * std::fabs(f0);
        bool accepted = false;
        for (double t = 1.0; t > 1e-12 && !accepted; t *= 0.5) {
            for (std::size_t e = 0; e < trial.size(); ++e)
                trial.storage()[e] = theta.storage()[e] + t * D.storage()[e];
            double ld = 0.0;
            std::optional<Matrix> w = pd_inverse(trial, &ld);
            if (!w || !(objective(trial, ld) <= f0 + 1e-4 * t * decrease + rounding)) continue;
            std::swap(theta, trial);
            out.inverse = std::move(w);
            logdet = ld;
            accepted = true;
        }
        if (!accepted) return out;
        ++out.steps;
    }
    out.stationary = stationarity_violation(theta, *out.inverse, S, pen) <= tol;
    return out;
}

}  // namespace dunmo::solver::detail
