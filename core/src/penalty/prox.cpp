// Cyclic Jacobi eigensolver and the log-determinant proximal map.
#include "dunmo/penalty/prox.hpp"

#include <cmath>

#include "dunmo/blas.hpp"

namespace dunmo::penalty {

Eigh jacobi_eigh(const MatrixView& a) {
    DUNMO_CHECK_EQ(a.rows, a.cols, "jacobi_eigh: input must be square");
    const std::size_t n = a.rows;
    Matrix W = a.copy(Layout::ColMajor);
    Matrix V(n, n);
    for (std::size_t i = 0; i < n; ++i) V(i, i) = 1.0;
    auto diagonal = [&] {
        Vector d(n);
        for (std::size_t i = 0; i < n; ++i) d[i] = W(i, i);
        return d;
    };
    if (n <= 1) return {diagonal(), std::move(V)};

    double frob = 0.0;
    for (double v : W.storage()) frob += v * v;
    const double tol = std::fmax(std::sqrt(frob), 1.0) * 1e-14;

    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0.0;
        for (std::size_t q = 1; q < n; ++q)
            for (std::size_t p = 0; p < q; ++p) off += std::fabs(W(p, q));
        if (off < tol) break;
        for (std::size_t p = 0; p + 1 < n; ++p) {
            for (std::size_t q = p + 1; q < n; ++q) {
                const double apq = W(p, q);
                if (std::fabs(apq) < 1e-300) continue;
                // tangent of the rotation angle; the small-angle branch keeps theta^2 finite
                const double h = W(q, q) - W(p, p);
                double t;
                if (std::fabs(h) > std::fabs(apq) * 1e100) {
                    t = apq / h;
                } else {
                    const double theta = (0.5 * h) / apq;
                    t = 1.0 / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                    if (theta < 0.0) t = -t;
                }
                W(p, p) -= t * apq;
                W(q, q) += t * apq;
                W(p, q) = W(q, p) = 0.0;
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double s = t * c;
                const double tau = s / (1.0 + c);
                for (std::size_t m = 0; m < n; ++m) {
                    if (m == p || m == q) continue;
                    const double g = W(m, p);
                    const double k = W(m, q);
                    W(m, p) = W(p, m) = g - s * (k + tau * g);
                    W(m, q) = W(q, m) = k + s * (g - tau * k);
                }
                for (std::size_t m = 0; m < n; ++m) {
                    const double g = V(m, p);
                    const double k = V(m, q);
                    V(m, p) = g - s * (k + tau * g);
                    V(m, q) = k + s * (g - tau * k);
                }
            }
        }
    }
    return {diagonal(), std::move(V)};
}

double max_eigenvalue(const MatrixView& a) {
    const Eigh e = jacobi_eigh(a);
    double m = 0.0;
    bool first = true;
    for (double v : e.values) {
        if (first || v > m) m = v;
        first = false;
    }
    return m;
}

Matrix logdet_eigen_prox(const MatrixView& a, double rho, double c) {
    DUNMO_CHECK(rho > 0.0, "logdet_eigen_prox: rho must be positive");
    DUNMO_CHECK(c > 0.0, "logdet_eigen_prox: c must be positive");
    DUNMO_CHECK_EQ(a.rows, a.cols, "logdet_eigen_prox: input must be square");
    const std::size_t n = a.rows;
    Matrix S(n, n);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i) S(i, j) = (a(i, j) + a(j, i)) * 0.5;
    Eigh e = jacobi_eigh(MatrixView::of(S));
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
