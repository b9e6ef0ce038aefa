// Group path driver and its per-lambda pass loop.
#include "dunmo/solver/block_path.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/error.hpp"
#include "dunmo/interrupt.hpp"
#include "dunmo/solver/block/block_screening.hpp"
#include "solver/path/converged_flags.hpp"
#include "dunmo/solver/null_model.hpp"
#include "dunmo/solver/cd_path.hpp"
#include "solver/path/spreads.hpp"
#include "solver/path/stationarity.hpp"
#include "solver/path/warm_start.hpp"
#include "solver/cd/response_scale.hpp"
#include "solver/gram/row_reduction.hpp"
#include "dunmo/parallel/thread_pool.hpp"
#include "dunmo/solver/path/lambda_grid.hpp"

namespace dunmo::solver {

using parallel::global_pool;

namespace {

IndexVector all_groups(std::size_t G) {
    IndexVector ws(G);
    for (std::size_t g = 0; g < G; ++g) ws[g] = g;
    return ws;
}

void merge_sorted(IndexVector& ws, const IndexVector& add) {
    ws.insert(ws.end(), add.begin(), add.end());
    std::sort(ws.begin(), ws.end());
    ws.erase(std::unique(ws.begin(), ws.end()), ws.end());
}

}  // namespace

BlockLambdaSolve solve_block_lambda(Vector& beta, IndexVector& working_set, VecView lipschitz,
                                    const design::DesignMatrix& X, const datafit::Datafit& datafit,
                                    const penalty::GroupPenalty& penalty, const Groups& groups,
                                    const BlockPathConfig& config, double lambda, double kkt_tol,
                                    ThreadPool* pool, const GroupEigen* eigen,
                                    GroupGradients* kkt_grads, const SolveContext& context) {
    Vector r = datafit.init_residual(X, beta);
    return solve_block_lambda(beta, std::move(r), working_set, lipschitz, X, datafit, penalty,
                              groups, config, lambda, kkt_tol, pool, eigen, kkt_grads, context);
}

BlockLambdaSolve solve_block_lambda(Vector& beta, Vector residual, IndexVector& working_set,
                                    VecView lipschitz, const design::DesignMatrix& X,
                                    const datafit::Datafit& datafit,
                                    const penalty::GroupPenalty& penalty, const Groups& groups,
                                    const BlockPathConfig& config, double lambda, double kkt_tol,
                                    ThreadPool* pool, const GroupEigen* eigen,
                                    GroupGradients* kkt_grads, const SolveContext& context) {
    BlockLambdaSolve out;
    out.residual = std::move(residual);
    ThreadPool* workers = config.parallel ? (pool != nullptr ? pool : &global_pool()) : nullptr;
    // A re-solve can only help when a solve is able to converge at all.
    const bool can_resolve = config.cd.max_iter > 0 && config.cd.tol > 0.0;
    std::size_t resolves = 0;
    for (;;) {
        check_interrupt();
        // (the same arithmetic either way: the parallel solver shares its sweeps' pieces)
        BlockCdResult res =
            config.parallel ? block_cd_solve_subset_parallel(
                                  std::move(beta), std::move(out.residual), working_set, lipschitz,
                                  X, datafit, penalty, groups, config.cd, pool, eigen, context)
                            : block_cd_solve_subset(std::move(beta), std::move(out.residual),
                                                    working_set, lipschitz, X, datafit, penalty,
                                                    groups, config.cd, eigen, context);
        beta = std::move(res.beta);
        out.residual = std::move(res.residual);  // r = X beta - y, kept by the solver
        out.iters = res.iters;
        out.converged = res.converged;
        out.objective = res.objective;
        ++out.passes;
        if (config.screening == ScreeningRule::Off) break;
        const IndexVector violators =
            block_find_kkt_violators(X, datafit, out.residual, penalty, working_set, lambda,
                                     kkt_tol, groups, kkt_grads, workers);
        if (!violators.empty()) {
            // each such pass adds a group: at most n_groups of them
            merge_sorted(working_set, violators);
            continue;
        }
        if (res.converged) break;
        // No violator, but the solve stopped at max_iter: go on from where it stopped (not
        // when the objective is NaN, which no further sweep can mend).
        if (!can_resolve || std::isnan(res.objective) || resolves == kMaxBlockResolves) break;
        ++resolves;
    }
    return out;
}

namespace {

CdPathResult fit_block_path(const design::DesignMatrix& X, const datafit::Datafit& datafit,
                            const penalty::GroupPenaltyBuilder& builder, const Groups& groups,
                            const BlockPathConfig& config, ThreadPool* pool,
                            const SolveContext& context);

}  // namespace

CdPathResult solve_block_path(const design::DesignMatrix& X, const datafit::Datafit& datafit,
                              const penalty::GroupPenaltyBuilder& builder, const Groups& groups,
                              const BlockPathConfig& config, ThreadPool* pool) {
    if (config.lambdas) check_lambdas(*config.lambdas);
    BlockPathConfig cfg = config;
    // (tolerances relative to a response spread below 1)
    cfg.cd.tol *= response_tol_scale(datafit);
    bool any_lambda = cfg.n_lambdas > 0;
    if (cfg.lambdas)
        any_lambda = !cfg.lambdas->empty();
    else
        (void)lambda_grid(0, 1.0, cfg.lambda_min_ratio);  // (checks the ratio before any work)
    ThreadPool* workers = cfg.parallel ? (pool != nullptr ? pool : &global_pool()) : nullptr;
    // tall dense least squares (one response or several): the same path on the Cholesky
    // factor of X^T X
    const PathProblem problem(X, datafit, workers, any_lambda);
    const design::DesignMatrix& PX = problem.X();
    const datafit::Datafit& pf = problem.datafit();
    const double shift = problem.shift();
    // a generated grid: lambda_max at the null model (free coefficients fitted); the groups'
    // gradients on the pool with parallel: the same lambda_max
    const design::DesignMatrix& NX = problem.null_X(X);
    const datafit::Datafit& nf = problem.null_datafit(datafit);
    std::optional<NullStart> start;
    cfg.lambdas = path_lambdas(
        cfg.lambdas, cfg.n_lambdas, cfg.lambda_min_ratio,
        [&] { return null_start(NX, nf, *builder(1.0), groups, workers); }, start);
    SolveContext context;
    context.inner_gram = problem.inner_gram();
    // changes in units of the caller's columns' spreads (the reduced rows keep each column's
    // squared norm, not its rows)
    const Vector spreads = column_spreads(X);
    context.spreads = &spreads;
    CdPathResult out = fit_block_path(PX, pf, builder, groups, cfg, pool, context);
    if (shift != 0.0)
        for (double& v : out.final_objs) v += shift;
    // at lambda_max the null model is a solution: the first row is exactly that model
    if (const Vector* null_model = first_row_model(start); null_model && out.coefs.rows() > 0) {
        std::copy(null_model->begin(), null_model->end(), out.coefs.row(0).begin());
        // (its free coefficients are never penalized)
        out.final_objs[0] = first_row_loss(NX, nf, *start) + problem.null_shift();
    }
    withdraw_unmet(out, X, config.cd.max_iter > 0);
    return out;
}

namespace {

// A lambda whose solve converged is kept converged only where its point is stationary in units
// of the columns' spreads, no group's steps under its members' own curvatures reaching tol
// (block_largest_group_step; a group's proximal steps with its top curvature crawl through an
// ill-conditioned group, so a short sweep is no proof), and relative to each group's level
// (kRelativeSlack: at a small lambda a step below tol can leave a violation far above it). Where it
// is not, the lambda is solved on at a tighter tol within another max_iter sweeps, and left
// unconverged when they run out. `kkt_grads` holds the last KKT check's gradients at s.residual
// (none with screening Off).
void settle_stationary(BlockLambdaSolve& s, Vector& beta, IndexVector& ws, VecView lip,
                       const design::DesignMatrix& X, const datafit::Datafit& datafit,
                       const penalty::GroupPenalty& pen, const Groups& groups,
                       const BlockPathConfig& config, double lam, ThreadPool* pool,
                       const GroupEigen* eigen, VecView curvature, const Vector* spreads,
                       GroupGradients& kkt_grads, const SolveContext& context) {
    ThreadPool* workers = config.parallel ? (pool != nullptr ? pool : &global_pool()) : nullptr;
    const GroupGradients* known = config.screening == ScreeningRule::Off ? nullptr : &kkt_grads;
    std::size_t extra = 0;
    detail::settle_and_retry(
        s, config.cd.tol, config.cd.max_iter, extra,
        [&](const BlockLambdaSolve& at) {
            double relative = 0.0;
            const double spread =
                block_largest_group_step(X, datafit, at.residual, pen, beta, groups, curvature,
                                         spreads, known, workers, lam, &relative);
            return detail::stationary({spread, relative}, config.cd.tol);
        },
        [&](BlockLambdaSolve& at, double tol, std::size_t budget) {
            BlockPathConfig more = config;
            more.cd.tol = tol;
            more.cd.max_iter = budget;
            BlockLambdaSolve t =
                solve_block_lambda(beta, std::move(at.residual), ws, lip, X, datafit, pen, groups,
                                   more, lam, block_kkt_tol(lam), pool, eigen, &kkt_grads, context);
            const std::size_t took = t.iters;
            t.iters += at.iters;
            t.passes += at.passes;
            at = std::move(t);
            return took;
        },
        kMaxBlockResolves);
}

CdPathResult fit_block_path(const design::DesignMatrix& X, const datafit::Datafit& datafit,
                            const penalty::GroupPenaltyBuilder& builder, const Groups& groups,
                            const BlockPathConfig& config, ThreadPool* pool,
                            const SolveContext& context) {
    const std::size_t p = X.n_features();
    const std::size_t G = groups.n_groups();
    std::vector<double> lambdas = *config.lambdas;
    const std::size_t L = lambdas.size();
    CdPathResult out;
    out.coefs = Matrix(L, p, Layout::RowMajor);
    out.iters.reserve(L);
    out.converged.reserve(L);
    out.final_objs.reserve(L);
    out.working_set_sizes.reserve(L);
    out.kkt_passes.reserve(L);
    // least squares without weights: exact steps for the small groups
    const GroupCurvature curv = group_curvature_cache(X, groups, exact_group_steps_apply(datafit));
    const Vector& lip = curv.lipschitz;
    const GroupEigen* eigen = curv.eigen.offset.empty() ? nullptr : &curv.eigen;
    // the units of the stationarity test of a converged lambda
    const MemberStepUnits units = member_step_units(X, datafit, eigen);
    Vector beta(p, 0.0);
    // r_prev: the residual at beta, handed from each lambda's solves to the next lambda
    Vector r_prev = L > 0 ? datafit.init_residual(X, beta) : Vector{};
    double lam_prev = 0.0;
    // the gradients of the last KKT check, at r_prev (none known before the first)
    GroupGradients kkt_grads{Vector(p, 0.0), std::vector<char>(G, 0)};
    // the solution before the warm start's; the warm start moves along the path where the
    // residual is affine in beta (the penalties of this driver are convex)
    PathPoint older;
    const bool steps = dynamic_cast<const datafit::LeastSquares*>(&datafit) != nullptr &&
                       config.screening != ScreeningRule::Off;

    for (std::size_t k = 0; k < L; ++k) {
        check_interrupt();
        const double lam = lambdas[k];
        const penalty::GroupPenaltyPtr pen = builder(lam);
        IndexVector ws;
        switch (config.screening) {
            case ScreeningRule::Off: ws = all_groups(G); break;
            case ScreeningRule::Strong:
                if (k > 0 && (lam < lam_prev || std::isnan(lam) || std::isnan(lam_prev)))
                    ws = block_strong_rule_screen(X, datafit, r_prev, *pen, beta, groups, lam,
                                                  lam_prev, &kkt_grads);
                else
                    ws = all_groups(G);
                break;
            case ScreeningRule::GapSafe:
                ws = block_gap_safe_screen(X, datafit, r_prev, beta, pen->weights(), groups, lam,
                                           lip);
                break;
        }
        if (steps && k > 0) {
            PathPoint here{beta, r_prev, lam_prev, out.converged.back()};
            if (older.valid && here.valid)
                step_along_path(
                    X, older, lam_prev, lam, &groups,
                    [&](const Vector& b, const Vector& rr) {
                        return datafit.value(rr) + pen->value(b, groups);
                    },
                    beta, r_prev);
            older = std::move(here);
        }
        BlockLambdaSolve s =
            solve_block_lambda(beta, std::move(r_prev), ws, lip, X, datafit, *pen, groups, config,
                               lam, block_kkt_tol(lam), pool, eigen, &kkt_grads, context);
        settle_stationary(s, beta, ws, lip, X, datafit, *pen, groups, config, lam, pool, eigen,
                          units.curvature, units.spreads_or(context.spreads), kkt_grads, context);
        std::copy(beta.begin(), beta.end(), out.coefs.row(k).begin());
        out.iters.push_back(s.iters);
        out.converged.push_back(s.converged && !std::isnan(lam));  // NaN: zero moves only
        out.final_objs.push_back(s.objective);
        out.working_set_sizes.push_back(ws.size());
        out.kkt_passes.push_back(s.passes);
        r_prev = std::move(s.residual);
        lam_prev = lam;
    }
    out.lambdas = std::move(lambdas);
    return out;
}

}  // namespace

}  // namespace dunmo::solver
