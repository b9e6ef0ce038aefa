// Small seeded fixtures shared by the core tests.
#pragma once

#include <cmath>
#include <random>

#include "dunmo/array.hpp"

namespace dunmo::fixture {

// n x p matrix with standard normal entries, in the given layout.
inline Matrix random_matrix(std::size_t n, std::size_t p, std::uint64_t seed,
                            Layout layout = Layout::ColMajor) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> N(0.0, 1.0);
    Matrix x(n, p, layout);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < p; ++j) x(i, j) = N(gen);
    return x;
}

inline Vector random_vector(std::size_t n, std::uint64_t seed, double scale = 1.0) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> N(0.0, scale);
    Vector v(n);
    for (double& e : v) e = N(gen);
    return v;
}

// y = X . beta_true + noise with a few non-zero true coefficients.
inline Vector sparse_response(const Matrix& x, std::size_t n_active, std::uint64_t seed,
                              double noise = 0.1) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> N(0.0, 1.0);
    Vector y(x.rows(), 0.0);
    for (std::size_t j = 0; j < n_active && j < x.cols(); ++j) {
        const double b = (j % 2 ? -1.0 : 1.0) * (1.0 + 0.5 * static_cast<double>(j));
        for (std::size_t i = 0; i < x.rows(); ++i) y[i] += b * x(i, j);
    }
    for (double& v : y) v += noise * N(gen);
    return y;
}

}  // namespace dunmo::fixture
