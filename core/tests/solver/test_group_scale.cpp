// Group solvers on columns of unequal spread: the exact step of an ill-conditioned group
// minimises its sparse-group subproblem (against a long proximal-gradient run written here),
// and the group paths on raw columns of mixed spread flag a lambda converged only where the
// optimality conditions hold in units of each column's spread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/penalty/group.hpp"
#include "dunmo/solver/block/block_cd.hpp"
#include "dunmo/solver/block_path.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "support/design_files.hpp"
#include "support/kkt.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::testref;
using dunmo::solver::block_cd_solve_subset;
using dunmo::solver::CdConfig;

namespace {

// Centred columns with spreads `sd` (population), correlated through a shared factor.
Matrix spread_columns(std::size_t n, const std::vector<double>& sd, double rho,
                      std::mt19937_64& rng) {
    const std::size_t p = sd.size();
    std::normal_distribution<double> nd(0.0, 1.0);
    Matrix x(n, p);
    for (std::size_t i = 0; i < n; ++i) {
        const double f = nd(rng);
        for (std::size_t j = 0; j < p; ++j)
            x(i, j) = std::sqrt(rho) * f + std::sqrt(1.0 - rho) * nd(rng);
    }
    for (std::size_t j = 0; j < p; ++j) {
        double mean = 0.0, ss = 0.0;
        for (std::size_t i = 0; i < n; ++i) mean += x(i, j);
        mean /= static_cast<double>(n);
        for (std::size_t i = 0; i < n; ++i) ss += (x(i, j) - mean) * (x(i, j) - mean);
        const double s = std::sqrt(ss / static_cast<double>(n));
        for (std::size_t i = 0; i < n; ++i) x(i, j) = (x(i, j) - mean) / s * sd[j];
    }
    return x;
}

// ||X b - y||^2 / (2n) + lam (alpha ||b||_1 + (1 - alpha) ||b||) for one group of all columns.
double sgl_objective(const Matrix& x, const Vector& y, const Vector& b, double lam, double alpha) {
    double loss = 0.0, l1 = 0.0, l2 = 0.0;
    for (std::size_t i = 0; i < x.rows(); ++i) {
        double r = -y[i];
        for (std::size_t j = 0; j < x.cols(); ++j) r += x(i, j) * b[j];
        loss += r * r;
    }
    for (double v : b) {
        l1 += std::fabs(v);
        l2 += v * v;
    }
    return loss / (2.0 * static_cast<double>(x.rows())) +
           lam * (alpha * l1 + (1.0 - alpha) * std::sqrt(l2));
}

// The same minimised by accelerated proximal gradient on the Gram matrix, many steps.
Vector sgl_reference(const Matrix& x, const Vector& y, double lam, double alpha) {
    const std::size_t n = x.rows(), p = x.cols();
    Matrix H(p, p);
    Vector c(p, 0.0);
    for (std::size_t a = 0; a < p; ++a) {
        for (std::size_t i = 0; i < n; ++i) c[a] += x(i, a) * y[i] / static_cast<double>(n);
        for (std::size_t b = 0; b < p; ++b)
            for (std::size_t i = 0; i < n; ++i)
                H(a, b) += x(i, a) * x(i, b) / static_cast<double>(n);
    }
    double L = 0.0;  // a bound on the top eigenvalue: the largest absolute row sum
    for (std::size_t a = 0; a < p; ++a) {
        double s = 0.0;
        for (std::size_t b = 0; b < p; ++b) s += std::fabs(H(a, b));
        L = std::max(L, s);
    }
    Vector b(p, 0.0), prev(p, 0.0), v(p, 0.0);
    for (int it = 1; it <= 300000; ++it) {
        Vector z(p);
        for (std::size_t a = 0; a < p; ++a) {
            double g = -c[a];
            for (std::size_t k = 0; k < p; ++k) g += H(a, k) * v[k];
            z[a] = soft(v[a] - g / L, lam * alpha / L);
        }
        double nz = 0.0;
        for (double e : z) nz += e * e;
        nz = std::sqrt(nz);
        const double s = lam * (1.0 - alpha) / L;
        for (double& e : z) e = nz <= s ? 0.0 : e * (1.0 - s / nz);
        prev = b;
        b = z;
        const double m = (it - 1.0) / (it + 2.0);
        for (std::size_t a = 0; a < p; ++a) v[a] = b[a] + m * (b[a] - prev[a]);
    }
    return b;
}

}  // namespace

