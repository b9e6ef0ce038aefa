// Block proximal-Newton path: one Newton loop over block coordinate descent, for convex and
// re-weighted group penalties.
#include "dunmo/solver/prox_newton_block.hpp"

#include <cmath>
#include <functional>

#include "dunmo/linalg/eigen.hpp"
#include "dunmo/solver/block_cd.hpp"
#include "dunmo/solver/block_screening.hpp"
#include "dunmo/solver/null_model.hpp"
#include "dunmo/solver/path.hpp"

namespace dunmo::solver {

namespace {

constexpr double kShort = 1e-4;
// largest accepted ratio of the cheap group constant to the weighted column curvature
constexpr double kLoose = 2.0;

// The penalty of one Newton step, from the coefficients at its start and lambda.
using StepPenalty = std::function<penalty::GroupPenaltyPtr(VecView beta, double lambda)>;

struct GroupStep {
    const DesignMatrix& X;
    const GlmDatafit& datafit;
    const Groups& groups;
    const CdConfig& cd;
    const StepPenalty& make_penalty;
    const Vector& unweighted;
    IndexVector all_groups;
    double lambda = 0.0;
    penalty::GroupPenaltyPtr pen;

    void prepare(const Vector& beta) { pen = make_penalty(beta, lambda); }
    double objective(const Vector& b) const { return datafit.loss(X, b) + pen->value(b, groups); }
    detail::InnerSolve solve(const datafit::LeastSquares& model, const Vector& beta) const {
        const Vector lip = weighted_group_constants(X, model, groups, unweighted);
        BlockCdResult r = block_cd_solve_subset_with_cache(beta, all_groups, lip, X, model, *pen,
                                                           groups, cd);
        return {std::move(r.beta), r.iters, r.converged};
    }
    double change(const Vector& a, const Vector& b, bool& nan) const {
        return max_group_change(a, b, groups, nan);
    }
    // max_g ||prox_g(beta_g - t g_g, t) - beta_g|| / kShort with t = kShort / L_g: the group
    // step of the model scaled back from a short step, a measure of the KKT violation
    double stationarity(const datafit::LeastSquares& model, const Vector& beta) const {
        const Vector grad = model.full_grad(X, model.init_residual(X, beta));
        const Vector lip = weighted_group_constants(X, model, groups, unweighted);
        double worst = 0.0;
        Vector z;
        for (std::size_t g = 0; g < groups.n_groups(); ++g) {
            if (!(lip[g] > 0.0)) continue;
            const auto members = groups.members(g);
            const double t = kShort / lip[g];
            z.resize(members.size());
            for (std::size_t k = 0; k < members.size(); ++k)
                z[k] = beta[members[k]] - t * grad[members[k]];
            pen->prox_group(g, z, t);
            double s = 0.0;
            for (std::size_t k = 0; k < members.size(); ++k) {
                const double d = z[k] - beta[members[k]];
                s += d * d;
            }
            const double v = std::sqrt(s) / kShort;
            if (!(v <= worst)) worst = v;  // NaN wins
        }
        return worst;
    }
};

ProxNewtonPathResult block_path(const DesignMatrix& X, const GlmDatafit& loss,
                                const StepPenalty& make_penalty,
                                const std::function<NullStart()>& null_start_of,
                                const Groups& groups, std::size_t n_lambdas,
                                std::optional<std::vector<double>> lambdas,
                                double lambda_min_ratio, double outer_tol, const CdConfig& cd,
                                std::size_t max_outer) {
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
    const std::size_t m = res.lambdas.size();
    if (m == 0) return res;

    const Vector unweighted = group_lipschitz_cache(X, groups);
    GroupStep step{X, loss, groups, cd, make_penalty, unweighted, IndexVector(groups.n_groups()),
                   0.0, nullptr};
    for (std::size_t g = 0; g < groups.n_groups(); ++g) step.all_groups[g] = g;
    for (std::size_t k = 0; k < m; ++k) {
        step.lambda = res.lambdas[k];
        ProxNewtonResult r =
            detail::newton_loop(X, loss, std::move(beta), outer_tol, max_outer, step);
        step.pen.reset();
        if (k == 0 && start) detail::take_null_model(r, X, loss, start->beta);
        detail::record_lambda(res, k, r);
        beta = std::move(r.beta);
    }
    return res;
}

}  // namespace

Vector weighted_group_constants(const DesignMatrix& X, const datafit::LeastSquares& model,
                                const Groups& groups, VecView unweighted) {
    const std::size_t G = groups.n_groups();
    DUNMO_CHECK_EQ(unweighted.size(), G, "one unweighted constant per group expected");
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
    if (wmin == wmax) {  // equal weights (the multinomial model): a rescaling
        for (std::size_t g = 0; g < G; ++g) lip[g] = wmax * unweighted[g];
        return lip;
    }
    for (std::size_t g = 0; g < G; ++g) {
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
    const penalty::GroupPenaltyBuilder* lmax_builder) {
    const StepPenalty make = [&builder](VecView, double lam) { return builder(lam); };
    const std::function<NullStart()> start = [&] {
        return null_start(X, loss, *(lmax_builder ? *lmax_builder : builder)(1.0), groups);
    };
    return block_path(X, loss, make, start, groups, n_lambdas, std::move(lambdas),
                      lambda_min_ratio, outer_tol, cd, max_outer);
}

ProxNewtonPathResult prox_newton_block_solve_path(const DesignMatrix& X, const GlmDatafit& loss,
                                                  VecView lambda_max_weights,
                                                  const ReweightParams& params,
                                                  const Groups& groups, std::size_t n_lambdas,
                                                  std::optional<std::vector<double>> lambdas,
                                                  double lambda_min_ratio, double outer_tol,
                                                  const CdConfig& cd, std::size_t max_outer) {
    const StepPenalty make = [&](VecView beta, double lam) {
        return reweighted_surrogate(params, beta, groups, lam);
    };
    const std::function<NullStart()> start = [&] {
        return null_start(X, loss, *lla_lambda_max_penalty(lambda_max_weights, params, groups),
                          groups);
    };
    return block_path(X, loss, make, start, groups, n_lambdas, std::move(lambdas),
                      lambda_min_ratio, outer_tol, cd, max_outer);
}

}  // namespace dunmo::solver
