// The loss's own read at an inner solve's solution on sparse working columns (scalar_step.hpp:
// ScalarStep::read_loss).
#include <algorithm>
#include <optional>
#include <span>

#include "solver/newton/loss_at_solution.hpp"
#include "solver/newton/scalar_step.hpp"

namespace dunmo::solver::detail {

// At the floor of the inner tolerance nothing is solved again, and the settle test's read of the
// model only bounds the loss's stationarity for the loop's test (stationarity_bound), through
// the gradients' difference u_j |e| / sqrt(n) over all n rows. A sparse column sees only its
// stored rows of e, so on sparse working columns that bound is loose by about sqrt(n / stored)
// and certified nothing (CSC logistic lasso: the test read the columns again at every lambda);
// there the loss's own read at the solution answers the test exactly at the same cost and takes
// the product the line search asks for. On dense columns the bound does settle the test (tall
// Poisson lasso), and the model's read, with no working response of its own, stays cheaper.
// For a loss untied in the samples: its linear predictor is the residual plus the response.
bool ScalarStep::read_loss(const datafit::LeastSquares& model, CdResult& cd, bool& leveled) {
    const std::size_t n = X.n_samples();
    if (model.tied_samples() != 0 || cd.residual.size() != n || model.y().size() != n || n == 0)
        return false;
    const std::span<const std::size_t> ws = Xw.columns();
    std::size_t stored = 0;
    for (std::size_t j : ws) stored += X.col_entries(j);
    if (2 * stored >= n * ws.size()) return false;  // (columns at least half full)
    std::optional<LossAtSolution> sol = loss_at_solution(datafit, model, cd.residual);
    if (!sol) return false;
    if (intercept != kNoShift && std::find(ws.begin(), ws.end(), intercept) != ws.end() &&
        level_intercept(datafit, model, intercept, level(intercept, penalty.weights()), cd, *sol))
        leveled = true;
    const datafit::WorkingResponse& at = sol->at;
    Vector& r_loss = sol->eta;  // the loss's residual X beta - z' in place of eta
    for (std::size_t i = 0; i < n; ++i) r_loss[i] -= at.z[i];
    const datafit::LeastSquares loss(at.z, at.w, 0);
    Vector g, lips;
    if (Xw.all()) {
        coordinate_gradients(X, loss, ws, r_loss, g, lips);
    } else {
        Vector product(n, 0.0);
        coordinate_gradients(X, loss, ws, r_loss, g, lips, &cd.beta, &product);
        if (zero_outside)
            Xw.remember_in_set(cd.beta, std::move(product));
        else
            Xw.remember(cd.beta, std::move(product));
    }
    loss_read.d = distance_from(cd.beta, g, lips, &loss_read.off);
    loss_read.beta.resize(ws.size());
    for (std::size_t k = 0; k < ws.size(); ++k) loss_read.beta[k] = cd.beta[ws[k]];
    loss_read.valid = true;
    return true;
}

}  // namespace dunmo::solver::detail
