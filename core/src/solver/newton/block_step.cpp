// The inner solve of a block proximal-Newton step: block descent over the working groups on
// the step's model, with the Gram solve or the exact model's polish where descent stalls, and
// the re-weighted paths' extrapolation of the step's target.
#include "solver/newton/block_step.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>

#include "dunmo/design/multitask.hpp"
#include "solver/block/exact_group_step.hpp"
#include "solver/cd/column_routes.hpp"
#include "solver/newton/exact_group_model.hpp"
#include "solver/newton/newton_loop.hpp"
#include "solver/gram/gram_block.hpp"
#include "solver/gram/tied_gram.hpp"
#include "solver/newton/curvature_memo.hpp"
#include "solver/path/spreads.hpp"
#include "solver/path/stationarity.hpp"

namespace dunmo::solver::detail {

namespace {

constexpr double kShort = kShortStep;

// Exact models: sweeps of block descent before the polish on the support
// (exact_group_model.hpp).
constexpr std::size_t kSweepsBeforePolish = 20;
// rounds of descent and polish in one Newton step on the exact model
constexpr int kPolishRounds = 8;
// A sweep of block descent costs about 3n per working column, the model's Gram over m working
// columns about n m^2 (an exact model's risk-set sums as many again): the descent moves to the
// Gram after the sweeps it would cost, m / kGramColumnsPerSweep, at least kGramProbeSweeps and
// at most half the budget (a Cox group lasso on 2000 x 512, its working set the whole design: a
// Gram of 512 columns formed at each Newton step took 60% of the path's time, where descent
// converged in tens of sweeps; the logistic group MCP there, groups of 2, moved to a Gram of
// 200-500 columns after 10 sweeps at most Newton steps, 0.4 of its time, where descent
// converged in 10-30).
constexpr std::size_t kGramColumnsPerSweep = 4;

std::size_t gram_probe_sweeps(std::size_t cols, std::size_t max_iter) {
    return std::max(kGramProbeSweeps, std::min(cols / kGramColumnsPerSweep, max_iter / 2));
}

// The inner tolerance (group change in spread units) at which a solve leaves each working
// group within kRelativeSlack of its level lambda w_g from its optimality conditions on the
// model's gradient scale: a change c of group g leaves about L_g c / u_g there (u_g its least
// member spread). The exact model is the loss's own second-order model, so its solve to that
// level usually ends the lambda in one Newton step, where a solve to a loose path tolerance
// left several, each rebuilding the model (its curvature products cost tens of sweeps); the
// other models' settling steps go below it where they must (GroupStep::solve). Infinite at
// lambda 0 (no relative level).
double relative_level_tol(const Groups& groups, const IndexVector& working_groups,
                          const Vector& lip, const Vector& spreads, double lambda,
                          const penalty::GroupPenalty& pen) {
    double tol = std::numeric_limits<double>::infinity();
    if (!(lambda > 0.0)) return tol;
    for (std::size_t g : working_groups) {
        if (!(lip[g] > 0.0)) continue;
        double u = std::numeric_limits<double>::infinity();
        for (std::size_t j : groups.members(g)) u = std::fmin(u, spreads[j]);
        const double level = term_level(lambda, pen.level_weight(g));
        if (u > 0.0 && std::isfinite(u)) tol = std::fmin(tol, level_tol(level, u, lip[g]));
    }
    return tol;
}

// The inner tolerance at which each working group leaves the intercepts' gradient small enough
// for the caller's columns, where it adds |mean_j| times itself to a member's gradient: the
// intercepts' own change reads 0 in spread units (the ones column has none), so their
// gradient settles only as the other groups stop moving; a change c of group g moves it by at
// most sqrt(L_c L_g) c / u_g, held to kRelativeSlack min_g (level_g / max_{j in g} |mean_j|)
// (infinite without means). The steps' forcing alone brought it down 4x per Newton step (a
// wide logistic sparse-group lasso on money columns ran out of them).
double caller_level_tol(const Groups& groups, const IndexVector& working_groups, const Vector& lip,
                        const Vector& spreads, double lambda, const penalty::GroupPenalty& pen,
                        const CallerColumns* caller) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    if (!caller || !(lambda > 0.0)) return kInf;
    double per_mean = kInf;  // min_g level_g / max_{j in g} |mean_j|
    double lip_c = 0.0;      // the intercepts' group's constant
    for (std::size_t g : working_groups) {
        double mean = 0.0;
        for (std::size_t j : groups.members(g)) {
            mean = std::fmax(mean, std::fabs(caller->mean(j)));
            if (j >= caller->intercept) lip_c = lip[g];
        }
        if (mean > 0.0)
            per_mean = std::fmin(per_mean, term_level(lambda, pen.level_weight(g)) / mean);
    }
    if (!std::isfinite(per_mean) || !(lip_c > 0.0)) return kInf;
    double tol = kInf;
    for (std::size_t g : working_groups) {
        if (!(lip[g] > 0.0)) continue;
        double u = kInf;
        for (std::size_t j : groups.members(g)) u = std::fmin(u, spreads[j]);
        if (u > 0.0 && std::isfinite(u))
            tol = std::fmin(tol, kRelativeSlack * per_mean * u / std::sqrt(lip_c * lip[g]));
    }
    return tol;
}

// The row factors c of a model tied in samples of several rows over a multitask design whose
// inner rows are its samples: a member's column has one row per sample, so its curvature
// x^T (W - w w^T / s) x / N is sum_r c_r x_r^2 / N with c_r = w_r (1 - w_r / s_i), read in
// place by col_wsq_norm. Empty for any other model or design.
Vector tied_member_factors(const DesignMatrix& X, const datafit::LeastSquares& model) {
    const std::size_t m = model.tied_samples();
    const auto* mt = dynamic_cast<const design::MultiTaskDesign*>(&X);
    const std::optional<VecView> w = model.sample_weights();
    if (m < 2 || !mt || !w || mt->inner().n_samples() != m || w->size() != X.n_samples()) return {};
    const Vector inv_s = tied_inverse_sums(*w, mt->n_tasks(), m);
    Vector c(w->size());
    for (std::size_t t = 0; t < mt->n_tasks(); ++t)
        for (std::size_t i = 0; i < m; ++i) {
            const double wr = (*w)[t * m + i];
            c[t * m + i] = wr == 0.0 ? 0.0 : wr * (1.0 - wr * inv_s[i]);
        }
    return c;
}

}  // namespace

