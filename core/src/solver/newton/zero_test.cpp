// The zero test of the Newton screens.
#include "solver/newton/zero_test.hpp"

namespace dunmo::solver::detail {

bool leaves_zero(const penalty::Penalty& pen, std::size_t j, double g, double t) {
    return std::isnan(g) || !(pen.prox_coord(j, -t * g, t) == 0.0);
}

}  // namespace dunmo::solver::detail
