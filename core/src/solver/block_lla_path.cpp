// Re-weighted group path driver.
#include "dunmo/solver/block_lla_path.hpp"

#include <cmath>
#include <optional>
#include <vector>

#include "dunmo/error.hpp"
#include "dunmo/interrupt.hpp"
#include "dunmo/penalty/group.hpp"
#include "dunmo/penalty/lla.hpp"
#include "dunmo/parallel/thread_pool.hpp"
#include "dunmo/solver/block/block_screening.hpp"
#include "dunmo/solver/cd/coordinate_descent.hpp"
#include "solver/path/converged_flags.hpp"
#include "dunmo/solver/null_model.hpp"
#include "dunmo/solver/cd_path.hpp"
#include "solver/accel/lla_anderson.hpp"
#include "dunmo/penalty/lla_steps.hpp"
#include "dunmo/solver/path/lambda_grid.hpp"
#include "solver/cd/response_scale.hpp"
#include "solver/gram/row_reduction.hpp"
#include "solver/path/spreads.hpp"
#include "solver/path/stationarity.hpp"

namespace dunmo::solver {

using parallel::global_pool;

namespace {

IndexVector all_groups(std::size_t G) {
    IndexVector ws(G);
    for (std::size_t g = 0; g < G; ++g) ws[g] = g;
    return ws;
}

// A converged lambda meets the optimality conditions of the nonconvex problem to
// kStationarySlack lambda (gradient scale); a settled re-weighting that is not stationary
// tightens the path's sweep tolerance (tighten_settle_tol), and one where a member's step
// toward stationarity reached tol this lambda's by kResolveTolStep (stationarity.hpp).
using detail::kResolveTolStep;
using detail::kShortStep;
using detail::kStationarySlack;
// Share of a re-weighting's move that the next solve's sweep tolerance runs to.
constexpr double kForcing = 0.1;

// Largest violation of the optimality conditions of loss + the nonconvex penalty at beta, on
// the gradient scale over each group's level lambda w_g (`levels`' level_weight): per group
// ||prox_g(beta_g - t grad_g, t) - beta_g|| / t with a short step t = kShortStep / L_g, which
// is the distance of -grad_g to the subdifferential of the surrogate built at beta (the
// nonconvex penalty's there) up to O(t). NaN wins.
double stationarity(const Vector& grad, const Vector& beta, const penalty::GroupPenalty& pen,
                    const penalty::GroupPenalty& levels, const Groups& groups, VecView lip,
                    double lambda) {
    double worst = 0.0;
    Vector z, b;
    for (std::size_t g = 0; g < groups.n_groups(); ++g) {
        const auto members = groups.members(g);
        const double t = lip[g] > 0.0 ? kShortStep / lip[g] : kShortStep;
        z.resize(members.size());
        // z = beta_g - t grad_g
        for (std::size_t k = 0; k < members.size(); ++k)
            z[k] = beta[members[k]] - t * grad[members[k]];
        pen.prox_group(g, z, t);
        b.resize(members.size());
        for (std::size_t k = 0; k < members.size(); ++k) b[k] = beta[members[k]];
        const double v =
            detail::group_violation(z, b, t) / detail::term_level(lambda, levels.level_weight(g));
        if (!(v <= worst)) worst = v;
    }
    return worst;
}

// What one lambda's re-weightings leave for its row of the path.
struct LambdaOutcome {
    std::size_t outer = 0, inner = 0, passes = 0, ws_size = 0;
    bool converged = false;
    double objective = 0.0;
};

// The re-weightings of one lambda, with what stays the same along the path: each re-weighting
// builds the surrogate at beta, screens, solves its working set and checks that the point is
// settled and stationary; between re-weightings an extrapolated start where it lowers the
// nonconvex objective. cfg's sweep tolerance tightens where stationarity needs it, for the rest
// of the path.
struct LlaLambdas {
    const design::DesignMatrix& X;
    const datafit::Datafit& datafit;
    const ReweightParams& params;
    const Groups& groups;
    const BlockPathConfig& config;  // the caller's settings
    BlockPathConfig& cfg;           // the solves' settings
    const Vector& lip;
    const GroupEigen* eigen;
    const Vector& spreads;
    const MemberStepUnits& units;  // of the stationarity test
    std::size_t max_outer;
    double outer_tol;
    ThreadPool* pool;
    const Vector* inner_gram;  // of reduced multitask data, or null

