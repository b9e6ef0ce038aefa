// The penalty-strength grid and the regularization path driver of the separable penalties:
// per lambda a screened working set, coordinate descent on it, and outer checks that add
// violators and drop features proved inactive until the prox step or the duality gap is small.
#include "dunmo/solver/path.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <span>

#include "dunmo/blas.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/interrupt.hpp"
#include "dunmo/solver/cd.hpp"
#include "dunmo/solver/null_model.hpp"
#include "dunmo/solver/row_reduction.hpp"
#include "dunmo/solver/screening.hpp"

namespace dunmo::solver {
namespace {

// Passes per lambda. A healthy lambda needs a handful; the bound only ends inputs on which the
// stop test can never succeed (a tol below the resolution of the coefficients, NaN data).
constexpr std::size_t kMaxPasses = 100;
// Entries of the residual / coefficient histories behind the extrapolated dual candidate.
constexpr std::size_t kHistory = 6;

}  // namespace

double lambda_max(const DesignMatrix& X, const Datafit& datafit, VecView weights) {
    return lambda_max_at(X, datafit, datafit.init_residual(X, Vector(X.n_features(), 0.0)),
                         weights);
}

double lambda_max_at(const DesignMatrix& X, const Datafit& datafit, VecView r, VecView weights) {
    const std::size_t p = X.n_features();
    DUNMO_CHECK(weights.size() >= p, "weights of length {} shorter than {} features",
                weights.size(), p);
    double m = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
        if (!(weights[j] > 0.0)) continue;  // unpenalized (or NaN) weights never bind
        const double v = std::fabs(datafit.coord_grad(X, j, r)) / weights[j];
        if (v > m) m = v;  // NaN never replaces; an infinite weight gives 0
    }
    return m;
}

std::vector<double> lambda_grid(std::size_t n, double lambda_max, double lambda_min_ratio) {
    // a NaN or negative ratio would make a NaN grid (log of a negative number)
    if (!(lambda_min_ratio >= 0.0 && std::isfinite(lambda_min_ratio)))
        throw ValueError(
            format("lambda_min_ratio must be finite and non-negative (got {})", lambda_min_ratio));
    if (n == 0) return {};
    if (n == 1) return {lambda_max};
    if (n > std::vector<double>().max_size())
        throw ValueError(format("n_lambdas {} is too large", n));
    std::vector<double> out;
    try {
        out.assign(n, 0.0);
    } catch (const std::bad_alloc&) {
        throw_out_of_memory(n, sizeof(double), format("{} lambda values", n));
    }
    // lambda_max = 0 has no log scale: the grid's limit is all zeros
    if (lambda_max == 0.0) return out;
    const double a = std::log(lambda_max);
    const double b = std::log(lambda_max * lambda_min_ratio);
    const auto d = static_cast<double>(n - 1);
    for (std::size_t i = 1; i + 1 < n; ++i)
        out[i] = std::exp(a + (static_cast<double>(i) / d) * (b - a));
    // the ends exactly: a ratio of 0 has no logarithm (0 * -inf would make the first NaN)
    out[0] = lambda_max;
    out[n - 1] = lambda_max * lambda_min_ratio;
    return out;
}

void check_lambdas(std::span<const double> lambdas) {
    for (double v : lambdas)
        if (!(v >= 0.0 && std::isfinite(v)))
            throw ValueError("lambdas must be finite and non-negative");
}

namespace {

PathResult fit_path(const DesignMatrix& X, const LeastSquares& datafit,
                    const penalty::PenaltyBuilder& builder, const PathConfig& config,
                    std::vector<double> lambdas);

}  // namespace

