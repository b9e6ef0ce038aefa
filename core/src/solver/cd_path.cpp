// The regularization path driver of the separable penalties: per lambda a screened working set,
// coordinate descent on it, and outer checks that add violators and drop features proved
// inactive until the prox step or the duality gap is small.
#include "dunmo/solver/cd_path.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <numeric>
#include <span>
#include <typeinfo>

#include "dunmo/blas.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/interrupt.hpp"
#include "solver/accel/anderson.hpp"
#include "dunmo/solver/cd/coordinate_descent.hpp"
#include "solver/path/converged_flags.hpp"
#include "dunmo/solver/null_model.hpp"
#include "dunmo/solver/path/lambda_grid.hpp"
#include "solver/path/warm_start.hpp"
#include "solver/gram/row_reduction.hpp"
#include "solver/cd/outer_check.hpp"
#include "solver/cd/prox_steps.hpp"
#include "solver/cd/screening.hpp"
#include "solver/cd/response_scale.hpp"
#include "solver/newton/column_gradient.hpp"
#include "solver/newton/loss_checks.hpp"
#include "solver/path/spreads.hpp"
#include "solver/path/stationarity.hpp"

namespace dunmo::solver {
namespace {

// Passes per lambda. A healthy lambda needs a handful; the bound only ends inputs on which the
// stop test can never succeed (a tol below the resolution of the coefficients, NaN data).
constexpr std::size_t kMaxPasses = 100;
// Sweeps of the working set that an outer check must cost at least (in columns read) for
// the first solve of a lambda to go to tol directly.
constexpr std::size_t kCheckSweeps = 4;
// Entries of the residual / coefficient histories behind the extrapolated dual candidate.
constexpr std::size_t kHistory = 6;

// Called once lambda k is solved at beta: false rejects the solution and ends the segment
// before that lambda.
using AcceptFn = std::function<bool(std::size_t k, const Vector& beta, const Penalty& pen)>;

std::size_t fit_path(const DesignMatrix& X, const LeastSquares& datafit,
                     const penalty::PenaltyBuilder& builder, const PathConfig& config,
                     std::size_t k0, Vector& beta, CdPathResult& out, double shift,
                     const AcceptFn* accept);

CdPathResult empty_path(std::vector<double> lambdas, std::size_t p) {
    CdPathResult out;
    out.lambdas = std::move(lambdas);
    const std::size_t L = out.lambdas.size();
    out.coefs = Matrix(L, p, Layout::RowMajor);  // checked L * p
    out.iters.reserve(L);
    out.converged.reserve(L);
    out.final_objs.reserve(L);
    out.working_set_sizes.reserve(L);
    out.kkt_passes.reserve(L);
    return out;
}

// The whole path from zero on one design (shift added to its objectives).
void fit_whole(const DesignMatrix& X, const LeastSquares& datafit,
               const penalty::PenaltyBuilder& builder, const PathConfig& config, double shift,
               CdPathResult& out) {
    Vector beta(X.n_features(), 0.0);
    fit_path(X, datafit, builder, config, 0, beta, out, shift, nullptr);
}

// Fewest Gram columns formed at once: a product of X with fewer columns reads X for little
// arithmetic.
constexpr std::size_t kMinGramBatch = 16;

// The features to take next: `first` (in order), then the untaken non-zero features of highest
// score |g_j| / w_j (a weight that is not positive, or NaN, scores highest), up to `count`.
IndexVector next_gram_batch(const GramColumns& gram, const Vector& g, VecView w, IndexVector first,
                            std::size_t count) {
    const std::size_t p = gram.n_features();
    std::vector<char> chosen(p, 0);
    for (std::size_t j : first) chosen[j] = 1;
    IndexVector rest;
    Vector score(p, 0.0);
    for (std::size_t j = 0; j < p; ++j) {
        if (chosen[j] || gram.taken(j) || gram.zero_column(j)) continue;
        const double s =
            w[j] > 0.0 ? std::fabs(g[j]) / w[j] : std::numeric_limits<double>::infinity();
        score[j] = std::isnan(s) ? -1.0 : s;
        rest.push_back(j);
    }
    const std::size_t want = count > first.size() ? count - first.size() : 0;
    const std::size_t k = std::min(want, rest.size());
    // highest scores first; ties by lower index (deterministic)
    const auto before = [&](std::size_t a, std::size_t b) {
        return score[a] > score[b] || (score[a] == score[b] && a < b);
    };
    std::partial_sort(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(k), rest.end(),
                      before);
    first.insert(first.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(k));
    return first;
}

// Takes a batch, or every remaining feature once the taken ones would pass a quarter of
// them: from there on the symmetric product over the rest costs less than more batches.
bool take_gram_batch(GramColumns& gram, std::span<const std::size_t> batch) {
    if (4 * (gram.size() + batch.size()) > gram.candidates()) return gram.complete();
    return gram.add(batch);
}

// The path on the reduced problem of the features taken so far, grown whenever a lambda's
// solution leaves a feature outside with a prox step of tol or more (checked from the exact
// gradient of every feature, G[:, taken] beta - X^T y); that lambda is then solved again on
// the larger set. False when a column turns out nearly dependent (out is then unusable).
bool fit_gram_path(GramColumns& gram, const LeastSquares& datafit,
                   const penalty::PenaltyBuilder& builder, const PathConfig& config,
                   CdPathResult& out) {
    const std::size_t p = gram.n_features(), L = out.lambdas.size();
    const double tol = config.cd.tol;
    IndexVector batch;
    {
        const penalty::PenaltyPtr pen = builder(out.lambdas[0]);
        batch = next_gram_batch(gram, gram.null_gradient(), pen->weights(), {}, kMinGramBatch);
    }
    if (!take_gram_batch(gram, batch)) return false;
    Vector beta(p, 0.0);
    const auto nf = static_cast<double>(datafit.y().size());
    const AcceptFn accept = [&](std::size_t, const Vector& b, const Penalty& pen) {
        const Vector g = gram.gradient(b);
        IndexVector violators;
        for (std::size_t j = 0; j < p; ++j) {
            if (gram.taken(j) || gram.zero_column(j)) continue;
            const double Lj = gram.col_sq_norm(j) / nf;
            // in units of the column's spread, as every step of the path (u_j = sqrt(L_j))
            const double step = coordinate_step(pen, j, 0.0, g[j], Lj, std::sqrt(Lj));
            // (a NaN step counts: such a feature is taken, never passed over)
            if (step != 0.0 && !(step < tol)) violators.push_back(j);
        }
        if (violators.empty()) return true;
        const std::size_t count = std::max({violators.size(), kMinGramBatch, gram.size() / 2});
        batch = next_gram_batch(gram, g, pen.weights(), std::move(violators), count);
        return false;
    };
    std::size_t k = 0;
    while (k < L) {
        const RowReduced red = gram.reduced();
        const bool partial = gram.size() < gram.candidates();
        k = fit_path(red.X, red.f, builder, config, k, beta, out, red.shift,
                     partial ? &accept : nullptr);
        if (k < L && !take_gram_batch(gram, batch)) return false;
    }
    return true;
}

}  // namespace

CdPathResult solve_cd_path(const DesignMatrix& X, const LeastSquares& datafit,
                           const penalty::PenaltyBuilder& builder, const PathConfig& caller) {
    // (tolerances relative to a response spread below 1)
    PathConfig config = caller;
    config.cd.tol *= response_tol_scale(datafit);
    // a generated grid: lambda_max at the null model (free coefficients fitted), whose
    // penalized coefficients are exactly those of the first row
    std::optional<NullStart> start;
    std::vector<double> lambdas = path_lambdas(
        config.lambdas, config.n_lambdas, config.lambda_min_ratio,
        [&] { return null_start(X, datafit, builder(1.0)->weights()); }, start);
    const std::size_t p = X.n_features();
    CdPathResult out = empty_path(std::move(lambdas), p);
    // tall dense data: the path on the Gram columns of the features it takes
    std::optional<GramColumns> gram;
    if (!out.lambdas.empty()) gram = GramColumns::make(X, datafit);
    bool done = false;
    if (gram) {
        // few features expected: their columns as they enter; else all of X^T X at once
        const double lam_min = *std::min_element(out.lambdas.begin(), out.lambdas.end());
        if (gram_columns_pay(*gram, datafit, *builder(lam_min))) {
            done = fit_gram_path(*gram, datafit, builder, config, out);
            if (!done) out = empty_path(std::move(out.lambdas), p);
        } else if (gram->complete()) {
            const RowReduced red = gram->reduced();
            fit_whole(red.X, red.f, builder, config, red.shift, out);
            done = true;
        }
    }
    // (a nearly dependent column: the path on X itself)
    if (!done) fit_whole(X, datafit, builder, config, 0.0, out);
    // at lambda_max the null model is a solution (the solve may end one ulp off zero, or in
    // another basin of a nonconvex penalty): the path's first row is the null model
    if (const Vector* null_model = first_row_model(start); null_model && out.coefs.rows() > 0) {
        std::copy(null_model->begin(), null_model->end(), out.coefs.row(0).begin());
        // (its free coefficients are never penalized)
        out.final_objs[0] = first_row_loss(X, datafit, *start);
    }
    withdraw_unmet(out, X, config.cd.max_iter > 0);
    return out;
}

namespace {

// Orders the violators that may join the working set and returns how many join: all of them
// when they are at most `room`, else the `room` of largest prox step, first in `v` (ties to the
// lower index). The working set then at most doubles per pass: a check that finds far more
// violators than the set holds (a coarse grid, a first lambda far below lambda_max) grows it
// geometrically towards the features that matter most, where taking them all would sweep many
// that the next check would not have asked for.
std::size_t rank_violators(IndexVector& v, std::size_t room, const Penalty& pen, const Vector& beta,
                           const Vector& g, const Vector& lips, const Vector& spreads) {
    if (v.size() <= room) return v.size();
    Vector step(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        const std::size_t j = v[i];
        step[i] = coordinate_step(pen, j, beta[j], g[j], lips[j], spreads[j]);
    }
    IndexVector order(v.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // (v ascending: equal steps keep the lower index first)
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(room), order.end(),
                      [&](std::size_t a, std::size_t b) {
                          return step[a] > step[b] || (step[a] == step[b] && a < b);
                      });
    IndexVector ranked(room);
    for (std::size_t i = 0; i < room; ++i) ranked[i] = v[order[i]];
    v = std::move(ranked);
    return room;
}

// The outer checks of one lambda under a screening rule, with what they keep along the path:
// the histories behind the extrapolated dual candidate (their buffers live for the whole path),
// the features proved inactive at this lambda, the projection off the free columns (reused
// while the unpenalized set stays the same).
struct ScreenedPasses {
    struct Outcome {
        std::size_t passes = 0;
        bool missed = false;   // a check found violators outside the working set
        bool stopped = false;  // the stop test succeeded
    };

