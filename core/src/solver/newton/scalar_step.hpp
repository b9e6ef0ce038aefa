// The Newton step of the separable path (internal to newton_path.cpp): for a fixed separable
// penalty, the penalized weighted least-squares model of each step solved by coordinate descent
// over the working columns, or on their Gram once the sweeps stall, with the inner tolerance
// tied to the step's stationarity. The strategy newton_loop runs the scalar path with.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <span>

#include "dunmo/blas.hpp"
#include "dunmo/datafit/glm.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/working_columns.hpp"
#include "dunmo/penalty/penalty.hpp"
#include "dunmo/solver/cd/coordinate_descent.hpp"
#include "dunmo/penalty/floored_steps.hpp"
#include "solver/gram/gram_block.hpp"
#include "solver/newton/newton_loop.hpp"
#include "solver/newton/settled_solve.hpp"
#include "solver/newton/weighted_gram.hpp"
#include "solver/path/spreads.hpp"
#include "solver/path/stationarity.hpp"

namespace dunmo::solver::detail {

constexpr double kShort = kShortStep;
// A settled Newton step of a path leaves the optimality conditions met to this share of each
// coordinate's level (half the kStationarySlack that a converged lambda promises at the default
// tolerance: the test reads the inner solution, before the step's damping and the final
// checks); the inner tolerance tightens by kTolStep where it does not, down to kMinTolShare of
// the caller's (stationarity.hpp).
constexpr double kStepStationarySlack = kStationarySlack / 2;
// The share grows in proportion to outer_tol above the default outer_tol (kDefaultTol): a
// caller who asks for a looser tolerance asks for less stationarity too. Held at the default
// share for every tolerance, the looser ones ran their inner solves to 1e-4 of theirs, and a
// path at tol 1e-2 read X as often as one at 1e-4.
// Coordinate-descent sweeps of an inner solve before its working columns move to their Gram
// (kGramLongProbe until a solve of the path has needed it), the least share of n working
// columns and the most working columns per sweep left in the budget for which the Gram is
// formed (its m^2 n / 2 products then cost about half the sweeps they replace).
constexpr std::size_t kGramProbeSweeps = 10;
constexpr std::size_t kGramLongProbe = 30;
constexpr std::size_t kGramMinShare = 4;
constexpr std::size_t kGramSweepShare = 10;
// Working sets this small take the Gram below n / 4 columns too: it costs at most a few sweeps,
// and on correlated columns (breast_cancer's 30: a lasso whose solves ran every step to the
// sweep cap at a fifth of the path) its Newton steps settle what sweeps crawl through.
constexpr std::size_t kGramFewColumns = 64;
// Vectors of n samples a coordinate update of the exact curvature model reads (exact_descend).
constexpr std::size_t kExactSweepReads = 3;

// One Newton step's pieces for a fixed separable penalty. The losses see Xw (the working
// columns); coordinate descent runs over those columns of X itself.
struct ScalarStep {
    const DesignMatrix& X;
    const WorkingColumns& Xw;
    const GlmDatafit& datafit;
    const penalty::Penalty& penalty;
    const CdConfig& cfg;
    // u_j, the spread of column j (path/spreads.hpp): every step and stationarity measure is in
    // these units, the same at every column scale
    const Vector& spreads;
    // whether a short step settles only where the loss's own optimality conditions hold
    // (newton_loop)
    bool check_loss = true;
    // the inner solution's X beta from its residual instead of a product. Off in the paths: the
    // residual's rounding builds up over a lambda's Newton steps, enough to refuse sound steps
    // of a nonconvex penalty near its optimum and to move an ill-conditioned solution by more
    // than outer_tol.
    bool reuse_products = false;
    // Extrapolation of the Newton iterates (Anderson, one difference): where the model's
    // curvature is off by a factor (the diagonal curvature of the Cox loss: steps shrink by
    // about half each), the secant of the last two steps finds the rest of the way. The
    // extrapolated point is taken only where loss + penalty is below that of the Newton
    // target; the step's size, which decides convergence, stays that of the Newton step.
    bool fresh = false;      // the next solve is a step's first (not a safeguard's)
    bool have_prev = false;  // a step was solved
    // The last step's start and its Newton target: every entry, or where the step named its
    // moving columns (prev_cols, ascending) those entries only, the others being zero.
    Vector prev_beta{};
    Vector prev_target{};
    IndexVector prev_cols{};
    bool prev_all = true;
    double newton_change = -1.0;  // that step's size, until change() reads it
    double last_change = std::numeric_limits<double>::infinity();  // the step's before it
    bool newton_nan = false;
    // The loss's exact quadratic model, solved in place of the working weights' model once
    // the steps of a lambda shrink linearly (by less than a factor 4): on tall data the working
    // weights' model converges about as fast at a third of the cost per sweep, on wide data
    // (Cox, p near n) its steps contract by 0.5-0.7 each and run out of Newton steps.
    std::shared_ptr<const datafit::CurvatureModel> exact{};
    bool coupled = false;
    bool refused = false;
    std::size_t slow_steps = 0;  // consecutive steps shorter than the last by less than half

