// Block proximal-Newton path: one Newton loop over block coordinate descent, for convex and
// re-weighted group penalties. This file holds the path (grid, working groups, lambda loop);
// each Newton step's inner solve is in newton/block_step.cpp.
#include "dunmo/solver/block_newton_path.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <span>

#include "dunmo/linalg/eigen.hpp"
#include "dunmo/solver/block/block_cd.hpp"
#include "dunmo/solver/block/block_screening.hpp"
#include "dunmo/solver/cd/coordinate_descent.hpp"
#include "solver/path/converged_flags.hpp"
#include "dunmo/solver/null_model.hpp"
#include "dunmo/solver/path/lambda_grid.hpp"
#include "solver/accel/lla_anderson.hpp"
#include "dunmo/penalty/lla_steps.hpp"
#include "solver/newton/block_step.hpp"
#include "solver/newton/screened_newton.hpp"
#include "solver/path/spreads.hpp"
#include "solver/path/warm_start.hpp"
#include "dunmo/penalty/group_as_separable.hpp"

namespace dunmo::solver {

namespace {

using detail::GroupStep;
using detail::NewtonPathState;
// (a member the loop asks for that does not match its concept would be skipped unseen)
static_assert(detail::ChecksLoss<GroupStep> && detail::Reweights<GroupStep> &&
              detail::TakesInnerTol<GroupStep> && detail::TakesExactModel<GroupStep> &&
              detail::AcceleratesOuter<GroupStep>);
using detail::StepPenalty;

// Remembered products a check may read before it takes X beta afresh. A remembered product
// carries the rounding of one solve's residual updates on top of the product it started
// from, and the path's warm step combines two of them (step_along_path), so their errors
// compound over lambdas where neither point's product is exact: each run of carried products
// starts where two lambdas in a row ended on exact ones (GroupScreen::check). On the logistic
// and Poisson group lasso, 2000 x 512, groups of 2-32, the product a check read was then at
// most 5.5e-13 of max |X beta| off the exact one (2.5e-14 on raw diabetes columns), where the
// check's verdict stands at 1e-3 of lambda; the exact product at every check was 8% of the
// path's time. Restarted from one exact point only, the drift on raw diabetes columns grew to
// 4e-5 over 100 lambdas and flagged lambdas 1e-2 of lambda off.
constexpr std::size_t kCarriedProducts = 16;

// Norm of the proximal group step from beta_g along -grad_g with step t; NaN when a member's
// gradient is (whatever the penalty's proximal map makes of it: no zero is certified then).
double group_step(const penalty::GroupPenalty& pen, std::size_t g,
                  std::span<const std::size_t> members, const Vector& beta, const Vector& grad,
                  double t, Vector& z) {
    z.resize(members.size());
    for (std::size_t k = 0; k < members.size(); ++k) {
        if (std::isnan(grad[members[k]])) return grad[members[k]];
        z[k] = beta[members[k]] - t * grad[members[k]];
    }
    pen.prox_group(g, z, t);
    double s = 0.0;
    for (std::size_t k = 0; k < members.size(); ++k) {
        const double d = z[k] - beta[members[k]];
        s += d * d;
    }
    return std::sqrt(s);
}

// Working groups of the block path: groups with a nonzero coefficient, the strong rule's
// groups, and the violators of the full checks; their members are the working columns.
struct GroupScreen {
    const DesignMatrix& X;
    const Groups& groups;
    const Vector& unweighted;      // unweighted group constants (upper bounds of the curvature)
    const Vector& spreads;         // u_j: the units of a violator's step
    penalty::GroupPenaltyPtr pen;  // the penalty of the full check
    double lambda = 0.0;           // its lambda
    IndexVector ws;                // working groups, ascending
    IndexVector cols;              // their members
    std::vector<char> in;
    Vector z;
    // the check reads an exact product, not one the steps took from their inner residuals
    // (GroupStep::reuse_products), past kCarriedProducts remembered since the last exact one,
    // and at every check of the lambda after (the warm step's two points then both exact)
    bool exact_check = false;
    bool exact_lambda = false;  // this lambda's checks take exact products
    bool exact_next = false;    // the next lambda's do

