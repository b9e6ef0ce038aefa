// Column spreads: the units in which the solvers measure a coefficient's change and a
// stationarity residual, so that a tolerance means the same at every column scale.
#pragma once

#include "dunmo/array.hpp"
#include "dunmo/design/design_matrix.hpp"

namespace dunmo::solver {

// u_j = sqrt(||x_j||^2 / n) for every column of X as the solver sees it (centred where the
// solver centres, under the standardizing adapter where there is one), from the stored squared
// norms: 1 for an intercept column of ones and for a standardized centred column, 0 for a zero
// column. On a multitask design n is the inner design's rows (a column lives in one task's
// rows). A change d of coefficient j counts as u_j |d|.
Vector column_spreads(const design::DesignMatrix& X);

}  // namespace dunmo::solver
