// Small dense linear systems, solved in place (the Anderson weights, the Newton steps on a
// few coordinates).
#pragma once

#include <optional>

#include "dunmo/array.hpp"

namespace dunmo::linalg {

// Solves a x = b by Gaussian elimination with partial pivoting (a is n x n); nothing when a
// pivot is below max(max_i |a_ii|, 1) * 1e-14.
std::optional<Vector> solve_small(Matrix a, Vector b);

}  // namespace dunmo::linalg
