// Optimality (KKT) checks shared by the core tests, computed independently of the solvers:
// the proximal fixed point of a separable penalty, the lasso subgradient conditions, the
// group-penalty conditions of least squares, and the scalar conditions of the GLM losses.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "dunmo/datafit/datafit.hpp"
#include "dunmo/datafit/glm.hpp"
#include "dunmo/groups.hpp"
#include "dunmo/penalty/penalty.hpp"

namespace dunmo::testref {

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
        EXPECT_LE(std::fabs(step), tol)
            << what << " feature " << j << " beta " << beta[j] << " grad " << g[j];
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

// Gradient of ||X beta - y||^2 / (2n): X^T (X beta - y) / n, computed from scratch.
inline Vector ls_gradient(const Matrix& x, const Vector& y, std::span<const double> beta) {
    const std::size_t n = x.rows(), p = x.cols();
    Vector r(n, 0.0), g(p, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < p; ++j) r[i] += x(i, j) * beta[j];
        r[i] -= y[i];
    }
    for (std::size_t j = 0; j < p; ++j) {
        for (std::size_t i = 0; i < n; ++i) g[j] += x(i, j) * r[i];
        g[j] /= static_cast<double>(n);
    }
    return g;
}

// X^T diag(w) (X beta - y) / n, from scratch.
inline Vector weighted_gradient(const Matrix& x, const Vector& y, const Vector& w,
                                const Vector& beta) {
    const std::size_t n = x.rows(), p = x.cols();
    Vector g(p, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        double r = -y[i];
        for (std::size_t j = 0; j < p; ++j) r += x(i, j) * beta[j];
        for (std::size_t j = 0; j < p; ++j) g[j] += w[i] * r * x(i, j) / static_cast<double>(n);
    }
    return g;
}

inline double soft(double z, double s) { return z > s ? z - s : (z < -s ? z + s : 0.0); }

// The convex group penalty whose optimality conditions kkt_violation measures.
struct GroupKkt {
    enum class Kind { Lasso, ElasticNet, SparseGroup } kind = Kind::Lasso;
    Vector gw;           // group weights
    Vector cw;           // per-feature coordinate weights (sparse-group; empty = ones)
    double alpha = 1.0;  // elastic-net / sparse-group mixing
};

// Largest violation of the optimality conditions of loss + pen at lambda, given the loss
// gradient g at beta: zero groups must have their gradient inside the subdifferential at 0,
// non-zero groups must be stationary. NaN when a group's measure is NaN.
inline double group_kkt_violation_at(std::span<const double> g, std::span<const double> beta,
                                     const Groups& groups, const GroupKkt& k, double lam) {
    double worst = 0.0;
    for (std::size_t gi = 0; gi < groups.n_groups(); ++gi) {
        const auto members = groups.members(gi);
        double nb = 0.0;
        for (std::size_t j : members) nb += beta[j] * beta[j];
        nb = std::sqrt(nb);
        const double w = k.gw[gi];
        auto cwj = [&](std::size_t j) { return k.cw.empty() ? 1.0 : k.cw[j]; };
        double v = 0.0;
        if (k.kind == GroupKkt::Kind::SparseGroup) {
            const double l1 = lam * k.alpha, l2 = lam * (1.0 - k.alpha) * w;
            if (nb == 0.0) {
                double s = 0.0;
                for (std::size_t j : members) {
                    const double t = soft(g[j], l1 * cwj(j));
                    s += t * t;
                }
                v = std::max(0.0, std::sqrt(s) - l2);
            } else {
                for (std::size_t j : members) {
                    const double e =
                        beta[j] == 0.0 ? std::max(0.0, std::fabs(g[j] + 0.0) - l1 * cwj(j))
                                       : std::fabs(g[j] + l1 * cwj(j) * (beta[j] > 0 ? 1.0 : -1.0) +
                                                   l2 * beta[j] / nb);
                    v = std::max(v, e);
                }
            }
        } else {
            const double a = k.kind == GroupKkt::Kind::Lasso ? 1.0 : k.alpha;
            if (nb == 0.0) {
                double s = 0.0;
                for (std::size_t j : members) s += g[j] * g[j];
                v = std::max(0.0, std::sqrt(s) - lam * a * w);
            } else {
                double s = 0.0;
                for (std::size_t j : members) {
                    const double e = g[j] + lam * w * (a * beta[j] / nb + (1.0 - a) * beta[j]);
                    s += e * e;
                }
                v = std::sqrt(s);
            }
        }
        if (std::isnan(v)) return v;
        worst = std::max(worst, v);
    }
    return worst;
}