std::optional<bool> GroupStep::flat_past(std::size_t j, const Vector& beta, Vector& scratch) const {
    if (params) return std::nullopt;
    const std::size_t none = groups.n_groups();
    if (owner.size() != beta.size()) {
        owner.assign(beta.size(), none);
        for (std::size_t g : working_groups)
            for (std::size_t m : groups.members(g))
                if (m < owner.size()) owner[m] = g;
    }
    if (j >= owner.size() || owner[j] == none) return std::nullopt;
    if (scratch.size() != beta.size()) scratch = beta;
    const std::size_t at[1] = {owner[j]};
    const double before = pen->partial_value(scratch, groups, at);
    scratch[j] = 2.0 * beta[j];
    const double after = pen->partial_value(scratch, groups, at);
    scratch[j] = beta[j];
    return std::isfinite(before) && after == before;
}

InnerSolve GroupStep::solve(const datafit::LeastSquares& model, const Vector& beta) const {
    const datafit::Datafit& m = solved(model);
    // (the exact model's steps read its own curvatures)
    const CurvatureMemo memo(X, model, groups, working_groups, exact ? nullptr : candidates);
    if (exact) {
        // (the exact model's column products, formed together before the step constants and
        // the sweeps read them, for the groups whose updates take them)
        IndexVector working;
        for (std::size_t g : working_groups) {
            const auto members = groups.members(g);
            if (members.size() >= exact->refreshed_group_size()) continue;
            working.insert(working.end(), members.begin(), members.end());
        }
        exact->prepare_columns(X, working);
    }
    std::optional<GroupEigen> eig;
    const Vector lip = solve_constants(model, memo.of, eig);
    const GroupEigen* eigen = eig ? &*eig : nullptr;
    CdConfig cfg = cd;
    if (state.carried) cfg.tol = state.inner_tol;
    // A path's carried tolerance only tightens, where a settled step at some lambda was not
    // stationary at its groups' levels; the levels fall with lambda, so for a while after that
    // they ask less than the carried tolerance. A convex step of an untied loss starts at the
    // looser of the two (the settle and the loss's tests judge its point as before): on the
    // logistic group lasso 2000 x 512 the carried 1e-5 of tol 1e-1 held from the 27th lambda on,
    // where the levels asked 8e-5 to 5e-6; 387 -> 353 sweeps at groups of 8, 402 -> 347 at 64,
    // the same Newton steps and suboptimality.
    if (state.carried && !exact && !params && model.tied_samples() == 0 && state.inner_tol < cd.tol)
        cfg.tol =
            std::fmax(cfg.tol, std::fmin(cd.tol, relative_level_tol(groups, working_groups, lip,
                                                                    spreads, lambda, *pen)));
    // (re-weighted steps too: a solve stopped at the path's tolerance left Newton steps of a
    // few tol each, a few sweeps per step, until max_outer ran out)
    cfg.tol = std::fmin(cfg.tol, forcing_tol);
    cfg.tol = std::fmin(
        cfg.tol, caller_level_tol(groups, working_groups, lip, spreads, lambda, *pen, caller));
    if (exact)
        cfg.tol = std::fmin(cfg.tol,
                            relative_level_tol(groups, working_groups, lip, spreads, lambda, *pen));
    BlockCdResult r = block_solve(beta, m.init_residual(Xw, beta), lip, model, cfg, eigen);
    std::size_t sweeps = r.iters;
    // A path's step about to settle must leave a stationary point (violation at most
    // kStepStationarySlack of each group's level, gradient scale): a sweep moving less than tol
    // still lets the gradient stay about L_g tol off, too much at a small lambda or a loose tol.
    // The solve then goes on at a tighter tolerance, kept for the rest of the path. A re-solve
    // that runs out of sweeps there leaves the converged solve and the tolerance as they were,
    // for the Newton loop's own test to judge (a wide Poisson group lasso at the defaults,
    // 200 x 1000: kept, its last lambdas ran every step to the sweep cap, 7 left unconverged).
    // Past that floor, kMinTolShare of the caller's tolerance, a step shorter than the floor
    // goes on alone, by kResolveTolStep down to a hundredth of the groups' relative level
    // (relative_level_tol): at a loose tolerance a small lambda's level lies far below the
    // floor, and Newton steps of one sweep each crept on at 1.1-2e-3 of lambda until max_outer
    // ran out (Poisson sparse-group lasso and MCP, 2000 x 512 at tol 1e-1). Kept for the rest
    // of the path, or taken at longer steps, the tighter tolerance cost those paths up to twice
    // their time (the Gram solves of 500 working columns it led to).
    bool nan = false;
    double local = cfg.tol;  // the step's own tolerance past the path's floor
    PastFloor past_floor;
    while (state.carried && r.converged && change(r.beta, beta, nan) < outer_tol) {
        const bool path_room = state.inner_tol > cd.tol * kMinTolShare;
        if (!path_room) {
            // (a longer step's model is not yet the loss's near its end, the next step's is;
            // and only where the loop has seen two short steps end short of the conditions,
            // its forcing tightened twice: most lambdas settle without; after one, the Poisson
            // group lasso at tol 1e-1, groups of 8, took 10 more sweeps and about 5% more time)
            if (exact || !(change(r.beta, beta, nan) < cd.tol * kMinTolShare) ||
                !(forcing_tol < kTolStep * kInnerForcing * outer_tol))
                break;
            if (!past_floor.room(local, [&] {
                    return relative_level_tol(groups, working_groups, lip, spreads, lambda, *pen);
                }))
                break;
        }
        if (!(distance(model, r.beta, &lip, &r.residual).relative > kStepStationarySlack)) break;
        const double was = state.inner_tol;
        if (path_room) {
            tighten_settle_tol(state.inner_tol, cd.tol);
            local = state.inner_tol;
        } else {
            local *= kResolveTolStep;
        }
        cfg.tol = local;
        BlockCdResult next = block_solve(r.beta, r.residual, lip, model, cfg, eigen);
        sweeps += next.iters;
        if (!next.converged) {
            state.inner_tol = was;
            break;
        }
        r = std::move(next);
    }
    if (reuse_products && !exact) remember_solution(Xw, model, r.beta, std::move(r.residual));
    InnerSolve out{std::move(r.beta), sweeps, r.converged, cd.tol > 0.0};
    if (reweighting && out.converged) extrapolate(out, beta);
    return out;
}

