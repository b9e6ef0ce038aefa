// Proximal-Newton solve and path for a generalized linear loss with a separable penalty.
#include "dunmo/solver/prox_newton.hpp"

#include <cmath>
#include <numeric>

#include "dunmo/solver/cd.hpp"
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

ProxNewtonResult prox_newton_solve(const DesignMatrix& X, const GlmDatafit& datafit,
                                   const penalty::Penalty& penalty, Vector beta,
                                   const CdConfig& cfg, double outer_tol, std::size_t max_outer) {
    const std::size_t p = X.n_features();
    DUNMO_CHECK_EQ(beta.size(), p, "prox_newton_solve: start coefficients must have p entries");
    ProxNewtonResult res;
    res.inner_iters.reserve(detail::small_reserve(max_outer));
    const auto objective = [&](const Vector& b) {
        return datafit.loss(X, b) + penalty.value(b);
    };
    double f_cur = max_outer > 0 ? objective(beta) : 0.0;
    while (res.outer_iters < max_outer) {
        // Newton direction: the minimizer of the penalized quadratic model at beta
        const datafit::LeastSquares model = datafit::to_least_squares(datafit.surrogate_at(X, beta));
        CdResult cd = cd_solve_warm_with_residual(beta, X, model, penalty, cfg);
        res.inner_iters.push_back(cd.iters);
        ++res.outer_iters;
        bool nan = false;
        const double delta = detail::max_abs_change(cd.beta, beta, nan);
        // a full step can overshoot (Poisson with large counts, nonconvex penalties that cycle):
        // halve it until loss + penalty decreases
        const std::optional<double> f_new = detail::damped_step(beta, cd.beta, f_cur, objective);
        // converged only at a small finite Newton step whose inner solve converged: a stalled
        // inner solve also moves little
        if (!nan && delta < outer_tol && cd.converged) {
            res.converged = true;
            break;
        }
        if (!f_new) break;  // no decrease along the step: nothing more to gain here
        f_cur = *f_new;
    }
    res.final_loss = datafit.loss(X, beta);
    res.beta = std::move(beta);
    return res;
}

ProxNewtonPathResult prox_newton_solve_path(const DesignMatrix& X, const GlmDatafit& datafit,
                                            const penalty::PenaltyBuilder& builder,
                                            std::size_t n_lambdas,
                                            std::optional<std::vector<double>> lambdas,
                                            const CdConfig& cfg, double lambda_min_ratio,
                                            double outer_tol, std::size_t max_outer) {
    const std::size_t p = X.n_features();
    ProxNewtonPathResult res;
    if (lambdas) {
        res.lambdas = std::move(*lambdas);
    } else {
        const Vector zeros(p, 0.0);
        const datafit::LeastSquares model0 =
            datafit::to_least_squares(datafit.surrogate_at(X, zeros));
        const penalty::PenaltyPtr unit = builder(1.0);
        res.lambdas = lambda_grid(n_lambdas, lambda_max(X, model0, unit->weights()),
                                  lambda_min_ratio);
    }
    const std::size_t m = res.lambdas.size();
    res.coefs = Matrix(m, p, Layout::RowMajor);
    res.outer_iters.reserve(m);
    res.outer_converged.reserve(m);
    res.inner_iters.reserve(m);
    res.final_losses.reserve(m);
    Vector beta(p, 0.0);
    for (std::size_t k = 0; k < m; ++k) {
        const penalty::PenaltyPtr pen = builder(res.lambdas[k]);
        ProxNewtonResult r =
            prox_newton_solve(X, datafit, *pen, std::move(beta), cfg, outer_tol, max_outer);
        beta = std::move(r.beta);
        std::copy(beta.begin(), beta.end(), res.coefs.row(k).begin());
        res.outer_iters.push_back(r.outer_iters);
        res.outer_converged.push_back(r.converged);
        res.inner_iters.push_back(
            std::accumulate(r.inner_iters.begin(), r.inner_iters.end(), std::size_t{0}));
        res.final_losses.push_back(r.final_loss);
    }
    return res;
}

}  // namespace dunmo::solver
