// Block proximal-Newton path: one Newton loop over block coordinate descent, for convex and
// re-weighted group penalties.
#include "dunmo/solver/prox_newton_block.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <span>

#include "dunmo/linalg/eigen.hpp"
#include "dunmo/solver/block_cd.hpp"
#include "dunmo/solver/cd.hpp"
#include "dunmo/solver/block_screening.hpp"
#include "dunmo/solver/converged_flags.hpp"
#include "exact_group_model.hpp"
#include "dunmo/solver/gram_block.hpp"
#include "dunmo/solver/null_model.hpp"
#include "dunmo/solver/path.hpp"
#include "dunmo/solver/reweight_extrapolation.hpp"
#include "dunmo/solver/reweighted_steps.hpp"

namespace dunmo::solver {

namespace {

constexpr double kShort = 1e-4;
// Re-weighted paths: a settled Newton step leaves the optimality conditions of the nonconvex
// problem met to this share of lambda; the inner tolerance tightens by kTolStep where it does
// not, down to kMinTolShare of the caller's.
constexpr double kStationarySlack = 1e-3;
constexpr double kTolStep = 0.01;
constexpr double kMinTolShare = 1e-4;
// largest accepted ratio of the cheap group constant to the weighted column curvature
constexpr double kLoose = 2.0;
// block descent sweeps of an inner solve before a small working set moves to its Gram
constexpr std::size_t kGramProbeSweeps = 10;

// Exact models: sweeps of block descent before the polish on the support
// (exact_group_model.hpp).
constexpr std::size_t kSweepsBeforePolish = 20;

// The penalty of one Newton step, from the coefficients at its start and lambda.
using StepPenalty = std::function<penalty::GroupPenaltyPtr(VecView beta, double lambda)>;

struct GroupStep {
    const DesignMatrix& X;
    const WorkingColumns& Xw;  // the losses see the working groups' columns only
    const GlmDatafit& datafit;
    const Groups& groups;
    const CdConfig& cd;
    const StepPenalty& make_penalty;
    const Vector& unweighted;
    const IndexVector& working_groups;
    double lambda = 0.0;
    penalty::GroupPenaltyPtr pen;
    bool reuse_products = false;  // as for the separable step
    // re-weighted penalties: the pairs (start, target) of the lambda's Newton steps, each of
    // which is one re-weighting (null for a convex penalty)
    ReweightAnderson* reweighting = nullptr;
    const ReweightParams* params = nullptr;
    double outer_tol = 0.0;
    // the sweep tolerance of a re-weighted path's inner solves, tightened where a settled step
    // is not stationary (see solve)
    double* inner_tol = nullptr;
    // convex penalties: the Newton loop's inner tolerance (forcing) and Anderson steps
    double forcing_tol = std::numeric_limits<double>::infinity();
    bool accelerate = false;
    // the loss's exact quadratic model of this Newton step, solved in place of the working
    // weights' model where the loss has one (its steps then converge quadratically)
    std::shared_ptr<const datafit::CurvatureModel> exact{};

