// Cyclic Jacobi rotations: one sweep loop serves the full decomposition and the top-eigenvalue
// bound.
#include "dunmo/linalg/eigen.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dunmo/error.hpp"

namespace dunmo::linalg {

namespace {

// ||offdiag(w)||_F of the symmetric w, from its upper triangle.
double off_norm(const Matrix& W) {
    const std::size_t n = W.rows();
    double s = 0.0;
    for (std::size_t q = 1; q < n; ++q)
        for (std::size_t p = 0; p < q; ++p) s += 2.0 * W(p, q) * W(p, q);
    return std::sqrt(s);
}

// Rotates the symmetric column-major W towards diagonal form, accumulating the rotations into V
// when given (W <- J^T W J, V <- V J). At most 100 sweeps; stops when the off-diagonal norm is
// at most 1e-15 * frob (frob = ||W||_F on entry, finite and positive).
void jacobi_rotate(Matrix& W, Matrix* V, double frob) {
    const std::size_t n = W.rows();
    for (int sweep = 0; sweep < 100; ++sweep) {
        if (!(off_norm(W) > 1e-15 * frob)) break;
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
                if (V == nullptr) continue;
                for (std::size_t m = 0; m < n; ++m) {
                    const double g = (*V)(m, p);
                    const double k = (*V)(m, q);
                    (*V)(m, p) = g - s * (k + tau * g);
                    (*V)(m, q) = k + s * (g - tau * k);
                }
            }
        }
    }
}

double frobenius(const Matrix& W) {
    double s = 0.0;
    for (double v : W.storage()) s += v * v;
    return std::sqrt(s);
}

}  // namespace

Eigh jacobi_eigh(const MatrixView& a) {
    DUNMO_CHECK_EQ(a.rows, a.cols, "jacobi_eigh: input must be square");
    const std::size_t n = a.rows;
    Matrix W = a.copy(Layout::ColMajor);
    Matrix V(n, n);
    for (std::size_t i = 0; i < n; ++i) V(i, i) = 1.0;
    const double frob = frobenius(W);
    if (!std::isfinite(frob)) {
        // no rotation is meaningful: report the whole decomposition as undefined
        std::fill(V.storage().begin(), V.storage().end(), std::numeric_limits<double>::quiet_NaN());
        return {Vector(n, std::numeric_limits<double>::quiet_NaN()), std::move(V)};
    }
    if (n > 1 && frob > 0.0) jacobi_rotate(W, &V, frob);
    Vector d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = W(i, i);
    return {std::move(d), std::move(V)};
}

double max_eigenvalue(const MatrixView& a) {
    const Eigh e = jacobi_eigh(a);
    if (e.values.empty()) return 0.0;
    return *std::max_element(e.values.begin(), e.values.end());
}

double top_eigen_bound(const MatrixView& a) {
    DUNMO_CHECK_EQ(a.rows, a.cols, "top_eigen_bound: input must be square");
    const std::size_t n = a.rows;
    if (n == 0) return 0.0;
    Matrix W = a.copy(Layout::ColMajor);
    const double frob = frobenius(W);
    if (!(frob > 0.0)) return frob;  // zero matrix, or NaN passed on
    if (std::isfinite(frob)) jacobi_rotate(W, nullptr, frob);
    double top = W(0, 0);
    for (std::size_t i = 1; i < n; ++i) top = std::max(top, W(i, i));
    return top + off_norm(W);
}

double psd_top_eigen_bound(const MatrixView& a, std::size_t exact_max_size) {
    DUNMO_CHECK_EQ(a.rows, a.cols, "psd_top_eigen_bound: input must be square");
    const std::size_t n = a.rows;
    if (n <= exact_max_size) return top_eigen_bound(a);
    // trace and the largest absolute row sum (Gershgorin) both bound the top eigenvalue
    double trace = 0.0, row_max = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        trace += a(i, i);
        double row = 0.0;
        for (std::size_t j = 0; j < n; ++j) row += std::fabs(a(i, j));
        row_max = std::max(row_max, row);
    }
    return std::min(trace, row_max);
}

}  // namespace dunmo::linalg
