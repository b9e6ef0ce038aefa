// Sample covariances for the graphical-lasso tests: second moments of the rows of x, and the
// covariance of seeded draws with a chain-structured dependence; tight solver options.
#pragma once

#include <cstdint>
#include <random>

#include "dunmo/array.hpp"
#include "dunmo/solver/config.hpp"
#include "support/ref_designs.hpp"

namespace dunmo::testref {

// x' x / n, the (uncentred) sample covariance of the rows of x
inline Matrix second_moments(const Matrix& x) {
    const std::size_t n = x.rows(), p = x.cols();
    Matrix s(p, p);
    for (std::size_t a = 0; a < p; ++a)
        for (std::size_t b = 0; b < p; ++b) {
            double m = 0.0;
            for (std::size_t i = 0; i < n; ++i) m += x(i, a) * x(i, b);
            s(a, b) = m / static_cast<double>(n);
        }
    return s;
}

// Sample covariance (divided by n) of n draws with a chain-structured dependence.
inline Matrix sample_cov(std::size_t n, std::size_t p, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const Matrix z = random_matrix(n, p, rng);
    Matrix x(n, p);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < p; ++j) x(i, j) = z(i, j) + (j > 0 ? 0.6 * x(i, j - 1) : 0.0);
    return second_moments(x);
}

// Graphical-lasso options tight enough to compare fits at rounding level.
inline solver::GlassoOptions tight_glasso() {
    solver::GlassoOptions o;
    o.cd = {.acceleration = std::nullopt, .max_iter = 100000, .tol = 1e-12};
    o.max_outer_iter = 1000;
    o.outer_tol = 1e-11;
    return o;
}

}  // namespace dunmo::testref