    ScreenedPasses(const DesignMatrix& X_, const LeastSquares& datafit_, const PathConfig& config_,
                   const Vector& lips_, const Vector& u_)
        : X(X_), datafit(datafit_), config(config_), lips(lips_), u(u_), barred(X_.n_features()) {
        // Bounded checks on dense columns of the plain loss under the strong rule (the gap-safe
        // screen needs every gradient of the last check): on wide data a check's product with X
        // read as many columns as every sweep of the lambda together, where the bounds leave a
        // few hundred of 10 000 zeros in doubt.
        const auto* dense = dynamic_cast<const design::DenseMatrix*>(&X_);
        bounded = dense && config_.screening == ScreeningRule::Strong &&
                  datafit_.tied_samples() == 0 && typeid(datafit_) == typeid(LeastSquares);
        if (bounded) {
            Vector norms(X_.n_features());
            for (std::size_t j = 0; j < X_.n_features(); ++j)
                norms[j] = std::sqrt(dense->col_sq_norms()[j]);
            bound.set_columns(X_, std::move(norms));
        }
    }

    // Solves the working set ws and checks the whole problem, adding violators and dropping the
    // features proved inactive, until the largest prox step or the duality gap meets the
    // tolerance (or the pass bound, or a NaN, ends the lambda). beta, r (= X beta - y) and res
    // hold the last solve; strong: ws came from the strong rule.
    Outcome run(const Penalty& pen, double lam, bool strong, CdConfig cd, IndexVector& ws,
                Vector& beta, Vector& r, CdResult& res) {
        const std::size_t p = X.n_features();
        const double tol = config.cd.tol;
        Outcome o;
        hist_len = 0;
        std::fill(barred.begin(), barred.end(), 0);
        double best_dual = -std::numeric_limits<double>::infinity();
        double N = std::numeric_limits<double>::infinity();
        // scale of the next solve's tol: shrinks while passes add no feature
        double tighten = 1.0;
        while (true) {
            if (o.passes > 0) check_interrupt();
            // The first solve goes to tol when its working set comes from the strong rule
            // (the previous solution's gradients seldom miss a feature) or when an outer
            // check (a product with X, p columns) costs several sweeps of the working set:
            // one check then usually ends the lambda (sparse data: 1 check per lambda
            // instead of 1.3, wide dense data 1.03 products per lambda instead of 2.4).
            // Otherwise a first solve to 10 tol and a check before the rest does less work.
            // Later solves follow the largest prox step of the check before them; when that
            // step lies in the working set, a solve to tol could stop after a sweep that
            // moves less than tol and the step at its end just above it, pass after pass:
            // such solves go below tol.
            // Every solve goes at least to the level at which its point meets the optimality
            // conditions relative to lambda (the stop test asks both): where tol is looser, a
            // solve to tol alone left the relative test to tighter solves one check at a time
            // (wide lasso at tol 1e-1: 7 checks per lambda, each a product with X).
            const double first = strong || kCheckSweeps * ws.size() <= p ? tol : 10.0 * tol;
            cd.tol = std::min(std::isfinite(N) ? std::max(tol, 0.3 * N) : first,
                              relative_level_tol(ws, pen, lam)) *
                     tighten;
            res = cd_solve_subset(std::move(beta), std::move(r), ws, X, datafit, pen, cd,
                                  {.spreads = &u});
            beta = std::move(res.beta);
            r = res.residual;
            // the history's buffers live for the whole path: a full history drops its
            // oldest entry, whose buffers take the new one. Its extrapolated point serves
            // the duality gap only: without one the history is the last entry (n values
            // per entry: on sparse data the residuals would outweigh the matrix).
            const std::size_t history = pen.has_lasso_form_dual_gap() ? kHistory : 1;
            if (hist_len == history) {
                std::rotate(r_hist.begin(), r_hist.begin() + 1, r_hist.end());
                std::rotate(b_hist.begin(), b_hist.begin() + 1, b_hist.end());
                std::rotate(g_hist.begin(), g_hist.begin() + 1, g_hist.end());
                std::rotate(partial.begin(), partial.begin() + 1, partial.end());
                --hist_len;
            }
            if (hist_len == r_hist.size()) {
                r_hist.emplace_back();
                b_hist.emplace_back();
                g_hist.emplace_back();
            }
            r_hist[hist_len] = res.residual;
            b_hist[hist_len] = beta;
            g_hist[hist_len] = check_gradient(pen, beta, res.residual);
            partial.resize(r_hist.size());
            partial[hist_len] = !read.empty();
            ++hist_len;
            const std::span<const Vector> rh(r_hist.data(), hist_len);
            const std::span<const Vector> bh(b_hist.data(), hist_len);
            const std::span<const Vector> gh(g_hist.data(), hist_len);
            // extrapolated dual candidate; its gradient is the same combination of the
            // history's gradients (the gradient is linear in the residual), where each of them
            // was read in full
            Vector r_ex, b_ex, g_ex;
            std::optional<ExtrapolatedPoint> cand;
            if (hist_len >= 3 && std::none_of(partial.begin(), partial.begin() + hist_len,
                                              [](char c) { return c != 0; }))
                if (const std::optional<Vector> alpha = anderson_weights(rh)) {
                    r_ex = anderson_combine(rh, *alpha);
                    b_ex = anderson_combine(bh, *alpha);
                    g_ex = anderson_combine(gh, *alpha);
                    cand = ExtrapolatedPoint{r_ex, b_ex, VecView(g_ex)};
                }
            const OuterState st =
                compute_outer_state(X, datafit, pen, beta, res.residual, lam, tol, ws, lips, cand,
                                    best_dual, &projection, VecView(gh.back()), u, read);
            N = st.max_prox_step;
            for (std::size_t j : st.safe_drops) barred[j] = 1;
            if (!st.safe_drops.empty())
                std::erase_if(ws, [&](std::size_t j) { return barred[j] != 0; });
            ++o.passes;
            // (a tol that is not positive is never met, also not by a gap below tol^2); the
            // point must also meet its conditions relative to each term's level: at a small
            // lambda a step below tol can leave a violation far above it, which tighter solves
            // (`tighten`, below) take out
            if (tol > 0.0 && (N < tol || (st.gap && *st.gap < tol * tol)) &&
                st.max_relative <= detail::kRelativeSlack) {
                o.stopped = true;
                break;
            }
            // NaN is absorbing; a tol that is not positive can never be met, so stop once
            // the working set has stopped growing; and a hard bound for everything else
            if (std::isnan(N) || o.passes >= kMaxPasses) break;
            IndexVector joining;
            for (std::size_t j : st.violators)
                if (!barred[j]) joining.push_back(j);
            const std::size_t room = std::max({ws.size(), config.min_working_set, std::size_t{1}});
            const std::size_t added = rank_violators(joining, room, pen, beta, gh.back(), lips, u);
            ws.insert(ws.end(), joining.begin(), joining.begin() + added);
            o.missed = o.missed || added > 0;
            if (!(tol > 0.0) && added == 0) break;
            tighten = added == 0 ? detail::kResolveTolStep * tighten : 1.0;
            if (ws.size() >= 2) {
                std::sort(ws.begin(), ws.end());
                ws.erase(std::unique(ws.begin(), ws.end()), ws.end());
            }
        }
        return o;
    }

