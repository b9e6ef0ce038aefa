// Least-squares stopping tests measure a coefficient's change in units of its column's spread,
// u_j |d|, which is in units of the response: a response in small units (thousands of dollars,
// tonnes) passed them at the first sweeps far from the solution (diabetes' y / 10^6: a lambda
// flagged converged 8 lambda from its optimality conditions). Where the response's spread is
// below 1 the tolerances are taken relative to it; never looser than the caller's.
#pragma once

#include <cmath>

#include "dunmo/datafit/least_squares.hpp"

namespace dunmo::solver {

// The factor on a least-squares path's tolerances: the spread of the response about its mean
// where that is below 1, else 1 (and 1 for any other loss, or a response that is not finite).
inline double response_tol_scale(const datafit::Datafit& f) {
    const auto* ls = dynamic_cast<const datafit::LeastSquares*>(&f);
    if (ls == nullptr || ls->y().size() == 0) return 1.0;
    const Vector& y = ls->y();
    const double n = static_cast<double>(y.size());
    double mean = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) mean += y[i];
    mean /= n;
    double ss = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) ss += (y[i] - mean) * (y[i] - mean);
    const double s = std::sqrt(ss / n);
    return s > 0.0 && s < 1.0 ? s : 1.0;
}

}  // namespace dunmo::solver
