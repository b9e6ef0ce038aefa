// The proximal-Newton loop and its step-halving search, shared by the separable and the group
// solvers: the loop of one lambda, its screened form, the damped and extended steps.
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
#include "solver/newton/loss_checks.hpp"
#include "solver/path/newton_records.hpp"
#include "solver/path/stationarity.hpp"
#include "dunmo/solver/results.hpp"

namespace dunmo::solver::detail {

// folds |a - b| into the running maximum m; a NaN difference is flagged, never compared
inline void fold_change(double a, double b, double& m, bool& nan) {
    const double d = std::fabs(a - b);
    if (std::isnan(d))
        nan = true;
    else if (d > m)
        m = d;
}
// Largest |a_j - b_j|; `nan` is set when some difference is NaN.
double max_abs_change(std::span<const double> a, std::span<const double> b, bool& nan);

// Reservation for a count the caller chose: small, the vector grows past it.
inline std::size_t small_reserve(std::size_t n) { return n < 16 ? n : 16; }

// What one inner solve of a Newton step returns.
struct InnerSolve {
    Vector beta;
    std::size_t iters = 0;
    bool converged = false;
    // whether its tolerance could be met (positive): a solve held to one that cannot never
    // lets its lambda converge
    bool meetable = true;
};

// Damped step from `from` towards `to`: the first of the steps 1, 1/2, ..., 2^-max_halvings
// (further, up to 2^-80, while the step moves a coefficient by more than 1) with
// objective(candidate) <= f_from (up to rounding) replaces `from` and its objective is
// returned; nothing (and `from` unchanged) when none decreases the objective. `coords`, when
// given, lists every coordinate where `from` and `to` may differ.
template <class Objective>
std::optional<double> damped_step(Vector& from, const Vector& to, double f_from,
                                  const Objective& objective, int max_halvings,
                                  const std::vector<std::size_t>* coords = nullptr);

// A Newton step strategy (ScalarStep, scalar_step.hpp; GroupStep, block_step.hpp):
//   prepare(beta)          the penalty of this step (re-weighting happens here)
//   penalty_value(b)       this step's penalty at b (the loop adds the loss)
//   solve(model, beta)     minimizes the penalized model from beta
//   change(a, b, nan)      the step's size
//   stationarity(model, beta)   beta's distance from the optimality conditions
//                          (path/stationarity.hpp: Distance) on the model
// The members a step may have, each a concept below that the loop asks for with if constexpr.
template <class Step>
concept NewtonStep = requires(Step& step, const Vector& b, const datafit::LeastSquares& model,
                              bool& nan) {
    step.prepare(b);
    { step.penalty_value(b) } -> std::convertible_to<double>;
    { step.solve(model, b) } -> std::same_as<InnerSolve>;
    { step.change(b, b, nan) } -> std::convertible_to<double>;
    { step.stationarity(model, b) } -> std::same_as<Distance>;
};
// check_loss: whether a settled step must leave the loss itself stationary (stationarity_at)
template <class Step>
concept ChecksLoss = requires(const Step& st) {
    { st.check_loss } -> std::convertible_to<bool>;
};
// stationarity_bound(model, at, b): a bound on the loss's distance at b from the solve of model
// that ended there, without reading a column (unknown where it has none)
template <class Step>
concept BoundsStationarity = requires(const Step& st, const datafit::LeastSquares& model,
                                      const datafit::WorkingResponse& at, const Vector& b) {
    { st.stationarity_bound(model, at, b) } -> std::same_as<Distance>;
};
// flat_past(j, b, scratch): whether the penalty's term of coefficient j stays as it is when b_j
// doubles, from that term alone (none where it cannot tell)
template <class Step>
concept TellsFlatTerms = requires(const Step& st, const Vector& b, Vector& scratch) {
    { st.flat_past(std::size_t{0}, b, scratch) } -> std::same_as<std::optional<bool>>;
};
// keep_basin() / leave_basin(): the next solve keeps to the current basin of a nonconvex
// penalty (false: it already does, or the penalty is convex), and stops keeping to it
template <class Step>
concept KeepsBasin = requires(Step& st) {
    { st.keep_basin() } -> std::convertible_to<bool>;
    st.leave_basin();
};
// reweights(): whether each step re-weights its penalty (its size then holds the re-weighting's
// move as well as the distance to the optimum)
template <class Step>
concept Reweights = requires(const Step& st) {
    { st.reweights() } -> std::convertible_to<bool>;
};
// moving(): the coordinates that can move (null: all)
template <class Step>
concept NamesMoving = requires(const Step& st) {
    { st.moving() } -> std::convertible_to<const std::vector<std::size_t>*>;
};
// set_inner_tol(t): inner solves forced to a share of the last change
template <class Step>
concept TakesInnerTol = requires(Step& st, double t) {
    st.set_inner_tol(t);
};
// set_exact_model(m) and wants_exact_model(): the loss's exact curvature model
template <class Step>
concept TakesExactModel = requires(Step& st) {
    st.set_exact_model(nullptr);
    { st.wants_exact_model() } -> std::convertible_to<bool>;
};
// outer_acceleration(): Anderson over the Newton iterates
template <class Step>
concept AcceleratesOuter = requires(const Step& st) {
    { st.outer_acceleration() } -> std::convertible_to<bool>;
};
// probes(): a screened solve starts with a probing round
template <class Step>
concept Probes = requires(const Step& st) {
    { st.probes() } -> std::convertible_to<bool>;
};

// The loss's working response at a point a stationarity test (or a screen's full check) took it
// at, for the Newton step that starts there (one pass over the data, not two).
struct KeptResponse {
    std::optional<datafit::WorkingResponse> s;
    Vector beta;
    // the response at b where it was kept there (and no longer kept), else taken anew
    datafit::WorkingResponse take(const DesignMatrix& X, const GlmDatafit& datafit,
                                  const Vector& b) {
        std::optional<datafit::WorkingResponse> k = std::move(s);
        s.reset();
        if (k && b == beta) return std::move(*k);
        return datafit.surrogate_at(X, b);
    }
};

// The proximal-Newton loop shared by the separable and the group solvers, over a NewtonStep.
// `warm_loss`, where given, is the mean loss at the start point as the loop would evaluate it
// (a path's warm start has been evaluated on its way there). `kept`, where given, holds the
// working response at the start point as the loop would take it (used where it is there) and
// ends as the loop's last test's, else empty.
template <NewtonStep Step>
ProxNewtonResult newton_loop(const DesignMatrix& X, const GlmDatafit& datafit, Vector beta,
                             double outer_tol, std::size_t max_outer, Step& step,
                             const double* warm_loss = nullptr, KeptResponse* kept = nullptr);

// The working set of a screened Newton path (ScalarScreen, newton_path.cpp; GroupScreen,
// block_newton_path.cpp):
//   columns()                  the working columns
//   check(X, Xw, datafit, beta)   the true loss at beta (loss_at or a bounded form)
//   add_violators(at, beta, tol)  adds the units outside the set whose step exceeds tol,
//                              returns how many
template <class Screen>
concept NewtonScreen = requires(Screen& screen, const DesignMatrix& X, const WorkingColumns& Xw,
                                const GlmDatafit& datafit, const Vector& beta, const LossAt& at,
                                double tol) {
    { screen.columns() } -> std::convertible_to<std::span<const std::size_t>>;
    { screen.check(X, Xw, datafit, beta) } -> std::same_as<LossAt>;
    { screen.add_violators(at, beta, tol) } -> std::convertible_to<std::size_t>;
};

// One lambda of a screened path: the Newton loop on the working set, then the full check on
// the true loss; while it finds violators they join and the loop runs again from where it
// stood. `at` ends as the true loss at the returned coefficients; `checks` counts the full checks;
// `warm_loss` as for newton_loop. `kept`, where given, holds the working response the last check
// took (or none) and ends as this solve's last check's: a path's next lambda starts from it.
template <NewtonStep Step, NewtonScreen Screen>
ProxNewtonResult screened_solve(const DesignMatrix& X, WorkingColumns& Xw,
                                const GlmDatafit& datafit, Vector beta, double outer_tol,
                                std::size_t max_outer, Step& step, Screen& screen, LossAt& at,
                                std::size_t& checks, const double* warm_loss = nullptr,
                                KeptResponse* kept = nullptr);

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

template <class Objective>
std::optional<double> damped_step(Vector& from, const Vector& to, double f_from,
                                  const Objective& objective, int max_halvings,
                                  const std::vector<std::size_t>* coords) {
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
        // a full step can overshoot (Poisson with large counts, nonconvex penalties that cycle
        // between two points): halve it until loss + penalty does not increase
        std::optional<double> f_new = damped_step(beta, inner.beta, f_cur, objective, 20, moving);
        if (long_step && f_new && beta == inner.beta)
            f_new = extended_step(beta, from, *f_new, objective);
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

template <NewtonStep Step, NewtonScreen Screen>
ProxNewtonResult screened_solve(const DesignMatrix& X, WorkingColumns& Xw,
                                const GlmDatafit& datafit, Vector beta, double outer_tol,
                                std::size_t max_outer, Step& step, Screen& screen, LossAt& at,
                                std::size_t& checks, const double* warm_loss,
                                KeptResponse* carried) {
    ProxNewtonResult total;
    // the working response a check took at the point the next round (or lambda) starts from:
    // the round's first step would take it again there
    KeptResponse own;
    KeptResponse& kept = carried ? *carried : own;
    // The rounds go in three phases, each ended by a check that finds no violator: rounds of
    // one Newton step (a feature that joins moves the others, and steps that refine a
    // solution on too small a set are lost), then rounds to the looser step sqrt(outer_tol),
    // then rounds to outer_tol. The checks of unconverged probing rounds count a feature as
    // violating at a step of sqrt(outer_tol).
    // A step may skip the first two phases (Step::probes() false): a convex path whose
    // working set rarely misses a feature solves each lambda to outer_tol before one check.
    enum class Phase { Probe, Loose, Tight };
    bool probing = true;
    if constexpr (Probes<Step>) probing = step.probes();
    Phase phase = probing ? Phase::Probe : Phase::Tight;
    const double loose = std::fmax(outer_tol, std::sqrt(outer_tol));
    while (true) {
        Xw.set(screen.columns());
        // the rounds share the lambda's budget of max_outer Newton steps
        const std::size_t budget = max_outer - total.outer_iters;
        const double tol = phase == Phase::Loose ? loose : outer_tol;
        ProxNewtonResult r =
            newton_loop(Xw, datafit, std::move(beta), tol,
                        phase == Phase::Probe ? std::min<std::size_t>(budget, 1) : budget, step,
                        warm_loss, &kept);
        warm_loss = nullptr;  // (the later rounds start where the last one ended)
        total.outer_iters += r.outer_iters;
        total.inner_iters.insert(total.inner_iters.end(), r.inner_iters.begin(),
                                 r.inner_iters.end());
        beta = std::move(r.beta);
        // the products of the loop are exact (no step reuses its inner residual), and the
        // check asks for the last one again
        at = screen.check(X, Xw, datafit, beta);
        ++checks;
        kept.s = at.s;
        kept.beta = beta;
        // a NaN in the true loss's gradient or weights (NaN data outside the set, which the
        // working products skip) leaves optimality unchecked: the lambda ends unconverged
        const bool checkable =
            !std::isnan(at.max_weight) &&
            std::none_of(at.grad.begin(), at.grad.end(), [](double g) { return std::isnan(g); });
        // a converged step below outer_tol (a looser round whose last step and stationarity were
        // also below outer_tol converged at outer_tol: no round needs to repeat it)
        const bool at_tol =
            r.converged &&
            (tol == outer_tol || (r.last_change < outer_tol && r.last_stationarity < outer_tol &&
                                  r.last_relative <= kStationarySlack));
        // A probing round's point is still moving: its check counts a unit as violating at a
        // step of sqrt(outer_tol). A converged round's check counts it at outer_tol, also after
        // the looser rounds: a violator that only the check after the tight rounds saw cost a
        // probing, a loose and a tight round more, and sparse-group paths ran out of max_outer
        // after two or three such cascades (Poisson on 200 x 1000 counts).
        const std::size_t added =
            checkable && (r.converged || phase == Phase::Probe)
                ? screen.add_violators(at, beta, r.converged ? outer_tol : loose)
                : 0;
        const bool optimal = at_tol && checkable && added == 0;
        // a round past the probing ones that did not converge ends the lambda (unconverged),
        // so does a spent budget; the set only grows, so this ends after at most one round per
        // unit and phase
        if (optimal || !checkable || (phase != Phase::Probe && !r.converged) ||
            total.outer_iters >= max_outer || r.outer_iters == 0) {
            total.converged = optimal;
            total.final_loss = r.final_loss;  // at beta, on the same columns
            break;
        }
        // Features that join move the others, and more join after them: a set grown after a
        // converged round probes again, one step per check, until a check finds no violator
        // (a cascade found at converged rounds costs a converged round per link, measured 3-4
        // Newton steps each, and ran the lambda out of its budget).
        if (added == 0)
            phase = phase == Phase::Probe ? Phase::Loose : Phase::Tight;
        else if (probing)
            phase = Phase::Probe;
    }
    total.beta = std::move(beta);
    return total;
}

// One lambda of a screened path (row k): the screened solve from beta, the first row of a
// generated grid snapped to the null model `null_beta` (and the loss taken there again), the
// row recorded with its working-set size and check count; beta becomes the solution.
// `warm_loss` and `kept` as for screened_solve.
template <NewtonStep Step, NewtonScreen Screen>
void screened_lambda(const DesignMatrix& X, WorkingColumns& Xw, const GlmDatafit& datafit,
                     Vector& beta, double outer_tol, std::size_t max_outer, Step& step,
                     Screen& screen, LossAt& at, const Vector* null_beta, std::size_t k,
                     NewtonPathResult& res, const double* warm_loss = nullptr,
                     KeptResponse* kept = nullptr) {
    std::size_t checks = 0;
    ProxNewtonResult r = screened_solve(X, Xw, datafit, std::move(beta), outer_tol, max_outer, step,
                                        screen, at, checks, warm_loss, kept);
    if (k == 0 && null_beta) {  // the null model, as without screening
        take_null_model(r, X, datafit, *null_beta);
        at = start_loss(X, Xw, datafit, r.beta);
        if (kept) *kept = KeptResponse{at.s, r.beta};
    }
    record_lambda(res, k, r);
    res.working_set_sizes.push_back(screen.ws.size());
    res.kkt_passes.push_back(checks);
    beta = std::move(r.beta);
}

}  // namespace dunmo::solver::detail
