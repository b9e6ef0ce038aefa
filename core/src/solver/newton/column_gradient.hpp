// X_j . u for a set of columns: one BLAS product per run of adjacent columns where the design
// stores its columns dense and contiguous, a product per column otherwise.
#pragma once

#include <span>

#include "dunmo/array.hpp"
#include "dunmo/design/design_matrix.hpp"

namespace dunmo::solver::detail {

// out[j] = X_j . u / divisor for each j of cols (ascending); u has X.n_samples() entries, out
// X.n_features(). Other entries of out are left as they are.
void columns_dot(const design::DesignMatrix& X, std::span<const std::size_t> cols, const Vector& u,
                 double divisor, Vector& out);

}  // namespace dunmo::solver::detail
