// Re-weighted bridge path.
#include "dunmo/solver/bridge_path.hpp"

#include <cmath>

#include "dunmo/interrupt.hpp"
#include "dunmo/penalty/lla.hpp"
#include "dunmo/penalty/separable.hpp"
#include "dunmo/solver/cd/coordinate_descent.hpp"
#include "solver/accel/lla_anderson.hpp"
#include "solver/cd/prox_steps.hpp"
#include "solver/cd/response_scale.hpp"
#include "solver/path/converged_flags.hpp"
#include "solver/path/spreads.hpp"
#include "dunmo/solver/null_model.hpp"
#include "dunmo/solver/path/lambda_grid.hpp"

namespace dunmo::solver {

BridgePathResult solve_bridge_path(const design::DesignMatrix& X, const datafit::Datafit& datafit,
                                   Vector base_weights, std::size_t n_lambdas,
                                   std::optional<std::vector<double>> lambdas,
                                   const CdConfig& caller, std::size_t max_outer, double q,
                                   double eps, double lambda_min_ratio, double outer_tol) {
    // (tolerances relative to a response spread below 1)
    CdConfig config = caller;
    const double tol_scale = response_tol_scale(datafit);
    config.tol *= tol_scale;
    outer_tol *= tol_scale;
    const std::size_t p = X.n_features();
    std::optional<NullStart> start;
    std::vector<double> lams = path_lambdas(
        lambdas, n_lambdas, lambda_min_ratio, [&] { return null_start(X, datafit, base_weights); },
        start);
    const std::size_t L = lams.size();
    BridgePathResult out;
    out.coefs = Matrix(L, p, Layout::RowMajor);
    Vector beta(p, 0.0);
    // every change and prox step in units of its column's spread
    const Vector u = L > 0 ? column_spreads(X, datafit) : Vector(p, 0.0);
    // a re-weighting's fixed point is stationary to the looser of the two tolerances
    const double stationary_tol = std::fmax(config.tol, outer_tol);
    // every re-weighting solves the same loss on the same design
    ColumnConstants constants;
    const SolveContext context{.column_constants = &constants, .spreads = &u};
    // the coordinate constants of the stationarity checks, one read of the design per path
    Vector lips, bound_norms;
    // a zero coefficient's penalty term (most of a path's: one pow, not one each)
    const double eps_q = std::pow(eps, q);
    std::vector<std::size_t> all(p);
    for (std::size_t j = 0; j < p; ++j) all[j] = j;
    for (std::size_t k = 0; k < L; ++k) {
        check_interrupt();
        const double lam = lams[k];
        std::size_t outer = 0, inner = 0;
        bool converged = false;
        // Where coefficients are near eps (a response in small units), a re-weighting moves
        // each by a similar share of the last step, and ten of them fall short: the Anderson
        // point of the last re-weightings, or their step stretched, starts the next one where
        // the bridge objective is lower.
        ReweightAnderson accel(kReweightMemory);
        const auto objective = [&](const Vector& b, const Vector& res) {
            double pen_value = 0.0;
            for (std::size_t j = 0; j < p; ++j)
                pen_value +=
                    base_weights[j] * (b[j] == 0.0 ? eps_q : std::pow(eps + std::fabs(b[j]), q));
            return datafit.value(res) + lam * pen_value;
        };
        Vector r = datafit.init_residual(X, beta);
        while (outer < max_outer) {
            check_interrupt();
            Vector v = penalty::surrogate_weights_bridge(beta, base_weights, q, eps);
            const penalty::ElasticNet pen(std::move(v), lam, 1.0);  // weighted lasso
            const Vector previous = beta;
            const Vector r_previous = r;
            CdResult res = cd_solve_subset(std::move(beta), std::move(r), all, X, datafit, pen,
                                           config, context);
            beta = std::move(res.beta);
            r = res.residual;
            double delta = 0.0;
            bool saw_nan = false;
            for (std::size_t j = 0; j < p; ++j) {
                const double d = spread_change(u[j], beta[j] - previous[j]);
                if (std::isnan(d))
                    saw_nan = true;
                else if (d > delta)
                    delta = d;
            }
            ++outer;
            inner += res.iters;
            // NaN coefficients or a NaN objective (NaN data) never count as converged, nor a
            // re-weighting whose solve stopped short (a solve that cannot move moves little),
            // nor a point that is no solution of the lasso its own weights give (the sweeps
            // measured their changes along the way): that lasso is the next re-weighting's
            if (!saw_nan && !std::isnan(res.objective) && res.converged && delta < outer_tol) {
                const penalty::ElasticNet next(
                    penalty::surrogate_weights_bridge(beta, base_weights, q, eps), lam, 1.0);
                if (lips.empty()) {
                    lips.resize(p);
                    for (std::size_t j = 0; j < p; ++j) lips[j] = datafit.coord_lipschitz(X, j);
                    bound_norms = gradient_bound_norms(X, datafit);
                }
                // (most coefficients are zero under weights near q eps^(q - 1): bounded, not read)
                if (largest_prox_step_bounded(X, datafit, next, beta, res.residual, u, lips,
                                              bound_norms) < stationary_tol) {
                    converged = true;
                    break;
                }
            }
            if (saw_nan || outer == max_outer) continue;
            accel.push(previous, beta, r);
            if (std::optional<Vector> next_start =
                    accelerated_start(accel, beta, r, previous, r_previous, objective)) {
                // a fresh residual carries on (no rounding built up over the extrapolations)
                beta = std::move(*next_start);
                r = datafit.init_residual(X, beta);
            }
        }
        // loss + the linearized penalty at the final coefficients (zero terms count 0)
        const Vector v = penalty::surrogate_weights_bridge(beta, base_weights, q, eps);
        const Vector r_end = datafit.init_residual(X, beta);
        double pen_value = 0.0;
        for (std::size_t j = 0; j < p; ++j)
            if (beta[j] != 0.0) pen_value += v[j] * std::fabs(beta[j]);
        std::copy(beta.begin(), beta.end(), out.coefs.row(k).begin());
        out.outer_iters.push_back(outer);
        // a NaN lambda turns every threshold into a zero move: never a converged fit
        out.outer_converged.push_back(converged && !std::isnan(lam));
        out.inner_iters.push_back(inner);
        out.final_objs.push_back(datafit.value(r_end) + lam * pen_value);
    }
    out.lambdas = std::move(lams);
    withdraw_unmet(out, X, config.max_iter > 0);
    return out;
}

}  // namespace dunmo::solver
