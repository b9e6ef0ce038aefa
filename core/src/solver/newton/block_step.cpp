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
#include "solver/gram/gram_block.hpp"
#include "solver/gram/tied_gram.hpp"
#include "solver/path/spreads.hpp"
#include "solver/path/stationarity.hpp"

namespace dunmo::solver::detail {

namespace {

constexpr double kShort = kShortStep;
// block descent sweeps of an inner solve before a small working set moves to its Gram
constexpr std::size_t kGramProbeSweeps = 10;

// Exact models: sweeps of block descent before the polish on the support
// (exact_group_model.hpp).
constexpr std::size_t kSweepsBeforePolish = 20;
// rounds of descent and polish in one Newton step on the exact model
constexpr int kPolishRounds = 8;
// Exact models: a sweep of block descent costs about 3n per working column, the model's Gram
// over m working columns about n m^2 (its risk-set sums as many again): the descent moves to
// the Gram after the sweeps it would cost, m / kGramColumnsPerSweep, at least kGramProbeSweeps
// (a Cox group lasso on 2000 x 512, its working set the whole design: a Gram of 512 columns
// formed at each Newton step took 60% of the path's time, where descent converged in tens of
// sweeps).
constexpr std::size_t kGramColumnsPerSweep = 4;

// The inner tolerance (group change in spread units) at which a solve of the exact model
// leaves each working group within kRelativeSlack of its level lambda w_g from its optimality
// conditions on the model's gradient scale: a change c of group g leaves about L_g c / u_g
// there (u_g its least member spread). The exact model is the loss's own second-order model,
// so its solve to that level usually ends the lambda in one Newton step, where a solve to a
// loose path tolerance left several, each rebuilding the model (its curvature products cost
// tens of sweeps); infinite at lambda 0 (no relative level).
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
        if (u > 0.0 && std::isfinite(u)) tol = std::fmin(tol, kRelativeSlack * level * u / lip[g]);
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

// The weighted curvatures X_S^T W X_S / n of one model, each column set's formed once: the
// step constants, the exact steps' cache and the stationarity test read the same blocks. A
// centre candidate's curvature is formed with the intercept's column (the exact steps read it
// so) and its members' block read from it.
class CurvatureMemo {
public:
    CurvatureMemo(const DesignMatrix& X, const datafit::LeastSquares& model, const Groups& groups,
                  std::span<const std::size_t> which, const ExactStepCandidates* candidates)
        : of([this, &X, &model](std::span<const std::size_t> cols) {
              IndexVector key(cols.begin(), cols.end());
              if (auto it = kept_.find(key); it != kept_.end()) return it->second;
              if (intercept_ != GroupEigen::kNone) {
                  key.push_back(intercept_);
                  if (auto it = kept_.find(key); it != kept_.end()) return leading(it->second);
                  key.pop_back();
              }
              // (the rows' scales under the model's weights, taken once for all its groups)
              const std::optional<VecView> w = model.sample_weights();
              if (w && model.tied_samples() == 0 && scales_.empty())
                  scales_ = row_scales(*w, X.n_samples());
              Matrix M = group_gram(X, cols, w, model.tied_samples(), nullptr,
                                    scales_.empty() ? nullptr : &scales_);
              return kept_.emplace(std::move(key), std::move(M)).first->second;
          }) {
        if (!candidates || !candidates->any || candidates->intercept == GroupEigen::kNone) return;
        IndexVector cols;
        for (std::size_t g : which) {
            if (g >= candidates->centre.size() || !candidates->centre[g]) continue;
            const auto members = groups.members(g);
            cols.assign(members.begin(), members.end());
            cols.push_back(candidates->intercept);
            (void)of(cols);
        }
        intercept_ = candidates->intercept;
    }
    CurvatureMemo(const CurvatureMemo&) = delete;
    CurvatureMemo& operator=(const CurvatureMemo&) = delete;
    const CurvatureOf of;

private:
    // the leading (k - 1) x (k - 1) block of a k x k curvature
    static Matrix leading(const Matrix& M) {
        const std::size_t k = M.rows() - 1;
        Matrix H(k, k);
        for (std::size_t b = 0; b < k; ++b)
            for (std::size_t a = 0; a < k; ++a) H(a, b) = M(a, b);
        return H;
    }
    std::map<IndexVector, Matrix> kept_;
    Vector scales_;
    std::size_t intercept_ = GroupEigen::kNone;
};

}  // namespace

Vector GroupStep::constants(const datafit::LeastSquares& model,
                            const CurvatureOf* curvature_of) const {
    if (exact && exact_reuse && exact_candidates) {
        std::optional<GroupEigen> eigen;
        return exact_model_constants(eigen);
    }
    if (exact) return exact_constants(X, *exact, groups, working_groups);
    return weighted_constants(X, model, groups, unweighted, working_groups, curvature_of);
}

Vector GroupStep::exact_model_constants(std::optional<GroupEigen>& eigen) const {
    // (the cache is rescaled for the groups of exact_candidates alone: a set with one of the
    // path's own candidates builds its own for every model)
    const bool rescale =
        !candidates ||
        std::none_of(working_groups.begin(), working_groups.end(),
                     [&](std::size_t g) { return candidates->ill[g] || candidates->centre[g]; });
    return (*exact_reuse)(X, *exact, groups, working_groups, *exact_candidates, rescale, eigen);
}

std::optional<GroupEigen> GroupStep::step_eigen(const datafit::LeastSquares& model,
                                                const Vector& lip, bool own,
                                                const CurvatureOf* weighted) const {
    // (the tied models of the multinomial classes keep proximal steps)
    // (an exact model's sweeps step its own candidates to their minimisers)
    const ExactStepCandidates* cand =
        exact && !own && exact_candidates ? exact_candidates : candidates;
    if (!cand || !cand->any || model.tied_samples() > 1) return std::nullopt;
    CurvatureOf curvature_of;
    if (exact && !own)
        curvature_of = [&](std::span<const std::size_t> cols) {
            return exact->group_curvature(X, cols);
        };
    else if (weighted)
        curvature_of = *weighted;
    else
        curvature_of = [&](std::span<const std::size_t> cols) {
            return group_gram(X, cols, model.sample_weights(), model.tied_samples());
        };
    std::optional<GroupEigen> eigen = model_group_eigen(curvature_of, groups, working_groups, *cand,
                                                        lip, own ? model : solved(model), !own);
    // (the exact model's sweeps, n rows per member, cost far more than a group's exact step)
    if (eigen && exact && !own) eigen->exact_l1 = true;
    return eigen;
}

Vector GroupStep::working_constants(const datafit::LeastSquares& model,
                                    const CurvatureOf& curvature_of) const {
    if (!solve_candidates || exact || model.tied_samples() != 0)
        return weighted_constants(X, model, groups, unweighted, working_groups, &curvature_of);
    // The groups that take exact steps only under solve_candidates: max_i w_i times their
    // unweighted constant, an upper bound that reads no column. Their own constant comes from
    // the block the inner solve decomposes, and the stationarity test's short step reads a
    // constant only to keep its step short.
    const ExactStepCandidates& every = *solve_candidates;
    IndexVector rest;
    rest.reserve(working_groups.size());
    for (std::size_t g : working_groups)
        if (!every.ill[g] || candidates->ill[g] || candidates->centre[g]) rest.push_back(g);
    Vector lip = weighted_constants(X, model, groups, unweighted, rest, &curvature_of);
    if (rest.size() == working_groups.size()) return lip;
    const std::optional<VecView> w = model.sample_weights();
    const double wmax = w && !w->empty() ? largest_weight(*w) : 1.0;
    for (std::size_t g : working_groups)
        if (every.ill[g] && !candidates->ill[g] && !candidates->centre[g])
            lip[g] = wmax * unweighted[g];
    return lip;
}

Vector GroupStep::tied_bound_constants(const datafit::LeastSquares& model) const {
    // (the tied curvature is below diag(w), so below max_i w_i times the unweighted one)
    const std::optional<VecView> w = model.sample_weights();
    const double wmax = w && !w->empty() ? largest_weight(*w) : 1.0;
    Vector lip(groups.n_groups(), 0.0);
    for (std::size_t g : working_groups) lip[g] = wmax * unweighted[g];
    return lip;
}

Vector GroupStep::solve_constants(const datafit::LeastSquares& model,
                                  const CurvatureOf& curvature_of,
                                  std::optional<GroupEigen>& eigen) const {
    if (exact && exact_reuse && exact_candidates) return exact_model_constants(eigen);
    if (!solve_candidates || exact || model.tied_samples() != 0) {
        Vector lip = constants(model, &curvature_of);
        eigen = step_eigen(model, lip, false, &curvature_of);
        return lip;
    }
    Vector lip = working_constants(model, curvature_of);
    // (the cache holds the groups of solve_candidates alone: a set with another candidate
    // builds its own)
    const bool reusable =
        reuse && std::none_of(working_groups.begin(), working_groups.end(), [&](std::size_t g) {
            return candidates->ill[g] || candidates->centre[g];
        });
    double hi = std::numeric_limits<double>::quiet_NaN();
    if (reusable && reuse->eigen) hi = reuse_scale(model, lip);
    if (!std::isnan(hi)) {
        eigen = reuse->eigen;
        for (double& v : eigen->values) v *= hi;
        for (double& v : eigen->grams) v *= hi;
        eigen->model = &model;
    } else {
        eigen =
            model_group_eigen(curvature_of, groups, working_groups, *solve_candidates, lip, model);
        if (reusable) {
            reuse->eigen = eigen;
            const std::optional<VecView> w = model.sample_weights();
            reuse->w0.resize(w ? w->size() : 0);
            for (std::size_t i = 0; i < reuse->w0.size(); ++i) reuse->w0[i] = (*w)[i];
        }
    }
    if (!eigen) return lip;
    for (std::size_t g : working_groups) {
        // a group kept uncentred steps on its own block: a hair above its top eigenvalue, which
        // the decomposition gives to rounding of the block's norm, is its constant (a centred
        // group's block is centred, below its proximal steps' constant; a group too near
        // singular for the eigen step keeps no spectrum, and its bound)
        if (!eigen->has_spectrum(g) || eigen->centred(g)) continue;
        const std::size_t k = groups.members(g).size();
        const double* d = &eigen->values[eigen->offset[g]];
        const double top = *std::max_element(d, d + k);
        lip[g] = std::fmin(lip[g], top > 0.0 ? top * (1.0 + 1e-10) : 0.0);
    }
    return lip;
}

double GroupStep::reuse_scale(const datafit::LeastSquares& model, const Vector& lip) const {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::optional<VecView> w = model.sample_weights();
    if (!w || w->size() != reuse->w0.size()) return nan;
    double hi = 0.0, lo = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < w->size(); ++i) {
        const double r = (*w)[i] / reuse->w0[i];  // 0 / 0: NaN, a rebuild
        if (std::isnan(r)) return nan;
        hi = std::fmax(hi, r);
        lo = std::fmin(lo, r);
    }
    if (!(hi <= ExactStepReuse::kReuseRatio && lo * ExactStepReuse::kReuseFall >= 1.0 && hi > 0.0))
        return nan;
    // the groups the cache's model would keep that it lacks (a grown working set), taken at w0
    // like the others (a rebuild for every new group cost the logistic group lasso at groups of
    // 8 on 2000 x 512 a tenth of its time)
    IndexVector missing;
    for (std::size_t g : working_groups)
        if (solve_candidates->ill[g] && !reuse->eigen->has(g)) missing.push_back(g);
    if (missing.empty()) return hi;
    const datafit::LeastSquares at_w0(model.y(), reuse->w0, model.tied_samples());
    const CurvatureMemo memo(X, at_w0, groups, missing, nullptr);
    const std::optional<GroupEigen> added =
        model_group_eigen(memo.of, groups, missing, *solve_candidates, lip, at_w0, false);
    if (!added) return hi;
    if (added->intercept != GroupEigen::kNone) return nan;  // (a centred group: none here)
    for (std::size_t g : missing) {
        if (!added->has(g)) continue;
        const std::size_t k = groups.members(g).size();
        const double* h = &added->grams[added->vector_offset[g]];
        Matrix H(k, k);
        std::copy(h, h + k * k, H.data());
        keep_group_curvature(*reuse->eigen, g, std::move(H));
    }
    return hi;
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
    bool nan = false;
    while (state.carried && r.converged && change(r.beta, beta, nan) < outer_tol &&
           state.inner_tol > cd.tol * kMinTolShare &&
           distance(model, r.beta, &lip).relative > kStepStationarySlack) {
        const double was = state.inner_tol;
        tighten_settle_tol(state.inner_tol, cd.tol);
        cfg.tol = state.inner_tol;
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
    const bool gram =
        !exact && cfg.max_iter > kGramProbeSweeps && cols <= kGramMaxColumns && cols <= room;
    CdConfig probe = cfg;
    if (gram) probe.max_iter = kGramProbeSweeps;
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
    // (no Gram for more columns than rows: the model is singular on them)
    const std::size_t probe = std::max(kGramProbeSweeps, cols / kGramColumnsPerSweep);
    const bool gram = cfg.max_iter > probe && cols <= kGramMaxColumns && cols <= X.n_samples();
    CdConfig first = cfg;
    first.max_iter = std::min(cfg.max_iter, gram ? probe : kSweepsBeforePolish);
    BlockCdResult res =
        block_cd_solve_subset(std::move(beta), std::move(r), working_groups, lip, X, *exact, *pen,
                              groups, first, eigen, {.spreads = &spreads});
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
                             const Vector* solved_lip) const {
    const bool on_solved = solved_lip != nullptr;
    const datafit::Datafit& m = on_solved ? solved(model) : model;
    const Vector r = m.init_residual(Xw, beta);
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
    // (on the loss's model over dense or CSC columns each member's gradient and curvature come
    // from one read of its column, with the interface's arithmetic: the sweeps' routes)
    std::function<double(std::size_t, double&)> fused;
    if (!on_solved && model.tied_samples() == 0) {
        ColumnScratch scratch;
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
        pen->prox_group(g, z, t);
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
            pen->prox_group(g, zc, t);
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

// The exact step of group g of `eigen` on model m (residual r) from beta, in units of the
// columns' spreads (about their means for a centred group), or none where the group's exact
// minimiser is not found (exact_group_minimiser).
std::optional<double> GroupStep::exact_step_length(const GroupEigen& eigen, std::size_t g,
                                                   const datafit::Datafit& m, const Vector& r,
                                                   const Vector& beta) const {
    const auto members = groups.members(g);
    const std::size_t k = members.size();
    Vector z(k), scratch(step_scratch(k));
    for (std::size_t c = 0; c < k; ++c) z[c] = m.coord_grad(X, members[c], r);
    const bool centred = eigen.centred(g) && centred_spreads;
    if (eigen.centred(g)) {
        // the gradient with the intercept at its optimum given the step
        const double rho = m.coord_grad(X, eigen.intercept, r);
        const double* mean = &eigen.means[eigen.mean_offset[g]];
        for (std::size_t c = 0; c < k; ++c) z[c] -= rho * mean[c];
    }
    if (!exact_group_minimiser(g, std::numeric_limits<double>::infinity(), members, beta, z, *pen,
                               eigen, scratch.data()))
        return std::nullopt;
    const Vector& u = centred ? *centred_spreads : spreads;
    GroupSteps steps;
    for (std::size_t c = 0; c < k; ++c) {
        const std::size_t j = members[c];
        const double d = below_rounding(z[c] - beta[j], beta[j]) ? 0.0 : z[c] - beta[j];
        steps.add_step(spread_change(u[j], d));
    }
    return steps.norm();
}

}  // namespace dunmo::solver::detail