    // the path's choices for a lambda: a re-weighted penalty's extrapolation and inner
    // tolerance, or Anderson steps over a convex penalty's Newton iterates
    void configure(const ReweightParams* reweighted, ReweightAnderson& accel, double& tol,
                   double outer) {
        if (reweighted) {
            reweighting = &accel;
            params = reweighted;
            inner_tol = &tol;
        }
        outer_tol = outer;
        accelerate = !reweighted;
    }
    void set_inner_tol(double t) { forcing_tol = t; }
    // (a re-weighted penalty on more features than samples keeps the working weights' model:
    // see the separable step in prox_newton.cpp)
    bool wants_exact_model() const { return !params || X.n_features() < X.n_samples(); }
    void set_exact_model(std::shared_ptr<const datafit::CurvatureModel> m) { exact = std::move(m); }
    // the model the inner solve minimizes, and its group step constants
    const datafit::Datafit& solved(const datafit::LeastSquares& model) const {
        if (exact) return *exact;
        return model;
    }
    Vector constants(const datafit::LeastSquares& model) const {
        if (exact) return detail::curvature_group_constants(X, *exact, groups, working_groups);
        return weighted_group_constants(X, model, groups, unweighted, working_groups);
    }
    bool outer_acceleration() const { return accelerate; }
    void prepare(const Vector& beta) { pen = make_penalty(beta, lambda); }
    // the groups outside the working set are zero (they add no term). A re-weighted step is
    // judged on the nonconvex penalty itself, the objective the path minimizes: the surrogate
    // majorizes it up to a constant, so a step that lowers loss + surrogate lowers it too, and
    // an extrapolated step beyond the surrogate's minimizer can lower it further.
    double penalty_value(const Vector& b) const {
        if (params) return reweighted_penalty_value(*params, b, groups, lambda);
        return pen->partial_value(b, groups, working_groups);
    }
    detail::InnerSolve solve(const datafit::LeastSquares& model, const Vector& beta) const {
        const datafit::Datafit& m = solved(model);
        const Vector lip = constants(model);
        CdConfig cfg = cd;
        if (inner_tol) cfg.tol = *inner_tol;
        if (!params) cfg.tol = std::fmin(cfg.tol, forcing_tol);
        BlockCdResult r = block_solve(beta, m.init_residual(Xw, beta), lip, model, cfg);
        std::size_t sweeps = r.iters;
        // A re-weighted step about to settle must leave a stationary point (violation at most
        // kStationarySlack lambda, gradient scale): a sweep moving less than tol still lets the
        // gradient stay about L_g tol off, too much at a small lambda. The solve then goes on
        // at a tighter tolerance, kept for the rest of the path.
        bool nan = false;
        while (inner_tol && r.converged && change(r.beta, beta, nan) < outer_tol &&
               *inner_tol > cd.tol * kMinTolShare &&
               stationarity(model, r.beta, true) > kStationarySlack * std::fmax(lambda, 1e-12)) {
            *inner_tol *= kTolStep;
            cfg.tol = *inner_tol;
            r = block_solve(std::move(r.beta), std::move(r.residual), lip, model, cfg);
            sweeps += r.iters;
        }
        if (reuse_products && !exact) detail::remember_solution(Xw, model, r.beta, std::move(r.residual));
        detail::InnerSolve out{std::move(r.beta), sweeps, r.converged};
        if (reweighting && out.converged) extrapolate(out, beta);
        return out;
    }
    // Block descent over the working groups on the solved model from beta (residual r);
    // where the working weights' model has not converged in kGramProbeSweeps and the working
    // columns are few, the rest of the sweep budget goes to the solve on their Gram
    // (correlation across groups stalls the descent: on standardized breast_cancer every step
    // below 0.05 lambda_max used all 100 sweeps).
    BlockCdResult block_solve(Vector beta, Vector r, const Vector& lip,
                              const datafit::LeastSquares& model, const CdConfig& cfg) const {
        if (exact) return exact_solve(std::move(beta), std::move(r), lip, cfg);
        std::size_t cols = 0;
        for (std::size_t g : working_groups) cols += groups.members(g).size();
        // (a sweep on the Gram costs m^2 against n m on the design, and with more columns
        // than rows the model is singular on its support)
        const bool gram = !exact && cfg.max_iter > kGramProbeSweeps && cols <= kGramMaxColumns &&
                          cols <= X.n_samples();
        CdConfig probe = cfg;
        if (gram) probe.max_iter = kGramProbeSweeps;
        BlockCdResult res =
            block_cd_solve_subset_with_cache(std::move(beta), std::move(r), working_groups, lip,
                                             X, solved(model), *pen, groups, probe);
        if (!gram || res.converged) return res;
        const std::size_t used = res.iters;
        res = gram_block_solve(std::move(res.beta), std::move(res.residual), working_groups, lip,
                               X, model, *pen, groups, cfg.tol, cfg.max_iter - used);
        res.iters += used;
        return res;
    }
    // Block descent on the exact model from beta: kSweepsBeforePolish sweeps, then, where
    // they did not converge, the polish on the support and the rest of the sweep budget.
    BlockCdResult exact_solve(Vector beta, Vector r, const Vector& lip,
                              const CdConfig& cfg) const {
        CdConfig first = cfg;
        first.max_iter = std::min(cfg.max_iter, kSweepsBeforePolish);
        BlockCdResult res = block_cd_solve_subset_with_cache(
            std::move(beta), std::move(r), working_groups, lip, X, *exact, *pen, groups, first);
        if (res.converged || res.iters >= cfg.max_iter) return res;
        detail::polish_on_support(X, *exact, *pen, groups, working_groups, cfg.tol, res.beta,
                                  res.residual);
        CdConfig rest = cfg;
        rest.max_iter = cfg.max_iter - res.iters;
        const std::size_t used = res.iters;
        res = block_cd_solve_subset_with_cache(std::move(res.beta), std::move(res.residual),
                                               working_groups, lip, X, *exact, *pen, groups, rest);
        res.iters += used;
        return res;
    }
    // A re-weighted Newton step converges like re-weighting, linearly: while its step is
    // longer than outer_tol its target may move to an extrapolated point with a lower loss +
    // this step's surrogate penalty, which majorizes the nonconvex penalty up to a constant,
    // so the nonconvex objective decreases too. A point within outer_tol of beta is not taken:
    // only the plain step decides convergence.
    void extrapolate(detail::InnerSolve& s, const Vector& beta) const {
        reweighting->push(beta, s.beta, {});
        bool nan = false;
        if (!(change(s.beta, beta, nan) >= outer_tol)) return;
        const Vector none;
        const auto objective = [&](const Vector& b, const Vector&) {
            return datafit.loss(Xw, b) + penalty_value(b);
        };
        std::optional<Vector> better =
            accelerated_start(*reweighting, s.beta, none, beta, none, objective);
        if (better && change(*better, beta, nan) >= outer_tol) s.beta = std::move(*better);
    }
    double change(const Vector& a, const Vector& b, bool& nan) const {
        return max_group_change(a, b, groups, nan);
    }
    // max_g ||prox_g(beta_g - t g_g, t) - beta_g|| / kShort with t = kShort / L_g: the group
    // step of the model scaled back from a short step, a measure of the KKT violation (divided
    // by t instead: the violation itself, on the gradient scale)
    double stationarity(const datafit::LeastSquares& model, const Vector& beta,
                        bool gradient_scale = false) const {
        const datafit::Datafit& m = solved(model);
        const Vector r = m.init_residual(Xw, beta);
        const Vector lip = constants(model);
        double worst = 0.0;
        Vector z;
        for (std::size_t g : working_groups) {
            if (!(lip[g] > 0.0)) continue;
            const auto members = groups.members(g);
            const double t = kShort / lip[g];
            z.resize(members.size());
            for (std::size_t k = 0; k < members.size(); ++k)
                z[k] = beta[members[k]] - t * m.coord_grad(X, members[k], r);
            pen->prox_group(g, z, t);
            double s = 0.0;
            for (std::size_t k = 0; k < members.size(); ++k) {
                const double d = z[k] - beta[members[k]];
                s += d * d;
            }
            const double v = std::sqrt(s) / (gradient_scale ? t : kShort);
            if (!(v <= worst)) worst = v;  // NaN wins
        }
        return worst;
    }
};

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
    const Vector& unweighted;  // unweighted group constants (upper bounds of the curvature)
    penalty::GroupPenaltyPtr pen;  // the penalty of the full check
    IndexVector ws;                // working groups, ascending
    IndexVector cols;              // their members
    std::vector<char> in;
    Vector z;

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
                         const GlmDatafit& datafit, const Vector& beta) const {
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
            const double s = group_step(*pen, g, groups.members(g), beta, at.grad, 1.0 / lip[g], z);
            if (!(s <= tol)) {
                ws.push_back(g);
                in[g] = 1;
                ++added;
            }
        }
        if (added > 0) rebuild_columns();
        return added;
    }
};

