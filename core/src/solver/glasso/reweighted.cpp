// The graphical lasso under MCP and SCAD: a positive-definite stationary point of
//   -log det Theta + tr(S Theta) + sum_{i != j} pen(|theta_ij|)
// from the lasso's precision by proximal Newton steps on the penalty itself (prox_newton.cpp),
// and where those stop short (coordinate sweeps crawl on the model of an ill-conditioned
// precision), by local linear approximation (Zou and Li 2008). The penalty cannot go into the
// column regressions as the lasso does: a coefficient is -theta_ij / theta_jj, and only a
// homogeneous penalty charges it what the precision entry costs. Each re-weighting is a weighted
// graphical lasso whose edge weights are the penalty's slopes at the current precision (convex,
// so Theta stays positive definite), warm-started from the last; Newton steps on the precision's
// nonzero pattern then take the re-weighted iterate to the stationary point it approaches.
#include "solver/glasso/reweighted.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "dunmo/interrupt.hpp"
#include "dunmo/penalty/factory.hpp"
#include "dunmo/penalty/group.hpp"
#include "dunmo/penalty/separable_as_group.hpp"
#include "solver/glasso/pattern_newton.hpp"
#include "solver/glasso/prox_newton.hpp"
#include "solver/glasso/sweeps.hpp"

