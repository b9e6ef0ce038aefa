// Proximal coordinate descent over a working set with Anderson acceleration of the iterates
// (Bertrand & Massias 2021).
// Legend: ws working set, L_j coordinate Lipschitz constant, r residual, m Anderson memory.
#include "dunmo/solver/cd/coordinate_descent.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <type_traits>
#include <utility>

#include "dunmo/blas.hpp"
#include "dunmo/datafit/glm.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "dunmo/design/standardized.hpp"
#include "dunmo/interrupt.hpp"
#include "dunmo/penalty/separable.hpp"
#include "solver/accel/phased_descent.hpp"
#include "solver/cd/column_routes.hpp"
#include "solver/cd/coordinate_sweeps.hpp"
#include "solver/cd/prox_steps.hpp"
#include "solver/gram/gram_block.hpp"
#include "solver/path/converged_flags.hpp"
#include "solver/path/spreads.hpp"
#include "solver/path/stationarity.hpp"

namespace dunmo::solver {
namespace {

// Gram sweeps and Newton steps per turn (a Newton step on the support settles it in a few).
constexpr std::size_t kGramSweeps = 20;

using detail::ColumnScratch;
using detail::CoordinateOps;
using detail::kNearKink;
using detail::with_columns;

// Whether ws is ascending and every coefficient outside it is zero (as many nonzero entries in
// it as in beta: counts without a branch per coefficient).
bool covers_support(std::span<const std::size_t> ws, const Vector& beta) {
    for (std::size_t k = 1; k < ws.size(); ++k)
        if (!(ws[k - 1] < ws[k])) return false;
    if (!ws.empty() && ws.back() >= beta.size()) return false;
    std::size_t inside = 0, all = 0;
    for (std::size_t j : ws) inside += beta[j] != 0.0 ? 1 : 0;
    for (double b : beta) all += b != 0.0 ? 1 : 0;
    return inside == all;
}

// The sweeps of cd_solve_subset after its early returns; res.residual holds r at beta.
template <detail::SweepColumns Columns>
CdResult iterate(const Columns& cols, Vector beta, CdResult res,
                 std::span<const std::size_t> working_set, const Datafit& datafit,
                 const Penalty& penalty, const CdConfig& config, const SolveContext& context) {
    // L_j does not change during a solve: ask once per working-set entry, or take it with the
    // first gradient of the entry where that saves a read of its column.
    Vector lips(working_set.size());
    std::vector<char> pending;
    bool fused = false;
    if constexpr (requires { cols.fuses_lipschitz(); }) fused = cols.fuses_lipschitz();
    // constants kept from earlier solves of the same loss on the same design
    ColumnConstants* kept = context.column_constants;
    if (kept && kept->known.size() != beta.size()) {
        kept->lipschitz.assign(beta.size(), 0.0);
        kept->known.assign(beta.size(), 0);
    }
    const auto known = [&](std::size_t j) { return kept && kept->known[j]; };
    if (fused) pending.assign(working_set.size(), 1);
    for (std::size_t k = 0; k < working_set.size(); ++k) {
        const std::size_t j = working_set[k];
        if (known(j)) {
            lips[k] = kept->lipschitz[j];
            if (fused) pending[k] = 0;
        } else if (!fused) {
            lips[k] = cols.lipschitz(j);
        }
    }
    const auto* ls = dynamic_cast<const datafit::LeastSquares*>(&datafit);
    const bool tied = ls && ls->tied_samples() != 0;
    CoordinateOps<Columns> ops{cols, working_set, lips, pending, datafit, penalty};
    ops.moved_to.assign(working_set.size(), 0.0);
    // The zeros about to leave zero join the sweeps over the non-zero part. Left out, they left
    // zero only at the full sweep that closed the phase, and another phase and full sweep
    // followed: on the CSC logistic lasso 20000 x 50000, a third of the full sweeps after a
    // solve's first moved beyond tol, each time by a zero leaving zero. (Every column form
    // takes the same schedule, so the fast routes keep the interface's numbers.)
    if (config.tol > 0.0 && std::isfinite(config.tol)) {
        ops.near.assign(working_set.size(), 0);
        ops.near_move = kNearKink * config.tol;
    }
    if (context.spreads) ops.spreads = *context.spreads;
    Vector floors;
    if (penalty.floors_curvature()) {
        floors.resize(working_set.size());
        for (std::size_t k = 0; k < working_set.size(); ++k)
            floors[k] = penalty.curvature_floor(working_set[k]);
        ops.floors = &floors;
    }
    ops.en = penalty::ElasticNet::for_all_of(penalty, beta.size());
    if (const penalty::ShrinkTerms* t = penalty.shrink_terms();
        t && t->c.size() >= beta.size() && t->ridge.size() >= beta.size())
        ops.shrink = t;
    ops.covers = covers_support(working_set, beta);
    // centred columns keep a centred residual centred: one re-centring at the start
    constexpr bool centred = requires { Columns::kCentred; };
    ops.tied = tied && !centred;
    if constexpr (CoordinateOps<Columns>::kPairs)
        ops.pairs =
            !ops.tied && !ops.floors && penalty.convex_kinked() && cols.pairs_over(working_set);
    if (tied && centred) datafit.settle(res.residual);
    const detail::PhasedResult pr = detail::phased_descent(
        ops, working_set.size(), beta, res.residual, config, context.objective_floor);
    if (ops.tied) datafit.settle(res.residual);
    if (kept)
        for (std::size_t k = 0; k < working_set.size(); ++k)
            if (pending.empty() || !pending[k]) {
                kept->lipschitz[working_set[k]] = lips[k];
                kept->known[working_set[k]] = 1;
            }
    res.iters = pr.iters;
    res.objective = pr.objective;
    res.converged = pr.converged;
    // (a tied model's constants are its coordinates' curvatures on centred columns only, whose
    // updates move another coordinate's gradient by their centred weighted product, at most
    // sqrt(L_k L_j) |d_j|; where the residual is settled after each update, no bound)
    if (ls && (!tied || centred) && pr.converged) {
        res.kkt_bound = pr.kkt_bound;
        // (the constants are the bound's own where none was floored and every one was read;
        // the converging sweep was the last)
        if (!ops.floors && std::none_of(pending.begin(), pending.end(), [](char c) { return c; })) {
            res.coordinate_kkt.resize(working_set.size());
            for (std::size_t k = 0; k < working_set.size(); ++k)
                res.coordinate_kkt[k] =
                    std::sqrt(lips[k]) * std::fmax(ops.sweep_moved - ops.moved_to[k], 0.0);
            res.lipschitz = std::move(lips);
        }
    }
    res.beta = std::move(beta);
    return res;
}

}  // namespace

CdResult cd_solve_subset(Vector beta, std::span<const std::size_t> working_set,
                         const DesignMatrix& X, const Datafit& datafit, const Penalty& penalty,
                         const CdConfig& config, const SolveContext& context) {
    Vector r = datafit.init_residual(X, beta);
    return cd_solve_subset(std::move(beta), std::move(r), working_set, X, datafit, penalty, config,
                           context);
}

CdResult cd_solve_subset(Vector beta, Vector residual, std::span<const std::size_t> working_set,
                         const DesignMatrix& X, const Datafit& datafit, const Penalty& penalty,
                         const CdConfig& config, const SolveContext& context) {
    const std::size_t p = X.n_features();
    DUNMO_CHECK_EQ(beta.size(), p, "cd_solve_subset: beta length must equal n_features");
    for (std::size_t j : working_set)
        DUNMO_CHECK(j < p, "working-set index {} out of range for {} coefficients", j, p);
    DUNMO_CHECK(!context.spreads || context.spreads->size() == p,
                "cd_solve_subset: {} column spreads for {} coefficients",
                context.spreads ? context.spreads->size() : 0, p);

    DUNMO_CHECK_EQ(residual.size(), X.n_samples(),
                   "cd_solve_subset: residual length must equal n_samples");
    CdResult res;
    res.residual = std::move(residual);
    Vector& r = res.residual;
    if (working_set.empty()) {
        res.objective = datafit.value(r) + penalty.value(beta);
        res.converged = true;
        res.beta = std::move(beta);
        return res;
    }
    if (config.max_iter == 0) {
        res.beta = std::move(beta);
        return res;
    }

    ColumnScratch local;
    ColumnScratch& scratch = context.column_constants ? *context.column_constants : local;
    return with_columns(X, datafit, r.size(), scratch, [&](const auto& cols) {
        return iterate(cols, std::move(beta), std::move(res), working_set, datafit, penalty, config,
                       context);
    });
}

void coordinate_gradients(const DesignMatrix& X, const Datafit& datafit,
                          std::span<const std::size_t> working_set, const Vector& residual,
                          Vector& grads, Vector& lips, const Vector* beta, Vector* product) {
    DUNMO_CHECK_EQ(residual.size(), X.n_samples(),
                   "coordinate_gradients: residual length must equal n_samples");
    DUNMO_CHECK(
        !beta || (product && beta->size() == X.n_features() && product->size() == X.n_samples()),
        "coordinate_gradients: coefficients and product must have p and n entries");
    grads.assign(working_set.size(), 0.0);
    lips.assign(working_set.size(), 0.0);
    ColumnScratch scratch;
    with_columns(X, datafit, residual.size(), scratch, [&](const auto& cols) {
        bool fused = false;
        if constexpr (requires { cols.fuses_lipschitz(); }) fused = cols.fuses_lipschitz();
        std::size_t k = 0;
        // Dense columns of a model tied in one sample (the Cox loss's) two at a time, the
        // weights and residual read once for both (the same numbers as one at a time): outside
        // the sweeps this read is the loss's stationarity test over the working columns.
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(cols)>,
                                     detail::DenseCentredColumns>) {
            const auto nf = static_cast<double>(cols.n);
            const auto take = [&](std::size_t at, std::size_t j, const double* sums) {
                grads[at] = sums[0] / nf;
                cols.means[j] = sums[2] * cols.inv_wsum;
                lips[at] = detail::centred_constant(sums[1], sums[2], cols.inv_wsum, cols.n);
                if (beta && (*beta)[j] != 0.0) X.col_axpy(j, (*beta)[j], *product);
            };
            for (; k + 2 <= working_set.size(); k += 2) {
                const std::size_t j0 = working_set[k], j1 = working_set[k + 1];
                DUNMO_CHECK(j0 < X.n_features() && j1 < X.n_features(),
                            "working-set index out of range for {} coefficients", X.n_features());
                const double* ahead =
                    k + 2 < working_set.size() ? cols.col(working_set[k + 2]) : nullptr;
                double s0[3], s1[3];
                design::weighted_sums_two(cols.col(j0), cols.col(j1), cols.w, residual.data(),
                                          cols.n, s0, s1, ahead);
                take(k, j0, s0);
                take(k + 1, j1, s1);
            }
        }
        for (; k < working_set.size(); ++k) {
            const std::size_t j = working_set[k];
            DUNMO_CHECK(j < X.n_features(), "working-set index {} out of range for {} coefficients",
                        j, X.n_features());
            const std::size_t next =
                k + 1 < working_set.size() ? working_set[k + 1] : detail::kNoColumn;
            if (!fused) lips[k] = cols.lipschitz(j);
            grads[k] = detail::read_gradient(cols, j, residual, next, fused ? &lips[k] : nullptr);
            if (beta && (*beta)[j] != 0.0) X.col_axpy(j, (*beta)[j], *product);
        }
    });
}