    void prepare(const Vector&) { fresh = true; }
    // The next solve keeps to the current basin of a nonconvex penalty (floored constants:
    // each coordinate problem convex), where the loss refused the model's jump; false where it
    // already does or the penalty is convex. leave_basin() ends it.
    bool keep_basin() {
        if (floored || penalty.convex_kinked()) return false;
        floored.emplace(penalty);
        return true;
    }
    void leave_basin() { floored.reset(); }
    // the rounds of a screened lambda probe for violators after single steps only under a
    // nonconvex penalty, where features otherwise join one converged round at a time
    bool probes() const { return !penalty.convex_kinked(); }
    // (Not for a nonconvex penalty on more features than samples: there the exact model has
    // flat directions, rank <= n, that MCP or SCAD, flat far from zero, leaves unbounded, and
    // on separable data its steps ran into the safeguard's re-solves at nearly every lambda.)
    // A convex penalty takes it from a lambda's first step where the working set is wide (at
    // least n / 4 columns: the diagonal model's steps contract slowly there) or small (at most
    // kGramFewColumns: building it costs little); elsewhere, on tall data, the first step on
    // the working weights' model usually settles the lambda at a fraction of the cost (Cox,
    // 5 000 x 500: H x_j for every working column was half the path's time), and the switch
    // above still comes where the steps contract slowly.
    bool wants_exact_model() const {
        if (refused) return false;
        // (once taken it stays: the working set only grows within a lambda)
        if (coupled || exact) return penalty.convex_kinked() || X.n_features() < X.n_samples();
        const std::size_t m = Xw.columns().size();
        return penalty.convex_kinked() &&
               (kGramMinShare * m >= X.n_samples() || m <= kGramFewColumns);
    }
    // The loop drops the model when its step did not descend (a nonconvex penalty, whose
    // model may jump across a bump): the lambda goes on with the working weights' model.
    void set_exact_model(std::shared_ptr<const datafit::CurvatureModel> m) {
        refused = refused || (!m && exact);
        exact = std::move(m);
    }
    // A screened path's loop keeps every coefficient outside the working columns at zero
    // (zero_outside): its passes over the coefficients visit the working columns only.
    bool zero_outside = false;
    const std::vector<std::size_t>* moving() const {
        return zero_outside && !Xw.all() ? &Xw.columns() : nullptr;
    }
    // (summed in index order over the nonzero terms either way: the same value to the bit)
    double penalty_value(const Vector& b) const {
        if (const std::vector<std::size_t>* cols = moving())
            if (const std::optional<double> v = penalty.partial_value(*cols, b)) return *v;
        return penalty.value(b);
    }
    // Whether the penalty's term of coefficient j stays as it is when beta_j doubles, from
    // that term alone; none where the penalty cannot sum a part of its terms. `scratch` holds
    // a copy of beta between calls (set on the first; beta unchanged meanwhile).
    std::optional<bool> flat_past(std::size_t j, const Vector& beta, Vector& scratch) const {
        if (scratch.size() != beta.size()) scratch = beta;
        const std::size_t at[1] = {j};
        const std::optional<double> before = penalty.partial_value(at, scratch);
        scratch[j] = 2.0 * beta[j];
        const std::optional<double> after = penalty.partial_value(at, scratch);
        scratch[j] = beta[j];
        if (!before || !after) return std::nullopt;
        return std::isfinite(*before) && *after == *before;
    }
    // largest u_j |a_j - b_j| where a step moves
    double step_size(const Vector& a, const Vector& b, bool& nan) const {
        double m = 0.0;
        const auto fold = [&](std::size_t j) {
            const double d = spread_change(spreads[j], a[j] - b[j]);
            if (std::isnan(d))
                nan = true;
            else if (d > m)
                m = d;
        };
        if (const std::vector<std::size_t>* cols = moving())
            for (std::size_t j : *cols) fold(j);
        else
            for (std::size_t j = 0; j < a.size(); ++j) fold(j);
        return m;
    }
    // A path's Newton step about to settle (a change below outer_tol) must leave a stationary
    // point: a sweep moving less than tol lets a coordinate's gradient stay about L_j tol off,
    // too much at a small lambda or a large curvature (Poisson counts in the hundreds). The
    // solve then goes on at a tolerance 100x tighter, kept for the rest of the path, down to
    // kMinTolShare of the caller's. Null: no such test (a single solve).
    double* inner_tol = nullptr;
    // Whether the last inner solve of the path that chose between its sweeps and the Gram took
    // the Gram (null: a single solve, always the long probe).
    bool* gram_run = nullptr;
    double outer_tol = 0.0;
    double lambda = 0.0;
    // the penalty the sweeps see: with floored constants where the loss asks for it
    std::optional<penalty::FlooredSteps> floored{};
    // An intercept column the steps fit as a free shift of all rows (free_shift_column), or
    // kNoShift: the working weights' model is solved with the intercept profiled out (one tie
    // group, whose sweeps centre the columns at their weighted means), and the intercept is
    // then the weighted mean of the working response less the fit. Beside an intercept column
    // a column far from zero (a calendar year) steps along their shared direction by about
    // (spread / mean)^2 of the way per sweep: the steps ran into max_outer there.
    std::size_t shift = kNoShift;