namespace dunmo::solver::detail {

namespace {

// Sweeps of one re-weighting by the column sweeps before it is left to Newton steps: warm
// started, a re-weighting settles in a few where the column solves converge.
constexpr std::size_t kSweepsPerStep = 20;
// Coordinate-descent sweeps of a column solve in those sweeps (the lasso's default budget). A
// sweep whose column solves do not all converge within it hands the re-weighting to the Newton
// steps at once: its weights free entries (slopes of zero) on an ill-conditioned W, where the
// column solves crawl whatever their budget (at inner_max_iter 10^6 the 20 sweeps of one
// re-weighting on breast_cancer correlations took 55 s, for the answer the Newton steps give).
constexpr std::size_t kColumnSweeps = 200;

// The proximal Newton steps go on to this stationarity violation (relative to the largest
// variance): rounding level, a step or two past the converged flag's outer_tol.
constexpr double kStationaryTol = 1e-12;
// Where they stop short of it but within this (relative to the largest variance), Newton steps
// on the pattern finish; beyond it the re-weightings take over.
constexpr double kPolishFrom = 1e-6;

// (a + a^T) / 2 entry by entry, so the precision is exactly symmetric
void symmetrize(Matrix& a) {
    for (std::size_t j = 0; j < a.cols(); ++j)
        for (std::size_t i = j + 1; i < a.rows(); ++i)
            a(i, j) = a(j, i) = 0.5 * (a(i, j) + a(j, i));
}

}  // namespace

// Budget: max_outer_iter bounds the column sweeps of the first step (the lasso) and the
// proximal Newton steps after it together (each with at most inner_max_iter sweeps of its
// model; they end where they crawl), and on its own the re-weightings that follow where those
// stop short; outer_iter counts all three (a re-weighting counts once, whether its sweeps, at
// most kSweepsPerStep, or Newton steps solved it), so it stays below 2 max_outer_iter;
// max_w_delta is the last sweep's change of W. The lasso's sweeps use inner_max_iter, inner_tol
// and outer_tol; a re-weighting's sweeps the same with at most kColumnSweeps per column solve;
// the Newton solves on the pattern have caps of their own (kGlassoRefine; a re-weighting's,
// kReweightRefine, stops at the accuracy its slopes need).
GlassoResult reweighted_glasso(const Matrix& S, const Matrix* E,
                               const penalty::ScalarPenaltyFactory& factory,
                               const GlassoOptions& options, Matrix W) {
    const std::size_t p = W.rows(), n_pairs = p * (p - 1) / 2;
    const double lambda = factory.lambda();
    // the fitted problem's S: the starting diagonal (S_ii plus the offset, or the warm start's)
    // is the one the sweeps keep, as for the lasso
    Matrix S_fit = S;
    double w_scale = 1.0;
    for (std::size_t i = 0; i < p; ++i) {
        S_fit(i, i) = W(i, i);
        w_scale = std::fmax(w_scale, std::fabs(W(i, i)));
    }
    // the edge penalty, one group per pair i < j in the order (0, 1), (0, 2), ..., (1, 2), ...
    const penalty::SeparableAsGroup pen(factory.build(pair_weights(E, p)), lambda);

    // First step: at Theta = 0 every slope is lambda times its weight, the plain lasso, fitted
    // by the column sweeps exactly as solve_glasso_lasso fits it.
    GlassoResult res;
    Matrix B(p, p, Layout::RowMajor);
    const SweepOutcome out =
        column_sweeps(W, B, S, E, penalty::LassoFactory(lambda), options, options.max_outer_iter);
    res.outer_iter = out.sweeps;
    res.max_w_delta = out.last_delta;
    bool settled = false;  // the last step reached its solution
    Matrix theta = precision_from_sweeps(W, B, settled);
    settled = settled && out.converged;
    std::optional<Matrix> inverse;  // of theta, once known
    if (settled) inverse = pd_inverse(theta);
    settled = settled && inverse;

    // Re-weightings: the weighted lasso at the slopes of the current Theta, by the column
    // sweeps from the last step's W and coefficients while they settle (a few sweeps each), else
    // by damped Newton steps on its pattern from Theta (robust where the sweeps are not: on
    // collinear data a slope that drops to zero frees an entry, and the column solves, slow on
    // an ill-conditioned W, leave W indefinite); every step's solution is positive definite.
    // Once a re-weighting leaves the zero pattern as it was (or the slopes stand still), Newton
    // steps on the penalty itself finish: they reach the stationary point the re-weighting
    // converges to, which can take it hundreds of steps.
    Vector V(n_pairs);
    const auto slopes_at = [&](const Matrix& t) {
        double change = 0.0;
        for (std::size_t i = 0, g = 0; i < p; ++i)
            for (std::size_t j = i + 1; j < p; ++j, ++g) {
                const double v = pen.slope(g, std::fabs(t(i, j)));
                const double d = std::fabs(v - V[g]);
                change = d > change || std::isnan(d) ? d : change;
                V[g] = v;
            }
        return change;
    };
    slopes_at(Matrix(p, p));
    const auto zero_pattern = [](const Matrix& t) {
        std::vector<char> z(t.size());
        for (std::size_t k = 0; k < t.size(); ++k) z[k] = t.storage()[k] == 0.0;
        return z;
    };
    const double n_one = 1.0;
    const std::span<const double> n(&n_one, 1);
    const std::vector<Matrix> Sv{S_fit};
    std::vector<char> zero = zero_pattern(theta), zero_before;
    // A diagonal lasso fit (lambda at or above every |s_ij| / e_ij) is the answer as it stands:
    // the slopes at zero are the lasso's.
    bool diagonal = true;
    for (std::size_t j = 0; j < p && diagonal; ++j)
        for (std::size_t i = 0; i < p && diagonal; ++i) diagonal = i == j || theta(i, j) == 0.0;
    if (settled && diagonal) {
        res.converged = is_positive_definite(theta);
        res.precision = std::move(theta);
        res.covariance = std::move(W);
        return res;
    }
    // Proximal Newton steps on the penalty itself from the lasso's precision; where they stop
    // short of a stationary point, re-weightings go on from where they left off.
    if (settled && res.outer_iter < options.max_outer_iter) {
        ProxNewtonOutcome pn =
            prox_newton_steps(theta, S_fit, pen, options.max_outer_iter - res.outer_iter,
                              std::max<std::size_t>(options.cd.max_iter, 1),
                              kStationaryTol * w_scale, kPolishFrom * w_scale);
        res.outer_iter += pn.steps;
        inverse = std::move(pn.inverse);
        settled = settled && inverse;
        // their last steps can stall on the rounding of the objective short of rounding level:
        // near the stationary point Newton steps on its pattern finish in one or two
        if (settled && !pn.stationary &&
            stationarity_violation(theta, *inverse, S_fit, pen) <= kPolishFrom * w_scale) {
            std::vector<Matrix> Z{theta}, Winv;
            if (refine_on_support(Z, Winv, Sv, n, pen, true, kGlassoRefine) == Refined::kRefined) {
                theta = std::move(Z[0]);
                inverse = std::move(Winv[0]);
            }
        }
    }
    const penalty::LassoFactory unit(1.0);
    GlassoOptions route;  // the re-weightings' column sweeps
    route.cd = options.cd;
    route.cd.max_iter = std::min(options.cd.max_iter, kColumnSweeps);
    route.outer_tol = options.outer_tol;
    Matrix V_full(p, p);  // the slopes as the sweeps read them
    bool sweeps_work = true;
    // (they end at rounding level, or where a step no longer descends there)
    const bool finished = settled && inverse &&
                          stationarity_violation(theta, *inverse, S_fit, pen) <=
                              std::fmin(options.outer_tol, kPolishFrom) * w_scale;
    zero = zero_pattern(theta);
    for (std::size_t reweighting = 0; settled && !finished && reweighting < options.max_outer_iter;
         ++reweighting) {
        check_interrupt();
        const double change = slopes_at(theta);
        std::vector<Matrix> Z{theta}, Winv;
        if ((zero == zero_before || change == 0.0) &&
            refine_on_support(Z, Winv, Sv, n, pen, true, kGlassoRefine) == Refined::kRefined) {
            theta = std::move(Z[0]);
            inverse = std::move(Winv[0]);
            break;
        }
        // a fixed point of the re-weighting (or NaN slopes) is judged below as it is
        if (!(change > 0.0)) break;
        zero_before = std::move(zero);
        if (sweeps_work) {
            for (std::size_t i = 0, g = 0; i < p; ++i)
                for (std::size_t j = i + 1; j < p; ++j, ++g) V_full(i, j) = V_full(j, i) = V[g];
            const Matrix W_kept = W, B_kept = B;
            SweepOutcome step;
            for (std::size_t sweep = 0; sweep < kSweepsPerStep; ++sweep) {
                step = column_sweeps(W, B, S, &V_full, unit, route, 1);
                if (step.converged || !step.columns_converged) break;
            }
            res.max_w_delta = step.last_delta;
            bool schur_positive = false;
            Matrix next = precision_from_sweeps(W, B, schur_positive);
            ++res.outer_iter;
            if (step.converged && schur_positive && is_positive_definite(next)) {
                theta = std::move(next);
                inverse.reset();
                zero = zero_pattern(theta);
                continue;
            }
            // the same re-weighting by Newton steps, and Newton steps from here on (they keep
            // no W and coefficients for the sweeps)
            W = W_kept;
            B = B_kept;
            sweeps_work = false;
        } else {
            ++res.outer_iter;
        }
        const penalty::GroupLasso weighted(V, 1.0);
        Z.assign(1, theta);
        if (refine_on_support(Z, Winv, Sv, n, weighted, true, kReweightRefine) !=
            Refined::kRefined) {
            settled = false;
            break;
        }
        theta = std::move(Z[0]);
        inverse = std::move(Winv[0]);
        zero = zero_pattern(theta);
    }
    symmetrize(theta);
    // the covariance returned is the precision's inverse (when it has one), not the sweeps' W
    if (!inverse) inverse = pd_inverse(theta);
    // converged: a positive-definite precision, stationary to outer_tol (on the scale of W)
    res.converged =
        settled && inverse &&
        stationarity_violation(theta, *inverse, S_fit, pen) <= options.outer_tol * w_scale;
    res.precision = std::move(theta);
    res.covariance = inverse ? std::move(*inverse) : std::move(W);
    return res;
}

}  // namespace dunmo::solver::detail