// (correlation across groups stalls the descent: on standardized breast_cancer every step
// below 0.05 lambda_max used all 100 sweeps)
BlockCdResult GroupStep::block_solve(Vector beta, Vector r, const Vector& lip,
                                     const datafit::LeastSquares& model, const CdConfig& cfg,
                                     const GroupEigen* eigen) const {
    if (exact) return exact_solve(std::move(beta), std::move(r), lip, cfg, eigen);
    std::size_t cols = 0;
    for (std::size_t g : working_groups) cols += groups.members(g).size();
    // (a sweep on the Gram costs m^2 against n m on the design, and with more columns
    // than rows the model is singular on its support). Re-weighted steps take up to 2n: the
    // sparse-group kinds' L1 terms keep the support, where the Newton steps solve, well below
    // the working columns (Poisson sparse-group MCP and SCAD on 200 x 1000 counts: 0.44 of
    // lambda converged, every step at the sweep cap, against 0.93-0.96); group MCP's supports
    // of 150-230 coefficients for 200 rows crept through the concave part of the penalty by
    // about 1e-4 per sweep, 2 000 sweeps per lambda (0.92 converged; 0.97 on the Gram).
    const std::size_t room = params ? 2 * X.n_samples() : X.n_samples();
    const std::size_t sweeps = gram_probe_sweeps(cols, cfg.max_iter);
    const bool gram = !exact && cfg.max_iter > sweeps && cols <= kGramMaxColumns && cols <= room;
    CdConfig probe = cfg;
    if (gram) probe.max_iter = sweeps;
    BlockCdResult res =
        block_cd_solve_subset(std::move(beta), std::move(r), working_groups, lip, X, solved(model),
                              *pen, groups, probe, eigen, {.spreads = &spreads});
    if (!gram || res.converged) return res;
    const std::size_t used = res.iters;
    // (moves in spreads, as the probe's sweeps measure them)
    res = gram_block_solve(std::move(res.beta), std::move(res.residual), working_groups, lip, X,
                           model, *pen, groups, cfg.tol, cfg.max_iter - used, &spreads);
    res.iters += used;
    return res;
}

