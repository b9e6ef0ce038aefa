// The step constants of a block proximal-Newton step: each working group's curvature bound
// (or exact block) under the step's model, kept and rescaled across steps where the curvature
// moves little, and the exact step length of a group.
#include "solver/newton/block_step.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "solver/block/exact_group_step.hpp"
#include "solver/cd/column_routes.hpp"
#include "solver/gram/tied_gram.hpp"
#include "solver/newton/curvature_memo.hpp"
#include "solver/newton/exact_group_model.hpp"
#include "solver/path/spreads.hpp"
#include "solver/path/stationarity.hpp"

namespace dunmo::solver::detail {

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
    // path's own candidates builds its own for every model; so does a re-weighted penalty,
    // whose steps on majorizing blocks would close in on its fixed points linearly)
    const bool rescale =
        !params && (!candidates || std::none_of(working_groups.begin(), working_groups.end(),
                                                [&](std::size_t g) {
                                                    return candidates->ill[g] ||
                                                           candidates->centre[g];
                                                }));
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
