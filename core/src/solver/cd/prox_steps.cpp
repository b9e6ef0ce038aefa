// The largest proximal step of a scalar solve's end point.
// Legend: g gradient, L_j coordinate Lipschitz constant, u_j column spread.
#include "solver/cd/prox_steps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "solver/cd/screen_args.hpp"
#include "solver/path/spreads.hpp"

namespace dunmo::solver {

using detail::check_len;

double largest_prox_step(const DesignMatrix& X, const Datafit& datafit, const Penalty& penalty,
                         VecView beta, VecView residual, std::span<const double> spreads,
                         std::span<const double> lipschitz) {
    const std::size_t p = X.n_features();
    check_len(beta.size(), p, "beta");
    if (!spreads.empty()) check_len(spreads.size(), p, "column spreads");
    if (!lipschitz.empty()) check_len(lipschitz.size(), p, "coordinate constants");
    const Vector g = datafit.full_grad(X, residual);
    double worst = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
        const double L = lipschitz.empty() ? datafit.coord_lipschitz(X, j) : lipschitz[j];
        if (L == 0.0) continue;  // a zero column never moves
        const double step = spread_change(
            spreads, j, penalty.prox_coord(j, beta[j] - (1.0 / L) * g[j], 1.0 / L) - beta[j]);
        // a NaN gradient is no optimality even where the threshold turns it into a zero step
        if (std::isnan(step) || std::isnan(g[j])) return std::numeric_limits<double>::quiet_NaN();
        worst = std::max(worst, step);
    }
    return worst;
}

}  // namespace dunmo::solver
