// A path's warm start moved along the path. Between changes of its support the solution of a
// convex penalized least-squares problem moves smoothly with lambda (the lasso's linearly), so
// the solutions at the two previous lambdas predict the next one far better than the last one
// alone: the path drivers start each lambda there when that lowers its objective.
#pragma once

#include <cstddef>
#include <functional>

#include "dunmo/array.hpp"
#include "dunmo/design/design_matrix.hpp"
#include "dunmo/groups.hpp"

namespace dunmo::solver {

// A solution of the path (coefficients and their residual X beta - y) at lambda.
struct PathPoint {
    Vector beta;
    Vector r;
    double lambda = 0.0;
    bool valid = false;  // a solution the path certified
};

// Objective of the problem at lambda at (beta, r).
using PathObjective = std::function<double(const Vector& beta, const Vector& r)>;

// Moves (beta, r), the solution at lambda_prev, to
//   beta + t (beta - older.beta),  t = (lambda - lambda_prev) / (lambda_prev - older.lambda),
// and r to the same combination of the two residuals (r is affine in beta). A block (a group of
// `groups`, or each coordinate when there are none) whose new coefficients leave the direction
// of its current ones (a support change, where the prediction fails) stays at its current value
// zero or goes to zero, its residual corrected by column updates. The point is taken when
// its objective is below that of (beta, r); returns whether it was. Nothing moves for a step
// outside (0, 4] (a repeated lambda, a grid that turns back, NaN). A path that keeps no
// residual passes r and older.r empty.
bool step_along_path(const design::DesignMatrix& X, const PathPoint& older, double lambda_prev,
                     double lambda, const Groups* groups, const PathObjective& objective,
                     Vector& beta, Vector& r);

}  // namespace dunmo::solver