namespace {
std::vector<std::size_t> all_features(const DesignMatrix& X) {
    std::vector<std::size_t> all(X.n_features());
    std::iota(all.begin(), all.end(), std::size_t{0});
    return all;
}
}  // namespace

CdResult cd_solve_all(Vector beta, const DesignMatrix& X, const Datafit& datafit,
                      const Penalty& penalty, const CdConfig& config, const SolveContext& context) {
    return cd_solve_subset(std::move(beta), all_features(X), X, datafit, penalty, config, context);
}

namespace {

// The sweeps of `solve` (beta, residual, config -> CdResult), converged only where the largest
// proximal step at its end point is below config.tol too; where it is not, they go on at a
// tighter tolerance within what is left of max_iter (a solve that swept nothing is its start,
// taken as given). iters: all sweeps run.
template <class Solve>
CdResult settled_solve(Vector beta, Vector residual, const DesignMatrix& X, const Datafit& datafit,
                       const Penalty& penalty, const CdConfig& config, const SolveContext& context,
                       const Solve& solve) {
    CdResult r = solve(std::move(beta), std::move(residual), config);
    std::span<const double> spreads;
    if (context.spreads) spreads = *context.spreads;
    // (a NaN step is not below tol)
    std::size_t iters = r.iters;
    detail::settle_and_retry(
        r, config.tol, config.max_iter, iters,
        [&](const CdResult& at) {
            return iters == 0 || largest_prox_step(X, datafit, penalty, at.beta, at.residual,
                                                   spreads) < config.tol;
        },
        [&](CdResult& at, double tol, std::size_t budget) {
            CdConfig more = config;
            more.tol = tol;
            more.max_iter = budget;
            at = solve(std::move(at.beta), std::move(at.residual), more);
            return at.iters;
        });
    r.iters = iters;
    return r;
}

// Sweeps of every feature that first try kGramProbeSweeps of them; where those do not settle,
// the non-zero coefficients are solved on the Gram of their columns (sweeps and Newton steps
// where the penalty is smooth: an ill-conditioned support settles in a few steps) and the
// sweeps of every feature take over again, and so on within max_iter. On raw columns far from
// zero without an intercept, the sweeps alone crawl along the columns' common mean (40 money,
// year and day columns: 138 sweeps; 6 of them alone, with lambda 0: 66). A Gram sweep or
// Newton step counts as a sweep; the Gram is taken only where it costs less than the sweeps
// left (m^2 n / 2 against n m per sweep) and the penalty has a smooth form.
CdResult gram_settled_sweeps(Vector beta, Vector residual, std::span<const std::size_t> all,
                             const DesignMatrix& X, const datafit::LeastSquares& model,
                             const Penalty& penalty, const CdConfig& config,
                             const SolveContext& context) {
    CdConfig probe = config;
    probe.max_iter = std::min(config.max_iter, kGramProbeSweeps);
    CdResult r = cd_solve_subset(std::move(beta), std::move(residual), all, X, model, penalty,
                                 probe, context);
    std::size_t used = r.iters;
    std::vector<std::size_t> active;
    while (!r.converged && used < config.max_iter) {
        active.clear();
        for (std::size_t j : all)
            if (r.beta[j] != 0.0) active.push_back(j);
        const std::size_t m = active.size(), left = config.max_iter - used;
        if (m == 0 || m > kGramMaxColumns || m > 2 * X.n_samples() || m > 2 * left) break;
        // (its sweeps are bounded: the sweeps of every feature decide)
        r = gram_coord_solve(std::move(r.beta), std::move(r.residual), active, X, model, penalty,
                             config.tol, std::min(left, kGramSweeps), context.spreads);
        used += r.iters;
        if (used >= config.max_iter) {
            r.converged = false;
            break;
        }
        probe.max_iter = std::min(config.max_iter - used, kGramProbeSweeps);
        r = cd_solve_subset(std::move(r.beta), std::move(r.residual), all, X, model, penalty, probe,
                            context);
        used += r.iters;
    }
    if (!r.converged && used < config.max_iter) {
        CdConfig rest = config;
        rest.max_iter = config.max_iter - used;
        r = cd_solve_subset(std::move(r.beta), std::move(r.residual), all, X, model, penalty, rest,
                            context);
        used += r.iters;
    }
    r.iters = used;
    return r;
}

}  // namespace

