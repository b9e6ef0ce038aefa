// Proximal-Newton solve and path for a generalized linear loss with a separable penalty.
#include "dunmo/solver/newton_path.hpp"
#include "solver/newton/screened_newton.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <span>

#include "dunmo/blas.hpp"
#include "dunmo/interrupt.hpp"
#include "dunmo/solver/cd/coordinate_descent.hpp"
#include "solver/path/converged_flags.hpp"
#include "solver/gram/gram_block.hpp"
#include "dunmo/solver/null_model.hpp"
#include "dunmo/solver/path/lambda_grid.hpp"
#include "solver/path/warm_start.hpp"
#include "solver/newton/recent_surrogate.hpp"
#include "solver/newton/scalar_step.hpp"
#include "solver/newton/zero_test.hpp"
#include "dunmo/penalty/floored_steps.hpp"

namespace dunmo::solver {

namespace {
// Gradient factor under which a feature outside a short working set counts as near joining.
constexpr double kNear = 1.5;

using detail::NewtonPathState;
using detail::ScalarStep;
// (a member the loop asks for that does not match its concept would be skipped unseen)
static_assert(detail::ChecksLoss<ScalarStep> && detail::BoundsStationarity<ScalarStep> &&
              detail::TellsFlatTerms<ScalarStep> && detail::KeepsBasin<ScalarStep> &&
              detail::NamesMoving<ScalarStep> && detail::TakesExactModel<ScalarStep> &&
              detail::Probes<ScalarStep>);

// Whether a coefficient at zero leaves zero under gradient g: the proximal step from zero of
// length t (short enough for the penalty's convex regime) moves it. A NaN gradient moves
// whatever the penalty's proximal map makes of it: its zero cannot be certified.
using detail::leaves_zero;

// Working set of the separable path: the nonzero coefficients, the strong rule's features, and
// the violators of the full checks.
struct ScalarScreen {
    const DesignMatrix& X;
    const Vector& sq_norms;  // ||X[:, j]||^2 / n
    const Vector& spreads;   // u_j: the units of a violator's step
    const penalty::Penalty* pen = nullptr;
    // the checks read a column only where its gradient bound does not certify its zero under
    // this penalty (the weaker of this lambda's and the next strong rule's)
    const penalty::Penalty* certify = nullptr;
    detail::GradientBound bound;
    // the violation a check allows a zero against its level at lambda: share times its level
    // at the path's outer_tol (in proportion at a looser round's), none where share is 0
    double lambda = 0.0;
    double share = 0.0;
    double outer_tol = 0.0;
    IndexVector ws;
    std::vector<char> in;
    IndexVector near;  // scratch of add_violators
    // the caller's columns, where the relative measure reads (null: the design's)
    const detail::CallerColumns* caller = nullptr;

    std::span<const std::size_t> columns() const { return ws; }

    detail::LossAt check(const DesignMatrix& X_, const WorkingColumns& Xw,
                         const GlmDatafit& datafit, const Vector& beta) {
        return detail::loss_at(X_, Xw, datafit, beta, bound, *certify, caller);
    }

    // Step of the filters: 1 / (max_i w_i ||x_j||^2 / n) is at most 1 / L_j, so within the
    // range the coordinate solver uses; 0 for a zero column (it never moves).
    static double short_step(double max_weight, double sq) {
        const double L = max_weight * sq;
        return L == 0.0 ? 0.0 : 1.0 / L;
    }

    // supp(beta) and the features whose zero fails under `strong` at the gradient `at`.
    void start(const Vector& beta, const detail::LossAt& at, const penalty::Penalty& strong) {
        const std::size_t p = beta.size();
        ws.clear();
        in.assign(p, 0);
        detail::with_zero_test(strong, p, [&](const auto& leaves) {
            for (std::size_t j = 0; j < p; ++j) {
                const double t = short_step(at.max_weight, sq_norms[j]);
                if (beta[j] != 0.0 || (t != 0.0 && leaves(j, at.grad[j], t))) {
                    ws.push_back(j);
                    in[j] = 1;
                }
            }
        });
    }