    // the options of a solve on a reduced problem (its own columns): changes in raw units
    static CdConfig reduced(CdConfig c) {
        c.spreads = nullptr;
        return c;
    }
    detail::InnerSolve solve(const datafit::LeastSquares& model, const Vector& beta) {
        if (!floored && datafit.curvature_may_vanish() && !penalty.convex_kinked())
            floored.emplace(penalty);
        CdConfig c = cfg;
        if (inner_tol) c.tol = *inner_tol;
        const std::optional<datafit::LeastSquares> profiled = shifted_model(model);
        const datafit::LeastSquares& solved = profiled ? *profiled : model;
        // working columns read from files beyond what is held: their weighted Gram matrix
        std::optional<CdResult> gram =
            exact || profiled
                ? std::nullopt
                : weighted_gram_solve(X, Xw.columns(), model, penalty, beta, reduced(c));
        const datafit::Datafit& m = exact ? static_cast<const datafit::Datafit&>(*exact) : solved;
        Vector r0 = gram ? Vector{} : m.init_residual(Xw, beta);
        if (floored && !gram && !exact) c.objective_floor = model_floor(model, beta, r0);
        CdResult cd = gram ? std::move(*gram) : descend(beta, std::move(r0), solved, c);
        bool nan = false;
        settled.forget_read();
        while (!gram && inner_tol && cd.converged && *inner_tol > cfg.tol * kMinTolShare &&
               step_size(cd.beta, beta, nan) < outer_tol && unsettled(m, cd)) {
            settled.forget_read();
            *inner_tol *= kTolStep;
            c.tol = *inner_tol;
            const std::size_t sweeps = cd.iters;
            cd = descend(std::move(cd.beta), std::move(cd.residual), solved, c);
            cd.iters += sweeps;
        }
        keep_settled(cd, model, gram.has_value() || profiled.has_value());
        if (profiled) fit_shift(cd.beta, model);
        if (reuse_products && !gram && !exact && !profiled)
            detail::remember_solution(Xw, model, cd.beta, std::move(cd.residual));
        if (!fresh) return {std::move(cd.beta), cd.iters, cd.converged};
        fresh = false;
        newton_nan = false;
        newton_change = step_size(cd.beta, beta, newton_nan);
        // only where the steps shrink linearly (by more than a factor 4 they converge as
        // Newton steps do), and not far from a solution, where a step moves a coefficient by
        // more than 1 and the last two say little about the next
        const bool linear = newton_change <= 1.0 && newton_change > 0.25 * last_change;
        slow_steps = linear && newton_change > 0.5 * last_change && newton_change < last_change
                         ? slow_steps + 1
                         : 0;
        coupled = coupled || slow_steps >= 2;
        Vector target = linear ? extrapolated(beta, cd.beta) : Vector{};
        last_change = newton_change;
        keep_step(beta, cd.beta);
        if (target.empty()) target = std::move(cd.beta);
        return {std::move(target), cd.iters, cd.converged};
    }
    // The working weights' model with the intercept profiled out, where the step fits it as a
    // free shift (a working set holding it, on a design held in memory), else none.
    std::optional<datafit::LeastSquares> shifted_model(const datafit::LeastSquares& model) const {
        if (shift == kNoShift || exact || floored || model.tied_samples() != 0 ||
            !model.sample_weights() || X.reads_row_blocks())
            return std::nullopt;
        const std::span<const std::size_t> ws = Xw.columns();
        if (std::find(ws.begin(), ws.end(), shift) == ws.end()) return std::nullopt;
        const VecView w = *model.sample_weights();
        Vector weights(w.size());
        for (std::size_t i = 0; i < w.size(); ++i) weights[i] = w[i];
        return datafit::LeastSquares(model.y(), std::move(weights), 1);
    }
    // The intercept's optimum given the other coefficients of b: the weighted mean of the
    // working response less their fit.
    void fit_shift(Vector& b, const datafit::LeastSquares& model) const {
        const VecView w = *model.sample_weights();
        const Vector& z = model.y();
        Vector eta(z.size(), 0.0);
        for (std::size_t j : Xw.columns())
            if (j != shift && b[j] != 0.0) X.col_axpy(j, b[j], eta);
        double sw = 0.0, s = 0.0;
        for (std::size_t i = 0; i < z.size(); ++i) {
            sw += w[i];
            s += w[i] * (z[i] - eta[i]);
        }
        if (sw > 0.0 && std::isfinite(s)) b[shift] = s / sw;
    }
    // The floored model (curvature 1e-6 sw beyond delta) is nearly flat along directions that
    // the rows inside +-delta leave free (more working columns than such rows, MCP or SCAD
    // flat far from zero): its minimizer lies about 1e6 away, the sweeps walk towards it at a
    // steady pace up to the sweep cap, and the line search cuts that step back anyway. The
    // objective is non-negative (the loss is, and so are MCP and SCAD under non-negative
    // weights): a model objective that has fallen by more than the objective at beta predicts
    // a negative one, so the model no longer describes the objective there and the sweeps stop
    // (unconverged). The floor: the model's objective at beta less the objective there (the
    // penalty cancels), r the model's residual at beta.
    double model_floor(const datafit::LeastSquares& model, const Vector& beta,
                       const Vector& r) const {
        return model.value(r) - datafit.loss(Xw, beta);
    }
    // Keeps the step from beta to target for the next extrapolation.
    void keep_step(const Vector& beta, const Vector& target) {
        have_prev = true;
        const std::vector<std::size_t>* cols = moving();
        prev_all = cols == nullptr;
        if (prev_all) {
            prev_beta = beta;
            prev_target = target;
            return;
        }
        prev_cols.assign(cols->begin(), cols->end());
        prev_beta.resize(cols->size());
        prev_target.resize(cols->size());
        for (std::size_t k = 0; k < cols->size(); ++k) {
            prev_beta[k] = beta[(*cols)[k]];
            prev_target[k] = target[(*cols)[k]];
        }
    }
    // Coordinate descent over the working columns on the solved model from beta (residual r).
    // On the working weights' model, where a probe of sweeps did not converge and the penalty
    // has a smooth form off its kinks, the rest of the sweep budget goes to the solve on the
    // Gram of the working columns, whose Newton steps on the non-zero coefficients do not slow
    // down with the conditioning (Poisson fits near interpolation weigh their samples from 1e-7
    // to 100: there every step of a lambda used all 100 sweeps). Forming the Gram (one
    // symmetric BLAS-3 product) costs about m / 20 sweeps of the m working columns at n = 2 000,
    // a sweep on it m^2 against n m on the design. The hard solves of a path come in runs of
    // lambdas: the probe is kGramLongProbe sweeps until a solve needs the Gram, then
    // kGramProbeSweeps until a probe converges again (at n = 2 000 and p = 400 most probes that
    // did not converge at 10 sweeps would have a few sweeps later). Only for working sets of
    // n / 4 to 2n columns, where the model nears singularity on its support (from n / 8, the
    // Poisson path at n = 2 000 and p = 400 took the Gram for a few solves and 10-25 % more
    // CPU, at p = 800 no less), or of at most kGramFewColumns; not for the tied models of the Cox
    // loss, whose wide fits run to the sweep cap with or without it (a model with its intercept
    // profiled out, tied too, keeps it); and not on files, whose sweeps read the file (and
    // notice one that changes under the call).
    CdResult descend(Vector beta, Vector r, const datafit::LeastSquares& model,
                     const CdConfig& c) const {
        const std::span<const std::size_t> ws = Xw.columns();
        if (exact) return exact_descend(std::move(beta), std::move(r), c);
        const penalty::Penalty& pen =
            floored ? static_cast<const penalty::Penalty&>(*floored) : penalty;
        const std::size_t m = ws.size();
        const std::size_t probe_sweeps = gram_run && *gram_run ? kGramProbeSweeps : kGramLongProbe;
        const bool gram = c.max_iter > probe_sweeps && m > 0 && m <= kGramMaxColumns &&
                          m <= 2 * X.n_samples() &&
                          (kGramMinShare * m >= X.n_samples() || m <= kGramFewColumns) &&
                          m <= kGramSweepShare * (c.max_iter - probe_sweeps) &&
                          (model.tied_samples() == 0 || shift != kNoShift) &&
                          !X.reads_row_blocks() && !floored && penalty.smooth_coord(ws[0], 0.0);
        CdConfig probe = c;
        if (gram) probe.max_iter = probe_sweeps;
        CdResult res = cd_solve_subset(std::move(beta), std::move(r), ws, X, model, pen, probe);
        if (!gram || res.converged) {
            if (gram && gram_run) *gram_run = false;
            return res;
        }
        if (gram_run) *gram_run = true;
        const std::size_t used = res.iters;
        res = gram_coord_solve(std::move(res.beta), std::move(res.residual), ws, X, model, penalty,
                               c.tol, c.max_iter - used);
        res.iters += used;
        return res;
    }
    // The same on the loss's exact model: a probe of sweeps, then (for at most n working
    // columns, where the model is not singular on them, and a penalty with a smooth form) the
    // solve on their Gram under the exact curvature, and sweeps on the model's own gradients
    // for the last word (the Gram's rounding of the gradient, which a tight tolerance sees).
    // On survival data of 200 x 1000 a lasso's steps ran every sweep of their budget from a
    // third of the path on, converging the lambda in 7-10 Newton steps or not at all.
    CdResult exact_descend(Vector beta, Vector r, const CdConfig& c) const {
        const std::span<const std::size_t> ws = Xw.columns();
        const std::size_t m = ws.size();
        const bool gram = c.max_iter > kGramProbeSweeps && m > 0 && m <= kGramMaxColumns &&
                          m <= 2 * X.n_samples() && penalty.smooth_coord(ws[0], 0.0);
        CdConfig probe = c;
        if (gram) probe.max_iter = kGramProbeSweeps;
        CdResult res =
            cd_solve_subset(std::move(beta), std::move(r), ws, X, *exact, penalty, probe);
        if (!gram || res.converged) return res;
        std::size_t used = res.iters;
        // The Gram's sweeps are counted in sweeps of the exact model over the design, whose
        // coordinate updates read three vectors of n (the gradient's product, the curvature's,
        // the residual's) where a Gram update reads one of m: up to kGramSweepShare of them
        // to one (on 200 x 1000 survival data the last lambdas' solves need 500-1 000 Gram
        // sweeps, and ran out of Newton steps at 100 each).
        const std::size_t rate = std::clamp<std::size_t>(
            (kExactSweepReads * X.n_samples() + m - 1) / m, 1, kGramSweepShare);
        res = gram_coord_solve(std::move(res.beta), std::move(res.residual), ws, X, *exact, penalty,
                               c.tol, (c.max_iter - used) * rate);
        res.iters = used + (res.iters + rate - 1) / rate;
        if (!res.converged || res.iters >= c.max_iter) return res;
        used = res.iters;
        CdConfig rest = c;
        rest.max_iter = c.max_iter - used;
        res = cd_solve_subset(std::move(res.beta), std::move(res.residual), ws, X, *exact, penalty,
                              rest);
        res.iters += used;
        return res;
    }
    // beta_T - theta (beta_T - prev_target), theta minimizing the norm of the combined step
    // r - theta (r - r_prev) (r = beta_T - beta), when it lowers loss + penalty; else empty.
    Vector extrapolated(const Vector& beta, const Vector& target) const {
        if (!have_prev) return {};
        // (outside the moving coordinates every term is zero and every entry unchanged)
        const std::vector<std::size_t>* cols = moving();
        // f(j, last step's start at j, its target at j), j ascending (the moving columns only
        // grow within a lambda: a column the last step did not name was zero in both)
        const auto each = [&](const auto& f) {
            std::size_t q = 0;
            const auto visit = [&](std::size_t j) {
                if (prev_all) return f(j, prev_beta[j], prev_target[j]);
                while (q < prev_cols.size() && prev_cols[q] < j) ++q;
                if (q < prev_cols.size() && prev_cols[q] == j)
                    return f(j, prev_beta[q], prev_target[q]);
                return f(j, 0.0, 0.0);
            };
            if (cols)
                for (std::size_t j : *cols) visit(j);
            else
                for (std::size_t j = 0; j < target.size(); ++j) visit(j);
        };
        double num = 0.0, den = 0.0;
        each([&](std::size_t j, double pb, double pt) {
            const double r = target[j] - beta[j];
            const double dr = r - (pt - pb);
            num += r * dr;
            den += dr * dr;
        });
        const double theta = num / den;
        if (!(den > 0.0) || !std::isfinite(theta) || theta == 0.0) return {};
        Vector ex = target;
        each([&](std::size_t j, double, double pt) {
            ex[j] = target[j] - theta * (target[j] - pt);
        });
        const double f_ex = datafit.loss(Xw, ex) + penalty_value(ex);
        if (!(f_ex < datafit.loss(Xw, target) + penalty_value(target))) return {};
        return ex;
    }
    double stationary_slack() const {
        return kStepStationarySlack * std::fmax(1.0, outer_tol / kDefaultTol);
    }
    // Whether the solution of the step's model leaves a working coordinate's optimality
    // condition off by more than the slack; the solve's own bound settles it without a read of
    // the columns where it can.
    bool unsettled(const datafit::Datafit& m, const CdResult& cd) {
        const double slack = stationary_slack();
        const VecView w = penalty.weights();
        const std::span<const std::size_t> ws = Xw.columns();
        // each coordinate's bound (its own where the sweeps give one) against its own level
        const bool each = cd.coordinate_kkt.size() == ws.size();
        bool within = true;
        for (std::size_t k = 0; within && k < ws.size(); ++k)
            within =
                (each ? cd.coordinate_kkt[k] : cd.kkt_bound) <= slack * settle_level(ws[k], w);
        if (within) return false;
        // the pass also keeps each coordinate's stationarity in spread units, which bounds the
        // loss's at the solution without another read (stationarity_bound)
        settled.begin_read(ws.size());
        double worst = 0.0;
        each_short_step(m, cd.beta, &cd.residual,
                        [&](std::size_t k, std::size_t j, double d, double t) {
                            settled.measure[k] = spreads[j] * d / kShort;
                            settled.lips[k] = kShort / t;
                            const double v = d / t / settle_level(j, w);
                            if (!(v <= worst)) worst = v;  // NaN wins
                        });
        return worst > slack;
    }
    // Calls each(k, j, d_j, t_j) over the working columns (k: j's position), d_j =
    // |prox(beta_j - t_j g_j, t_j) - beta_j| the coordinate step of the model from beta_j of
    // length t_j = kShort / L_j, short enough for every penalty's convex regime (for MCP t <
    // gamma); columns without curvature are skipped. r: the model's residual at beta, or null
    // to form it.
    template <class Each>
    void each_short_step(const datafit::Datafit& model, const Vector& beta, const Vector* r,
                         const Each& each) const {
        const std::span<const std::size_t> ws = Xw.columns();
        Vector g, lips;
        if (r && !exact) {
            // the gradient and the constant of a column from one read, as the sweeps take them
            // with the product X_w beta, which the step's candidate asks for next (a product
            // over a part of the columns only: over all of them it is the design's own)
            if (Xw.all()) {
                coordinate_gradients(X, model, ws, *r, g, lips);
            } else {
                Vector eta(X.n_samples(), 0.0);
                coordinate_gradients(X, model, ws, *r, g, lips, &beta, &eta);
                if (zero_outside)
                    Xw.remember_in_set(beta, std::move(eta));
                else
                    Xw.remember(beta, std::move(eta));
            }
        } else if (!exact || &model != exact.get()) {
            // a fresh residual, the gradients and constants from one read of each column
            coordinate_gradients(X, model, ws, model.init_residual(Xw, beta), g, lips);
        } else {
            // (the exact model keeps state tied to the residual it was last given: a fresh one)
            const Vector r0 = model.init_residual(Xw, beta);
            g.assign(ws.size(), 0.0);
            lips.assign(ws.size(), 0.0);
            for (std::size_t k = 0; k < ws.size(); ++k) {
                lips[k] = model.coord_lipschitz(X, ws[k]);
                if (lips[k] > 0.0) g[k] = model.coord_grad(X, ws[k], r0);
            }
        }
        for (std::size_t k = 0; k < ws.size(); ++k) {
            const std::size_t j = ws[k];
            const double L = lips[k];
            if (!(L > 0.0)) continue;
            const double t = kShort / L;
            each(k, j, std::fabs(penalty.prox_coord(j, beta[j] - t * g[k], t) - beta[j]), t);
        }
    }
    // The last inner solve's certificate of its solution (settled_solve.hpp): kept where the
    // solve gives one, coordinate descent (no Gram, exact or profiled model) on the working
    // weights' model, untied or tied in one sample, under a convex penalty (whose short
    // proximal step is at most its optimality residual).
    SettledSolve settled{};
    void keep_settled(CdResult& cd, const datafit::LeastSquares& model, bool other_route) {
        settled.keep(cd, Xw.columns(), spreads,
                     !other_route && !exact && !floored && !reuse_products &&
                         penalty.convex_kinked() && model.tied_samples() <= 1 &&
                         model.sample_weights());
    }
    // An upper bound on stationarity(the loss's model at beta, beta) without reading a column
    // where beta is the last solve's solution (infinite otherwise): a Newton step that settles
    // usually ends where the solve of its model did.
    Distance stationarity_bound(const datafit::LeastSquares& model,
                                const datafit::WorkingResponse& at, const Vector& beta) const {
        return settled.bound(model, at, beta, Xw.columns(), spreads,
                             [&](std::size_t j) { return level(j, penalty.weights()); });
    }
    // the distance of beta from the model's optimality conditions over the working columns
    // (path/stationarity.hpp: coordinate_distance)
    Distance stationarity(const datafit::LeastSquares& model, const Vector& beta) const {
        const VecView w = penalty.weights();
        Distance worst;
        each_short_step(model, beta, nullptr, [&](std::size_t, std::size_t j, double d, double t) {
            worst.fold(coordinate_distance(d, t, beta[j], spreads[j], level(j, w)));
        });
        return worst;
    }
    // the level a coordinate's KKT violation on the gradient scale is measured against (never 0
    // in the settle test: at lambda 0 every solve tightens to the least tolerance)
    double level(std::size_t j, VecView w) const {
        return term_level(lambda, j < w.size() ? w[j] : 0.0);
    }
    double settle_level(std::size_t j, VecView w) const { return std::fmax(level(j, w), 1e-300); }
    // the size of the Newton step just solved (not of the move to an extrapolated point)
    double change(const Vector& a, const Vector& b, bool& nan) {
        if (newton_change < 0.0) return step_size(a, b, nan);
        nan = nan || newton_nan;
        const double d = newton_change;
        newton_change = -1.0;
        return d;
    }
};

}  // namespace dunmo::solver::detail