    // The gradient at the last check's residual (0 where a bounded check certified a zero).
    const Vector& last_grad() const { return g_hist[hist_len - 1]; }

    // The gradient X^T (s r) / n at a check (s the sample weights, if any). A bounded check
    // reads the columns of the nonzero coefficients and the zeros that the bound from the last
    // checks leaves a chance to leave zero under pen, marks them in `read` and leaves 0 at the
    // others; `read` ends empty where every column was read.
    Vector check_gradient(const Penalty& pen, const Vector& beta, const Vector& r) {
        read.clear();
        // (a nonconvex penalty's working sets decide which stationary point a lambda reaches:
        // its checks read every column, so that its path is the same on every design)
        if (!bounded || !pen.convex_kinked()) return datafit.full_grad(X, r);
        const std::size_t p = X.n_features();
        Vector wr = r;
        if (const std::optional<VecView> s = datafit.sample_weights())
            for (std::size_t i = 0; i < wr.size(); ++i) wr[i] *= (*s)[i];
        Vector g = detail::bounded_gradient(X, beta, wr, bound, pen, {.lipschitz = lips}, read);
        IndexVector rest;
        for (std::size_t j = 0; j < p; ++j)
            if (beta[j] != 0.0 && !read[j]) {
                rest.push_back(j);
                read[j] = 1;
            }
        detail::columns_dot(X, rest, wr, static_cast<double>(X.n_samples()), g);
        if (std::all_of(read.begin(), read.end(), [](char c) { return c != 0; })) read.clear();
        return g;
    }

