// Proximal-Newton solve and path for a generalized linear loss with a separable penalty.
#include "dunmo/solver/prox_newton.hpp"

#include <cmath>
#include <numeric>

#include "dunmo/interrupt.hpp"
#include "dunmo/solver/cd.hpp"
#include "dunmo/solver/null_model.hpp"
#include "dunmo/solver/path.hpp"

namespace dunmo::solver {

namespace detail {
double max_abs_change(std::span<const double> a, std::span<const double> b, bool& nan) {
    DUNMO_CHECK_EQ(a.size(), b.size(), "coefficient vectors must have the same length");
    double m = 0.0;
    for (std::size_t j = 0; j < a.size(); ++j) {
        const double d = std::fabs(a[j] - b[j]);
        if (std::isnan(d))
            nan = true;
        else if (d > m)
            m = d;
    }
    return m;
}
}  // namespace detail

namespace {
constexpr double kShort = 1e-4;

// One Newton step's pieces for a fixed separable penalty.
struct ScalarStep {
    const DesignMatrix& X;
    const GlmDatafit& datafit;
    const penalty::Penalty& penalty;
    const CdConfig& cfg;

    void prepare(const Vector&) {}
    double objective(const Vector& b) const { return datafit.loss(X, b) + penalty.value(b); }
    detail::InnerSolve solve(const datafit::LeastSquares& model, const Vector& beta) const {
        CdResult cd = cd_solve_warm_with_residual(beta, X, model, penalty, cfg);
        return {std::move(cd.beta), cd.iters, cd.converged};
    }
    // max_j |prox(beta_j - t_j g_j, t_j) - beta_j| / kShort with t_j = kShort / L_j: the
    // coordinate step of the model scaled back from a step short enough for every penalty's
    // convex regime (for MCP t < gamma), so it measures the KKT violation divided by L_j
    double stationarity(const datafit::LeastSquares& model, const Vector& beta) const {
        const Vector g = model.full_grad(X, model.init_residual(X, beta));
        double worst = 0.0;
        for (std::size_t j = 0; j < beta.size(); ++j) {
            const double L = model.coord_lipschitz(X, j);
            if (!(L > 0.0)) continue;
            const double t = kShort / L;
            const double d = std::fabs(penalty.prox_coord(j, beta[j] - t * g[j], t) - beta[j]);
            if (!(d / kShort <= worst)) worst = d / kShort;  // NaN wins
        }
        return worst;
    }
    double change(const Vector& a, const Vector& b, bool& nan) const {
        return detail::max_abs_change(a, b, nan);
    }
};
}  // namespace

ProxNewtonResult prox_newton_solve(const DesignMatrix& X, const GlmDatafit& datafit,
                                   const penalty::Penalty& penalty, Vector beta,
                                   const CdConfig& cfg, double outer_tol, std::size_t max_outer) {
    DUNMO_CHECK_EQ(beta.size(), X.n_features(),
                   "prox_newton_solve: start coefficients must have p entries");
    ScalarStep step{X, datafit, penalty, cfg};
    return detail::newton_loop(X, datafit, std::move(beta), outer_tol, max_outer, step);
}

ProxNewtonPathResult prox_newton_solve_path(const DesignMatrix& X, const GlmDatafit& datafit,
                                            const penalty::PenaltyBuilder& builder,
                                            std::size_t n_lambdas,
                                            std::optional<std::vector<double>> lambdas,
                                            const CdConfig& cfg, double lambda_min_ratio,
                                            double outer_tol, std::size_t max_outer) {
    const std::size_t p = X.n_features();
    if (lambdas) check_lambdas(*lambdas);
    Vector beta(p, 0.0);
    // a generated grid starts at the null model (free coefficients fitted) and its lambda_max
    std::optional<NullStart> start;
    if (!lambdas && n_lambdas == 0) lambdas.emplace();  // no lambda asked: no lambda_max either
    if (!lambdas) {
        start = null_start(X, datafit, builder(1.0)->weights());
        lambdas = lambda_grid(n_lambdas, start->lambda_max, lambda_min_ratio);
        beta = start->beta;
    }
    ProxNewtonPathResult res = detail::start_path(std::move(*lambdas), p);
    for (std::size_t k = 0; k < res.lambdas.size(); ++k) {
        const penalty::PenaltyPtr pen = builder(res.lambdas[k]);
        ProxNewtonResult r =
            prox_newton_solve(X, datafit, *pen, std::move(beta), cfg, outer_tol, max_outer);
        // at lambda_max the null model is a solution (there the objective of a nonconvex
        // penalty may also fall away from it, and rounding may leave a coefficient one ulp off
        // zero): the path's first row is the null model
        if (k == 0 && start) detail::take_null_model(r, X, datafit, start->beta);
        detail::record_lambda(res, k, r);
        beta = std::move(r.beta);
    }
    return res;
}

namespace detail {

ProxNewtonPathResult start_path(std::vector<double> lambdas, std::size_t p) {
    ProxNewtonPathResult res;
    res.lambdas = std::move(lambdas);
    const std::size_t m = res.lambdas.size();
    res.coefs = Matrix(m, p, Layout::RowMajor);
    res.outer_iters.reserve(m);
    res.outer_converged.reserve(m);
    res.inner_iters.reserve(m);
    res.final_losses.reserve(m);
    return res;
}

void take_null_model(ProxNewtonResult& r, const DesignMatrix& X, const GlmDatafit& datafit,
                     const Vector& beta0) {
    r.beta = beta0;
    r.final_loss = datafit.loss(X, beta0);
}

void record_lambda(ProxNewtonPathResult& res, std::size_t k, const ProxNewtonResult& r) {
    check_interrupt();  // between lambda values (also when no Newton step runs)
    DUNMO_CHECK_EQ(r.beta.size(), res.coefs.cols(), "record_lambda: coefficient count");
    std::copy(r.beta.begin(), r.beta.end(), res.coefs.row(k).begin());
    res.outer_iters.push_back(r.outer_iters);
    // a NaN lambda turns every threshold into a zero move: never a converged fit
    res.outer_converged.push_back(r.converged && !std::isnan(res.lambdas[k]));
    res.inner_iters.push_back(
        std::accumulate(r.inner_iters.begin(), r.inner_iters.end(), std::size_t{0}));
    res.final_losses.push_back(r.final_loss);
}

}  // namespace detail

}  // namespace dunmo::solver