    std::span<const std::size_t> columns() const { return cols; }

    // 1 / (max_i w_i L_g) bounds the step from above by the one block descent uses; 0 for a
    // group that never moves.
    double short_step(double max_weight, std::size_t g) const {
        const double L = max_weight * unweighted[g];
        return L == 0.0 ? 0.0 : 1.0 / L;
    }
    bool leaves_zero(const penalty::GroupPenalty& p, std::size_t g, const Vector& beta,
                     const Vector& grad, double t) {
        const double s = group_step(p, g, groups.members(g), beta, grad, t, z);
        return !(s == 0.0);
    }
    void rebuild_columns() {
        std::sort(ws.begin(), ws.end());
        cols.clear();
        for (std::size_t g : ws)
            for (std::size_t j : groups.members(g)) cols.push_back(j);
    }

    void start(const Vector& beta, const detail::LossAt& at, const penalty::GroupPenalty& strong) {
        exact_lambda = exact_next;
        exact_next = false;
        const std::size_t G = groups.n_groups();
        ws.clear();
        in.assign(G, 0);
        for (std::size_t g = 0; g < G; ++g) {
            bool keep = false;
            for (std::size_t j : groups.members(g)) keep = keep || beta[j] != 0.0;
            const double t = short_step(at.max_weight, g);
            if (keep || (t != 0.0 && leaves_zero(strong, g, beta, at.grad, t))) {
                ws.push_back(g);
                in[g] = 1;
            }
        }
        rebuild_columns();
    }

    detail::LossAt check(const DesignMatrix& X_, const WorkingColumns& Xw,
                         const GlmDatafit& datafit, const Vector& beta) {
        if (exact_check && (exact_lambda || Xw.carried() > kCarriedProducts)) {
            exact_next = exact_next || !exact_lambda;
            Xw.forget();
        }
        return detail::loss_at(X_, Xw, datafit, beta);
    }

