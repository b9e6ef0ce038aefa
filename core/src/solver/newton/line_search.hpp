// The step-length rules of the proximal-Newton loop: the damped (halving) step, the extension of
// a long step along its direction, and the tests for a loss + penalty that falls without end.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "dunmo/design/working_columns.hpp"
#include "solver/newton/newton_step.hpp"

namespace dunmo::solver::detail {

// Damped step from `from` towards `to`: the first of the steps 1, 1/2, ..., 2^-max_halvings
// (further, up to 2^-80, while the step moves a coefficient by more than 1) with
// objective(candidate) <= f_from (up to rounding) replaces `from` and its objective is
// returned; nothing (and `from` unchanged) when none decreases the objective. `coords`, when
// given, lists every coordinate where `from` and `to` may differ.
template <class Objective>
std::optional<double> damped_step(Vector& from, const Vector& to, double f_from,
                                  const Objective& objective, int max_halvings,
                                  const std::vector<std::size_t>* coords = nullptr) {
    // rounding allowance: close to the optimum a step changes loss + penalty by less than the
    // noise of evaluating it, and must not be refused for that
    const double slack = 1e-14 * std::fmax(1.0, std::fabs(f_from));
    Vector cand = to;
    double t = 1.0;
    // (from and to agree outside coords: the loops visit coords only)
    const auto each = [&](const auto& f) {
        if (coords)
            for (std::size_t j : *coords) f(j);
        else
            for (std::size_t j = 0; j < cand.size(); ++j) f(j);
    };
    double reach = 0.0;  // max_j |to_j - from_j|
    each([&](std::size_t j) { reach = std::fmax(reach, std::fabs(to[j] - from[j])); });
    // past max_halvings the halving goes on while the step still moves a coefficient by more
    // than 1: a step that long comes from a model far from the point (counts of 1e17 seen from a
    // predictor of 0 ask for a step of 1e17), and a shorter one still descends
    const bool far = std::isfinite(reach) && reach > 1.0;
    for (int halving = 0; halving <= max_halvings || (far && halving < 80 && t * reach > 1.0);
         ++halving) {
        if (halving > 0) {
            t *= 0.5;
            // cand = from + t * (to - from)
            each([&](std::size_t j) { cand[j] = from[j] + t * (to[j] - from[j]); });
        }
        const double f = objective(cand);
        if (f <= f_from + slack) {
            from.swap(cand);
            return f;
        }
    }
    return std::nullopt;
}

// Whether loss + penalty falls along the whole ray c beta, c >= 1: the loss does (a
// separating logistic fit) and doubling beta leaves the penalty as it is (every penalised
// non-zero coefficient where MCP or SCAD is flat; a convex penalty never is, except on
// unpenalised coefficients alone). No step from there ends at a minimiser on that ray: the
// steps only grow the coefficients.
template <NewtonStep Step>
bool falls_along_ray(const DesignMatrix& X, const GlmDatafit& datafit, const Vector& beta,
                     Step& step) {
    if (!datafit.falls_along_ray(X, beta)) return false;
    Vector twice(beta.size());
    for (std::size_t j = 0; j < beta.size(); ++j) twice[j] = 2.0 * beta[j];
    const double pen = step.penalty_value(beta);
    return std::isfinite(pen) && step.penalty_value(twice) == pen;
}

// Whether loss + penalty falls without end from beta along one of its non-zero coefficients:
// the loss does along that column (falls_along_column) and doubling the coefficient leaves the
// penalty as it is (lambda 0, weight 0, MCP or SCAD past their knots). A fit running off along
// it has no minimiser to converge to; its steps shrink only as the curvature underflows (a Cox
// fit whose binary column ranks every event first in its risk set stopped at a coefficient of
// 3e6, flagged converged). `coords`, when given, lists every coordinate that may be non-zero.
template <NewtonStep Step>
bool runs_off_along_a_column(const DesignMatrix& X, const GlmDatafit& datafit, const Vector& beta,
                             Step& step, const std::vector<std::size_t>* coords) {
    // (a step that can tell it from coefficient j's own term answers first, reading no
    // column; else the loss's test: a loss that never falls along a column answers at once,
    // where the penalty's test sums the penalty over the coefficients)
    Vector scratch;
    const auto runs_off = [&](std::size_t j) {
        if (beta[j] == 0.0) return false;
        if constexpr (TellsFlatTerms<Step>) {
            if (step.flat_past(j, beta, scratch) == false) return false;
        }
        if (!datafit.falls_along_column(X, j, beta[j] > 0.0 ? 1.0 : -1.0)) return false;
        Vector twice = beta;
        twice[j] *= 2.0;
        const double pen = step.penalty_value(beta);
        return std::isfinite(pen) && step.penalty_value(twice) == pen;
    };
    if (coords) return std::any_of(coords->begin(), coords->end(), runs_off);
    for (std::size_t j = 0; j < beta.size(); ++j)
        if (runs_off(j)) return true;
    return false;
}

// Newton steps that move a coefficient by more than this are long: the model is far from
// the point. At most kMaxDoublings doublings extend one (extended_step).
inline constexpr double kLongStep = 1.0;
inline constexpr int kMaxDoublings = 10;

// A long Newton step taken in full on a loss that may fall along a ray goes on along its
// direction, doubling its length while loss + penalty falls strictly. A logistic fit nearing
// separation has vanishing weights and a model solved to the sweep cap: each step grew the
// fit by about the same amount, and the march to separation took ten Newton steps at each
// of several lambdas (n = 2 000, p = 800: with the doublings separation comes two lambdas
// earlier, and the path takes a fifth fewer sweeps). beta: the full step's end (objective f);
// from: its start. Returns the objective at the new beta.
template <class Objective>
double extended_step(Vector& beta, const Vector& from, double f, const Objective& objective) {
    Vector d(beta.size()), cand(beta.size());
    for (std::size_t j = 0; j < beta.size(); ++j) d[j] = beta[j] - from[j];
    double t = 1.0;
    for (int k = 0; k < kMaxDoublings; ++k) {
        t *= 2.0;
        for (std::size_t j = 0; j < beta.size(); ++j) cand[j] = from[j] + t * d[j];
        const double fc = objective(cand);
        if (!(fc < f)) break;
        beta.swap(cand);
        f = fc;
    }
    return f;
}

// Steps whose length rescaled_step changes: at least this factor (below it the point gained
// does not pay for the product at it and the read of its columns that its test then takes, where
// the step's end has its solve's certificate: Cox lasso 5 000 x 500 on the benchmark's grid,
// 2.5% slower at 1.2, level with no rescaling at 1.5; 2 000 x 512 gains as much at 1.5 as at
// 1.2), at most kMaxRescale.
inline constexpr double kMinRescale = 1.5;
inline constexpr double kMaxRescale = 4.0;

// The loss's curvature along a full step from `from` to `beta` against its model's, for a
// working response tied in one sample (one free shift of every row: the Cox loss, whose working
// weights are the diagonal of a curvature that couples the samples of each risk set). Along a
// lambda's first step the two agree (within 0.3%); along the steps after it the weights read
// the curvature 1.3-1.9 times too high, so that each such step closed only about half of what
// was left and a lambda took three steps to meet its optimality conditions. The step's end
// being the model's minimum along it, loss + penalty is least near t = c_model / c_loss times
// the step (c_loss from the loss at both ends and its slope at the start, on the products the
// loop took there; c_model the working weights' about their weighted mean): the point there
// replaces beta where it lowers loss + penalty (a coefficient that would cross zero on the way
// stops at zero, one at zero stays there). `loss(b)` and `objective(b)` as the loop's (f:
// objective(beta)); `coords` as for damped_step. Returns the objective at the new beta.
template <class Loss, class Objective>
double rescaled_step(const DesignMatrix& X, const datafit::WorkingResponse& s, Vector& beta,
                     const Vector& from, double f, const Loss& loss, const Objective& objective,
                     const std::vector<std::size_t>* coords) {
    if (s.tied_samples != 1) return f;
    const Vector eta0 = X.matvec(from);
    const Vector eta1 = X.matvec(beta);
    // (slope: n times the loss's slope along the step at its start)
    double slope = 0.0, sw = 0.0, swv = 0.0, swvv = 0.0;
    for (std::size_t i = 0; i < eta0.size(); ++i) {
        const double v = eta1[i] - eta0[i];
        const double wv = s.w[i] * v;
        slope += wv * (eta0[i] - s.z[i]);
        sw += s.w[i];
        swv += wv;
        swvv += wv * v;
    }
    const double n = static_cast<double>(eta0.size());
    const double c_model = (swvv - swv * swv / sw) / n;
    const double l0 = loss(from);
    const double fall = l0 - loss(beta);
    // (a fall within the rounding of the loss reads no curvature)
    if (!(fall > 64.0 * std::numeric_limits<double>::epsilon() * std::fmax(1.0, std::fabs(l0))))
        return f;
    const double c_loss = -2.0 * (fall + slope / n);
    if (!(c_loss > 0.0 && c_model > 0.0)) return f;
    const double t = std::fmin(c_model / c_loss, kMaxRescale);
    if (!(t >= kMinRescale)) return f;
    Vector cand = beta;
    // The candidate's product from the two at hand, eta0 + t (eta1 - eta0), less the columns
    // whose coefficient that line does not give it (stopped at zero, or left there): no read of
    // every non-zero column for its loss (Cox singleton groups 2 000 x 512: 46 such products).
    const auto* Xw = dynamic_cast<const design::WorkingColumns*>(&X);
    Vector eta;
    if (Xw) {
        eta.resize(eta0.size());
        for (std::size_t i = 0; i < eta.size(); ++i) eta[i] = eta0[i] + t * (eta1[i] - eta0[i]);
    }
    const auto each = [&](std::size_t j) {
        const double c = from[j] + t * (beta[j] - from[j]);
        if (beta[j] != 0.0) cand[j] = (c > 0.0) == (beta[j] > 0.0) ? c : 0.0;
        if (Xw && cand[j] != c) X.col_axpy(j, cand[j] - c, eta);
    };
    if (coords)
        for (std::size_t j : *coords) each(j);
    else
        for (std::size_t j = 0; j < cand.size(); ++j) each(j);
    if (Xw) {
        if (coords)
            Xw->remember_in_set(cand, std::move(eta));
        else
            Xw->remember(cand, std::move(eta));
    }
    const double fc = objective(cand);
    if (!(fc < f)) return f;
    beta.swap(cand);
    return fc;
}

}  // namespace dunmo::solver::detail
