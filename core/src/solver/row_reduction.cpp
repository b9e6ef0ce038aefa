// The Cholesky row reduction of tall dense least-squares problems.
#include "dunmo/solver/row_reduction.hpp"

#include <algorithm>
#include <cmath>

#include "dunmo/blas.hpp"

namespace dunmo::solver {

using datafit::LeastSquares;
using design::DesignMatrix;

std::optional<RowReduced> reduce_rows(const DesignMatrix& X, const LeastSquares& f) {
    const auto* dense = dynamic_cast<const design::DenseMatrix*>(&X);
    if (!dense || f.sample_weights()) return std::nullopt;
    const std::size_t n = X.n_samples(), p = X.n_features();
    if (p == 0 || p > 2048 || n < 2 * p || f.y().size() != n) return std::nullopt;
    IndexVector act;  // non-zero columns
    for (std::size_t j = 0; j < p; ++j) {
        const double nrm = dense->col_sq_norms()[j];
        // NaN or infinite data stays on the plain route, where it is never reported converged
        if (!std::isfinite(nrm)) return std::nullopt;
        if (nrm > 0.0) act.push_back(j);
    }
    const std::size_t m = act.size();
    if (m == 0) return std::nullopt;
    // G = X^T X (lower triangle, p x p column-major), c = X^T y
    Vector G(p * p);
    blas::dsyrk_lower_t(p, n, 1.0, dense->x().data(), n, 0.0, G.data(), p);
    const Vector c = X.rmatvec(f.y());
    // lower Cholesky factor L of G[act, act] (L L^T), column by column; a pivot below 1e-8 of
    // its diagonal entry means a column nearly in the span of the others
    // (rows of L stored contiguously: every update is a dot product of two row prefixes)
    Matrix Lf(m, m, Layout::RowMajor);
    const auto row_dot = [&](std::size_t a, std::size_t b, std::size_t len) {
        return blas::ddot(len, Lf.data() + a * m, 1, Lf.data() + b * m, 1);
    };
    for (std::size_t b = 0; b < m; ++b) {
        const double gbb = G[act[b] * p + act[b]];
        const double d = gbb - row_dot(b, b, b);
        if (!(d > 1e-8 * gbb) || !std::isfinite(d)) return std::nullopt;
        const double ld = std::sqrt(d);
        Lf(b, b) = ld;
        for (std::size_t a = b + 1; a < m; ++a)
            Lf(a, b) = (G[act[b] * p + act[a]] - row_dot(a, b, b)) / ld;
    }
    // z = L^{-1} c[act]
    Vector z(m);
    for (std::size_t a = 0; a < m; ++a) {
        double v = c[act[a]];
        for (std::size_t k = 0; k < a; ++k) v -= Lf(a, k) * z[k];
        z[a] = v / Lf(a, a);
    }
    if (!std::all_of(z.begin(), z.end(), [](double v) { return std::isfinite(v); }))
        return std::nullopt;
    const double scale = std::sqrt(static_cast<double>(m) / static_cast<double>(n));
    // R' = scale * L^T in the columns of act (m x p, zero columns elsewhere); column act[b]
    // is zero below row b
    Matrix R(m, p);
    std::vector<std::size_t> rows(p, 0);
    for (std::size_t b = 0; b < m; ++b) {
        for (std::size_t a = 0; a <= b; ++a) R(a, act[b]) = scale * Lf(b, a);
        rows[act[b]] = b + 1;
    }
    double yy = 0.0, zz = 0.0;
    for (double v : f.y()) yy += v * v;
    for (double& v : z) {
        zz += v * v;
        v *= scale;
    }
    return RowReduced{design::DenseMatrix(std::move(R), std::move(rows)),
                      LeastSquares(std::move(z)), (yy - zz) / (2.0 * static_cast<double>(n))};
}

}  // namespace dunmo::solver