    // Where a settled re-weighting's point falls short of stationarity for loss + the nonconvex
    // penalty at lam (whose tangent at beta `pen` gives), or nowhere. On the gradient scale to
    // kStationarySlack lambda: a solve that met its sweep tolerance can still leave a larger
    // violation at a small lambda (a sweep moving less than tol lets the gradient stay L_g tol
    // off). And in units of each column's spread, every member's step under its own curvature
    // below tol (block_largest_group_step): through an ill-conditioned group without exact
    // steps the proximal steps with the group's top curvature crawl, so settled re-weightings
    // are no proof.
    enum class ShortOf { Nothing, Gradient, MemberStep };
    ShortOf short_of_stationary(const Vector& beta, const Vector& r,
                                const penalty::ReweightedSteps& pen, double lam) const {
        Vector grad = datafit.full_grad(X, r);
        if (stationarity(grad, beta, *penalty::reweighted_surrogate(params, beta, groups, lam), pen,
                         groups, lip, std::fmax(lam, 1e-12)) > kStationarySlack)
            return ShortOf::Gradient;
        const GroupGradients known{std::move(grad), std::vector<char>(groups.n_groups(), 1)};
        return block_largest_group_step(X, datafit, r, pen, beta, groups, units.curvature,
                                        units.spreads_or(&spreads), &known) < config.cd.tol
                   ? ShortOf::Nothing
                   : ShortOf::MemberStep;
    }

