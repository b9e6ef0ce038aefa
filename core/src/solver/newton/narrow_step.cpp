// The narrow Newton step of the separable path (scalar_step.hpp: ScalarStep::narrow_step) and
// the columns the loss's test found off, which it solves.
#include <cmath>
#include <limits>
#include <optional>
#include <span>

#include "solver/newton/scalar_step.hpp"

namespace dunmo::solver::detail {

void ScalarStep::note_off(const Vector& beta, IndexVector cols) const {
    const std::span<const std::size_t> ws = Xw.columns();
    off.valid = true;
    off.beta.resize(ws.size());
    for (std::size_t k = 0; k < ws.size(); ++k) off.beta[k] = beta[ws[k]];
    off.cols = std::move(cols);
}

std::optional<InnerSolve> ScalarStep::narrow_step(const datafit::LeastSquares& model,
                                                  const Vector& beta, const CdConfig& c) {
    const std::size_t run = narrow_run;
    narrow_run = 0;
    const std::span<const std::size_t> ws = Xw.columns();
    if (run >= kNarrowRun || exact || floored || reuse_products || !penalty.convex_kinked() ||
        model.tied_samples() != 1 || !off.valid || off.cols.empty() || !(last_change < outer_tol) ||
        kNarrowShare * off.cols.size() > ws.size() || off.beta.size() != ws.size())
        return std::nullopt;
    for (std::size_t k = 0; k < ws.size(); ++k)
        if (!(beta[ws[k]] == off.beta[k])) return std::nullopt;  // tested elsewhere
    off.valid = false;
    Vector eta = Xw.matvec(beta);  // (kept by the test at beta)
    SolveContext context{.spreads = &spreads};
    CdResult cd = cd_solve_subset(beta, model.init_residual(Xw, beta), off.cols, X, model, penalty,
                                  c, context);
    for (std::size_t j : off.cols)
        if (cd.beta[j] != beta[j]) X.col_axpy(j, cd.beta[j] - beta[j], eta);
    if (zero_outside)
        Xw.remember_in_set(cd.beta, std::move(eta));
    else
        Xw.remember(cd.beta, std::move(eta));
    settled.valid = false;
    settled.forget_read();
    loss_read.valid = false;
    narrow_run = run + 1;
    fresh = false;
    newton_target = true;
    newton_nan = false;
    newton_change = step_size(cd.beta, beta, newton_nan);
    // (no extrapolation from a narrow step: its direction is not the full step's)
    have_prev = false;
    last_change = newton_change;
    return InnerSolve{std::move(cd.beta), cd.iters, cd.converged, cfg.tol > 0.0};
}

}  // namespace dunmo::solver::detail