CdResult cd_solve_stationary(Vector beta, Vector residual, const DesignMatrix& X,
                             const Datafit& datafit, const Penalty& penalty, const CdConfig& config,
                             const SolveContext& context) {
    const std::vector<std::size_t> all = all_features(X);
    return settled_solve(std::move(beta), std::move(residual), X, datafit, penalty, config, context,
                         [&](Vector b, Vector res, const CdConfig& c) {
                             return cd_solve_subset(std::move(b), std::move(res), all, X, datafit,
                                                    penalty, c, context);
                         });
}

CdSolveResult cd_solve(const DesignMatrix& X, const Datafit& datafit, const Penalty& penalty,
                       const CdConfig& config) {
    Vector beta(X.n_features(), 0.0);
    Vector residual = datafit.init_residual(X, beta);
    const Vector u = column_spreads(X, datafit);
    const SolveContext context{.spreads = &u};
    const std::vector<std::size_t> all = all_features(X);
    const auto* ls = dynamic_cast<const datafit::LeastSquares*>(&datafit);
    const bool gram = ls && ls->tied_samples() == 0 && !X.reads_row_blocks() && !all.empty() &&
                      !penalty.floors_curvature() && penalty.smooth_coord(0, 0.0).has_value();
    CdResult r = settled_solve(std::move(beta), std::move(residual), X, datafit, penalty, config,
                               context, [&](Vector b, Vector res, const CdConfig& c) {
                                   if (!gram)
                                       return cd_solve_subset(std::move(b), std::move(res), all, X,
                                                              datafit, penalty, c, context);
                                   return gram_settled_sweeps(std::move(b), std::move(res), all, X,
                                                              *ls, penalty, c, context);
                               });
    CdSolveResult out{std::move(r.beta), r.iters, r.objective, r.converged};
    // the sweeps' stop test passes on an infinite objective too (it no longer changes)
    withdraw_unmet(out, X, config.max_iter > 0);
    return out;
}

}  // namespace dunmo::solver