    // Re-weights lambda k (lam, after lam_prev) from beta with r = X beta - y; r_prev: r at the
    // end of the previous lambda (the strong rule's), updated when the lambda ends.
    LambdaOutcome fit(std::size_t k, double lam, double lam_prev, Vector& beta, Vector& r,
                      Vector& r_prev) const {
        const std::size_t G = groups.n_groups();
        LambdaOutcome o;
        o.ws_size = G;
        ReweightAnderson accel(kReweightMemory);
        // loss + the nonconvex penalty: the objective that every re-weighting decreases
        const auto nonconvex_objective = [&](const Vector& b, const Vector& res) {
            return datafit.value(res) + penalty::reweighted_penalty_value(params, b, groups, lam);
        };
        if (max_outer > 0) {
            const double kkt_tol = block_kkt_tol(lam);
            const bool screen = config.screening != ScreeningRule::Off && k > 0 &&
                                (lam < lam_prev || std::isnan(lam) || std::isnan(lam_prev));
            // this lambda's solves: the path's settings, the sweep tolerance tightened below
            BlockPathConfig step = cfg;
            // the loss gradients at r_prev that every re-weighting's strong rule reads: one
            // product with X for all of them
            std::optional<GroupGradients> at_prev;
            if (screen)
                at_prev = GroupGradients{datafit.full_grad(X, r_prev), std::vector<char>(G, 1)};
            for (std::size_t t = 1; t <= max_outer; ++t) {
                check_interrupt();
                // the surrogate at beta, whose block steps re-weight as they go
                const penalty::ReweightedSteps pen(params, beta, groups, lam);
                // gap_safe acts as strong here: the surrogate changes between re-weightings
                IndexVector ws = screen ? block_strong_rule_screen(X, datafit, r_prev, pen, beta,
                                                                   groups, lam, lam_prev, &*at_prev)
                                        : all_groups(G);
                o.outer = t;
                const Vector beta_old = beta;
                const Vector r_old = r;
                BlockLambdaSolve s = solve_block_lambda(
                    beta, std::move(r), ws, lip, X, datafit, pen, groups, step, lam, kkt_tol, pool,
                    eigen, nullptr, {.inner_gram = inner_gram, .spreads = &spreads});
                r = std::move(s.residual);
                bool saw_nan = false;
                const double delta = max_group_change(beta, beta_old, groups, saw_nan, &spreads);
                o.inner += s.iters;
                o.passes += s.passes;
                // loss + this re-weighting's surrogate penalty (the solve's own objective is
                // the nonconvex one)
                o.objective = datafit.value(r) + pen.surrogate().value(beta, groups);
                o.ws_size = ws.size();
                // NaN coefficients or a NaN objective (NaN data) never count as converged, nor
                // does a solve that stopped at its sweep limit (it moves little because it
                // stalled, not because the weights settled)
                bool done =
                    !saw_nan && !std::isnan(o.objective) && s.converged && delta < outer_tol;
                // ... and the point must be stationary; where it is not on the gradient scale,
                // the path's solves continue with a tighter tolerance; where a member's step is
                // not below tol, this lambda's (the forcing rule below tightens them too)
                const ShortOf short_of =
                    done ? short_of_stationary(beta, r, pen, lam) : ShortOf::Nothing;
                if (short_of != ShortOf::Nothing) done = false;
                if (short_of == ShortOf::Gradient)
                    detail::tighten_settle_tol(cfg.cd.tol, config.cd.tol);
                if (short_of == ShortOf::MemberStep) step.cd.tol *= kResolveTolStep;
                if (done || t == max_outer) {
                    r_prev = r;
                    o.converged = done;
                    break;
                }
                // A solve that stops when a sweep moves less than tol can leave a re-weighting
                // that moved by several tol, sweep after sweep along a flat valley (the
                // re-weightings then never settle below outer_tol = tol): the next solve runs
                // to a tenth of this move, never looser within the lambda, not below a tenth
                // of outer_tol (inexact Newton's forcing).
                if (!saw_nan)
                    step.cd.tol = std::fmin(step.cd.tol, kForcing * std::fmax(delta, outer_tol));
                accel.push(beta_old, beta, r);
                if (std::optional<Vector> next =
                        accelerated_start(accel, beta, r, beta_old, r_old, nonconvex_objective)) {
                    // the combined residuals judged the point; a fresh one carries on, so that
                    // rounding does not build up over the extrapolations of a path
                    beta = std::move(*next);
                    r = datafit.init_residual(X, beta);
                }
            }
        }
        return o;
    }
};

}  // namespace

double lla_lambda_max(const design::DesignMatrix& X, const datafit::Datafit& datafit,
                      VecView weights, const ReweightParams& params, const Groups& groups) {
    return null_start(X, datafit, *penalty::lla_lambda_max_penalty(weights, params, groups), groups)
        .lambda_max;
}

BlockLlaPathResult solve_block_lla_path(const design::DesignMatrix& X,
                                        const datafit::Datafit& datafit, VecView lambda_max_weights,
                                        const ReweightParams& params, const Groups& groups,
                                        const BlockPathConfig& caller, std::size_t max_outer,
                                        double outer_tol, ThreadPool* pool) {
    // (tolerances relative to a response spread below 1)
    BlockPathConfig config = caller;
    const double tol_scale = response_tol_scale(datafit);
    config.cd.tol *= tol_scale;
    outer_tol *= tol_scale;
    const std::size_t p = X.n_features();
    // a generated grid starts at the null model (free coefficients fitted) and its lambda_max
    std::optional<NullStart> start;
    std::vector<double> lambdas = path_lambdas(
        config.lambdas, config.n_lambdas, config.lambda_min_ratio,
        [&] {
            return null_start(X, datafit,
                              *penalty::lla_lambda_max_penalty(lambda_max_weights, params, groups),
                              groups);
        },
        start);
    const std::size_t L = lambdas.size();
    BlockLlaPathResult out;
    out.coefs = Matrix(L, p, Layout::RowMajor);
    // tall dense least squares (one response or several): the same re-weightings on the
    // Cholesky factor of X^T X, whose sweeps read p rows instead of n
    ThreadPool* workers = config.parallel ? (pool != nullptr ? pool : &global_pool()) : nullptr;
    const PathProblem problem(X, datafit, workers, L > 0);
    const design::DesignMatrix& PX = problem.X();
    const datafit::Datafit& pf = problem.datafit();
    const GroupCurvature curv = group_curvature_cache(PX, groups, exact_group_steps_apply(pf));
    const Vector& lip = curv.lipschitz;
    const GroupEigen* eigen = curv.eigen.offset.empty() ? nullptr : &curv.eigen;
    Vector beta(p, 0.0);
    // the solves' settings; the sweep tolerance tightens where stationarity needs it
    BlockPathConfig cfg = config;
    // changes in units of the caller's columns' spreads (the reduced rows keep each column's
    // squared norm, not its rows)
    const Vector spreads = column_spreads(X);
    // r: the residual at beta, handed from solve to solve; r_prev: r at the end of the previous
    // lambda (the strong rule's)
    Vector r = L > 0 ? pf.init_residual(PX, beta) : Vector{};
    Vector r_prev = r;
    double lam_prev = 0.0;
    // the units of the stationarity test of a settled lambda
    const MemberStepUnits units = member_step_units(PX, pf, eigen);
    const LlaLambdas lambdas_fit{
        PX,    pf,      params, groups,    config,    cfg,  lip,
        eigen, spreads, units,  max_outer, outer_tol, pool, problem.inner_gram()};

    for (std::size_t k = 0; k < L; ++k) {
        check_interrupt();
        const double lam = lambdas[k];
        const LambdaOutcome o = lambdas_fit.fit(k, lam, lam_prev, beta, r, r_prev);
        // at lambda_max the null model is a solution: the first row is exactly that model
        const Vector* null_model = k == 0 && max_outer > 0 ? first_row_model(start) : nullptr;
        const Vector& row = null_model ? *null_model : beta;
        std::copy(row.begin(), row.end(), out.coefs.row(k).begin());
        out.outer_iters.push_back(o.outer);
        // a NaN lambda turns every threshold into a zero move: never a converged fit
        out.outer_converged.push_back(o.converged && !std::isnan(lam));
        out.inner_iters.push_back(o.inner);
        // (a lambda that did not run keeps its objective at 0)
        out.final_objs.push_back(o.outer > 0 ? o.objective + problem.shift() : o.objective);
        out.working_set_sizes.push_back(o.ws_size);
        out.kkt_passes.push_back(o.passes);
        lam_prev = lam;
    }
    out.lambdas = std::move(lambdas);
    withdraw_unmet(out, X, config.cd.max_iter > 0);
    return out;
}

}  // namespace dunmo::solver
