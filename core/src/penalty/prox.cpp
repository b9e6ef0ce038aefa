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
    // M = V * diag(d), d_k = (l_k + r_k) / (2 rho) > 0 with r_k = sqrt(l_k^2 + 4 rho c), written
    // as 2 c / (r_k - l_k) for l_k < 0: the sum would cancel to 0 once l_k^2 swamps 4 rho c
    // (a large-scale covariance), making Theta singular
    const double two_sqrt_rho_c = 2.0 * std::sqrt(rho * c);
    Matrix M(n, n);
    for (std::size_t k = 0; k < n; ++k) {
        const double l = e.values[k];
        const double r = std::hypot(l, two_sqrt_rho_c);
        const double d = l < 0.0 ? (c + c) / (r - l) : (l + r) / (rho + rho);
        for (std::size_t i = 0; i < n; ++i) M(i, k) = e.vectors(i, k) * d;
    }
    // Theta = M @ V.T
    Matrix theta(n, n);
    blas::dgemm_colmajor(false, true, n, n, n, 1.0, M.data(), n, e.vectors.data(), n, 0.0,
                         theta.data(), n);
    return theta;
}

}  // namespace dunmo::penalty
