// Dense symmetric eigendecomposition by cyclic Jacobi rotations (the library uses no LAPACK)
// and the proximal map of the negative log-determinant built on it. Also serves exact
// curvature constants of small blocks (largest eigenvalue of a group's Gram matrix).
#pragma once

#include "dunmo/array.hpp"

namespace dunmo::penalty {

struct Eigh {
    Vector values;  // in diagonal order, not sorted
    Matrix vectors;  // n x n column-major; column k belongs to values[k]
};

// Eigendecomposition of the symmetric matrix a (only its entries are read; a must be square:
// "jacobi_eigh: input must be square"). At most 100 sweeps; stops when the off-diagonal mass
// falls below 1e-14 * max(||a||_F, 1).
Eigh jacobi_eigh(const MatrixView& a);

// Largest eigenvalue of the symmetric matrix a (0 for an empty matrix).
double max_eigenvalue(const MatrixView& a);

// Theta = argmin -c log det T + (rho/2) ||T||_F^2 - <(a + a^T)/2, T>, the symmetric positive
// definite solution of rho*T - c*T^{-1} = (a + a^T)/2; n x n column-major. Checks rho > 0, c > 0,
// then squareness.
Matrix logdet_eigen_prox(const MatrixView& a, double rho, double c);

}  // namespace dunmo::penalty
