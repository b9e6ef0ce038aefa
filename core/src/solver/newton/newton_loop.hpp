// The proximal-Newton loop of one lambda, shared by the separable and the group solvers, and the
// loss's stationarity test at the points it reaches.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <vector>

#include "dunmo/datafit/glm.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/working_columns.hpp"
#include "dunmo/interrupt.hpp"
#include "solver/accel/phased_descent.hpp"
#include "dunmo/solver/config.hpp"
#include "solver/newton/line_search.hpp"
#include "solver/newton/loss_checks.hpp"
#include "solver/newton/newton_step.hpp"
#include "solver/path/newton_records.hpp"
#include "solver/path/stationarity.hpp"
#include "dunmo/solver/results.hpp"

namespace dunmo::solver::detail {

// The proximal-Newton loop shared by the separable and the group solvers, over a NewtonStep.
// `warm_loss`, where given, is the mean loss at the start point as the loop would evaluate it
// (a path's warm start has been evaluated on its way there). `kept`, where given, holds the
// working response at the start point as the loop would take it (used where it is there) and
// ends as the loop's last test's, else empty.
template <NewtonStep Step>
ProxNewtonResult newton_loop(const DesignMatrix& X, const GlmDatafit& datafit, Vector beta,
                             double outer_tol, std::size_t max_outer, Step& step,
                             const double* warm_loss = nullptr, KeptResponse* kept = nullptr);

// The loss's stationarity at a short step's end (stationarity_at) may be this many times
// outer_tol: it measures each coordinate under its own curvature, where the step solved their
// coupled model (a group of correlated columns, a wide support), and reads up to a few times
// the step's size at a point the steps have settled on.
inline constexpr double kStationaryShare = 4.0;
// Steps shorter than this many outer_tol (but not short) have their end point tested for
// stationarity, re-weighted ones (kNearStep) and plain ones (kNearPlainStep, where the point
// must be stationary to kNearPlainShare of outer_tol); see newton_loop.
inline constexpr double kNearStep = 100.0;
inline constexpr double kNearPlainStep = 10.0;
inline constexpr double kNearPlainShare = 0.1;
// Share of the last Newton step's change (and of outer_tol, the floor) an opted-in inner solve
// runs to; see newton_loop.
inline constexpr double kInnerForcing = 0.1;
// Newton iterates per Anderson extrapolation of an opted-in loop, minus one; see newton_loop.
inline constexpr std::size_t kOuterAndersonMemory = 3;

// How far beta is from meeting the optimality conditions of loss + the step's penalty: the
// step's stationarity (path/stationarity.hpp: Distance) on the loss's own model at beta, its
// curvature floored at kWeightFloor per sample (the gradient kept): near separation a softmax
// curvature of 1e-12 would read a gradient at the level of the optimality conditions as a step
// of 1e6. A step that can bound it from the solve of `model` that ended at beta
// (stationarity_bound) answers without reading the columns where that bound is stationary at
// outer_tol (its spread measure at share times outer_tol). `kept` takes the working response at
// beta (unfloored): the next Newton step from beta starts from it.
template <NewtonStep Step>
Distance stationarity_at(const DesignMatrix& X, const GlmDatafit& datafit, const Vector& beta,
                         Step& step, const datafit::LeastSquares& model, double outer_tol,
                         double share, KeptResponse& kept) {
    kept.s = datafit.surrogate_at(X, beta);
    kept.beta = beta;
    const datafit::WorkingResponse& at = *kept.s;
    if constexpr (BoundsStationarity<Step>) {
        const Distance bound = step.stationarity_bound(model, at, beta);
        if (stationary(bound, outer_tol, share)) return bound;
    }
    if (std::none_of(at.w.begin(), at.w.end(), [](double w) { return w < datafit::kWeightFloor; }))
        return step.stationarity(datafit::LeastSquares(at.z, at.w, at.tied_samples), beta);
    datafit::WorkingResponse s = at;
    const Vector eta = X.matvec(beta);
    for (std::size_t i = 0; i < s.w.size(); ++i) {
        if (!(s.w[i] < datafit::kWeightFloor)) continue;
        s.z[i] = eta[i] - s.w[i] * (eta[i] - s.z[i]) / datafit::kWeightFloor;
        s.w[i] = datafit::kWeightFloor;
    }
    return step.stationarity(datafit::LeastSquares(s.z, s.w, s.tied_samples), beta);
}

template <NewtonStep Step>
ProxNewtonResult newton_loop(const DesignMatrix& X, const GlmDatafit& datafit, Vector beta,
                             double outer_tol, std::size_t max_outer, Step& step,
                             const double* warm_loss, KeptResponse* carried) {
    ProxNewtonResult res;
    res.inner_iters.reserve(small_reserve(max_outer));
    // Steps that name the coordinates they move (moving(); null: all) keep every point of the
    // loop equal elsewhere, and the loop's passes over the coefficients visit those only.
    const std::vector<std::size_t>* moving = nullptr;
    if constexpr (NamesMoving<Step>) {
        // (an extrapolation over every coordinate may round the fixed ones)
        static_assert(!AcceleratesOuter<Step>);
        moving = step.moving();
    }
    // The loss of the last two points evaluated: a step starts where the line search accepted a
    // candidate (which an extension or extrapolation it then refused may follow), and the loop's
    // end asks for that point again.
    struct Memo {
        Vector beta;  // the moving entries only, where the step names them
        double loss = 0.0;
        bool set = false;
    };
    Memo memo[2];
    std::size_t newest = 0;
    const auto matches = [&](const Memo& m, const Vector& b) {
        if (!m.set) return false;  // (a NaN entry never matches)
        if (!moving) return b == m.beta;
        for (std::size_t k = 0; k < moving->size(); ++k)
            if (!(b[(*moving)[k]] == m.beta[k])) return false;
        return true;
    };
    const auto remember = [&](const Vector& b, double value) {
        newest ^= 1;
        Memo& m = memo[newest];
        if (moving) {
            m.beta.resize(moving->size());
            for (std::size_t k = 0; k < moving->size(); ++k) m.beta[k] = b[(*moving)[k]];
        } else {
            m.beta = b;
        }
        m.loss = value;
        m.set = true;
    };
    const auto loss = [&](const Vector& b) {
        if (matches(memo[newest], b)) return memo[newest].loss;
        if (matches(memo[newest ^ 1], b)) return memo[newest ^ 1].loss;
        remember(b, datafit.loss(X, b));
        return memo[newest].loss;
    };
    if (warm_loss) remember(beta, *warm_loss);  // the caller's loss at the start point
    const auto objective = [&](const Vector& b) { return loss(b) + step.penalty_value(b); };
    bool fell_back = false;
    double mu_start = 2.0;  // first curvature factor of a safeguarded step
    KeptResponse own;
    KeptResponse& kept = carried ? *carried : own;
    // Inexact Newton: a step whose inner solve stops at the same tolerance as the outer test
    // can leave the model's minimizer far along an ill-conditioned valley, and the next steps
    // crawl along it by about tol each. Steps that may opt in (set_inner_tol) solve to a tenth
    // of the last step's change once that falls towards tol, never looser than before within
    // the loop, never below a tenth of outer_tol.
    double inner_tol = std::numeric_limits<double>::infinity();
    const auto tighten_inner = [&] {
        inner_tol = std::fmax(inner_tol * kTolStep, outer_tol * kMinTolShare);
    };
    constexpr bool kForcing = TakesInnerTol<Step>;
    constexpr bool kExact = TakesExactModel<Step>;
    // Anderson extrapolation of the Newton iterates, for steps that ask for it: where the
    // model only approximates the curvature (the Cox model's diagonal, on a wide design) the
    // steps contract linearly, by about 0.5 each; every kOuterAndersonMemory steps the
    // extrapolated point replaces the iterate when it lowers loss + penalty. The Newton step
    // from it decides convergence as from any iterate.
    std::optional<Anderson> outer_acc;
    if constexpr (AcceleratesOuter<Step>) {
        if (step.outer_acceleration() && max_outer > kOuterAndersonMemory) {
            std::vector<std::size_t> all(beta.size());
            std::iota(all.begin(), all.end(), std::size_t{0});
            outer_acc.emplace(kOuterAndersonMemory, std::move(all), 0);
            outer_acc->reset(beta, beta);
        }
    }
    while (res.outer_iters < max_outer) {
        check_interrupt();
        if constexpr (kForcing) step.set_inner_tol(inner_tol);
        step.prepare(beta);
        const double f_cur = objective(beta);
        // where the objective only falls along the ray through beta the lambda ends here,
        // unconverged (a separated logistic fit under MCP or SCAD: its weights vanish, and
        // every Newton step would run its inner solve to the sweep cap)
        if (falls_along_ray(X, datafit, beta, step)) break;
        const datafit::WorkingResponse s = kept.take(X, datafit, beta);
        const datafit::LeastSquares model(s.z, s.w, s.tied_samples);
        // steps that take it solve the loss's exact quadratic model where it has one; a step
        // that no longer wants it (a nonconvex penalty's working set grown to n columns) drops
        // the last step's, which describes the loss at another point
        if constexpr (kExact) {
            if (step.wants_exact_model())
                step.set_exact_model(datafit.exact_model(X, beta));
            else
                step.set_exact_model(nullptr);
        }
        // after a safeguarded step the Newton step itself may stay long at a stationary point
        // of a nonconvex objective (its model jumps to another basin): test optimality directly
        if (fell_back && std::isfinite(f_cur)) {
            const Distance d = step.stationarity(model, beta);
            res.last_stationarity = d.spread;
            res.last_relative = d.relative;
            if (stationary(d, outer_tol)) {
                res.converged = !runs_off_along_a_column(X, datafit, beta, step, moving);
                break;
            }
        }
        // Newton direction: the minimizer of the penalized quadratic model at beta
        InnerSolve inner = step.solve(model, beta);
        std::size_t sweeps = inner.iters;
        ++res.outer_iters;
        bool nan = false;
        const double delta = step.change(inner.beta, beta, nan);
        res.last_change = nan ? std::numeric_limits<double>::quiet_NaN() : delta;
        if (!nan) inner_tol = std::fmin(inner_tol, kInnerForcing * std::fmax(delta, outer_tol));
        // a long step on a loss that may separate: its start, to go on along it (extended_step)
        const bool long_step = !nan && delta > kLongStep && datafit.may_fall_along_ray();
        const Vector from = long_step ? beta : Vector{};
        // (the start of a step that rescaled_step may lengthen)
        Vector step_start;
        if constexpr (RescalesAlongStep<Step>)
            if (res.outer_iters > 1) step_start = beta;
        // a full step can overshoot (Poisson with large counts, nonconvex penalties that cycle
        // between two points): halve it until loss + penalty does not increase
        std::optional<double> f_new = damped_step(beta, inner.beta, f_cur, objective, 20, moving);
        if (long_step && f_new && beta == inner.beta)
            f_new = extended_step(beta, from, *f_new, objective);
        // (not a loop's first step: from a lambda's warm start the model's curvature along the
        // step is the loss's, and its products would be read for nothing)
        if constexpr (RescalesAlongStep<Step>) {
            if (res.outer_iters > 1 && f_new && std::isfinite(*f_new) && !long_step &&
                beta == inner.beta && step.rescales_along_step())
                f_new = rescaled_step(X, s, beta, step_start, *f_new, loss, objective, moving);
        }
        // converged only at a small finite Newton step whose inner solve converged (a stalled
        // inner solve also moves little), where the objective is finite, where the loss's own
        // optimality conditions hold at the point reached, in the step's units (a step measures
        // the model of its start, which a slow inner solve can leave far from the optimum along
        // a badly scaled column), and where it does not fall without end along a column (the
        // steps shrink there only as the curvature underflows: the lambda ends unconverged)
        const bool settled =
            !nan && delta < outer_tol && inner.converged && std::isfinite(f_new ? *f_new : f_cur);
        if (settled) {
            // (a step that does not test the loss stands on its own size)
            res.last_stationarity = delta;
            res.last_relative = 0.0;
            bool met = true;
            if constexpr (ChecksLoss<Step>) {
                if (step.check_loss) {
                    const Distance d = stationarity_at(X, datafit, beta, step, model, outer_tol,
                                                       kStationaryShare, kept);
                    res.last_stationarity = d.spread / kStationaryShare;
                    res.last_relative = d.relative;
                    met = stationary(d, outer_tol, kStationaryShare);
                }
            }
            if (met) {
                res.inner_iters.push_back(sweeps);
                res.converged = !runs_off_along_a_column(X, datafit, beta, step, moving);
                break;
            }
            // a short step from a point that is not stationary: the inner solve stopped early;
            // the next ones run to a tighter tolerance
            tighten_inner();
        }
        // No descent along the Newton step of a step that can keep its model in the current
        // basin (keep_basin): the step solved again there once. A nonconvex penalty on a
        // model flatter than it is concave (a fit near separation, its weights small) has
        // coordinate problems whose minimizer jumps to the far basin (0 or the unpenalized
        // point), where the loss does not follow: the curvature search below then crawled, 86
        // steps at the first lambda of SCAD on standardized breast_cancer. `taken`: the size of
        // the move made.
        double taken = delta;
        bool retried = false;
        if constexpr (KeepsBasin<Step>) {
            if (!f_new && std::isfinite(f_cur) && step.keep_basin()) {
                const Vector start = beta;
                inner = step.solve(model, beta);
                sweeps += inner.iters;
                f_new = damped_step(beta, inner.beta, f_cur, objective, 20, moving);
                step.leave_basin();
                bool taken_nan = false;
                taken = step.change(beta, start, taken_nan);
                if (taken_nan) taken = std::numeric_limits<double>::quiet_NaN();
                retried = true;
                res.last_change = taken;
            }
        }
        fell_back = !f_new;
        if (!f_new && std::isfinite(f_cur)) {
            // No descent along the Newton step (the model of a nonconvex objective, minimized
            // across a bump): raise the model's curvature, keeping its gradient, until its
            // minimizer is close enough for the objective to decrease (Levenberg-Marquardt).
            // (On the working weights' model: the curvature raised is that one.)
            if constexpr (kExact) step.set_exact_model(nullptr);
            const Vector eta = X.matvec(beta);
            Vector z(eta.size()), w(eta.size());
            double mu = mu_start;
            for (; mu <= 1e12; mu *= 2.0) {
                for (std::size_t i = 0; i < eta.size(); ++i) {
                    w[i] = mu * s.w[i];
                    z[i] = eta[i] - (eta[i] - s.z[i]) / mu;
                }
                inner = step.solve(datafit::LeastSquares(z, w, s.tied_samples), beta);
                sweeps += inner.iters;
                f_new = damped_step(beta, inner.beta, f_cur, objective, 1, moving);
                if (f_new) break;
            }
            // the least curvature that worked, halved: each step tries a little less first
            mu_start = std::fmax(1.25, 0.5 * mu);
        }
        res.inner_iters.push_back(sweeps);
        // A point that meets the stationarity test ends its lambda, whatever the step that
        // reached it: a nonconvex model's step can jump to another basin from a point where the
        // re-solve in its own basin moves 5e-8 (SCAD on breast_cancer, lambda 1-8: ten steps
        // each), and a re-weighted step's size holds the re-weighting's move as well as the
        // distance to the optimum (sparse-group SCAD on breast_cancer: three steps of 1e-6 to
        // 4e-5 at a point stationary to 6e-8), tested up to kNearStep outer_tol. A plain Newton
        // step, under the coupled curvature, measures that distance better than the
        // per-coordinate test (which alone passed a Cox fit on calendar years 2e-6 off): its
        // point is tested up to kNearPlainStep outer_tol, against a tenth of outer_tol (a
        // Poisson lasso on breast_cancer's raw columns settled a step later, at 2e-3 lambda
        // where this ends it at 2e-5). The relative measure is held to kStationarySlack.
        bool reweights = false;
        if constexpr (Reweights<Step>) reweights = step.reweights();
        if constexpr (ChecksLoss<Step>) {
            // (a re-solve in the basin that moved less than outer_tol is a short step, read as
            // a settled one, to kStationaryShare outer_tol: its floored constants move a
            // coordinate of a flat curvature by a fraction of its own step, so it crawls there
            // (MCP and SCAD on breast_cancer fitted centred: lambda 0-6 sat at 2e-6 in spread
            // units, 3e-8 lambda, for ten steps of 3e-8))
            // An inner solve that ran out of sweeps (at a tolerance it could meet: one of 0 or
            // less never lets a lambda converge) says nothing of the point by its size: on a
            // wide design under MCP or SCAD its step drifts along directions where the loss is
            // flat and the penalty constant (steps of 1e-5 to 1e-3 from points stationary to
            // 1e-8 in spread units: Cox on 80 x 150 raw columns, up to 8 of 100 lambdas ran out
            // of max_outer so). Its point is tested whatever the step's size, as a near step's
            // is (a plain step's to a tenth of outer_tol: at outer_tol itself the flagged
            // points of those paths sat 10x nearer the 1e-3 lambda bound, up to 8.4e-4). The
            // test's pass over the columns costs about one of the solve's sweeps.
            const bool in_basin = retried && taken < outer_tol;
            const bool plain = !reweights && !in_basin;
            const bool capped = !inner.converged && inner.meetable;
            const bool near =
                inner.converged && taken < (plain ? kNearPlainStep : kNearStep) * outer_tol;
            if (step.check_loss && !settled && f_new && !nan && (near || capped) &&
                std::isfinite(*f_new)) {
                const double share =
                    plain ? kNearPlainShare : (in_basin && !capped ? kStationaryShare : 1.0);
                const Distance d =
                    stationarity_at(X, datafit, beta, step, model, outer_tol, share, kept);
                if (stationary(d, outer_tol, share, kStationarySlack)) {
                    res.last_stationarity = d.spread;
                    res.last_relative = d.relative;
                    res.converged = !runs_off_along_a_column(X, datafit, beta, step, moving);
                    break;
                }
                // a near step from a point that is not stationary: its inner solve stopped
                // early, and the steps from there crawl (a wide logistic sparse-group lasso:
                // steps of 2e-6 to 2e-4 at points 4e-7 to 1e-6 off in spread units, ten of them
                // where one solve to a tighter tolerance ends the lambda at 1e-9)
                if (near) tighten_inner();
            }
        }
        if (!f_new) break;  // no decrease at any curvature: nothing more to gain at this point
        if (outer_acc) {
            outer_acc->push(beta, beta);
            if (outer_acc->full()) {
                if (const auto* ex = outer_acc->extrapolate()) {
                    Vector cand(ex->begin(), ex->end());
                    const double f_ex = objective(cand);
                    if (f_ex < *f_new) beta.swap(cand);
                }
                outer_acc->reset(beta, beta);
            }
        }
    }
    res.final_loss = loss(beta);
    res.beta = std::move(beta);
    return res;
}

}  // namespace dunmo::solver::detail
