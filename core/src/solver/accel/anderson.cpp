// Anderson weights and combinations.
#include "solver/accel/anderson.hpp"

#include <cmath>

#include "dunmo/error.hpp"
#include "dunmo/linalg/dense_solve.hpp"

namespace dunmo::solver {

std::optional<Vector> anderson_weights_of_differences(const double* U, std::size_t len,
                                                      std::size_t m) {
    Matrix G(m, m);
    double dmax = 0.0;
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t k = 0; k <= i; ++k) {
            // G = U^T U
            const double v = blas::ddot(len, U + i * len, 1, U + k * len, 1);
            G(i, k) = v;
            G(k, i) = v;
            if (i == k && v > dmax) dmax = v;
        }
    if (dmax < 1e-30) return std::nullopt;
    // a relative ridge keeps the system solvable when the differences are collinear
    for (std::size_t i = 0; i < m; ++i) G(i, i) += 1e-10 * dmax;
    // The system is solved scaled by a power of two that brings dmax near 1. The scaling is
    // exact, so the weights are bit for bit those of the unscaled system; it only makes the
    // pivot floor of solve_small (absolute below 1) relative to the size of the differences.
    // Unscaled, every step with dmax below ~1e-4 and collinear differences (the linearly
    // converging tail of a solve) was abandoned, and data in small units never extrapolated.
    int e = 0;
    if (std::isfinite(dmax)) {
        std::frexp(dmax, &e);
        for (double& v : G.storage()) v = std::ldexp(v, -e);
    }
    std::optional<Vector> z = linalg::solve_small(std::move(G), Vector(m, 1.0));
    if (!z) return std::nullopt;
    double sigma = 0.0;
    for (double v : *z) sigma += v;
    // the usability test on the sum of the unscaled solution (the scaled one is 2^e times it)
    if (!std::isfinite(sigma) || std::fabs(std::ldexp(sigma, -e)) < 1e-14) return std::nullopt;
    for (double& v : *z) v /= sigma;
    return z;
}

std::optional<Vector> anderson_weights(std::span<const Vector> residuals) {
    const std::size_t c = residuals.size();
    if (c <= 2) return std::nullopt;
    const std::size_t m = c - 1;
    const std::size_t n = residuals[0].size();
    for (const Vector& r : residuals) DUNMO_CHECK_EQ(r.size(), n, "residual history lengths");
    // U[:, i] = r_{i+1} - r_i
    Vector U(checked_mul(n, m, "Anderson buffer"));
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t t = 0; t < n; ++t) U[i * n + t] = residuals[i + 1][t] - residuals[i][t];
    return anderson_weights_of_differences(U.data(), n, m);
}

Vector anderson_combine(std::span<const Vector> history, const Vector& alpha) {
    DUNMO_CHECK_EQ(history.size(), alpha.size() + 1, "anderson_combine: history length");
    const std::size_t len = history.back().size();
    // sum_i alpha_i h_{i+1}
    Vector out(len, 0.0);
    for (std::size_t i = 0; i < alpha.size(); ++i) {
        const Vector& h = history[i + 1];
        DUNMO_CHECK_EQ(h.size(), len, "anderson_combine: entry lengths differ");
        blas::daxpy(len, alpha[i], h.data(), out.data());
    }
    return out;
}

std::optional<std::pair<Vector, Vector>> anderson_extrapolate_pair(
    std::span<const Vector> residuals, std::span<const Vector> betas) {
    DUNMO_CHECK_EQ(betas.size(), residuals.size(),
                   "anderson_extrapolate_pair: history lengths differ");
    const std::optional<Vector> alpha = anderson_weights(residuals);
    if (!alpha) return std::nullopt;
    return std::make_pair(anderson_combine(residuals, *alpha), anderson_combine(betas, *alpha));
}

}  // namespace dunmo::solver