PathResult solve_path(const DesignMatrix& X, const LeastSquares& datafit,
                      const penalty::PenaltyBuilder& builder, const PathConfig& config) {
    std::vector<double> lambdas;
    // a generated grid: lambda_max at the null model (free coefficients fitted), whose
    // penalized coefficients are exactly those of the first row
    std::optional<NullStart> start;
    if (config.lambdas) {
        check_lambdas(*config.lambdas);
        lambdas = *config.lambdas;
    } else {
        start = null_start(X, datafit, builder(1.0)->weights());
        lambdas = lambda_grid(config.n_lambdas, start->lambda_max, config.lambda_min_ratio);
    }
    PathResult out;
    std::optional<RowReduced> red;
    if (!lambdas.empty()) red = reduce_rows(X, datafit);
    if (red) {
        out = fit_path(red->X, red->f, builder, config, std::move(lambdas));
        for (double& v : out.final_objs) v += red->shift;
    } else {
        out = fit_path(X, datafit, builder, config, std::move(lambdas));
    }
    // at lambda_max the null model is a solution (the solve may end one ulp off zero, or in
    // another basin of a nonconvex penalty): the path's first row is the null model
    if (start && out.coefs.rows() > 0) {
        std::copy(start->beta.begin(), start->beta.end(), out.coefs.row(0).begin());
        // (its free coefficients are never penalized)
        out.final_objs[0] = datafit.value(datafit.init_residual(X, start->beta));
    }
    return out;
}

