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
#include "solver/glasso/reweighted.hpp"
#include "solver/glasso/sweeps.hpp"

namespace dunmo::solver {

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
    const detail::SweepOutcome sweeps =
        detail::column_sweeps(W, B, S, E ? &*E : nullptr, factory, options, options.max_outer_iter);
    res.outer_iter = sweeps.sweeps;
    res.max_w_delta = sweeps.last_delta;
    bool schur_positive = false;
    Matrix theta = detail::precision_from_sweeps(W, B, schur_positive);
    // the precision as returned (symmetrized) must itself be positive definite: positive
    // Schur complements column by column do not make it so
    res.converged = sweeps.converged && schur_positive && detail::is_positive_definite(theta);
    res.precision = std::move(theta);
    res.covariance = std::move(W);
    return res;
}

}  // namespace dunmo::solver