TEST(ExactGroupStep, MinimisesTheSparseGroupSubproblemOfAnIllConditionedGroup) {
    // One group of three columns of spreads 1, 8 and 60 (curvature ratio 3 600, a proximal
    // step moves the first by 1/3 600 of its distance per sweep): with the group's curvature
    // the solver lands on the minimiser in a sweep or two, at a lambda where the group is zero,
    // one where an L1 kink holds a member at zero and one where all three move. The proximal
    // sweeps alone stop far from it under the same tolerance.
    std::mt19937_64 rng(7);
    const std::size_t n = 60;
    const Matrix x = spread_columns(n, {1.0, 8.0, 60.0}, 0.5, rng);
    const Vector y = response(x, Vector{0.9, 0.0, -0.01}, 0.3, rng);
    const RefDense X(x);
    const datafit::LeastSquares ls(y);
    const Groups groups = Groups::from_csr({0, 3}, all_indices(3));
    const solver::GroupCurvature curv = solver::group_curvature_cache(X, groups, true);
    ASSERT_TRUE(curv.eigen.has(0));
    const double alpha = 0.5;
    const CdConfig cfg{.max_iter = 50, .tol = 1e-9};
    // the smallest lambda at which the group is zero
    const double top = penalty::SparseGroupLasso(std::nullopt, Vector{1.0}, 1.0, alpha)
                           .zero_lambda(0, ls_gradient(x, y, Vector(3, 0.0)));
    for (const double share : {1.05, 0.3, 0.01}) {
        const double lam = share * top;
        const penalty::SparseGroupLasso pen(std::nullopt, Vector{1.0}, lam, alpha);
        const Vector ref = sgl_reference(x, y, lam, alpha);
        const auto r = block_cd_solve_subset(Vector(3, 0.0), all_indices(1), curv.lipschitz, X, ls,
                                             pen, groups, cfg, &curv.eigen);
        ASSERT_TRUE(r.converged) << lam;
        EXPECT_LE(r.iters, 3u) << lam;
        for (std::size_t j = 0; j < 3; ++j)
            EXPECT_NEAR(r.beta[j] * (j == 0   ? 1.0
                                     : j == 1 ? 8.0
                                              : 60.0),
                        ref[j] * (j == 0   ? 1.0
                                  : j == 1 ? 8.0
                                           : 60.0),
                        1e-7)
                << lam << " member " << j;
        EXPECT_LE(sgl_objective(x, y, r.beta, lam, alpha),
                  sgl_objective(x, y, ref, lam, alpha) + 1e-13)
            << lam;
        if (share > 1.0) {
            EXPECT_EQ(r.beta, Vector(3, 0.0));
        }
        if (share == 0.3) {
            EXPECT_EQ(std::count(r.beta.begin(), r.beta.end(), 0.0), 1) << lam;
        }
        // proximal steps with the group's top curvature: the same tolerance is met long before
        // the minimiser
        const auto plain = block_cd_solve_subset(Vector(3, 0.0), all_indices(1), curv.lipschitz, X,
                                                 ls, pen, groups, cfg);
        if (share == 0.01) {
            EXPECT_FALSE(plain.converged && std::fabs(plain.beta[0] - ref[0]) < 1e-4);
        }
    }
}

TEST(GroupPathScale, ConvergedLambdasMeetTheConditionsInSpreadUnits) {
    // Raw centred columns of spreads 12 and 4 400 in one group, 1 and 0.5 in another: each
    // lambda that the group lasso and sparse-group lasso paths flag converged at the default
    // tolerance meets the optimality conditions per coefficient to 1e-4 in units of its
    // column's spread (gradient / spread), the small-spread column included.
    std::mt19937_64 rng(11);
    const std::size_t n = 200;
    const std::vector<double> sd{12.0, 4400.0, 1.0, 0.5};
    const Matrix x = spread_columns(n, sd, 0.2, rng);
    Vector truth{0.6 / 12.0, -0.5 / 4400.0, 0.4, 0.0};
    const Vector y = response(x, truth, 0.5, rng);
    const RefDense X(x);
    const datafit::LeastSquares ls(y);
    const Groups groups = Groups::from_csr({0, 2, 4}, all_indices(4));
    solver::BlockPathConfig cfg;
    cfg.n_lambdas = 30;
    struct Kind {
        const char* name;
        penalty::GroupPenaltyBuilder builder;
        GroupKkt kkt;
    };
    const Vector gw{1.0, 1.0};
    for (const Kind& kind :
         {Kind{"group lasso", penalty::make_group_lasso(gw), {.gw = gw, .cw = {}, .alpha = 1.0}},
          Kind{"sparse-group lasso",
               penalty::make_sparse_group_lasso(gw, 0.5),
               {.kind = GroupKkt::Kind::SparseGroup, .gw = gw, .cw = {}, .alpha = 0.5}}}) {
        const solver::CdPathResult res = solver::solve_block_path(X, ls, kind.builder, groups, cfg);
        std::size_t flagged = 0;
        for (std::size_t k = 0; k < res.lambdas.size(); ++k) {
            if (!res.converged[k]) continue;
            ++flagged;
            const auto row = res.coefs.row(k);
            const Vector beta(row.begin(), row.end());
            const Vector g = ls_gradient(x, y, beta);
            // each coefficient's optimality residual over its column's spread (a zero group:
            // the distance of its gradient to the subdifferential, over its smaller spread)
            double worst = 0.0;
            for (std::size_t gi = 0; gi < 2; ++gi) {
                const auto members = groups.members(gi);
                double nb = 0.0;
                for (std::size_t m : members) nb += beta[m] * beta[m];
                nb = std::sqrt(nb);
                const double lam = res.lambdas[k];
                const double l1 = kind.kkt.kind == GroupKkt::Kind::SparseGroup ? lam * 0.5 : 0.0;
                const double l2 = kind.kkt.kind == GroupKkt::Kind::SparseGroup ? lam * 0.5 : lam;
                if (nb == 0.0) {
                    double s = 0.0;
                    for (std::size_t m : members) s += std::pow(soft(g[m], l1), 2);
                    // inside the ball: the whole group's gradient, in the smaller spread's units
                    double umin = sd[members[0]];
                    for (std::size_t m : members) umin = std::min(umin, sd[m]);
                    worst = std::max(worst, std::max(0.0, std::sqrt(s) - l2) / umin);
                    continue;
                }
                for (std::size_t m : members) {
                    const double e =
                        beta[m] == 0.0
                            ? std::max(0.0, std::fabs(g[m]) - l1)
                            : std::fabs(g[m] + l1 * (beta[m] > 0 ? 1.0 : -1.0) + l2 * beta[m] / nb);
                    worst = std::max(worst, e / sd[m]);
                }
            }
            EXPECT_LT(worst, 1e-4) << kind.name << " lambda " << k;
        }
        EXPECT_GT(flagged, res.lambdas.size() / 2) << kind.name;
    }
}