    // The inner tolerance (change in spread units) at which a solve leaves each working feature
    // within kRelativeSlack of its level lambda w_j from its optimality conditions: a last
    // change c of feature j leaves about L_j c / u_j on the gradient scale. Infinite at lambda
    // 0 (no relative level) and where no working feature has curvature and spread.
    double relative_level_tol(std::span<const std::size_t> ws, const Penalty& pen,
                              double lam) const {
        double out = std::numeric_limits<double>::infinity();
        const VecView w = pen.weights();
        for (std::size_t j : ws) {
            const double level = detail::term_level(lam, w[j]);
            if (lips[j] > 0.0 && u[j] > 0.0 && level > 0.0)
                out = std::fmin(out, detail::level_tol(level, u[j], lips[j]));
        }
        return out;
    }

    const DesignMatrix& X;
    const LeastSquares& datafit;
    const PathConfig& config;
    const Vector& lips;
    const Vector& u;  // the column spreads every change and step is measured in
    FreeColumnProjection projection;
    std::vector<char> barred;
    bool bounded = false;         // the checks read only the columns their bound leaves in doubt
    detail::GradientBound bound;  // the last checks' gradients behind that bound
    std::vector<char> read;       // columns the last check read (empty: all of them)
    std::vector<Vector> r_hist, b_hist, g_hist;
    std::vector<char> partial;  // per history entry: its gradient was read in part
    std::size_t hist_len = 0;   // entries of the histories in use, oldest first
};

// The working set lambda k starts from: every feature (Off), the gap-safe screen, the strong
// rule on the previous lambda's gradients (strong; with the features the path predicts where
// `predict`, listed in `predicted`) or the priority rule.
IndexVector initial_working_set(const DesignMatrix& X, const LeastSquares& datafit,
                                const PathConfig& config, const std::vector<double>& lambdas,
                                std::size_t k, std::size_t k0, const Vector& r, const Vector& beta,
                                const Vector& w, const std::optional<Vector>& stored_grad,
                                const std::optional<Vector>& older_grad, bool strong, bool predict,
                                IndexVector& predicted) {
    const std::size_t p = X.n_features();
    const double lam = lambdas[k];
    IndexVector ws;
    if (config.screening == ScreeningRule::Off) {
        ws.resize(p);
        std::iota(ws.begin(), ws.end(), std::size_t{0});
    } else {
        std::optional<VecView> g0;
        if (stored_grad) g0 = VecView(*stored_grad);
        if (config.screening == ScreeningRule::GapSafe)
            ws = gap_safe_screen(X, datafit, r, beta, w, lam, g0);
        else if (strong) {
            ws = strong_rule_screen(*g0, w, beta, lam, lambdas[k - 1], config.min_working_set);
            predicted.clear();
            if (predict && older_grad && k >= k0 + 2) {
                const IndexVector screened = ws;
                add_path_predicted(ws, *g0, *older_grad, w, beta, lam, lambdas[k - 1],
                                   lambdas[k - 2], std::max(ws.size(), config.min_working_set));
                std::set_difference(ws.begin(), ws.end(), screened.begin(), screened.end(),
                                    std::back_inserter(predicted));
            }
        } else
            ws = priority_rule_screen(X, datafit, r, w, beta, config.min_working_set);
    }
    return ws;
}

// Solves lambdas k0, k0 + 1, ... of out from the warm start beta and records them in out; stops
// before the first lambda that `accept` rejects (beta then holds its rejected solution).
// Returns the index of the first lambda not recorded.
std::size_t fit_path(const DesignMatrix& X, const LeastSquares& datafit,
                     const penalty::PenaltyBuilder& builder, const PathConfig& config,
                     std::size_t k0, Vector& beta, CdPathResult& out, double shift,
                     const AcceptFn* accept) {
    const std::size_t p = X.n_features();
    const double tol = config.cd.tol;
    const std::size_t L = out.lambdas.size();
    DUNMO_CHECK_EQ(beta.size(), p, "fit_path: beta length must equal n_features");
    // The datafit does not change along the path: its Lipschitz constants neither.
    Vector lips(p);
    if (k0 < L)
        for (std::size_t j = 0; j < p; ++j) lips[j] = datafit.coord_lipschitz(X, j);
    // every change and prox step in units of its column's spread
    const Vector u = k0 < L ? column_spreads(X, datafit) : Vector(p, 0.0);
    ScreenedPasses checks(X, datafit, config, lips, u);
    // full gradient at the stored residual, known from the last outer check of the previous
    // lambda (the screening rules reuse it instead of a product with X)
    std::optional<Vector> stored_grad;
    std::optional<Vector> older_grad;  // the same at the lambda before
    // Predicting the working set along the path (add_path_predicted) pays where the strong rule
    // misses features: from a lambda whose checks found violators on, while the features it
    // predicts end up non-zero (where the strong rule holds, as on sparse wide data, hundreds
    // of predicted features per lambda stayed at zero and cost sweeps).
    bool predict = false;
    IndexVector predicted;

    // The residual X beta - y carried from solve to solve (a product with X only once per path).
    Vector r = k0 < L ? datafit.init_residual(X, beta) : Vector{};
    PathPoint older;              // the solution before the warm start's
    bool warm_certified = false;  // the warm start is a certified solution of this call

    for (std::size_t k = k0; k < L; ++k) {
        check_interrupt();
        const double lam = out.lambdas[k];
        const penalty::PenaltyPtr pen = builder(lam);
        const Vector w = pen->weights().to_vector();
        DUNMO_CHECK(w.size() >= p, "penalty weights of length {} shorter than {} features",
                    w.size(), p);

        // the strong rule needs the gradients at the previous lambda's solution, kept once a
        // lambda of this call is solved
        const bool strong = config.screening == ScreeningRule::Strong && stored_grad.has_value();
        IndexVector ws = initial_working_set(X, datafit, config, out.lambdas, k, k0, r, beta, w,
                                             stored_grad, older_grad, strong, predict, predicted);

        if (config.screening != ScreeningRule::Off && k > k0) {
            PathPoint here{beta, r, out.lambdas[k - 1], warm_certified};
            // (a nonconvex penalty's warm start decides which stationary point a lambda
            // reaches: it is left as it is)
            if (older.valid && here.valid && pen->convex_kinked())
                step_along_path(
                    X, older, here.lambda, lam, nullptr,
                    [&](const Vector& b, const Vector& rr) {
                        return datafit.value(rr) + pen->value(b);
                    },
                    beta, r);
            older = std::move(here);
        }

        CdConfig cd = config.cd;
        CdResult res;
        std::size_t passes = 0;
        bool missed = false;   // a check found violators outside the working set
        bool stopped = false;  // the stop test succeeded
        if (config.screening == ScreeningRule::Off) {
            // (its end point stationary to the same tolerance)
            cd.tol = 10.0 * tol;
            res = cd_solve_stationary(std::move(beta), std::move(r), X, datafit, *pen, cd,
                                      {.spreads = &u});
            beta = std::move(res.beta);
            passes = 1;
            stopped = res.converged;
        } else {
            const ScreenedPasses::Outcome o = checks.run(*pen, lam, strong, cd, ws, beta, r, res);
            passes = o.passes;
            missed = o.missed;
            stopped = o.stopped;
        }

        if (accept && !(*accept)(k, beta, *pen)) return k;
        std::copy(beta.begin(), beta.end(), out.coefs.row(k).begin());
        out.iters.push_back(res.iters);
        // converged: the path's own stop test certified this lambda (prox step or duality gap
        // below tol; without screening, the one solve's test and the prox step at its end),
        // whatever the last working-set solve said. A lambda ended by the pass bound is not,
        // nor a NaN lambda, which the thresholds turn into zero moves.
        out.converged.push_back(stopped && !std::isnan(lam));
        warm_certified = out.converged.back();
        out.final_objs.push_back(res.objective + shift);
        out.working_set_sizes.push_back(ws.size());
        out.kkt_passes.push_back(passes);
        r = std::move(res.residual);
        predict = missed || std::any_of(predicted.begin(), predicted.end(),
                                        [&](std::size_t j) { return beta[j] != 0.0; });
        older_grad = std::move(stored_grad);
        if (config.screening == ScreeningRule::Off)
            stored_grad.reset();
        else
            stored_grad = checks.last_grad();
    }
    return L;
}

}  // namespace

}  // namespace dunmo::solver
