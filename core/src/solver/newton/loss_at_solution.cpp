// The loss read at an inner solve's solution and the intercept's Newton steps from there.
#include "solver/newton/loss_at_solution.hpp"

#include <cmath>
#include <utility>

#include "dunmo/design/dense.hpp"
#include "solver/path/stationarity.hpp"

namespace dunmo::solver::detail {

std::optional<LossAtSolution> loss_at_solution(const datafit::GlmDatafit& datafit,
                                               const datafit::LeastSquares& model,
                                               const Vector& r) {
    const std::size_t n = r.size();
    const Vector& z = model.y();
    if (n == 0 || z.size() != n) return std::nullopt;
    // The residual plus the response is packed as a one-column design read with a coefficient of
    // 1, so surrogate_at sees eta = r + z itself; for example, r = -0.2 and z = 1.0 give eta =
    // 0.8.
    Matrix eta_col = Matrix::uninitialized(n, 1);
    double* eta = eta_col.data();
    for (std::size_t i = 0; i < n; ++i) eta[i] = r[i] + z[i];
    const design::DenseMatrix at_eta(std::move(eta_col));
    const double unit[1] = {1.0};
    LossAtSolution out{{}, datafit.surrogate_at(at_eta, VecView(unit, 1))};
    const datafit::WorkingResponse& at = out.at;
    // A tie count other than the model's, or sizes other than n, means the working response does
    // not describe this residual.
    if (at.tied_samples != model.tied_samples() || at.w.size() != n || at.z.size() != n)
        return std::nullopt;
    for (double wi : at.w)
        if (!(wi >= datafit::kWeightFloor) || !std::isfinite(wi)) return std::nullopt;
    // eta_col was moved into at_eta, so eta is read back from the design's values.
    const double* e = at_eta.values().col(0).data();
    out.eta.assign(e, e + n);
    return out;
}

// (only where the intercept alone would fail the test a converged lambda is held to)
static constexpr double kLevelShare = kRelativeSlack;

bool level_intercept(const datafit::GlmDatafit& datafit, const datafit::LeastSquares& model,
                     std::size_t c, double level, CdResult& cd, LossAtSolution& sol) {
    const std::size_t n = cd.residual.size();
    if (n == 0 || model.tied_samples() != 0 || c >= cd.beta.size() || sol.eta.size() != n)
        return false;
    const auto nf = static_cast<double>(n);
    bool moved = false;
    for (int step = 0; step < kLevelSteps; ++step) {
        // the loss's gradient and curvature along the intercept: sums of w (eta - z) and w
        const datafit::WorkingResponse& at = sol.at;
        double g = 0.0, h = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            g += at.w[i] * (sol.eta[i] - at.z[i]);
            h += at.w[i];
        }
        // These are per-row means. With every w = 0.25 and every eta - z = 0.04, g = 0.01 and h =
        // 0.25, so d = -0.04.
        g /= nf;
        h /= nf;
        // (a NaN stops)
        if (!(std::fabs(g) > kLevelShare * level) || !(h > 0.0)) break;
        const double d = -g / h;
        if (!std::isfinite(d) || below_rounding(std::fabs(d), cd.beta[c])) break;
        // The intercept column is all ones, so every row's residual moves by d. cd and sol change
        // only once the loss at r is accepted, so a failed read leaves them at the last point
        // reached.
        Vector r = cd.residual;
        for (double& v : r) v += d;
        std::optional<LossAtSolution> next = loss_at_solution(datafit, model, r);
        if (!next) break;
        cd.residual = std::move(r);
        cd.beta[c] += d;
        sol = std::move(*next);
        moved = true;
    }
    return moved;
}

}  // namespace dunmo::solver::detail
