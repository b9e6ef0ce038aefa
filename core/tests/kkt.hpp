// Optimality checks shared by the solver tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "dunmo/datafit/datafit.hpp"
#include "dunmo/penalty/penalty.hpp"

namespace dunmo::fixture {

// KKT of datafit + penalty at beta, coordinate by coordinate: beta_j must be a fixed point of
// its proximal gradient step, |prox(beta_j - g_j / L_j, 1 / L_j) - beta_j| <= tol. For the
// lasso this is |g_j| <= lambda w_j at beta_j = 0 and g_j + lambda w_j sign(beta_j) = 0 elsewhere;
// for MCP and SCAD it is stationarity of the coordinate problem.
inline void expect_kkt(const design::DesignMatrix& X, const datafit::Datafit& f,
                       const penalty::Penalty& pen, const Vector& beta, double tol,
                       const std::string& what) {
    const Vector r = f.init_residual(X, beta);
    const Vector g = f.full_grad(X, r);
    for (std::size_t j = 0; j < beta.size(); ++j) {
        const double L = f.coord_lipschitz(X, j);
        if (L == 0.0) continue;
        const double step = pen.prox_coord(j, beta[j] - g[j] / L, 1.0 / L) - beta[j];
        EXPECT_LE(std::fabs(step), tol) << what << " feature " << j << " beta " << beta[j]
                                        << " grad " << g[j];
    }
}

// Lasso subgradient form of the same conditions, with weights w (l1 weights).
inline void expect_lasso_kkt(const Vector& g, const Vector& beta, const Vector& w, double lam,
                             double tol, const std::string& what) {
    for (std::size_t j = 0; j < beta.size(); ++j) {
        if (beta[j] == 0.0)
            EXPECT_LE(std::fabs(g[j]), lam * w[j] + tol) << what << " feature " << j;
        else
            EXPECT_NEAR(g[j] + lam * w[j] * (beta[j] > 0 ? 1.0 : -1.0), 0.0, tol)
                << what << " feature " << j;
    }
}

}  // namespace dunmo::fixture