TEST(GroupPathScale, UncentredColumnsWithAnInterceptColumnMatchTheCentredFit) {
    // The same columns stored uncentred (means 2 000, 20 000 and 10 000 against spreads 12,
    // 4 400 and 1) as a CSC design with a column of ones in a group of its own, unpenalized:
    // the fit of every lambda flagged converged equals the fit of the centred columns (the
    // intercept absorbs the means) to 1e-5 in units of each column's spread. Along the
    // intercept's direction the raw problem is ill conditioned by mean^2 / spread^2 (1e8 for
    // the third column): group steps that leave the intercept behind stall there.
    std::mt19937_64 rng(13);
    const std::size_t n = 150;
    const std::vector<double> sd{12.0, 4400.0, 1.0, 0.5};
    const std::vector<double> mean{2000.0, 20000.0, 10000.0, 0.0};
    const Matrix xc = spread_columns(n, sd, 0.2, rng);
    const Vector y = response(xc, Vector{0.05, -1e-4, 0.4, 0.3}, 0.5, rng);
    Matrix raw(n, 4);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < 4; ++j) raw(i, j) = xc(i, j) + mean[j];
    const design::SparseCSC X = csc_of(with_ones_column(raw));
    const RefDense C(xc);
    Vector yc = y;
    double ym = 0.0;
    for (double v : y) ym += v / static_cast<double>(n);
    for (double& v : yc) v -= ym;
    const datafit::LeastSquares ls(y), lsc(yc);
    const Groups raw_groups = Groups::from_csr({0, 2, 4, 5}, all_indices(5));
    const Groups groups = Groups::from_csr({0, 2, 4}, all_indices(4));
    for (const double alpha : {1.0, 0.5}) {
        const Vector gw{1.0, 1.0};
        // (the intercept's coordinate weight 0: unpenalized)
        const penalty::GroupPenaltyBuilder builder =
            alpha == 1.0 ? penalty::make_group_lasso(Vector{1.0, 1.0, 0.0})
                         : penalty::GroupPenaltyBuilder([alpha](double lam) {
                               return std::make_unique<penalty::SparseGroupLasso>(
                                   std::vector<Vector>{{1.0, 1.0}, {1.0, 1.0}, {0.0}},
                                   Vector{1.0, 1.0, 0.0}, lam, alpha);
                           });
        const auto centred_builder = alpha == 1.0 ? penalty::make_group_lasso(gw)
                                                  : penalty::make_sparse_group_lasso(gw, alpha);
        solver::BlockPathConfig cfg;
        cfg.n_lambdas = 20;
        const solver::CdPathResult res = solver::solve_block_path(X, ls, builder, raw_groups, cfg);
        solver::BlockPathConfig tight = cfg;
        tight.lambdas = res.lambdas;
        tight.cd.tol = 1e-13;
        tight.cd.max_iter = 100000;
        const solver::CdPathResult ref =
            solver::solve_block_path(C, lsc, centred_builder, groups, tight);
        std::size_t flagged = 0;
        for (std::size_t k = 0; k < res.lambdas.size(); ++k) {
            if (!res.converged[k]) continue;
            ++flagged;
            for (std::size_t j = 0; j < 4; ++j)
                EXPECT_NEAR(res.coefs(k, j) * sd[j], ref.coefs(k, j) * sd[j], 1e-5)
                    << "alpha " << alpha << " lambda " << k << " column " << j;
        }
        EXPECT_GT(flagged, res.lambdas.size() / 2) << alpha;
    }
}
