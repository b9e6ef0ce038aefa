// The log-determinant proximal map, through a symmetric eigendecomposition.
#include "dunmo/penalty/prox.hpp"

#include <cmath>

#include "dunmo/blas.hpp"
#include "dunmo/linalg/eigen.hpp"

namespace dunmo::penalty {

Matrix logdet_eigen_prox(const MatrixView& a, double rho, double c) {
    DUNMO_CHECK(rho > 0.0, "logdet_eigen_prox: rho must be positive");
    DUNMO_CHECK(c > 0.0, "logdet_eigen_prox: c must be positive");
    DUNMO_CHECK_EQ(a.rows, a.cols, "logdet_eigen_prox: input must be square");
    const std::size_t n = a.rows;
    Matrix S(n, n);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i) S(i, j) = (a(i, j) + a(j, i)) * 0.5;
    const linalg::Eigh e = linalg::jacobi_eigh(MatrixView::of(S));
    // M = V * diag(d), d_k = (l_k + sqrt(4 rho c + l_k^2)) / (2 rho) > 0
    Matrix M(n, n);
    for (std::size_t k = 0; k < n; ++k) {
        const double l = e.values[k];
        const double d = (l + std::sqrt(rho * 4.0 * c + l * l)) / (rho + rho);
        for (std::size_t i = 0; i < n; ++i) M(i, k) = e.vectors(i, k) * d;
    }
    // Theta = M @ V.T
    Matrix theta(n, n);
    blas::dgemm_colmajor(false, true, n, n, n, 1.0, M.data(), n, e.vectors.data(), n, 0.0,
                         theta.data(), n);
    return theta;
}

}  // namespace dunmo::penalty
