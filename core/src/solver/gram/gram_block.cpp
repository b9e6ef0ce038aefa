// Block solves of a penalized least-squares model on the Gram matrix of its working columns:
// proximal group sweeps on the Gram alternating with Newton steps on the smooth part (the
// solve's state: gram_solve.hpp), Anderson extrapolation of the sweeps once the steps stop.
#include "solver/gram/gram_block.hpp"

#include <optional>

#include "dunmo/error.hpp"
#include "solver/accel/anderson.hpp"
#include "solver/gram/gram_solve.hpp"

namespace dunmo::solver {

namespace {

using detail::GramOf;
using detail::GramSolve;
using detail::kGramAndersonMemory;

BlockCdResult gram_solve(Vector beta, Vector residual, std::span<const std::size_t> ws,
                         VecView lipschitz, const design::DesignMatrix& X,
                         const datafit::Datafit& model, const GramOf& gram_of,
                         const penalty::GroupPenalty& penalty, const Groups& groups, double tol,
                         std::size_t max_sweeps, const Vector* spreads, bool exact_l1) {
    DUNMO_CHECK_EQ(beta.size(), X.n_features(),
                   "gram_block_solve: beta length must equal n_features");
    DUNMO_CHECK(!spreads || spreads->size() == beta.size(),
                "gram_block_solve: one column spread per coefficient expected");
    DUNMO_CHECK_EQ(residual.size(), X.n_samples(),
                   "gram_block_solve: residual length must equal n_samples");
    for (std::size_t g : ws) {
        DUNMO_CHECK(g < lipschitz.size(), "group {} out of range for a cache of {} entries", g,
                    lipschitz.size());
        for (std::size_t j : groups.members(g))
            DUNMO_CHECK(j < beta.size(), "member {} of group {} out of range for {} coefficients",
                        j, g, beta.size());
    }
    BlockCdResult out;
    const Vector start = beta;
    if (!ws.empty() && max_sweeps > 0) {
        GramSolve solve(beta, residual, ws, lipschitz, X, model, gram_of, penalty, groups, spreads,
                        exact_l1);
        int refused = 0;                      // Newton steps refused in a row
        std::optional<detail::Anderson> acc;  // of the sweeps alone, once the steps stop
        while (out.iters < max_sweeps) {
            bool nan = false;
            const double change = solve.sweep(nan);
            ++out.iters;
            if (nan) break;  // (never converged)
            if (change < tol) {
                out.converged = true;
                break;
            }
            if (out.iters == max_sweeps) break;
            // a penalty without a smooth form leaves the sweeps alone, and so does one whose
            // steps did not lower the objective twice in a row (rounding near the solution)
            if (solve.smooth() && refused < 2) {
                ++out.iters;
                refused = solve.newton_step() ? 0 : refused + 1;
                continue;
            }
            // The sweeps alone: every kGramAndersonMemory of them the Anderson combination of
            // their iterates, where it lowers the objective. A Cox model on about as many free
            // coefficients as samples is near-singular there: its Newton steps run off along
            // the flat directions and are refused, and the sweeps converge linearly at a rate
            // near 1 (200 x 1000 survival data: the lasso's last lambdas took 11-13 Newton
            // steps of 100 sweeps each).
            if (!acc) {
                acc.emplace(kGramAndersonMemory, solve.columns(), 0);
                acc->reset(beta, beta);
                continue;
            }
            acc->push(beta, beta);
            if (!acc->full()) continue;
            if (const auto* ex = acc->extrapolate())
                solve.try_point(std::span<const double>(ex->data(), ex->size()));
            acc->reset(beta, beta);
        }
    } else {
        out.converged = ws.empty();
    }
    // r += X[:, j] (beta_j - start_j) over the moved columns
    for (std::size_t g : ws)
        for (std::size_t j : groups.members(g))
            if (beta[j] != start[j]) X.col_axpy(j, beta[j] - start[j], residual);
    model.settle(residual);
    out.objective = model.value(residual) + penalty.value(beta, groups);
    out.beta = std::move(beta);
    out.residual = std::move(residual);
    return out;
}

}  // namespace

BlockCdResult gram_block_solve(Vector beta, Vector residual, std::span<const std::size_t> ws,
                               VecView lipschitz, const design::DesignMatrix& X,
                               const datafit::LeastSquares& model,
                               const penalty::GroupPenalty& penalty, const Groups& groups,
                               double tol, std::size_t max_sweeps, const Vector* spreads) {
    const GramOf gram_of = [&](std::span<const std::size_t> cols) {
        return group_gram(X, cols, model.sample_weights(), model.tied_samples());
    };
    return gram_solve(std::move(beta), std::move(residual), ws, lipschitz, X, model, gram_of,
                      penalty, groups, tol, max_sweeps, spreads, false);
}

BlockCdResult gram_block_solve(Vector beta, Vector residual, std::span<const std::size_t> ws,
                               VecView lipschitz, const design::DesignMatrix& X,
                               const datafit::CurvatureModel& model,
                               const penalty::GroupPenalty& penalty, const Groups& groups,
                               double tol, std::size_t max_sweeps, const Vector* spreads) {
    const GramOf gram_of = [&](std::span<const std::size_t> cols) {
        return model.group_curvature(X, cols);
    };
    // (the exact model's Gram is each group's own curvature: its L1 groups step exactly, as its
    // block descent does)
    return gram_solve(std::move(beta), std::move(residual), ws, lipschitz, X, model, gram_of,
                      penalty, groups, tol, max_sweeps, spreads, true);
}

BlockCdResult gram_block_solve(Vector beta, Vector residual, std::span<const std::size_t> ws,
                               VecView lipschitz, const design::DesignMatrix& X,
                               const datafit::GramLeastSquares& model,
                               const penalty::GroupPenalty& penalty, const Groups& groups,
                               double tol, std::size_t max_sweeps, const Vector* spreads) {
    // the Gram's rows and columns `cols`, read from its columns
    const GramOf gram_of = [&](std::span<const std::size_t> cols) {
        const Matrix c = X.columns(cols);
        const std::size_t m = cols.size();
        Matrix h(m, m);
        for (std::size_t b = 0; b < m; ++b)
            for (std::size_t a = 0; a < m; ++a) h(a, b) = c(cols[a], b);
        return h;
    };
    return gram_solve(std::move(beta), std::move(residual), ws, lipschitz, X, model, gram_of,
                      penalty, groups, tol, max_sweeps, spreads, false);
}

}  // namespace dunmo::solver
