// Column spreads: the units in which the solvers measure a coefficient's change and a
// stationarity residual, so that a tolerance means the same at every column scale.
#pragma once

#include <cmath>
#include <span>

#include "dunmo/array.hpp"
#include "dunmo/datafit/datafit.hpp"
#include "dunmo/design/design_matrix.hpp"

namespace dunmo::solver {

// u_j = sqrt(||x_j||^2 / n) for every column of X as the solver sees it (centred where the
// solver centres, under the standardizing adapter where there is one), from the stored squared
// norms: 1 for an intercept column of ones and for a standardized centred column, 0 for a zero
// column. On a multitask design n is the inner design's rows (a column lives in one task's
// rows). A change d of coefficient j counts as u_j |d|.
Vector column_spreads(const design::DesignMatrix& X);
// The spreads of X's columns with their means taken out, sqrt(||x_j||^2 / n - mean_j^2), for
// solvers that centre the columns as they sweep them (one product with X).
Vector centred_column_spreads(const design::DesignMatrix& X);
// The spreads of the columns as the sweeps of f see them: centred where f fits one free shift
// of all rows (LeastSquares::free_shift and every loss tied in one group), raw otherwise.
Vector column_spreads(const design::DesignMatrix& X, const datafit::Datafit& f);

// u |d|: the change d of a coefficient whose column has spread u; with a span of spreads,
// u = spreads[j], or 1 where none are given (the raw change).
inline double spread_change(double u, double d) { return u * std::fabs(d); }
inline double spread_of(std::span<const double> u, std::size_t j) { return u.empty() ? 1.0 : u[j]; }
inline double spread_change(std::span<const double> u, std::size_t j, double d) {
    return spread_of(u, j) * std::fabs(d);
}

}  // namespace dunmo::solver
