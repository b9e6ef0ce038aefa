// Independent reference fits for the generalized linear solvers (the GLM KKT checks live in
// support/kkt.hpp).
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "dunmo/array.hpp"
#include "dunmo/datafit/binomial.hpp"
#include "dunmo/datafit/glm.hpp"
#include "dunmo/solver/config.hpp"
#include "support/kkt.hpp"

namespace dunmo::testref {

// One loss of a table of Newton-path cases; `intercept`: the design carries a column of ones.
struct LossCase {
    std::string name;
    std::shared_ptr<const datafit::GlmDatafit> loss;
    bool intercept;
};

// Inner solves of the Newton-path tests: tight enough that a path's own tolerances decide.
inline constexpr solver::CdConfig kTightCd{.acceleration = 5, .max_iter = 10000, .tol = 1e-11};

// 0/1 labels drawn with probability sigmoid(x[:, :k] . coefs), k = coefs.size().
inline Vector logistic_labels(const Matrix& x, const Vector& coefs, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Vector y(x.rows());
    for (std::size_t i = 0; i < x.rows(); ++i) {
        double eta = 0.0;
        for (std::size_t j = 0; j < coefs.size(); ++j) eta += x(i, j) * coefs[j];
        y[i] = u(rng) < datafit::stable_sigmoid(eta) ? 1.0 : 0.0;
    }
    return y;
}

// Gaussian elimination with partial pivoting (tests only).
inline Vector gauss_solve(Matrix a, Vector b) {
    const std::size_t n = b.size();
    for (std::size_t c = 0; c < n; ++c) {
        std::size_t piv = c;
        for (std::size_t r = c + 1; r < n; ++r)
            if (std::fabs(a(r, c)) > std::fabs(a(piv, c))) piv = r;
        for (std::size_t k = 0; k < n; ++k) std::swap(a(c, k), a(piv, k));
        std::swap(b[c], b[piv]);
        for (std::size_t r = c + 1; r < n; ++r) {
            const double f = a(r, c) / a(c, c);
            for (std::size_t k = c; k < n; ++k) a(r, k) -= f * a(c, k);
            b[r] -= f * b[c];
        }
    }
    Vector x(n);
    for (std::size_t c = n; c-- > 0;) {
        double s = b[c];
        for (std::size_t k = c + 1; k < n; ++k) s -= a(c, k) * x[k];
        x[c] = s / a(c, c);
    }
    return x;
}

// Unpenalized maximum likelihood by Newton's method with the full Hessian of a canonical-link
// loss: mean(-y eta + b(eta)), b'' = var(eta).
inline Vector newton_mle(const Matrix& x, const Vector& y,
                         const std::function<double(double)>& mean,
                         const std::function<double(double)>& var, int steps = 50) {
    const std::size_t n = x.rows(), p = x.cols();
    Vector beta(p, 0.0);
    for (int s = 0; s < steps; ++s) {
        Vector grad(p, 0.0);
        Matrix H(p, p);
        for (std::size_t i = 0; i < n; ++i) {
            double eta = 0.0;
            for (std::size_t j = 0; j < p; ++j) eta += x(i, j) * beta[j];
            const double r = mean(eta) - y[i], v = var(eta);
            for (std::size_t j = 0; j < p; ++j) {
                grad[j] += x(i, j) * r;
                for (std::size_t k = 0; k < p; ++k) H(j, k) += v * x(i, j) * x(i, k);
            }
        }
        const Vector step = gauss_solve(H, grad);
        for (std::size_t j = 0; j < p; ++j) beta[j] -= step[j];
    }
    return beta;
}

}  // namespace dunmo::testref
