// The proximal map of the negative log-determinant, built on the Jacobi eigendecomposition of
// dunmo/linalg/eigen.hpp.
#pragma once

#include "dunmo/array.hpp"

namespace dunmo::penalty {

// Theta = argmin -c log det T + (rho/2) ||T||_F^2 - <(a + a^T)/2, T>, the symmetric positive
// definite solution of rho*T - c*T^{-1} = (a + a^T)/2; n x n column-major. Checks rho > 0, c > 0,
// then squareness.
Matrix logdet_eigen_prox(const MatrixView& a, double rho, double c);

}  // namespace dunmo::penalty
