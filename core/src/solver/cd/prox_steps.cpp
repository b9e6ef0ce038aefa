// The largest proximal step of a scalar solve's end point.
// Legend: g gradient, L_j coordinate Lipschitz constant, u_j column spread.
#include "solver/cd/prox_steps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "dunmo/datafit/least_squares.hpp"
#include "solver/cd/screen_args.hpp"
#include "solver/path/spreads.hpp"
#include "solver/path/stationarity.hpp"

namespace dunmo::solver {

using detail::check_len;

// Binds feature j into a scalar prox so the shared helper can evaluate the coordinate map without
// knowing the penalty; the spread u and kSweepShare scale the result the same way the sweeps scale
// theirs.
double coordinate_step(const Penalty& penalty, std::size_t j, double b, double g, double L,
                       double u) {
    return detail::coordinate_spread_step(
        [&](double z, double t) { return penalty.prox_coord(j, z, t); }, b, g, L, u,
        detail::kSweepShare);
}

double coordinate_relative(const Penalty& penalty, std::size_t j, double b, double g, double L,
                           double level) {
    // A zero curvature, or a level that is not positive (NaN included, since the negated
    // comparison catches it), reports no violation instead of dividing by either.
    if (L == 0.0 || !(level > 0.0)) return 0.0;
    const auto prox = [&](double z, double t) { return penalty.prox_coord(j, z, t); };
    // Takes the unscaled prox step (spread 1.0) and keeps only step_distance's relative measure
    // against the level.
    return detail::step_distance(detail::prox_step(prox, b, g, L), b, 1.0, level).relative;
}

double largest_prox_step(const DesignMatrix& X, const Datafit& datafit, const Penalty& penalty,
                         VecView beta, VecView residual, std::span<const double> spreads,
                         std::span<const double> lipschitz) {
    const std::size_t p = X.n_features();
    check_len(beta.size(), p, "beta");
    if (!spreads.empty()) check_len(spreads.size(), p, "column spreads");
    if (!lipschitz.empty()) check_len(lipschitz.size(), p, "coordinate constants");
    // One full gradient pass up front; each feature then reads only its own entry.
    const Vector g = datafit.full_grad(X, residual);
    double worst = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
        // Constants kept by the caller spare a per-feature query to the loss.
        const double L = lipschitz.empty() ? datafit.coord_lipschitz(X, j) : lipschitz[j];
        const double step = coordinate_step(penalty, j, beta[j], g[j], L, spread_of(spreads, j));
        // Returns the NaN at once: std::max(worst, NaN) yields worst because every NaN comparison
        // is false, which would hide it.
        if (std::isnan(step)) return step;
        worst = std::max(worst, step);
    }
    return worst;
}

Vector gradient_bound_norms(const DesignMatrix& X, const Datafit& datafit) {
    // Only least squares gets norms; an empty vector makes largest_prox_step_bounded fall back to
    // the full pass.
    if (!dynamic_cast<const datafit::LeastSquares*>(&datafit)) return {};
    const std::optional<VecView> w = datafit.sample_weights();
    const std::size_t p = X.n_features();
    Vector norms(p);
    if (!w) {
        for (std::size_t j = 0; j < p; ++j) norms[j] = std::sqrt(X.col_sq_norm(j));
        return norms;
    }
    // A negative or NaN weight breaks the Cauchy-Schwarz bound, so no norms are returned at all.
    for (std::size_t i = 0; i < w->size(); ++i)
        if (!((*w)[i] >= 0.0)) return {};
    // fmax clamps a weighted sum that rounding pushed below zero before the square root.
    for (std::size_t j = 0; j < p; ++j) norms[j] = std::sqrt(std::fmax(X.col_wsq_norm(j, *w), 0.0));
    return norms;
}

double largest_prox_step_bounded(const DesignMatrix& X, const Datafit& datafit,
                                 const Penalty& penalty, VecView beta, VecView residual,
                                 std::span<const double> spreads, std::span<const double> lipschitz,
                                 std::span<const double> norms) {
    const std::size_t p = X.n_features();
    const std::optional<VecView> w = datafit.sample_weights();
    // Falls back when there are no norms, or when the weights' length does not match the residual
    // and the weighted sum below cannot be formed.
    if (norms.empty() || (w && w->size() != residual.size()))
        return largest_prox_step(X, datafit, penalty, beta, residual, spreads, lipschitz);
    check_len(beta.size(), p, "beta");
    check_len(norms.size(), p, "gradient bound norms");
    if (!spreads.empty()) check_len(spreads.size(), p, "column spreads");
    if (!lipschitz.empty()) check_len(lipschitz.size(), p, "coordinate constants");
    double wrr = 0.0;
    for (std::size_t i = 0; i < residual.size(); ++i)
        wrr += (w ? (*w)[i] : 1.0) * residual[i] * residual[i];
    // (slack over the rounding of the bound's sums)
    const double r_norm = std::sqrt(wrr) / static_cast<double>(X.n_samples()) * (1.0 + 1e-9);
    double worst = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
        const double L = lipschitz.empty() ? datafit.coord_lipschitz(X, j) : lipschitz[j];
        // Only zero coefficients with positive curvature are tested: if the prox sends both
        // extremes ±t gmax to zero, monotonicity sends every gradient in between to zero.
        if (beta[j] == 0.0 && L > 0.0) {
            const double t = 1.0 / L, gmax = norms[j] * r_norm;
            // (a NaN or infinite bound proves nothing)
            if (std::isfinite(gmax) && penalty.prox_coord(j, t * gmax, t) == 0.0 &&
                penalty.prox_coord(j, -t * gmax, t) == 0.0)
                continue;
        }
        // The remaining features read one column each rather than a full product with X.
        const double g = datafit.coord_grad(X, j, residual);
        const double step = coordinate_step(penalty, j, beta[j], g, L, spread_of(spreads, j));
        if (std::isnan(step)) return step;
        worst = std::max(worst, step);
    }
    return worst;
}

}  // namespace dunmo::solver
