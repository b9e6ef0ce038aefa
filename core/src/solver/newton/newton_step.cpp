// The size of a Newton step.
#include "solver/newton/newton_step.hpp"

#include <cmath>

#include "dunmo/error.hpp"

namespace dunmo::solver::detail {

double max_abs_change(std::span<const double> a, std::span<const double> b, bool& nan) {
    // Mismatched lengths fail this check before any element is read.
    DUNMO_CHECK_EQ(a.size(), b.size(), "coefficient vectors must have the same length");
    // Starts at zero, so empty or equal vectors give 0; for a={1,NaN}, b={3,0} the result is 2 and
    // nan is set.
    double m = 0.0;
    for (std::size_t j = 0; j < a.size(); ++j) fold_change(a[j], b[j], m, nan);
    return m;
}
}  // namespace dunmo::solver::detail