    std::size_t add_violators(const detail::LossAt& at, const Vector& beta, double tol) {
        const datafit::LeastSquares model(at.s.z, at.s.w, at.s.tied_samples);
        IndexVector cand;
        for (std::size_t g = 0; g < groups.n_groups(); ++g) {
            if (in[g]) continue;
            const double t = short_step(at.max_weight, g);
            if (t != 0.0 && leaves_zero(*pen, g, beta, at.grad, t)) cand.push_back(g);
        }
        if (cand.empty()) return 0;
        // the exact weighted constants of the candidates only
        const Vector lip = weighted_group_constants(X, model, groups, unweighted, cand);
        std::size_t added = 0;
        for (std::size_t g : cand) {
            if (lip[g] == 0.0) continue;
            // the step of a group at zero over its length is its KKT violation (whatever the
            // length); the group's distance from it in units of its spreads (GroupSteps)
            const auto members = groups.members(g);
            const double t = 1.0 / lip[g];
            double s = group_step(*pen, g, members, beta, at.grad, t, z);
            // (the violation over the group's level: a short step in spread units can hide a
            // large one, where the columns' units are large (a duration in days and weeks
            // beside lab values, left out at tol 1e-1 with its lambda flagged converged at
            // 0.55 of its level) or at a loose tol (Cox group MCP at 1e-1: a tenth of the level))
            double relative = 0.0;
            if (!std::isnan(s)) {
                const double level = detail::term_level(lambda, pen->level_weight(g));
                relative = level > 0.0 ? s / t / level : 0.0;
                detail::GroupSteps steps;
                for (std::size_t k = 0; k < members.size(); ++k) {
                    const double v = (z[k] - beta[members[k]]) / t;
                    const double L = v == 0.0 ? 0.0 : model.coord_lipschitz(X, members[k]);
                    steps.add(v, spreads[members[k]], L);
                }
                s = steps.norm();
            }
            if (!(s <= tol) || relative > detail::kStepStationarySlack) {
                ws.push_back(g);
                in[g] = 1;
                ++added;
            }
        }
        if (added > 0) rebuild_columns();
        return added;
    }
};

NewtonPathResult newton_group_path(
    const DesignMatrix& X, const GlmDatafit& loss, const StepPenalty& make_penalty,
    const std::function<NullStart()>& null_start_of, const Groups& groups, std::size_t n_lambdas,
    std::optional<std::vector<double>> lambdas, double lambda_min_ratio, double outer_tol,
    const CdConfig& cd, std::size_t max_outer, ScreeningRule screening,
    const ReweightParams* reweighted, const detail::CallerColumns* caller) {
    const std::size_t p = X.n_features();
    for (std::size_t j : groups.idx())
        DUNMO_CHECK(j < p, "group member {} out of range for {} coefficients", j, p);
    Vector beta(p, 0.0);
    // a generated grid starts at the null model (free coefficients fitted) and its lambda_max
    std::optional<NullStart> start;
    if (!lambdas && n_lambdas == 0) lambdas.emplace();  // no lambda asked: no lambda_max either
    lambdas = path_lambdas(lambdas, n_lambdas, lambda_min_ratio, null_start_of, start);
    if (start) beta = start->beta;
    NewtonPathResult res = detail::start_path(std::move(*lambdas), p);
    const Vector* null_model = first_row_model(start);
    const std::size_t m = res.lambdas.size();
    if (m == 0) return res;

    const Vector unweighted = group_lipschitz_cache(X, groups);
    const ExactStepCandidates candidates = exact_step_candidates(X, groups, unweighted);
    // (decompositions of groups past kEveryExactMaxGroup members pay for themselves where they
    // are kept across Newton steps under a group term that is a norm (and ridge): the logistic
    // sparse-group lasso, groups of 512, took a fifth longer with them than with proximal steps)
    bool norm_form = !reweighted && max_outer > 0 && cd.max_iter > 0;
    penalty::GroupPenaltyPtr probe;
    for (std::size_t g = 0; norm_form && g < groups.n_groups(); ++g) {
        if (groups.members(g).size() <= kEveryExactMaxGroup) continue;
        if (!probe) probe = make_penalty(beta, 1.0);
        norm_form = probe->norm_quadratic(g).has_value();
    }
    const ExactStepCandidates every =
        every_group_candidates(candidates, groups, X.n_samples(), norm_form);
    const ExactStepCandidates exact_every =
        detail::exact_model_candidates(candidates, groups, X.n_samples(), !reweighted);
    // (the kept decompositions serve convex penalties only: a re-weighted step settles where
    // the solved model's conditions hold to a share of tol, which the majorized steps of a kept
    // cache approach linearly; a stationary lambda of the logistic sparse-group SCAD path on
    // breast_cancer was left unflagged after max_outer steps. A re-weighted path's exact model
    // keeps its blocks for that model alone: its constants and its exact steps read the same
    // blocks, each formed once per Newton step)
    detail::ExactStepReuse reuse;
    detail::ExactModelReuse exact_reuse;
    std::shared_ptr<const datafit::CurvatureModel> last_exact;
    const datafit::WorkingResponse s0 = loss.surrogate_at(X, beta);
    // (the group paths' losses have dimensionless predictors: logistic, Poisson, Cox, multinomial)
    const Vector spreads = detail::newton_spreads(X, s0, 1.0);
    // the units of a centred group's stationarity (GroupStep::centred_spreads)
    const bool centring = std::any_of(candidates.centre.begin(), candidates.centre.end(),
                                      [](char c) { return c != 0; });
    const Vector centred = centring ? centred_column_spreads(X) : Vector{};
    IndexVector all_groups(groups.n_groups());
    std::iota(all_groups.begin(), all_groups.end(), std::size_t{0});
    // no Newton step or no sweep to take: nothing to screen (and no penalty built)
    if (screening == ScreeningRule::Off || max_outer == 0 || cd.max_iter == 0) {
        const WorkingColumns all(X);
        NewtonPathState state = NewtonPathState::path(cd.tol);
        GroupStep step{X,          all,        loss,    groups, cd,  make_penalty,
                       unweighted, all_groups, spreads, state,  0.0, nullptr};
        step.candidates = &candidates;
        step.solve_candidates = &every;
        step.exact_candidates = &exact_every;
        step.exact_reuse = &exact_reuse;
        if (!reweighted) step.reuse = &reuse;
        step.last_exact = &last_exact;
        if (centring) step.centred_spreads = &centred;
        step.caller = caller;
        ReweightAnderson accel;
        step.configure(reweighted, accel, outer_tol);
        // the last test's working response, for the next lambda's first step from that point
        detail::KeptResponse kept;
        for (std::size_t k = 0; k < m; ++k) {
            step.lambda = res.lambdas[k];
            accel.clear();
            ProxNewtonResult r = detail::newton_loop(all, loss, std::move(beta), outer_tol,
                                                     max_outer, step, nullptr, &kept);
            step.pen.reset();
            all.forget();
            r.final_loss = loss.loss(all, r.beta);
            if (k == 0 && null_model) detail::take_null_model(r, X, loss, *null_model);
            detail::record_lambda(res, k, r);
            beta = std::move(r.beta);
        }
        withdraw_unmet(res, X, max_outer > 0 && cd.max_iter > 0);
        return res;
    }

    WorkingColumns Xw(X);
    GroupScreen screen{X, groups, unweighted, spreads, nullptr, 0.0, {}, {}, {}, {}};
    // Convex paths on untied losses: each Newton step's line search and the next step's
    // working response read X beta from the inner solve's residual (a product over the working
    // columns each, a tenth of a logistic group lasso's time at groups of 8), exact again at
    // each check. A re-weighted step's rounding there refuses sound steps near a nonconvex
    // optimum; a tied model's residual is centred per sample (no product in it).
    const bool reuse_products = !reweighted && s0.tied_samples == 0;
    screen.exact_check = reuse_products;
    detail::LossAt at = detail::start_loss(X, Xw, loss, beta);
    // the working response each check takes, for the step that starts where it took it
    detail::KeptResponse kept{at.s, beta};
    ReweightAnderson accel;
    NewtonPathState state = NewtonPathState::path(cd.tol);
    // Convex paths start each lambda where the last two certified solutions point
    // (step_along_path), when that lowers the objective: from the last solution alone the first
    // Newton step of a logistic group lasso's later lambdas left the loss 1.1-1.3e-3 of lambda
    // from its conditions, one Newton step more per lambda.
    PathPoint older;
    for (std::size_t k = 0; k < m; ++k) {
        const double lam = res.lambdas[k];
        screen.start(beta, at, *make_penalty(beta, detail::strong_lambda(res.lambdas, k)));
        screen.pen = make_penalty(beta, lam);
        screen.lambda = lam;
        double warm = 0.0;
        const double* warm_loss = nullptr;
        if (!reweighted && k > 0) {
            // (the screen keeps every group that is not zero: the point's columns are working,
            // and X beta is the product the lambda's last loss took)
            Xw.set(screen.columns());
            PathPoint here{beta, Xw.matvec(beta), res.lambdas[k - 1], res.outer_converged.back()};
            if (older.valid && here.valid) {
                const double at_beta = res.final_losses.back();
                // (X b combines the two points' products: the step keeps b's support in beta's)
                const auto objective = [&](const Vector& b, const Vector& eta) {
                    if (b == beta) return at_beta + screen.pen->value(b, groups);
                    Xw.remember_in_set(b, eta);
                    warm = loss.loss(Xw, b);
                    return warm + screen.pen->value(b, groups);
                };
                Vector eta = here.r;
                if (step_along_path(X, older, res.lambdas[k - 1], lam, &groups, objective, beta,
                                    eta))
                    warm_loss = &warm;
            }
            older = std::move(here);
        }
        GroupStep step{X,          Xw,        loss,    groups, cd,  make_penalty,
                       unweighted, screen.ws, spreads, state,  lam, nullptr};
        step.candidates = &candidates;
        step.solve_candidates = &every;
        step.exact_candidates = &exact_every;
        step.exact_reuse = &exact_reuse;
        if (!reweighted) step.reuse = &reuse;
        step.last_exact = &last_exact;
        if (centring) step.centred_spreads = &centred;
        step.caller = caller;
        step.reuse_products = reuse_products;
        // (a lambda whose working set holds every group has no group for a check to add: its
        // probing rounds, each ended by a check, cost the untied losses' paths a tenth of
        // their Newton steps at groups of 8; the Cox and multinomial paths, measured on small
        // draws, keep them)
        step.probing = !reuse_products || screen.ws.size() < groups.n_groups();
        accel.clear();
        step.configure(reweighted, accel, outer_tol);
        detail::screened_lambda(X, Xw, loss, beta, outer_tol, max_outer, step, screen, at,
                                null_model, k, res, warm_loss, &kept);
    }
    withdraw_unmet(res, X, true);
    return res;
}

}  // namespace

NewtonPathResult solve_block_newton_path(
    const DesignMatrix& X, const GlmDatafit& loss, const penalty::GroupPenaltyBuilder& builder,
    const Groups& groups, std::size_t n_lambdas, std::optional<std::vector<double>> lambdas,
    double lambda_min_ratio, double outer_tol, const CdConfig& cd, std::size_t max_outer,
    const penalty::GroupPenaltyBuilder* lmax_builder, ScreeningRule screening,
    std::span<const double> column_means, std::size_t tasks) {
    const std::optional<detail::CallerColumns> caller =
        detail::caller_columns(X, column_means, tasks);
    const StepPenalty make = [&builder](VecView, double lam) { return builder(lam); };
    const std::function<NullStart()> start = [&] {
        return null_start(X, loss, *(lmax_builder ? *lmax_builder : builder)(1.0), groups);
    };
    // (without Newton steps or sweeps the block path builds no penalty: it stays there)
    const bool steps = max_outer > 0 && cd.max_iter > 0;
    for (std::size_t j : groups.idx())
        DUNMO_CHECK(j < X.n_features(), "group member {} out of range for {} coefficients", j,
                    X.n_features());
    // One-coefficient groups run on the separable path, whose sweeps read dense columns and
    // the stored entries of CSC columns directly.
    if (const std::optional<IndexVector> group_of =
            penalty::single_member_groups(groups, X.n_features());
        group_of && steps) {
        const penalty::PenaltyBuilder separable =
            penalty::separable_builder(builder, groups, *group_of);
        return solve_newton_path(X, loss, separable, n_lambdas, std::move(lambdas), cd,
                                 lambda_min_ratio, outer_tol, max_outer, screening, &start,
                                 tasks == 1 ? column_means : std::span<const double>{});
    }
    return newton_group_path(X, loss, make, start, groups, n_lambdas, std::move(lambdas),
                             lambda_min_ratio, outer_tol, cd, max_outer, screening, nullptr,
                             caller ? &*caller : nullptr);
}

NewtonPathResult solve_block_newton_path(const DesignMatrix& X, const GlmDatafit& loss,
                                         VecView lambda_max_weights, const ReweightParams& params,
                                         const Groups& groups, std::size_t n_lambdas,
                                         std::optional<std::vector<double>> lambdas,
                                         double lambda_min_ratio, double outer_tol,
                                         const CdConfig& cd, std::size_t max_outer,
                                         ScreeningRule screening,
                                         std::span<const double> column_means, std::size_t tasks) {
    const std::optional<detail::CallerColumns> caller =
        detail::caller_columns(X, column_means, tasks);
    // the surrogate at the step's start, whose block steps re-weight as they go
    const StepPenalty make = [&](VecView beta, double lam) -> penalty::GroupPenaltyPtr {
        return std::make_unique<penalty::ReweightedSteps>(params, beta, groups, lam);
    };
    const std::function<NullStart()> start = [&] {
        return null_start(
            X, loss, *penalty::lla_lambda_max_penalty(lambda_max_weights, params, groups), groups);
    };
    return newton_group_path(X, loss, make, start, groups, n_lambdas, std::move(lambdas),
                             lambda_min_ratio, outer_tol, cd, max_outer, screening, &params,
                             caller ? &*caller : nullptr);
}

}  // namespace dunmo::solver