BlockCdResult GroupStep::exact_solve(Vector beta, Vector r, const Vector& lip, const CdConfig& cfg,
                                     const GroupEigen* eigen) const {
    std::size_t cols = 0;
    for (std::size_t g : working_groups) cols += groups.members(g).size();
    // The descent moves to the Gram after the sweeps the Gram costs, at most half the budget
    // (a working set of 400 or more columns never reached it at the default 100 sweeps, and a
    // sparse-group MCP on 2000 x 512 left a third of its Newton steps at the sweep cap); in a
    // run of solves that needed the Gram, after kGramProbeSweeps, until a probe converges
    // again. (no Gram for more columns than rows: the model is singular on them)
    const bool run = state.carried && state.gram_run;
    const std::size_t probe = run ? kGramProbeSweeps : gram_probe_sweeps(cols, cfg.max_iter);
    const bool gram = cfg.max_iter > probe && cols <= kGramMaxColumns && cols <= X.n_samples();
    CdConfig first = cfg;
    first.max_iter = std::min(cfg.max_iter, gram ? probe : kSweepsBeforePolish);
    BlockCdResult res =
        block_cd_solve_subset(std::move(beta), std::move(r), working_groups, lip, X, *exact, *pen,
                              groups, first, eigen, {.spreads = &spreads});
    if (gram && state.carried) state.gram_run = !res.converged;
    if (res.converged || res.iters >= cfg.max_iter) return res;
    std::size_t used = res.iters;
    if (gram) {
        // (its sweeps measure their moves in spreads, as the tolerance is: in raw units a
        // working set with money columns, spread 2e5, stopped at its first sweep and left the
        // descent below to run out of sweeps)
        res = gram_block_solve(std::move(res.beta), std::move(res.residual), working_groups, lip, X,
                               *exact, *pen, groups, cfg.tol, cfg.max_iter - used, &spreads);
        res.iters += used;
        if (!res.converged || res.iters >= cfg.max_iter) return res;
        used = res.iters;
    } else {
        // Where the polish left the descent short of the tolerance (supports wider than the
        // sample, whose L1 kinks and crossings the polish leaves to descent: the sparse-group
        // lasso on 200 x 1000 survival data), more rounds of descent and polish while the
        // budget lasts, on the same factor where the free members stay: 0.98 -> 1.00 of lambda
        // converged there, a quarter fewer sweeps (and from two rounds to eight, 433 -> 396
        // Newton steps; group MCP on 80 x 150 raw columns, which ran out of sweeps at 1-6 of
        // 100 lambdas, 0.96 -> 0.99 of them converged).
        WidePolishFactor kept;
        polish_on_support(X, *exact, *pen, groups, working_groups, cfg.tol, res.beta, res.residual,
                          &kept);
        for (int q = 0; q < kPolishRounds - 1 && used + first.max_iter < cfg.max_iter; ++q) {
            res = block_cd_solve_subset(std::move(res.beta), std::move(res.residual),
                                        working_groups, lip, X, *exact, *pen, groups, first, eigen,
                                        {.spreads = &spreads});
            res.iters += used;
            if (res.converged) return res;
            used = res.iters;
            polish_on_support(X, *exact, *pen, groups, working_groups, cfg.tol, res.beta,
                              res.residual, &kept);
        }
    }
    // block descent on the model's own gradients has the last word (the Gram solve moves its
    // gradient through the Gram, whose rounding a tight tolerance can see)
    CdConfig rest = cfg;
    rest.max_iter = cfg.max_iter - used;
    res = block_cd_solve_subset(std::move(res.beta), std::move(res.residual), working_groups, lip,
                                X, *exact, *pen, groups, rest, eigen, {.spreads = &spreads});
    res.iters += used;
    return res;
}

