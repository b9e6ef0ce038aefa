// The column sweeps of the graphical lasso and the precision formed from them, shared by the
// lasso estimator (solver/glasso.cpp) and the re-weighted MCP / SCAD estimator (reweighted.cpp).
#pragma once

#include <cstddef>
#include <limits>

#include "dunmo/array.hpp"
#include "dunmo/penalty/factory.hpp"
#include "dunmo/solver/config.hpp"
#include "dunmo/solver/results.hpp"

namespace dunmo::solver::detail {

struct SweepOutcome {
    std::size_t sweeps = 0;
    // max |W - W_old| over the last sweep (NaN when a difference was NaN; inf when none ran)
    double last_delta = std::numeric_limits<double>::infinity();
    // a sweep moved W by less than outer_tol, its two writes of every entry agreed to
    // outer_tol times the largest variance (at least 1), and every column solve converged
    bool converged = false;
    // every column solve of the last sweep converged
    bool columns_converged = false;
};

// Sweeps over the columns of W (p >= 2, updated in place; its diagonal is never changed) until
// a sweep converges or max_sweeps have run. Column j regresses column j of S on the other
// variables with Gram matrix W, penalized by factory.build(column j of E, 0 at j) (weights 1
// when E is null), warm-started from row j of B, where its coefficients are stored.
SweepOutcome column_sweeps(Matrix& W, Matrix& B, const Matrix& S, const Matrix* E,
                           const penalty::ScalarPenaltyFactory& factory,
                           const GlassoOptions& options, std::size_t max_sweeps);

// Theta from W and the stored coefficients, column by column (theta_ii = 1 / (w_ii - w_12' b),
// theta_12 = -b theta_ii), then symmetrized. schur_positive: every w_ii - w_12' b finite and
// positive (necessary, not sufficient, for a positive-definite Theta).
Matrix precision_from_sweeps(const Matrix& W, const Matrix& B, bool& schur_positive);

// Whether the symmetric matrix a is positive definite (a Cholesky factorization meets only
// finite positive pivots).
bool is_positive_definite(const Matrix& a);

}  // namespace dunmo::solver::detail
