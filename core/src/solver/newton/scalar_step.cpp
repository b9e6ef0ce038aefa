// The separable Newton step's bodies (scalar_step.hpp).
#include "solver/newton/scalar_step.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <span>

#include "dunmo/blas.hpp"
#include "dunmo/design/dense.hpp"
#include "solver/gram/gram_block.hpp"
#include "solver/newton/loss_at_solution.hpp"
#include "solver/newton/weighted_gram.hpp"

namespace dunmo::solver::detail {

template <class Each>
void ScalarStep::each_short_step(const datafit::Datafit& model, const Vector& beta, const Vector* r,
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
    steps_from(beta, g, lips, each);
}

template <class Each>
void ScalarStep::steps_from(const Vector& beta, const Vector& g, const Vector& lips,
                            const Each& each) const {
    const std::span<const std::size_t> ws = Xw.columns();
    // (the intercept's gradient, where the caller's columns differ from the design's)
    double g_c = 0.0;
    if (caller) {
        const auto at = std::find(ws.begin(), ws.end(), caller->intercept);
        if (at != ws.end()) g_c = g[static_cast<std::size_t>(at - ws.begin())];
    }
    for (std::size_t k = 0; k < ws.size(); ++k) {
        const std::size_t j = ws[k];
        const double L = lips[k];
        if (!(L > 0.0)) continue;
        const auto prox = [&](double z, double t) { return penalty.prox_coord(j, z, t); };
        const ProxStep s = prox_step(prox, beta[j], g[k], L);
        const ProxStep v = g_c == 0.0 || caller->mean(j) == 0.0
                               ? s
                               : prox_step(prox, beta[j], caller->gradient(j, g[k], g_c), L);
        each(k, j, s.d, s.t, below_rounding(v.d, beta[j]) ? 0.0 : v.d / v.t);
    }
}

bool ScalarStep::keep_basin() {
    if (floored || penalty.convex_kinked()) return false;
    floored.emplace(penalty);
    return true;
}

bool ScalarStep::wants_exact_model() const {
    if (refused) return false;
    // (once taken it stays: the working set only grows within a lambda)
    const std::size_t m = Xw.columns().size();
    const bool convex = penalty.convex_kinked();
    if (coupled || exact) return convex || m < X.n_samples();
    if (!convex) return m < X.n_samples() && kGramMinShare * m >= X.n_samples();
    return kGramMinShare * m >= X.n_samples() ||
           (m <= kGramFewColumns && X.n_samples() <= kExactFewRows);
}

void ScalarStep::set_exact_model(std::shared_ptr<const datafit::CurvatureModel> m) {
    refused = refused || (!m && exact);
    exact = std::move(m);
}

double ScalarStep::penalty_value(const Vector& b) const {
    if (const std::vector<std::size_t>* cols = moving())
        if (const std::optional<double> v = penalty.partial_value(*cols, b)) return *v;
    return penalty.value(b);
}

std::optional<bool> ScalarStep::flat_past(std::size_t j, const Vector& beta,
                                          Vector& scratch) const {
    if (scratch.size() != beta.size()) scratch = beta;
    const std::size_t at[1] = {j};
    const std::optional<double> before = penalty.partial_value(at, scratch);
    scratch[j] = 2.0 * beta[j];
    const std::optional<double> after = penalty.partial_value(at, scratch);
    scratch[j] = beta[j];
    if (!before || !after) return std::nullopt;
    return std::isfinite(*before) && *after == *before;
}

double ScalarStep::step_size(const Vector& a, const Vector& b, bool& nan) const {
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

InnerSolve ScalarStep::solve(const datafit::LeastSquares& model, const Vector& beta) {
    if (!floored && datafit.curvature_may_vanish() && !penalty.convex_kinked())
        floored.emplace(penalty);
    CdConfig c = cfg;
    if (state.carried) c.tol = state.inner_tol;
    // (a step that follows a short one of the same lambda: the loop refused that one's end)
    if (fresh && last_short) ++short_run;
    if (fresh)
        if (std::optional<InnerSolve> narrow = narrow_step(model, beta, c))
            return std::move(*narrow);
    const std::optional<datafit::LeastSquares> profiled = shifted_model(model);
    const datafit::LeastSquares& solved = profiled ? *profiled : model;
    // (the profiled model's sweeps leave the shift out: centred, its column is zero, and its
    // curvature and gradient are rounding whose ratio moved it by about the residuals' size
    // every sweep, so that no sweep met tol)
    const std::span<const std::size_t> ws = profiled ? without_shift() : Xw.columns();
    // working columns read from files beyond what is held: their weighted Gram matrix
    std::optional<CdResult> gram =
        exact || profiled ? std::nullopt
                          : weighted_gram_solve(X, Xw.columns(), model, penalty, beta, c);
    const datafit::Datafit& m = exact ? static_cast<const datafit::Datafit&>(*exact) : solved;
    Vector r0 = gram ? Vector{} : m.init_residual(Xw, beta);
    SolveContext context{.spreads = &spreads};
    if (floored && !gram && !exact)
        context.objective_floor =
            model_floor(model, beta, profiled ? model.init_residual(Xw, beta) : r0);
    CdResult cd = gram ? std::move(*gram) : descend(beta, std::move(r0), solved, c, ws, context);
    bool nan = false;
    settled.forget_read();
    loss_read.valid = false;
    const bool other_route = gram.has_value() || profiled.has_value();
    bool leveled = false;
    // Past the path's floor (kMinTolShare of the caller's tolerance) a step shorter than the
    // floor goes on alone, by kResolveTolStep down to a hundredth of its columns' relative
    // level (relative_level_tol), once two short steps of the lambda have ended short of the
    // conditions (for the rest of the lambda): at a loose tolerance a small lambda's level
    // lies far below the floor, and Newton steps of one sweep each crept on at 2e-3 to 0.4
    // lambda until max_outer ran out (Poisson lasso with an offset, sparse 3000 x 2000 at tol
    // 1e-1: 29 of 100 lambdas). Not kept for the rest of the path: most lambdas settle without.
    // Once it has gone on so, a step under a convex penalty goes on to that level however far
    // its solution moves: a model's solution past the floor often lies 10-20 times further than
    // the floor's (its sweeps crawl along correlated columns), and a step that stopped there
    // came a third of the way to the conditions per Newton step (Poisson lasso, 389 working
    // columns of 600 rows: 2 of 100 lambdas ran out of max_outer). A nonconvex model's tighter
    // solve may leave the basin instead (MCP on 264 working columns of 400 rows: from a step of
    // 5e-4 to one of 0.39, three times over in a lambda): its steps stop as before.
    const bool beyond = fresh && !exact && short_run >= 2;
    PastFloor past_floor;
    bool going_past = false;
    while (!gram && state.carried && cd.converged && step_size(cd.beta, beta, nan) < outer_tol) {
        // At the floor of the inner tolerance nothing is solved again, but where the loop tests
        // the loss at this point the read still pays where the sweeps' bounds already fail
        // that test: its exact measures certify the point (stationarity_bound) where those
        // bounds, summing the later updates' moves with Cauchy-Schwarz, are 10-20x loose, and
        // the product it takes on a part of the columns serves the line search. The loss's
        // own pass over the columns is then not needed (tall Poisson lasso: from mid-path on
        // every lambda ended with that pass).
        const bool resolves = state.inner_tol > cfg.tol * kMinTolShare;
        const bool past = !resolves && beyond && past_floor.open(c.tol) &&
                          (going_past || step_size(cd.beta, beta, nan) < cfg.tol * kMinTolShare);
        if (!resolves && !past && !(check_loss && certifies(model, other_route))) break;
        // (at the floor on sparse columns the loss's own read answers the loop's test)
        if (!resolves && !past && read_loss(model, cd, leveled)) break;
        const datafit::LeastSquares* with_loss =
            check_loss && certifies(model, other_route) ? &model : nullptr;
        const bool again = resolves || past;
        if (!unsettled(m, cd, again ? kStepStationarySlack : kRelativeSlack, with_loss) || !again)
            break;
        if (past && !past_floor.room(c.tol, [&] { return relative_level_tol(); })) break;
        settled.forget_read();
        if (resolves) {
            tighten_settle_tol(state.inner_tol, cfg.tol);
            c.tol = state.inner_tol;
        } else {
            c.tol *= kResolveTolStep;
            going_past = penalty.convex_kinked();
        }
        const std::size_t sweeps = cd.iters;
        cd = descend(std::move(cd.beta), std::move(cd.residual), solved, c, ws, context);
        cd.iters += sweeps;
    }
    keep_settled(cd, model, other_route || leveled);
    if (profiled) fit_shift(cd.beta, model);
    if (reuse_products && !gram && !exact && !profiled)
        detail::remember_solution(Xw, model, cd.beta, std::move(cd.residual));
    newton_target = true;
    if (!fresh) return {std::move(cd.beta), cd.iters, cd.converged, cfg.tol > 0.0};
    fresh = false;
    newton_nan = false;
    newton_change = step_size(cd.beta, beta, newton_nan);
    last_short = cd.converged && newton_change < cfg.tol * kMinTolShare;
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
    newton_target = target.empty();
    if (newton_target) target = std::move(cd.beta);
    return {std::move(target), cd.iters, cd.converged, cfg.tol > 0.0};
}

std::optional<datafit::LeastSquares> ScalarStep::shifted_model(
    const datafit::LeastSquares& model) const {
    if (shift == kNoShift || exact || model.tied_samples() != 0 || !model.sample_weights())
        return std::nullopt;
    const std::span<const std::size_t> ws = Xw.columns();
    if (std::find(ws.begin(), ws.end(), shift) == ws.end()) return std::nullopt;
    const VecView w = *model.sample_weights();
    Vector weights(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) weights[i] = w[i];
    return datafit::LeastSquares(model.y(), std::move(weights), 1);
}

std::span<const std::size_t> ScalarStep::without_shift() {
    swept.clear();
    for (std::size_t j : Xw.columns())
        if (j != shift) swept.push_back(j);
    return swept;
}

void ScalarStep::fit_shift(Vector& b, const datafit::LeastSquares& model) const {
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

void ScalarStep::keep_step(const Vector& beta, const Vector& target) {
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

CdResult ScalarStep::descend(Vector beta, Vector r, const datafit::LeastSquares& model,
                             const CdConfig& c, std::span<const std::size_t> ws,
                             const SolveContext& context) const {
    if (exact) return exact_descend(std::move(beta), std::move(r), c, context);
    const penalty::Penalty& pen =
        floored ? static_cast<const penalty::Penalty&>(*floored) : penalty;
    const std::size_t m = ws.size();
    const bool run = state.carried && state.gram_run;
    const std::size_t probe_sweeps = run ? kGramProbeSweeps : kGramLongProbe;
    const bool gram = c.max_iter > probe_sweeps && m > 0 && m <= kGramMaxColumns &&
                      m <= 2 * X.n_samples() &&
                      (kGramMinShare * m >= X.n_samples() || m <= kGramFewColumns) &&
                      m <= kGramSweepShare * (c.max_iter - probe_sweeps) &&
                      (model.tied_samples() == 0 || shift != kNoShift) && !X.reads_row_blocks() &&
                      !floored && penalty.smooth_coord(ws[0], 0.0);
    CdConfig probe = c;
    if (gram) probe.max_iter = probe_sweeps;
    CdResult res =
        cd_solve_subset(std::move(beta), std::move(r), ws, X, model, pen, probe, context);
    if (!gram || res.converged) {
        if (gram && state.carried) state.gram_run = false;
        return res;
    }
    if (state.carried) state.gram_run = true;
    const std::size_t used = res.iters;
    res = gram_coord_solve(std::move(res.beta), std::move(res.residual), ws, X, model, penalty,
                           c.tol, c.max_iter - used, context.spreads);
    res.iters += used;
    return res;
}

CdResult ScalarStep::exact_descend(Vector beta, Vector r, const CdConfig& c,
                                   const SolveContext& context) const {
    const std::span<const std::size_t> ws = Xw.columns();
    const std::size_t m = ws.size();
    const bool gram = c.max_iter > kGramProbeSweeps && m > 0 && m <= kGramMaxColumns &&
                      m <= 2 * X.n_samples() && penalty.smooth_coord(ws[0], 0.0);
    CdConfig probe = c;
    if (gram) probe.max_iter = kGramProbeSweeps;
    CdResult res =
        cd_solve_subset(std::move(beta), std::move(r), ws, X, *exact, penalty, probe, context);
    if (!gram || res.converged) return res;
    std::size_t used = res.iters;
    // The Gram's sweeps are counted in sweeps of the exact model over the design, whose
    // coordinate updates read three vectors of n (the gradient's product, the curvature's,
    // the residual's) where a Gram update reads one of m: up to kGramSweepShare of them
    // to one (on 200 x 1000 survival data the last lambdas' solves need 500-1 000 Gram
    // sweeps, and ran out of Newton steps at 100 each).
    const std::size_t rate =
        std::clamp<std::size_t>((kExactSweepReads * X.n_samples() + m - 1) / m, 1, kGramSweepShare);
    res = gram_coord_solve(std::move(res.beta), std::move(res.residual), ws, X, *exact, penalty,
                           c.tol, (c.max_iter - used) * rate, context.spreads);
    res.iters = used + (res.iters + rate - 1) / rate;
    if (!res.converged || res.iters >= c.max_iter) return res;
    used = res.iters;
    CdConfig rest = c;
    rest.max_iter = c.max_iter - used;
    res = cd_solve_subset(std::move(res.beta), std::move(res.residual), ws, X, *exact, penalty,
                          rest, context);
    res.iters += used;
    return res;
}

Vector ScalarStep::extrapolated(const Vector& beta, const Vector& target) const {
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
    each([&](std::size_t j, double, double pt) { ex[j] = target[j] - theta * (target[j] - pt); });
    const double f_ex = datafit.loss(Xw, ex) + penalty_value(ex);
    if (!(f_ex < datafit.loss(Xw, target) + penalty_value(target))) return {};
    return ex;
}

bool ScalarStep::unsettled(const datafit::Datafit& m, const CdResult& cd, double bound_slack,
                           const datafit::LeastSquares* with_loss) {
    const double slack = kStepStationarySlack;
    const VecView w = penalty.weights();
    const std::span<const std::size_t> ws = Xw.columns();
    // each coordinate's bound (its own where the sweeps give one) against its own level
    // (in the caller's units, plus |mean_j| times the intercept's)
    const bool each = cd.coordinate_kkt.size() == ws.size();
    const auto kkt = [&](std::size_t k) { return each ? cd.coordinate_kkt[k] : cd.kkt_bound; };
    double kkt_c = 0.0;
    if (caller) {
        const auto at = std::find(ws.begin(), ws.end(), caller->intercept);
        if (at != ws.end()) kkt_c = kkt(static_cast<std::size_t>(at - ws.begin()));
    }
    bool within = true;
    for (std::size_t k = 0; within && k < ws.size(); ++k) {
        const double mean = caller ? std::fabs(caller->mean(ws[k])) : 0.0;
        within =
            kkt(k) + (mean == 0.0 ? 0.0 : mean * kkt_c) <= bound_slack * settle_level(ws[k], w);
    }
    if (within) return false;
    // the pass also keeps each coordinate's stationarity in spread units, which bounds the
    // loss's at the solution without another read (stationarity_bound)
    settled.begin_read(ws.size());
    double worst = 0.0;
    const auto keep = [&](std::size_t k, std::size_t j, double d, double t, double v) {
        settled.measure[k] = spreads[j] * d / kShort;
        settled.lips[k] = kShort / t;
        const double share = v / settle_level(j, w);
        if (!(share <= worst)) worst = share;  // NaN wins
    };
    if (!with_loss || !read_with_loss(*with_loss, cd, keep))
        each_short_step(m, cd.beta, &cd.residual, keep);
    return worst > slack;
}

// The loss's gradient at the solution differs from the model's only in the per-sample
// factor: one read of each column serves both. The linear predictor there is the solve's
// residual plus the model's response (up to the shift a tied model takes out, which a tied
// loss does not see), so the loss's working response needs no product with the columns.
template <class Each>
bool ScalarStep::read_with_loss(const datafit::LeastSquares& model, const CdResult& cd,
                                const Each& each) {
    const auto* dense = dynamic_cast<const design::DenseMatrix*>(&X);
    const std::size_t n = X.n_samples(), tied = model.tied_samples();
    const std::span<const std::size_t> ws = Xw.columns();
    // Only a loss blind to a common shift (tied in one sample: the Cox loss), whose own test
    // at the solution the settle read's bounds seldom settle. Where they do (the logistic and
    // Poisson lassos), the read of the model's gradients alone is the cheaper one: the loss's
    // working response and sums beside it cost 8-13% of those paths for nothing.
    if (!dense || !model.sample_weights() || tied != 1 || cd.residual.size() != n ||
        model.y().size() != n || n == 0)
        return false;
    for (std::size_t j : ws)
        if (dense->col_rows(j) != n) return false;
    const VecView w = *model.sample_weights();
    if (!w.contiguous() || w.size() != n) return false;
    const Vector& r = cd.residual;
    const std::optional<LossAtSolution> sol = loss_at_solution(datafit, model, r);
    if (!sol) return false;
    const datafit::WorkingResponse& at = sol->at;
    const double* e = sol->eta.data();
    // the weighted residuals of the model and of the loss, centred at each weighting's mean
    // where tied (the model's constants are the sweeps')
    const std::size_t m = ws.size();
    if (cd.lipschitz.size() != m) return false;
    Vector u1(n), u2(n);
    double sw = 0.0, sr = 0.0, sw2 = 0.0, sr2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        u1[i] = w[i] * r[i];
        u2[i] = at.w[i] * (e[i] - at.z[i]);
        sw += w[i];
        sr += u1[i];
        sw2 += at.w[i];
        sr2 += u2[i];
    }
    if (tied == 1) {
        if (!(sw > 0.0 && sw2 > 0.0)) return false;
        const double c1 = sr / sw, c2 = sr2 / sw2;
        for (std::size_t i = 0; i < n; ++i) {
            u1[i] -= w[i] * c1;
            u2[i] -= at.w[i] * c2;
        }
    }
    const double nn = static_cast<double>(n);
    Vector g(m), g2(m), lips2(m);
    Vector product = Xw.all() ? Vector{} : Vector(n, 0.0);
    const auto col = [&](std::size_t k) { return dense->values().col(ws[k]).data(); };
    // (the product X_w beta from the same read of each non-zero column)
    const auto coef = [&](std::size_t k) { return product.empty() ? 0.0 : cd.beta[ws[k]]; };
    const auto take = [&](std::size_t k, const double* sums) {
        g[k] = sums[0] / nn;
        g2[k] = sums[1] / nn;
        const double q2 = tied == 1 ? sums[3] - sums[2] * sums[2] / sw2 : sums[3];
        lips2[k] = std::fmax(q2, 0.0) / nn;
    };
    // two columns a pass, which share its reads of the vectors
    std::size_t a = 0;
    for (; a + 2 <= m; a += 2) {
        double sums[2][4];
        const double* next = a + 2 < m ? col(a + 2) : nullptr;
        design::dots_beside_two(col(a), col(a + 1), u1.data(), u2.data(), at.w.data(), n, sums[0],
                                sums[1], next, product.empty() ? nullptr : product.data(), coef(a),
                                coef(a + 1));
        take(a, sums[0]);
        take(a + 1, sums[1]);
    }
    if (a < m) {
        double sums[4];
        const double b = coef(a);
        design::dots_beside(col(a), u1.data(), u2.data(), at.w.data(), n, sums, nullptr,
                            b != 0.0 ? product.data() : nullptr, b);
        take(a, sums);
    }
    if (!product.empty()) {
        if (zero_outside)
            Xw.remember_in_set(cd.beta, std::move(product));
        else
            Xw.remember(cd.beta, std::move(product));
    }
    steps_from(cd.beta, g, cd.lipschitz, each);
    loss_read.d = distance_from(cd.beta, g2, lips2, &loss_read.off);
    loss_read.beta.resize(m);
    for (std::size_t k = 0; k < m; ++k) loss_read.beta[k] = cd.beta[ws[k]];
    loss_read.valid = true;
    return true;
}

bool ScalarStep::certifies(const datafit::LeastSquares& model, bool other_route) const {
    return !other_route && !exact && !floored && !reuse_products && penalty.convex_kinked() &&
           model.tied_samples() <= 1 && model.sample_weights();
}

void ScalarStep::keep_settled(CdResult& cd, const datafit::LeastSquares& model, bool other_route) {
    settled.keep(cd, Xw.columns(), spreads, certifies(model, other_route));
}

Distance ScalarStep::stationarity_bound(const datafit::LeastSquares& model,
                                        const datafit::WorkingResponse& at,
                                        const Vector& beta) const {
    return settled.bound(
        model, at, beta, Xw.columns(), spreads,
        [&](std::size_t j) { return level(j, penalty.weights()); }, caller);
}

template <class Steps>
Distance ScalarStep::each_distance(const Vector& beta, const Steps& steps, IndexVector* out) const {
    const VecView w = penalty.weights();
    Distance worst;
    if (out) out->clear();
    steps([&](std::size_t, std::size_t j, double d, double t, double v) {
        Distance dj = coordinate_distance(d, t, beta[j], spreads[j], level(j, w));
        if (caller) dj.relative = level(j, w) > 0.0 ? v / level(j, w) : 0.0;
        if (out && !(dj.relative <= kStepStationarySlack && dj.spread <= kNarrowSpread * outer_tol))
            out->push_back(j);
        worst.fold(dj);
    });
    return worst;
}

Distance ScalarStep::distance_from(const Vector& beta, const Vector& g, const Vector& lips,
                                   IndexVector* out) const {
    return each_distance(
        beta, [&](const auto& each) { steps_from(beta, g, lips, each); }, out);
}

Distance ScalarStep::stationarity(const datafit::LeastSquares& model, const Vector& beta) const {
    if (loss_read.valid) {
        const std::span<const std::size_t> ws = Xw.columns();
        bool same = loss_read.beta.size() == ws.size();
        for (std::size_t k = 0; same && k < ws.size(); ++k) same = beta[ws[k]] == loss_read.beta[k];
        if (same) {
            note_off(beta, loss_read.off);
            return loss_read.d;
        }
    }
    IndexVector cols;
    const Distance d = each_distance(
        beta, [&](const auto& each) { each_short_step(model, beta, nullptr, each); }, &cols);
    note_off(beta, std::move(cols));
    return d;
}

double ScalarStep::relative_level_tol() const {
    double tol = std::numeric_limits<double>::infinity();
    const std::span<const std::size_t> ws = Xw.columns();
    if (settled.lips.size() != ws.size()) return tol;
    const VecView w = penalty.weights();
    for (std::size_t k = 0; k < ws.size(); ++k) {
        const double lev = level(ws[k], w), u = spreads[ws[k]];
        if (settled.lips[k] > 0.0 && u > 0.0 && lev > 0.0)
            tol = std::fmin(tol, level_tol(lev, u, settled.lips[k]));
    }
    return tol;
}

double ScalarStep::change(const Vector& a, const Vector& b, bool& nan) {
    if (newton_change < 0.0) return step_size(a, b, nan);
    nan = nan || newton_nan;
    const double d = newton_change;
    newton_change = -1.0;
    return d;
}

}  // namespace dunmo::solver::detail
