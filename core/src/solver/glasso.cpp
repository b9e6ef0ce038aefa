// Graphical lasso: the entry point (the lasso by the column sweeps of glasso/sweeps.cpp, MCP and
// SCAD by re-weighting in glasso/reweighted.cpp).
#include "dunmo/solver/glasso.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dunmo/blas.hpp"
#include "dunmo/linalg/symmetric.hpp"
#include "dunmo/interrupt.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/solver/cd/coordinate_descent.hpp"
#include "dunmo/solver/path/lambda_grid.hpp"
#include "dunmo/penalty/group.hpp"
#include "solver/glasso/pattern_newton.hpp"
#include "solver/glasso/prox_newton.hpp"
#include "solver/glasso/reweighted.hpp"
#include "solver/path/stationarity.hpp"
#include "solver/glasso/sweeps.hpp"

namespace dunmo::solver {

namespace {

// The lasso by the column sweeps, judged by the optimality conditions of the whole problem at
// the precision formed from them, with its own inverse (a Cholesky factorization): the sweeps
// test only their own steps, and on an ill-conditioned W (a singular S with a small offset)
// sweeps and column solves move by less than their tolerances while the coefficients, and so
// the precision, are still far off (at lambda 0 on a rank-2 S with offset 1e-3 its inverse was
// 3.6e-3 from S + offset I, flagged converged). Where the conditions fail, the sweeps go on from
// where they stopped with both tolerances tightened by kTolStep, down to kMinTolShare of the
// caller's, within max_outer_iter sweeps in all. S and E symmetric, W the starting covariance,
// p >= 2.
GlassoResult lasso_glasso(const Matrix& S, const Matrix* E,
                          const penalty::ScalarPenaltyFactory& factory,
                          const GlassoOptions& options, Matrix W) {
    const std::size_t p = W.rows();
    // the fitted problem's S: the starting diagonal (S_ii plus the offset, or the warm start's)
    // is the one the sweeps keep; the conditions are met to outer_tol on the scale of W
    Matrix S_fit = S;
    double w_scale = 1.0;
    for (std::size_t i = 0; i < p; ++i) {
        S_fit(i, i) = W(i, i);
        w_scale = std::fmax(w_scale, std::fabs(W(i, i)));
    }
    const penalty::GroupLasso pen(detail::pair_weights(E, p), factory.lambda());
    GlassoOptions tight;
    tight.cd = options.cd;
    tight.outer_tol = options.outer_tol;
    GlassoResult res;
    Matrix B(p, p, Layout::RowMajor);  // row j: coefficients of column j's regression
    Matrix theta;
    for (;;) {
        const detail::SweepOutcome sweeps = detail::column_sweeps(
            W, B, S, E, factory, tight, options.max_outer_iter - res.outer_iter);
        res.outer_iter += sweeps.sweeps;
        if (sweeps.sweeps > 0 || res.outer_iter == 0) res.max_w_delta = sweeps.last_delta;
        bool schur_positive = false;
        theta = detail::precision_from_sweeps(W, B, schur_positive);
        if (!sweeps.converged || !schur_positive) break;
        // the precision as returned (symmetrized) must itself be positive definite: positive
        // Schur complements column by column do not make it so
        const std::optional<Matrix> inverse = detail::pd_inverse(theta);
        if (!inverse) break;
        const double violation = detail::stationarity_violation(theta, *inverse, S_fit, pen);
        if (violation <= options.outer_tol * w_scale) {
            res.converged = true;
            break;
        }
        tight.cd.tol *= detail::kTolStep;
        tight.outer_tol *= detail::kTolStep;
        if (res.outer_iter >= options.max_outer_iter ||
            !(tight.cd.tol >= detail::kMinTolShare * options.cd.tol &&
              tight.outer_tol >= detail::kMinTolShare * options.outer_tol))
            break;
    }
    // Where they did not (the column solves crawl on an ill-conditioned W and spend their
    // budgets: at lambda 0 on a rank-2 S with offset 1e-3, condition number 1e4), Newton steps on
    // the precision's pattern from where the sweeps stopped, zero pairs that violate their
    // conditions joining it; the covariance returned is then the refined precision's inverse.
    if (!res.converged && res.outer_iter > 0) {
        std::vector<Matrix> Z{theta}, inverse;
        const std::vector<Matrix> Sv{S_fit};
        const double n_one = 1.0;
        if (detail::refine_on_support(Z, inverse, Sv, std::span<const double>(&n_one, 1), pen,
                                      false, detail::kNearRefine) == detail::Refined::kRefined &&
            detail::stationarity_violation(Z[0], inverse[0], S_fit, pen) <=
                options.outer_tol * w_scale) {
            theta = std::move(Z[0]);
            W = std::move(inverse[0]);
            res.converged = true;
        }
    }
    res.precision = std::move(theta);
    res.covariance = std::move(W);
    return res;
}

}  // namespace

GlassoResult solve_glasso(const MatrixView& sample_cov,
                          const std::optional<MatrixView>& edge_weights,
                          const penalty::ScalarPenaltyFactory& factory,
                          const GlassoOptions& options) {
    DUNMO_CHECK_EQ(sample_cov.rows, sample_cov.cols, "sample_cov must be square");
    const std::size_t p = sample_cov.rows;
    if (edge_weights) {
        DUNMO_CHECK_EQ(edge_weights->rows, p, "edge_weights must be (p, p)");
        DUNMO_CHECK_EQ(edge_weights->cols, p, "edge_weights must be (p, p)");
    }
    if (options.warm_start) {
        DUNMO_CHECK_EQ(options.warm_start->rows(), p,
                       "warm_start must have the same shape as sample_cov");
        DUNMO_CHECK_EQ(options.warm_start->cols(), p,
                       "warm_start must have the same shape as sample_cov");
    }
    // refused before any block of size p - 1 is formed
    DUNMO_CHECK(p > 0, "glasso_solve: sample_cov must have at least one variable");
    check_lambda(factory.lambda());

    const Matrix S = linalg::symmetric_part(sample_cov);
    std::optional<Matrix> E;
    if (edge_weights) E = linalg::symmetric_part(*edge_weights);
    GlassoResult res;
    Matrix W = options.warm_start ? MatrixView::of(*options.warm_start).copy(Layout::ColMajor) : S;
    if (!options.warm_start && options.diag_offset != 0.0)  // NaN counts as an offset
        for (std::size_t i = 0; i < p; ++i) W(i, i) = options.diag_offset + S(i, i);
    Matrix B(p, p, Layout::RowMajor);  // row j: coefficients of column j's regression

    if (p == 1) {
        res.precision = Matrix(1, 1);
        res.precision(0, 0) = 1.0 / W(0, 0);
        res.covariance = std::move(W);
        res.max_w_delta = 0.0;
        // a non-positive or NaN variance has no positive-definite inverse
        res.converged = std::isfinite(res.covariance(0, 0)) && res.covariance(0, 0) > 0.0;
        return res;
    }

    if (factory.concave())
        return detail::reweighted_glasso(S, E ? &*E : nullptr, factory, options, std::move(W));
    return lasso_glasso(S, E ? &*E : nullptr, factory, options, std::move(W));
}

}  // namespace dunmo::solver
