// The bound of a settled inner solve on the loss's stationarity at its solution.
#include "solver/newton/settled_solve.hpp"

#include <cmath>
#include <limits>

namespace dunmo::solver::detail {

void SettledSolve::keep(CdResult& cd, std::span<const std::size_t> ws, const Vector& spreads,
                        bool eligible) {
    const std::size_t m = ws.size();
    const bool read = measure.size() == m && lips.size() == m;
    valid = eligible && cd.converged &&
            (read || (cd.coordinate_kkt.size() == m && cd.lipschitz.size() == m));
    if (!valid) return;
    if (!read) {
        // the model's short step over its length is at most the coordinate's residual: its
        // stationarity at most u_j kkt_j / L_j
        lips = std::move(cd.lipschitz);
        measure.resize(m);
        for (std::size_t k = 0; k < m; ++k)
            measure[k] = lips[k] > 0.0 ? spreads[ws[k]] * cd.coordinate_kkt[k] / lips[k] : 0.0;
    }
    beta.resize(m);
    for (std::size_t k = 0; k < m; ++k) beta[k] = cd.beta[ws[k]];
    residual = cd.residual;
}

// The loss's gradient at beta differs from the model's by X^T e / n, e_i = w'_i (eta_i - z'_i -
// c') - w_i (eta_i - z_i - c) ((z', w') the loss's working response at beta, its weights
// floored at kWeightFloor with the gradient kept as stationarity_at floors them; eta = X beta;
// c, c' the weighted means a model tied in one sample takes out, 0 untied), so |x_j . e| / n <=
// u_j |e| / sqrt(n) (u_j the root-mean-square of column j, centred where tied: e then sums to
// 0). The loss's curvature L'_j is at least rho L_j, rho = min_i w'_i / w_i. The short step at
// the loss's curvature t' |G_t'| is at most max(1, 1 / rho) times the model's t |G_t| (t |G_t|
// grows with t, |G_t| falls), and the proximal map does not expand the gradient's move: a
// coordinate's stationarity at the loss is at most max(1, 1 / rho) measure_j + u_j^2 |e| /
// (sqrt(n) rho L_j). On the gradient scale the loss's short step is at most its optimality
// residual, the model's (L_j measure_j / u_j) plus the gradients' difference u_j |e| / sqrt(n).
// The residual r = X beta - z - c of the solve gives eta up to a shift, which neither side sees
// where tied. In the caller's units (means) a coordinate's residual is at most its own plus
// |mean_k| times the intercept's.
Distance SettledSolve::bound_at(const datafit::LeastSquares& model,
                                const datafit::WorkingResponse& at, const Vector& b,
                                std::span<const std::size_t> ws, const Vector& spreads,
                                const Vector& levels, const Vector& means, std::size_t c) const {
    const Distance kNone = Distance::unknown();
    const std::size_t m = ws.size();
    const std::size_t tied = model.tied_samples();
    if (!valid || beta.size() != m || measure.size() != m || lips.size() != m ||
        !model.sample_weights() || tied > 1 || at.tied_samples != tied)
        return kNone;
    for (std::size_t k = 0; k < m; ++k)
        if (b[ws[k]] != beta[k]) return kNone;  // a damped or extrapolated step
    const VecView w = *model.sample_weights();
    const Vector& z = model.y();
    const std::size_t n = residual.size();
    if (n == 0 || w.size() != n || z.size() != n || at.w.size() != n || at.z.size() != n)
        return kNone;
    // the loss's weighted mean c' (floored weights) where tied
    double shift = 0.0;
    if (tied == 1) {
        double num = 0.0, den = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            num += at.w[i] * (residual[i] + z[i] - at.z[i]);
            den += std::fmax(at.w[i], datafit::kWeightFloor);
        }
        shift = num / den;
    }
    // (|e|^2 in four sums, which do not wait on each other; a ratio divided out only where it
    // may lower rho: the first weights and the few after that hold a new least)
    double e2[4] = {0.0, 0.0, 0.0, 0.0}, rho = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        const double eta = residual[i] + z[i];
        // (std::fmax and std::fmin's values, NaN included, without their calls)
        const double wf = at.w[i] > datafit::kWeightFloor ? at.w[i] : datafit::kWeightFloor;
        const double e = at.w[i] * (eta - at.z[i]) - wf * shift - w[i] * residual[i];
        e2[i % 4] += e * e;
        if (w[i] > 0.0 && !(wf > rho * w[i])) {
            const double ratio = wf / w[i];
            if (ratio < rho) rho = ratio;
        }
    }
    const double drift = std::sqrt(((e2[0] + e2[1]) + (e2[2] + e2[3])) / static_cast<double>(n));
    if (!(rho > 0.0) || !std::isfinite(drift)) return kNone;
    const double grow = std::fmax(1.0, 1.0 / rho);
    const auto residual_at = [&](std::size_t k) {
        const double u = spreads[ws[k]];
        return u == 0.0 ? 0.0 : lips[k] * measure[k] / u + u * drift;
    };
    const bool caller = !means.empty();
    if (caller && (means.size() != m || c >= m)) return kNone;
    const double intercept_residual = caller ? residual_at(c) : 0.0;
    Distance worst;
    for (std::size_t k = 0; k < m; ++k) {
        const double u = spreads[ws[k]], L = lips[k];
        if (u == 0.0) continue;        // a zero column: no gradient, no step
        if (!(L > 0.0)) return kNone;  // no curvature in the model: the loss's is unknown
        double residual_k = residual_at(k);
        if (caller) residual_k += std::fabs(means[k]) * intercept_residual;
        worst.fold({grow * measure[k] + u * u * drift / (rho * L),
                    levels[k] > 0.0 ? residual_k / levels[k] : 0.0});
    }
    return std::isfinite(worst.spread) && std::isfinite(worst.relative) ? worst : kNone;
}

}  // namespace dunmo::solver::detail