// A re-weighted Newton step converges like re-weighting, linearly: while its step is longer
// than outer_tol its target may move to an extrapolated point with a lower loss + this step's
// surrogate penalty, which majorizes the nonconvex penalty up to a constant, so the nonconvex
// objective decreases too. A point within outer_tol of beta is not taken: only the plain step
// decides convergence.
void GroupStep::extrapolate(InnerSolve& s, const Vector& beta) const {
    reweighting->push(beta, s.beta, {});
    bool nan = false;
    if (!(change(s.beta, beta, nan) >= outer_tol)) return;
    const Vector none;
    const auto objective = [&](const Vector& b, const Vector&) {
        return datafit.loss(Xw, b) + penalty_value(b);
    };
    std::optional<Vector> better =
        accelerated_start(*reweighting, s.beta, none, beta, none, objective, true);
    if (better && change(*better, beta, nan) >= outer_tol) s.beta = std::move(*better);
}

// The distance of beta from the optimality conditions over the working groups: per group the
// short step v_g = (prox_g(beta_g - t g_g, t) - beta_g) / t with t = kShort / L_g, short enough
// to be the violation itself (exactly so for a group at zero); `relative` is max_g ||v_g|| /
// lambda, with `caller` read in the caller's columns (each member's gradient plus its mean
// times its intercept's). On the solved model (`on_solved`) that is all; on the given model (the
// loss's own gradient at beta) `spread` is each member's share of v_g as a step under its own
// curvature in units of its spread, max_g sqrt(sum_j (u_j v_j / L_j)^2): a member of small spread
// beside one of large spread in its group is seen at its own scale. A group of the model's
// exact-step cache (model_group_eigen, the curvatures alone) counts its exact step instead, the
// group's minimiser under its block of the curvature (coordinate descent on it); a centred one with
// the intercept at its optimum given the step, in units of the columns' spreads about their means.
// Per member, a column far from zero beside the intercept read a step along the pair as its
// spread over its mean (a year: 1/170) of its length, and a group of correlated members missed
// its coupling.
Distance GroupStep::distance(const datafit::LeastSquares& model, const Vector& beta,
                             const Vector* solved_lip, const Vector* solved_residual) const {
    const bool on_solved = solved_lip != nullptr;
    const datafit::Datafit& m = on_solved ? solved(model) : model;
    // (the solve's residual at its solution: forming it again costs a product with the working
    // columns at every settling step)
    const Vector r = on_solved && solved_residual && solved_residual->size() == Xw.n_samples()
                         ? *solved_residual
                         : m.init_residual(Xw, beta);
    const CurvatureMemo memo(X, model, groups, working_groups, on_solved ? nullptr : candidates);
    // (the short steps' constants: with an exact model and no exact-step candidates, those of
    // the step's exact model, kept from its solve, where the working weights' would cost a
    // curvature block per group; a short step reads the violation at either)
    const bool exact_scale = exact && !(candidates && candidates->any);
    // (a multinomial model: its members' curvatures read in place, and its short steps' constants
    // the bound max_i w_i L_g, where the working weights' would cost a curvature block per group)
    const Vector tied = on_solved || exact_scale ? Vector{} : tied_member_factors(X, model);
    const double nf = static_cast<double>(X.n_samples());
    const Vector lip = on_solved       ? *solved_lip
                       : !tied.empty() ? tied_bound_constants(model)
                       : exact_scale   ? constants(model)
                                       : working_constants(model, memo.of);
    std::optional<GroupEigen> eig =
        on_solved ? std::nullopt : step_eigen(model, lip, true, &memo.of);
    // (a centred group's step moves the intercept with it only where that is free)
    if (eig && eig->intercept != GroupEigen::kNone && !intercept_is_free(*eig, *pen, groups, beta))
        eig = without_centred_groups(*eig);
    // each group against its own level lambda w_g (the settle test of a re-weighted step reads
    // lambda 0 as 1e-12; the loss's test has no relative measure there)
    const double lam = on_solved ? std::fmax(lambda, 1e-12) : lambda;
    // A re-weighted step's penalty holds the weights of the step's start; the loss's test reads
    // those at beta itself, where the nonconvex penalty's conditions are (the start's weights
    // left the end of each lambda's first step of Cox group MCP 3-4% of lambda off, for a
    // second step to move 1e-5)
    penalty::GroupPenaltyPtr here;
    if (params && !on_solved) here = make_penalty(beta, lambda);
    const penalty::GroupPenalty& at_beta = here ? *here : *pen;
    // (on the loss's model over dense or CSC columns each member's gradient and curvature come
    // from one read of its column, with the interface's arithmetic: the sweeps' routes; a model
    // with one free shift over all rows (the Cox loss's) reads its centred curvature so too,
    // where the interface read the column three times; `scratch` holds the columns' means)
    std::function<double(std::size_t, double&)> fused;
    ColumnScratch scratch;
    if (!on_solved && model.tied_samples() <= 1) {
        with_columns(X, model, r.size(), scratch, [&](const auto& cols) {
            if constexpr (requires(double L) { cols.grad_and_curvature(std::size_t{0}, r, L); }) {
                if (cols.fuses_lipschitz())
                    fused = [cols, &r](std::size_t j, double& L) {
                        return cols.grad_and_curvature(j, r, L);
                    };
            } else if constexpr (requires(double L) {
                                     cols.grad_and_lipschitz(std::size_t{0}, r, L);
                                 }) {
                if (cols.fuses_lipschitz())
                    fused = [cols, &r](std::size_t j, double& L) {
                        return cols.grad_and_lipschitz(j, r, L);
                    };
            }
        });
    }
    // (in the caller's units a member's gradient adds its mean times its intercept's)
    Vector g_c;
    if (caller) {
        g_c.resize(caller->tasks);
        for (std::size_t c = 0; c < caller->tasks; ++c)
            g_c[c] = m.coord_grad(X, caller->intercept + c, r);
    }
    Distance worst;
    Vector z, curv, zc;
    for (std::size_t g : working_groups) {
        if (std::isnan(lip[g])) worst.fold(Distance::unknown());
        if (!(lip[g] > 0.0)) continue;
        const auto members = groups.members(g);
        const double t = kShort / lip[g];
        const double level = term_level(lam, pen->level_weight(g));
        z.resize(members.size());
        curv.assign(members.size(), -1.0);
        if (!tied.empty())
            for (std::size_t k = 0; k < members.size(); ++k)
                curv[k] = std::fmax(X.col_wsq_norm(members[k], tied), 0.0) / nf;
        if (caller) zc.resize(members.size());
        bool shifted = false;
        for (std::size_t k = 0; k < members.size(); ++k) {
            const std::size_t j = members[k];
            const double grad = fused ? fused(j, curv[k]) : m.coord_grad(X, j, r);
            z[k] = beta[j] - t * grad;
            if (!caller) continue;
            const double shift = caller->mean(j) * g_c[j % caller->tasks];
            zc[k] = z[k] - t * shift;
            shifted = shifted || shift != 0.0;
        }
        at_beta.prox_group(g, z, t);
        std::optional<double> exact_spread;
        if (eig && eig->has(g)) exact_spread = exact_step_length(*eig, g, m, r, beta);
        GroupSteps steps;
        double v2 = 0.0;
        for (std::size_t k = 0; k < members.size(); ++k) {
            const std::size_t j = members[k];
            double d = (z[k] - beta[j]) / t;
            if (!on_solved && below_rounding(z[k] - beta[j], beta[j])) d = 0.0;
            v2 += d * d;
            if (on_solved || exact_spread || d == 0.0) continue;
            // (each member's step under its own curvature, read with its gradient where fused)
            steps.add(d, spreads[j], curv[k] >= 0.0 ? curv[k] : model.coord_lipschitz(X, j));
        }
        if (shifted) {
            at_beta.prox_group(g, zc, t);
            v2 = 0.0;
            for (std::size_t k = 0; k < members.size(); ++k) {
                const std::size_t j = members[k];
                const bool rounding = !on_solved && below_rounding(zc[k] - beta[j], beta[j]);
                const double d = rounding ? 0.0 : (zc[k] - beta[j]) / t;
                v2 += d * d;
            }
        }
        worst.fold({on_solved      ? 0.0
                    : exact_spread ? *exact_spread
                                   : steps.norm(),
                    level > 0.0 ? std::sqrt(v2) / level : 0.0});
    }
    return worst;
}

}  // namespace dunmo::solver::detail