    // Features outside the set whose coordinate step at the true loss, u_j |step|, exceeds tol
    // (the step with the exact weighted curvature, asked only of those the cheap filter lets
    // through), or whose violation L_j |step| (in the caller's units) exceeds the share of its
    // level. When there are any, the set is short and the features near leaving zero (the
    // filter passes them at 1.5 times their gradient) join with them: under a nonconvex penalty
    // features otherwise join one check at a time, each check after a Newton step. Returns the
    // number of violators.
    std::size_t add_violators(const detail::LossAt& at, const Vector& beta, double tol) {
        // (the model's copies of the working response only for a feature the filter passes)
        std::optional<datafit::LeastSquares> model;
        const VecView w = pen->weights();
        const double allowed = share > 0.0 ? share * tol / outer_tol : 0.0;
        std::size_t added = 0;
        near.clear();
        detail::with_zero_test(*pen, beta.size(), [&](const auto& leaves) {
            for (std::size_t j = 0; j < beta.size(); ++j) {
                if (in[j]) continue;
                const double t = short_step(at.max_weight, sq_norms[j]);
                if (t == 0.0) continue;
                const double g = at.grad[j];
                const double g_caller = caller ? caller->gradient(j, g, at.shift_grad) : g;
                if (!leaves(j, g, t) && !leaves(j, g_caller, t)) {
                    if (leaves(j, kNear * g, t)) near.push_back(j);
                    continue;
                }
                if (!model) model.emplace(at.s.z, at.s.w, at.s.tied_samples);
                const double L = model->coord_lipschitz(X, j);
                if (L == 0.0) continue;
                const double level = detail::term_level(lambda, j < w.size() ? w[j] : 0.0);
                // (the sweeps' full step: the working set grows toward their fixed point)
                const auto step = [&](double gj) {
                    return detail::step_distance(
                        detail::prox_step(
                            [&](double z, double len) { return pen->prox_coord(j, z, len); },
                            beta[j], gj, L, detail::kSweepShare),
                        beta[j], spreads[j], level);
                };
                detail::Distance d = step(g);
                if (g_caller != g) d.relative = step(g_caller).relative;
                const bool off = allowed > 0.0 && level > 0.0 && !(d.relative <= allowed);
                if (std::isnan(g) || !(d.spread <= tol) || off) {
                    ws.push_back(j);
                    in[j] = 1;
                    ++added;
                } else {
                    near.push_back(j);
                }
            }
        });
        if (added == 0) return 0;
        for (std::size_t j : near) {
            ws.push_back(j);
            in[j] = 1;
        }
        std::sort(ws.begin(), ws.end());
        return added;
    }
};

ProxNewtonResult newton_solve(const DesignMatrix& X, const GlmDatafit& datafit,
                              const penalty::Penalty& penalty, Vector beta, const CdConfig& cfg,
                              double outer_tol, std::size_t max_outer,
                              const detail::CallerColumns* caller) {
    DUNMO_CHECK_EQ(beta.size(), X.n_features(),
                   "prox_newton_solve: start coefficients must have p entries");
    const WorkingColumns all(X);
    const datafit::WorkingResponse s0 = datafit.surrogate_at(X, beta);
    const Vector spreads = detail::newton_spreads(X, s0, datafit.predictor_unit());
    NewtonPathState single;  // (none carried)
    ScalarStep step{X, all, datafit, penalty, cfg, spreads, single};
    step.shift = detail::free_shift_column(X, penalty, s0);
    step.caller = caller;
    ProxNewtonResult r =
        detail::newton_loop(all, datafit, std::move(beta), outer_tol, max_outer, step);
    all.forget();
    r.final_loss = datafit.loss(all, r.beta);
    return r;
}
}  // namespace

ProxNewtonResult prox_newton_solve(const DesignMatrix& X, const GlmDatafit& datafit,
                                   const penalty::Penalty& penalty, Vector beta,
                                   const CdConfig& cfg, double outer_tol, std::size_t max_outer) {
    return newton_solve(X, datafit, penalty, std::move(beta), cfg, outer_tol, max_outer, nullptr);
}

NewtonPathResult solve_newton_path(const DesignMatrix& X, const GlmDatafit& datafit,
                                   const penalty::PenaltyBuilder& builder, std::size_t n_lambdas,
                                   std::optional<std::vector<double>> lambdas, const CdConfig& cfg,
                                   double lambda_min_ratio, double outer_tol, std::size_t max_outer,
                                   ScreeningRule screening,
                                   const std::function<NullStart()>* null_start_of,
                                   std::span<const double> column_means) {
    const std::size_t p = X.n_features();
    const std::optional<detail::CallerColumns> caller_cols =
        detail::caller_columns(X, column_means);
    const detail::CallerColumns* caller = caller_cols ? &*caller_cols : nullptr;
    Vector beta(p, 0.0);
    // a generated grid starts at the null model (free coefficients fitted) and its lambda_max
    std::optional<NullStart> start;
    if (!lambdas && n_lambdas == 0) lambdas.emplace();  // no lambda asked: no lambda_max either
    lambdas = path_lambdas(
        lambdas, n_lambdas, lambda_min_ratio,
        [&] {
            return null_start_of ? (*null_start_of)()
                                 : null_start(X, datafit, builder(1.0)->weights());
        },
        start);
    const bool steps = max_outer > 0 && cfg.max_iter > 0;
    if (start) {
        beta = start->beta;
    } else if (steps && !lambdas->empty()) {
        // The caller's grid starts at the null model as well (its row is solved as any other):
        // from zero, the first lambda's working set takes every column the unfitted intercept's
        // gradient passes (a fifth of them on tall Poisson and logistic lassos), for several
        // Newton steps on that set.
        beta = null_model(X, datafit, builder(1.0)->weights());
    }
    NewtonPathResult res = detail::start_path(std::move(*lambdas), p);
    const Vector* null_model = first_row_model(start);
    // no Newton step or no sweep to take: nothing to screen (and no penalty built)
    if (screening == ScreeningRule::Off || !steps) {
        for (std::size_t k = 0; k < res.lambdas.size(); ++k) {
            const penalty::PenaltyPtr pen = builder(res.lambdas[k]);
            ProxNewtonResult r =
                newton_solve(X, datafit, *pen, std::move(beta), cfg, outer_tol, max_outer, caller);
            // at lambda_max the null model is a solution (there the objective of a nonconvex
            // penalty may also fall away from it, and rounding may leave a coefficient one ulp
            // off zero): the path's first row is the null model
            if (k == 0 && null_model) detail::take_null_model(r, X, datafit, *null_model);
            detail::record_lambda(res, k, r);
            beta = std::move(r.beta);
        }
        withdraw_unmet(res, X, max_outer > 0 && cfg.max_iter > 0);
        return res;
    }
    if (res.lambdas.empty()) return res;
    const detail::RecentSurrogate recent(datafit);

    const auto nf = static_cast<double>(X.n_samples());
    Vector sq_norms(p);
    for (std::size_t j = 0; j < p; ++j) sq_norms[j] = X.col_sq_norm(j) / nf;
    WorkingColumns Xw(X);
    detail::LossAt at = detail::start_loss(X, Xw, recent, beta);
    const Vector spreads = detail::newton_spreads(X, at.s, datafit.predictor_unit());
    const std::size_t shift = detail::free_shift_column(X, *builder(1.0), at.s);
    const std::size_t intercept = detail::ones_column(X, *builder(1.0));
    ScalarScreen screen{X, sq_norms, spreads, nullptr, nullptr, {}, 0.0, 0.0, 0.0, {}, {}, {}};
    screen.caller = caller;
    Vector norms(p);
    for (std::size_t j = 0; j < p; ++j) norms[j] = std::sqrt(sq_norms[j] * nf);
    screen.bound.set_columns(X, std::move(norms));
    // the last two solutions with their products X beta, for the warm start along the path
    PathPoint older, last;
    NewtonPathState state = NewtonPathState::path(cfg.tol);
    penalty::PenaltyPtr carried;  // the last lambda's certifying penalty
    double carried_lambda = 0.0;
    for (std::size_t k = 0; k < res.lambdas.size(); ++k) {
        const double lam = res.lambdas[k];
        const penalty::PenaltyPtr pen = builder(lam);
        screen.pen = pen.get();
        // a zero certified at the next lambda's strong-rule strength (at most this lambda, so
        // also here) needs no read of its column, now nor at the next lambda's start
        const double next =
            k + 1 < res.lambdas.size() ? detail::strong_lambda(res.lambdas, k + 1) : lam;
        const double certify_lambda = std::fmin(lam, next);
        penalty::PenaltyPtr certify = builder(certify_lambda);
        screen.certify = certify.get();
        // (the last lambda's certifying penalty is mostly this one's strong rule)
        const double strong_at = detail::strong_lambda(res.lambdas, k);
        const penalty::PenaltyPtr strong =
            carried && carried_lambda == strong_at ? std::move(carried) : builder(strong_at);
        screen.start(beta, at, *strong);
        // A convex path's solutions move smoothly with lambda between changes of their
        // support: the warm start moves along the line through the last two when that lowers
        // this lambda's objective (their products combine likewise, no read of X). The loss
        // at a point it moves to goes on to the Newton loop (whose first product is the one
        // the step kept last).
        const double* warm_loss = nullptr;
        double loss_moved = 0.0;
        if (older.valid && last.valid && pen->convex_kinked()) {
            Xw.set(screen.columns());
            // (the loss at beta itself is the one the last lambda's solve ended with)
            const double loss_here = res.final_losses.back();
            const PathObjective objective = [&](const Vector& b, const Vector& eta) {
                const std::optional<double> v = pen->partial_value(Xw.columns(), b);
                const double pv = v ? *v : pen->value(b);
                if (&b == &beta) return loss_here + pv;
                Xw.remember_in_set(b, eta);  // (the step keeps b's support in beta's)
                loss_moved = datafit.loss(Xw, b);
                return loss_moved + pv;
            };
            Vector eta = last.r;
            if (step_along_path(X, older, last.lambda, lam, nullptr, objective, beta, eta))
                warm_loss = &loss_moved;
        }
        ScalarStep step{X, Xw, recent, *pen, cfg, spreads, state};
        step.shift = shift;
        step.intercept = intercept;
        step.caller = caller;
        step.outer_tol = outer_tol;
        step.lambda = lam;
        step.zero_outside = true;  // the working set holds every nonzero coefficient
        screen.lambda = lam;
        screen.share = detail::kRelativeSlack;
        screen.outer_tol = outer_tol;
        detail::screened_lambda(X, Xw, recent, beta, outer_tol, max_outer, step, screen, at,
                                null_model, k, res, warm_loss);
        carried = std::move(certify);
        carried_lambda = certify_lambda;
        older = std::move(last);
        last = PathPoint{beta, Xw.matvec(beta), lam,
                         res.outer_converged.back() && std::isfinite(res.final_losses.back())};
    }
    withdraw_unmet(res, X, true);
    return res;
}

}  // namespace dunmo::solver