namespace {

PathResult fit_path(const DesignMatrix& X, const LeastSquares& datafit,
                    const penalty::PenaltyBuilder& builder, const PathConfig& config,
                    std::vector<double> lambdas) {
    const std::size_t p = X.n_features();
    const double tol = config.cd.tol;

    PathResult out;
    out.lambdas = std::move(lambdas);
    const std::size_t L = out.lambdas.size();
    out.coefs = Matrix(L, p, Layout::RowMajor);  // checked L * p
    out.iters.reserve(L);
    out.converged.reserve(L);
    out.final_objs.reserve(L);
    out.working_set_sizes.reserve(L);
    out.kkt_passes.reserve(L);

    Vector beta(p, 0.0);
    // The datafit does not change along the path: its Lipschitz constants neither.
    Vector lips(p);
    if (L > 0)
        for (std::size_t j = 0; j < p; ++j) lips[j] = datafit.coord_lipschitz(X, j);
    FreeColumnProjection projection;  // reused while the unpenalized set stays the same
    std::vector<char> barred(p);
    std::vector<Vector> r_hist, b_hist, g_hist;
    std::size_t hist_len = 0;  // entries of the histories in use, oldest first
    // full gradient at the stored residual, known from the last outer check of the previous
    // lambda (the screening rules reuse it instead of a product with X)
    std::optional<Vector> stored_grad;

    // The residual X beta - y carried from solve to solve (a product with X only once per path).
    Vector r = L > 0 ? datafit.init_residual(X, beta) : Vector{};

    for (std::size_t k = 0; k < L; ++k) {
        check_interrupt();
        const double lam = out.lambdas[k];
        const penalty::PenaltyPtr pen = builder(lam);
        const Vector w = pen->weights().to_vector();
        DUNMO_CHECK(w.size() >= p, "penalty weights of length {} shorter than {} features",
                    w.size(), p);

        IndexVector ws;
        if (config.screening == ScreeningRule::Off) {
            ws.resize(p);
            std::iota(ws.begin(), ws.end(), std::size_t{0});
        } else {
            std::optional<VecView> g0;
            if (stored_grad) g0 = VecView(*stored_grad);
            ws = config.screening == ScreeningRule::Strong
                     ? priority_rule_screen(X, datafit, r, w, beta, config.min_working_set, g0)
                     : gap_safe_screen(X, datafit, r, beta, w, lam, g0);
        }

        CdConfig cd = config.cd;
        CdResult res;
        std::size_t passes = 0;
        bool stopped = false;  // the stop test succeeded
        if (config.screening == ScreeningRule::Off) {
            cd.tol = 10.0 * tol;
            res = cd_solve_subset(std::move(beta), std::move(r), ws, X, datafit, *pen, cd);
            beta = std::move(res.beta);
            passes = 1;
            stopped = true;
        } else {
            hist_len = 0;
            std::fill(barred.begin(), barred.end(), 0);
            double best_dual = -std::numeric_limits<double>::infinity();
            double N = std::numeric_limits<double>::infinity();
            while (true) {
                if (passes > 0) check_interrupt();
                cd.tol = std::isfinite(N) ? std::max(tol, 0.3 * N) : 10.0 * tol;
                res = cd_solve_subset(std::move(beta), std::move(r), ws, X, datafit, *pen, cd);
                beta = std::move(res.beta);
                r = res.residual;
                // the history's buffers live for the whole path: a full history drops its
                // oldest entry, whose buffers take the new one
                if (hist_len == kHistory) {
                    std::rotate(r_hist.begin(), r_hist.begin() + 1, r_hist.end());
                    std::rotate(b_hist.begin(), b_hist.begin() + 1, b_hist.end());
                    std::rotate(g_hist.begin(), g_hist.begin() + 1, g_hist.end());
                    --hist_len;
                }
                if (hist_len == r_hist.size()) {
                    r_hist.emplace_back();
                    b_hist.emplace_back();
                    g_hist.emplace_back();
                }
                r_hist[hist_len] = res.residual;
                b_hist[hist_len] = beta;
                g_hist[hist_len] = datafit.full_grad(X, res.residual);
                ++hist_len;
                const std::span<const Vector> rh(r_hist.data(), hist_len);
                const std::span<const Vector> bh(b_hist.data(), hist_len);
                const std::span<const Vector> gh(g_hist.data(), hist_len);
                // extrapolated dual candidate; its gradient is the same combination of the
                // history's gradients (the gradient is linear in the residual)
                Vector r_ex, b_ex, g_ex;
                std::optional<ExtrapolatedPoint> cand;
                if (hist_len >= 3)
                    if (const std::optional<Vector> alpha = anderson_weights(rh)) {
                        r_ex = anderson_combine(rh, *alpha);
                        b_ex = anderson_combine(bh, *alpha);
                        g_ex = anderson_combine(gh, *alpha);
                        cand = ExtrapolatedPoint{r_ex, b_ex, VecView(g_ex)};
                    }
                const OuterState st =
                    compute_outer_state(X, datafit, *pen, beta, res.residual, lam, tol, ws, lips,
                                        cand, best_dual, &projection, VecView(gh.back()));
                N = st.max_prox_step;
                for (std::size_t j : st.safe_drops) barred[j] = 1;
                if (!st.safe_drops.empty())
                    std::erase_if(ws, [&](std::size_t j) { return barred[j] != 0; });
                ++passes;
                // (a tol that is not positive is never met, also not by a gap below tol^2)
                if (tol > 0.0 && (N < tol || (st.gap && *st.gap < tol * tol))) {
                    stopped = true;
                    break;
                }
                // NaN is absorbing; a tol that is not positive can never be met, so stop once
                // the working set has stopped growing; and a hard bound for everything else
                if (std::isnan(N) || passes >= kMaxPasses) break;
                std::size_t added = 0;
                for (std::size_t j : st.violators)
                    if (!barred[j]) {
                        ws.push_back(j);
                        ++added;
                    }
                if (!(tol > 0.0) && added == 0) break;
                if (ws.size() >= 2) {
                    std::sort(ws.begin(), ws.end());
                    ws.erase(std::unique(ws.begin(), ws.end()), ws.end());
                }
            }
        }

        std::copy(beta.begin(), beta.end(), out.coefs.row(k).begin());
        out.iters.push_back(res.iters);
        // converged: the path's own stop test certified this lambda (prox step or duality gap
        // below tol; without screening, the one solve's test), whatever the last working-set
        // solve said. A lambda ended by the pass bound is not, nor a NaN lambda, which the
        // thresholds turn into zero moves.
        const bool certified = config.screening == ScreeningRule::Off ? res.converged : stopped;
        out.converged.push_back(certified && !std::isnan(lam));
        out.final_objs.push_back(res.objective);
        out.working_set_sizes.push_back(ws.size());
        out.kkt_passes.push_back(passes);
        r = std::move(res.residual);
        if (config.screening == ScreeningRule::Off)
            stored_grad.reset();
        else
            stored_grad = g_hist[hist_len - 1];
    }
    return out;
}

}  // namespace

}  // namespace dunmo::solver