// The same for least squares ||X beta - y||^2/(2n), its gradient computed from scratch,
// independently of the solvers.
inline double kkt_violation(const Matrix& x, const Vector& y, std::span<const double> beta,
                            const Groups& groups, const GroupKkt& k, double lam) {
    return group_kkt_violation_at(ls_gradient(x, y, beta), beta, groups, k, lam);
}

// Derivative of the separable penalty at u != 0 (sign included), and its bound at u = 0.
struct ScalarPenaltyKkt {
    std::function<double(double u, double lam_j)> slope;
};

inline ScalarPenaltyKkt mcp_kkt(double gamma) {
    return {[gamma](double u, double l) {
        const double a = std::fabs(u);
        return std::copysign(std::fmax(l - a / gamma, 0.0), u);
    }};
}

inline ScalarPenaltyKkt scad_kkt(double a) {
    return {[a](double u, double l) {
        const double v = std::fabs(u);
        double d = 0.0;
        if (v <= l)
            d = l;
        else if (v <= a * l)
            d = (a * l - v) / (a - 1.0);
        return std::copysign(d, u);
    }};
}

// Largest violation of the KKT conditions of mean loss + sum_j p(beta_j; lambda w_j): at a zero
// coefficient |g_j| - lambda w_j, elsewhere |g_j + p'(beta_j)|.
inline double scalar_kkt_violation(const design::DesignMatrix& X, const datafit::GlmDatafit& loss,
                                   VecView beta, double lambda, VecView w,
                                   const ScalarPenaltyKkt& pen) {
    const Vector g = datafit::glm_gradient(X, beta, loss.surrogate_at(X, beta));
    double worst = 0.0;
    for (std::size_t j = 0; j < g.size(); ++j) {
        const double lj = lambda * w[j];
        const double v =
            beta[j] == 0.0 ? std::fabs(g[j]) - lj : std::fabs(g[j] + pen.slope(beta[j], lj));
        worst = std::fmax(worst, v);
    }
    return worst;
}

// Largest step toward stationarity under each coefficient's own curvature, in units of its
// column's spread, of sample-weighted least squares sum_i w_i (x_i . b - y_i)^2 / (2n) plus a
// group-norm penalty sum_g rho(||b_g||): over every group the norm of its members' steps
// u_j |v_j| / h_j (the group's violation is a vector: its norm, not its largest member), h_j =
// sum_i w_i x_ij^2 / n, u_j the column's root mean square and v_j the distance of minus the
// gradient from the subdifferential, gradient + slope(|b_g|) b_j / |b_g| in a non-zero group
// and the gradient's excess over the ball of radius slope(0) in a zero group.
inline double weighted_group_step(const Matrix& x, const Vector& y, const Vector& w,
                                  std::span<const double> b, const Groups& groups,
                                  const std::function<double(double)>& slope) {
    const std::size_t n = x.rows(), p = x.cols();
    const double nf = static_cast<double>(n);
    Vector r(n, 0.0);  // X b - y
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < p; ++j) r[i] += x(i, j) * b[j];
        r[i] -= y[i];
    }
    double worst = 0.0;
    for (std::size_t g = 0; g < groups.n_groups(); ++g) {
        const auto members = groups.members(g);
        double bn = 0.0, gn = 0.0, steps2 = 0.0;
        std::vector<double> grad;
        for (std::size_t j : members) {
            double s = 0.0;
            for (std::size_t i = 0; i < n; ++i) s += w[i] * x(i, j) * r[i];
            grad.push_back(s / nf);
            bn += b[j] * b[j];
            gn += grad.back() * grad.back();
        }
        bn = std::sqrt(bn);
        gn = std::sqrt(gn);
        const double c = slope(bn);
        for (std::size_t k = 0; k < members.size(); ++k) {
            const std::size_t j = members[k];
            const double v =
                bn > 0.0 ? grad[k] + c * b[j] / bn : (gn > c ? grad[k] * (1.0 - c / gn) : 0.0);
            double h = 0.0, u = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                h += w[i] * x(i, j) * x(i, j) / nf;
                u += x(i, j) * x(i, j) / nf;
            }
            const double step = std::sqrt(u) * std::fabs(v) / h;
            steps2 += step * step;
        }
        worst = std::fmax(worst, std::sqrt(steps2));
    }
    return worst;
}

}  // namespace dunmo::testref
