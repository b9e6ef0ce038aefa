// Dense symmetric eigenvalues by cyclic Jacobi rotations (the library uses no LAPACK): the full
// decomposition (log-determinant prox, exact group steps) and guaranteed upper bounds of the top
// eigenvalue (the curvature constants of coefficient groups, by Lanczos steps and a Cholesky
// certificate). The stopping tolerance is relative to ||a||_F,
// so a tiny- or huge-scaled matrix is resolved as well as a unit one.
#pragma once

#include "dunmo/array.hpp"

namespace dunmo::linalg {

struct Eigh {
    Vector values;   // in diagonal order, not sorted
    Matrix vectors;  // n x n column-major; column k belongs to values[k]
};

// Eigendecomposition of the symmetric matrix a (only its entries are read; a must be square:
// "jacobi_eigh: input must be square"). At most 100 sweeps; stops when the off-diagonal
// Frobenius norm falls to 1e-15 * ||a||_F. A NaN or infinite entry gives NaN values and vectors.
Eigh jacobi_eigh(const MatrixView& a);

// The same decomposition by Householder reduction to tridiagonal form and implicit QL
// iterations: about 10 n^3 operations against Jacobi's 50 or more, for the matrices of exact
// group steps (a group of hundreds of columns). The rows and columns are first ordered by
// ascending diagonal, so a graded matrix (the curvature of columns whose spreads differ by
// orders of magnitude) has its small eigenvalues resolved to their own relative accuracy, as
// by Jacobi rotations. Values not sorted; the symmetric part of a is decomposed; a NaN or
// infinite entry gives NaN values and vectors. Polls interrupts.
Eigh symmetric_eigh(const MatrixView& a);

// Largest eigenvalue of the symmetric matrix a, from jacobi_eigh (0 for an empty matrix).
double max_eigenvalue(const MatrixView& a);

// Upper bound of the top eigenvalue of the symmetric matrix a: Jacobi rotations as in
// jacobi_eigh, then max_i w_ii + ||offdiag(w)||_F of the rotated w, which bounds every
// eigenvalue from above (Weyl) and equals the top one to ~1e-15 relative. 0 for an empty or
// zero matrix; NaN passed on; an infinite entry gives inf (or NaN).
double top_eigen_bound(const MatrixView& a);

// Upper bound of the top eigenvalue of a symmetric positive semi-definite matrix, for step
// constants (which need a bound, not the spectrum): a Ritz value theta from a few Lanczos steps
// (O(n^2) each), raised to c = theta + max(2 rho, 1e-11 theta) (rho its residual) until a
// Cholesky factor of c I - a succeeds, which certifies c (times 1 + (n + 1)^2 eps for the
// factor's rounding). Within about 1e-5 relative of the top eigenvalue; the cheap
// min(trace, max_i sum_j |a_ij|) where no certificate comes under it. 0 for an empty or zero
// matrix; NaN passed on; an infinite entry gives inf.
double psd_top_eigen_bound(const MatrixView& a);

}  // namespace dunmo::linalg