ProxNewtonPathResult block_path(const DesignMatrix& X, const GlmDatafit& loss,
                                const StepPenalty& make_penalty,
                                const std::function<NullStart()>& null_start_of,
                                const Groups& groups, std::size_t n_lambdas,
                                std::optional<std::vector<double>> lambdas,
                                double lambda_min_ratio, double outer_tol, const CdConfig& cd,
                                std::size_t max_outer, ScreeningRule screening,
                                const ReweightParams* reweighted) {
    const std::size_t p = X.n_features();
    for (std::size_t j : groups.idx())
        DUNMO_CHECK(j < p, "group member {} out of range for {} coefficients", j, p);
    if (lambdas) check_lambdas(*lambdas);
    Vector beta(p, 0.0);
    // a generated grid starts at the null model (free coefficients fitted) and its lambda_max
    std::optional<NullStart> start;
    if (!lambdas && n_lambdas == 0) lambdas.emplace();  // no lambda asked: no lambda_max either
    if (!lambdas) {
        start = null_start_of();
        lambdas = lambda_grid(n_lambdas, start->lambda_max, lambda_min_ratio);
        beta = start->beta;
    }
    ProxNewtonPathResult res = detail::start_path(std::move(*lambdas), p);
    const Vector* null_model = first_row_model(start);
    const std::size_t m = res.lambdas.size();
    if (m == 0) return res;

    const Vector unweighted = group_lipschitz_cache(X, groups);
    IndexVector all_groups(groups.n_groups());
    std::iota(all_groups.begin(), all_groups.end(), std::size_t{0});
    // no Newton step or no sweep to take: nothing to screen (and no penalty built)
    if (screening == ScreeningRule::Off || max_outer == 0 || cd.max_iter == 0) {
        const WorkingColumns all(X);
        GroupStep step{X, all, loss, groups, cd, make_penalty, unweighted, all_groups, 0.0,
                       nullptr};
        ReweightAnderson accel;
        double inner_tol = cd.tol;
        step.configure(reweighted, accel, inner_tol, outer_tol);
        for (std::size_t k = 0; k < m; ++k) {
            step.lambda = res.lambdas[k];
            accel.clear();
            ProxNewtonResult r =
                detail::newton_loop(all, loss, std::move(beta), outer_tol, max_outer, step);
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
    GroupScreen screen{X, groups, unweighted, nullptr, {}, {}, {}, {}};
    detail::LossAt at = detail::start_loss(X, Xw, loss, beta);
    ReweightAnderson accel;
    double inner_tol = cd.tol;
    for (std::size_t k = 0; k < m; ++k) {
        const double lam = res.lambdas[k];
        screen.start(beta, at, *make_penalty(beta, detail::strong_lambda(res.lambdas, k)));
        screen.pen = make_penalty(beta, lam);
        GroupStep step{X, Xw, loss, groups, cd, make_penalty, unweighted, screen.ws, lam,
                       nullptr};
        accel.clear();
        step.configure(reweighted, accel, inner_tol, outer_tol);
        detail::screened_lambda(X, Xw, loss, beta, outer_tol, max_outer, step, screen, at,
                                null_model, k, res);
    }
    withdraw_unmet(res, X, true);
    return res;
}

// A group penalty whose groups are single coefficients, as the separable penalty it is: the
// separable path's coordinate descent (constants taken with the first gradient, centred
// updates of a tied model) and its bounded checks then serve it.
class SingleMemberGroups final : public penalty::Penalty {
public:
    static constexpr std::size_t kFree = static_cast<std::size_t>(-1);
    SingleMemberGroups(penalty::GroupPenaltyPtr pen, const Groups& groups,
                       const IndexVector& group_of)
        : pen_(std::move(pen)), groups_(groups), group_of_(group_of) {
        const VecView gw = pen_->weights();
        const std::size_t p = group_of_.size();
        weights_.assign(p, 0.0);
        for (std::size_t j = 0; j < p; ++j)
            if (group_of_[j] != kFree && group_of_[j] < gw.size()) weights_[j] = gw[group_of_[j]];
        // a group term c |b| + ridge b^2 / 2 for every group: the coordinate forms below (the
        // same numbers without a call through the group interface per coordinate)
        c_.assign(p, 0.0);
        ridge_.assign(p, 0.0);
        closed_ = true;
        kinked_ = true;
        for (std::size_t j = 0; j < p && closed_; ++j) {
            if (group_of_[j] == kFree) continue;
            const auto q = pen_->norm_quadratic(group_of_[j]);
            if (!q || !std::isfinite(q->c) || !std::isfinite(q->ridge)) {
                closed_ = false;
                break;
            }
            c_[j] = q->c;
            ridge_[j] = q->ridge;
            if (q->c == 0.0 && q->ridge != 0.0) kinked_ = false;
        }
        kinked_ = kinked_ && closed_;
    }
    double value(VecView beta) const override {
        if (!closed_) return pen_->value(beta, groups_);
        double s = 0.0;
        for (std::size_t j = 0; j < beta.size(); ++j) s += term(j, beta[j]);
        return s;
    }
    std::optional<double> partial_value(std::span<const std::size_t> coords,
                                        VecView beta) const override {
        if (!closed_) return std::nullopt;
        double s = 0.0;
        for (std::size_t j : coords) s += term(j, beta[j]);
        return s;
    }
    double prox_coord(std::size_t j, double z, double t) const override {
        if (closed_) {
            // soft-thresholding at t c, then the ridge shrinkage (a NaN stays NaN, as the
            // group form leaves it)
            const double a = std::fabs(z) - t * c_[j];
            if (a <= 0.0) return 0.0;
            const double denom = ridge_[j] != 0.0 ? t * ridge_[j] + 1.0 : 1.0;
            return std::copysign(a, z) / denom;
        }
        const std::size_t g = group_of_.at(j);
        if (g != kFree) pen_->prox_group(g, std::span<double>(&z, 1), t);
        return z;
    }
    VecView weights() const override { return weights_; }
    bool convex_kinked() const override { return kinked_; }

private:
    double term(std::size_t j, double b) const {
        if (b == 0.0) return 0.0;
        const double a = std::fabs(b);
        return c_[j] * a + a * (0.5 * ridge_[j] * a);
    }

    penalty::GroupPenaltyPtr pen_;
    const Groups& groups_;
    const IndexVector& group_of_;
    Vector weights_;
    Vector c_, ridge_;  // the group term of each coordinate (closed_ only)
    bool closed_ = false;
    bool kinked_ = false;
};

// The group of each of the p coefficients when every group has exactly one member and no
// coefficient is in two groups (coefficients in no group map to kFree); nothing otherwise.
std::optional<IndexVector> single_member_groups(const Groups& groups, std::size_t p) {
    IndexVector group_of(p, SingleMemberGroups::kFree);
    for (std::size_t g = 0; g < groups.n_groups(); ++g) {
        const auto members = groups.members(g);
        if (members.size() != 1 || group_of[members[0]] != SingleMemberGroups::kFree)
            return std::nullopt;
        group_of[members[0]] = g;
    }
    return group_of;
}

}  // namespace

Vector weighted_group_constants(const DesignMatrix& X, const datafit::LeastSquares& model,
                                const Groups& groups, VecView unweighted) {
    IndexVector all(groups.n_groups());
    std::iota(all.begin(), all.end(), std::size_t{0});
    return weighted_group_constants(X, model, groups, unweighted, all);
}

Vector weighted_group_constants(const DesignMatrix& X, const datafit::LeastSquares& model,
                                const Groups& groups, VecView unweighted,
                                std::span<const std::size_t> which) {
    const std::size_t G = groups.n_groups();
    DUNMO_CHECK_EQ(unweighted.size(), G, "one unweighted constant per group expected");
    for (std::size_t g : which) DUNMO_CHECK(g < G, "group {} out of range for {} groups", g, G);
    Vector lip(G, 0.0);
    const std::optional<VecView> w = model.sample_weights();
    double wmin = 1.0, wmax = 1.0;
    if (w && !w->empty()) {
        wmin = wmax = (*w)[0];
        for (std::size_t i = 1; i < w->size(); ++i) {
            wmin = std::fmin(wmin, (*w)[i]);
            wmax = std::fmax(wmax, (*w)[i]);
        }
    }
    if (model.tied_samples() != 0) {  // the tied model's own curvature, exact per group
        for (std::size_t g : which) {
            const auto members = groups.members(g);
            if (members.empty()) continue;
            const Matrix gram = group_gram(X, members, w, model.tied_samples());
            const double bound =
                linalg::psd_top_eigen_bound(MatrixView::of(gram), kExactEigenMaxGroup);
            lip[g] = bound > 0.0 ? bound * (1.0 + 1e-12) : 0.0;
        }
        return lip;
    }
    if (wmin == wmax) {  // equal weights: a rescaling
        for (std::size_t g : which) lip[g] = wmax * unweighted[g];
        return lip;
    }
    for (std::size_t g : which) {
        const auto members = groups.members(g);
        const std::size_t k = members.size();
        if (k == 0) continue;
        if (k == 1) {
            lip[g] = model.coord_lipschitz(X, members[0]);
            continue;
        }
        // the cheap bound max_i w_i * L_g is kept while it is within a factor kLoose of the
        // largest weighted column curvature, itself a lower bound of the exact constant
        const double cheap = wmax * unweighted[g];
        double diag = 0.0;
        for (std::size_t j : members) diag = std::fmax(diag, model.coord_lipschitz(X, j));
        if (cheap <= kLoose * diag) {
            lip[g] = cheap;
            continue;
        }
        const Matrix gram = group_gram(X, members, w);
        const double bound = linalg::psd_top_eigen_bound(MatrixView::of(gram), kExactEigenMaxGroup);
        // a hair above the computed eigenvalue, so rounding never leaves it below the truth
        lip[g] = bound > 0.0 ? bound * (1.0 + 1e-12) : 0.0;
    }
    return lip;
}

ProxNewtonPathResult prox_newton_block_solve_path(
    const DesignMatrix& X, const GlmDatafit& loss, const penalty::GroupPenaltyBuilder& builder,
    const Groups& groups, std::size_t n_lambdas, std::optional<std::vector<double>> lambdas,
    double lambda_min_ratio, double outer_tol, const CdConfig& cd, std::size_t max_outer,
    const penalty::GroupPenaltyBuilder* lmax_builder, ScreeningRule screening) {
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
    if (const std::optional<IndexVector> group_of = single_member_groups(groups, X.n_features());
        group_of && steps) {
        const penalty::PenaltyBuilder separable = [&](double lam) -> penalty::PenaltyPtr {
            return std::make_unique<SingleMemberGroups>(builder(lam), groups, *group_of);
        };
        return prox_newton_solve_path(X, loss, separable, n_lambdas, std::move(lambdas), cd,
                                      lambda_min_ratio, outer_tol, max_outer, screening, &start);
    }
    return block_path(X, loss, make, start, groups, n_lambdas, std::move(lambdas),
                      lambda_min_ratio, outer_tol, cd, max_outer, screening, nullptr);
}

ProxNewtonPathResult prox_newton_block_solve_path(const DesignMatrix& X, const GlmDatafit& loss,
                                                  VecView lambda_max_weights,
                                                  const ReweightParams& params,
                                                  const Groups& groups, std::size_t n_lambdas,
                                                  std::optional<std::vector<double>> lambdas,
                                                  double lambda_min_ratio, double outer_tol,
                                                  const CdConfig& cd, std::size_t max_outer,
                                                  ScreeningRule screening) {
    // the surrogate at the step's start, whose block steps re-weight as they go
    const StepPenalty make = [&](VecView beta, double lam) -> penalty::GroupPenaltyPtr {
        return std::make_unique<ReweightedSteps>(params, beta, groups, lam);
    };
    const std::function<NullStart()> start = [&] {
        return null_start(X, loss, *lla_lambda_max_penalty(lambda_max_weights, params, groups),
                          groups);
    };
    return block_path(X, loss, make, start, groups, n_lambdas, std::move(lambdas),
                      lambda_min_ratio, outer_tol, cd, max_outer, screening, &params);
}

}  // namespace dunmo::solver
