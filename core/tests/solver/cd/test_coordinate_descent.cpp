// Coordinate descent solutions: the optimality conditions on every separable penalty, warm
// starts on working sets, pair sweeps, sample weights as repeated rows, the bound a solve
// reports on its coordinates' residuals, floored constants that keep a concave step in its
// basin, and the same solve from every column form (dense, CSC, column-scaled, Gram, the
// interface).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "dunmo/design/standardized.hpp"
#include "dunmo/penalty/floored_steps.hpp"
#include "dunmo/penalty/separable.hpp"
#include "dunmo/solver/cd/coordinate_descent.hpp"
#include "support/design_files.hpp"
#include "support/forwarding.hpp"
#include "support/kkt.hpp"
#include "support/lasso_problem.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::solver;
using datafit::LeastSquares;
using design::DenseMatrix;
using penalty::ElasticNet;
using penalty::Mcp;
using penalty::Scad;
using Problem = testref::LassoProblem;
using testref::lasso_problem;

TEST(CoordinateDescent, SolutionsSatisfyKktWithAndWithoutAnderson) {
    const Problem pb = lasso_problem(40, 15, 10);
    const double lam = 0.1;
    const Vector w(15, 1.0);
    const ElasticNet lasso(w, lam, 1.0), enet(w, lam, 0.5);
    const Mcp mcp(w, lam, 3.0);
    const Scad scad(w, lam, 3.7);
    const penalty::Penalty* pens[] = {&lasso, &enet, &mcp, &scad};
    for (const penalty::Penalty* pen : pens) {
        Vector objs;
        std::vector<Vector> betas;
        for (std::optional<std::size_t> acc : {std::optional<std::size_t>{}, {2}, {5}}) {
            const CdConfig cfg{.acceleration = acc, .max_iter = 5000, .tol = 1e-12};
            const CdSolveResult r = cd_solve(pb.X, pb.f, *pen, cfg);
            EXPECT_TRUE(r.converged);
            testref::expect_kkt(pb.X, pb.f, *pen, r.beta, 1e-9, "cd");
            objs.push_back(r.objective);
            betas.push_back(r.beta);
        }
        // Anderson changes the route, not the answer (these problems have one local solution
        // reachable from zero)
        for (std::size_t k = 1; k < objs.size(); ++k) {
            EXPECT_NEAR(objs[k], objs[0], 1e-10);
            for (std::size_t j = 0; j < 15; ++j) EXPECT_NEAR(betas[k][j], betas[0][j], 1e-7);
        }
    }
    // the lasso in subgradient form
    const CdSolveResult r = cd_solve(pb.X, pb.f, lasso, {.max_iter = 5000, .tol = 1e-13});
    const Vector g = pb.f.full_grad(pb.X, pb.f.init_residual(pb.X, r.beta));
    testref::expect_lasso_kkt(g, r.beta, w, lam, 1e-9, "lasso");
}

TEST(CoordinateDescent, WarmStartedSubsetsLetZeroCoordinatesEnter) {
    // Warm starts down a lambda sequence on a working set of every other feature: most of the
    // set is zero when a solve starts and several of its zeros must enter. At every solve the
    // whole set is optimal (zeros included) and the features outside it never move; dense,
    // sparse and interface forms take the same route.
    const std::size_t n = 30, p = 40;
    std::mt19937_64 rng(17);
    const Matrix x = testref::correlated_matrix(n, p, 8, 0.7, rng);
    const Vector y = testref::sparse_response(x, 8, 18);
    const DenseMatrix X{Matrix(x)};
    const design::SparseCSC S = testref::csc_of(x);
    const testref::Forwarding F(X);
    const LeastSquares f(y);
    IndexVector ws;
    for (std::size_t j = 0; j < p; j += 2) ws.push_back(j);
    const Vector w(p, 1.0);
    for (auto acc : {std::optional<std::size_t>{}, std::optional<std::size_t>{3}}) {
        Vector beta(p, 0.0);
        for (double lam : {0.5, 0.2, 0.08, 0.03, 0.01}) {
            const ElasticNet pen(w, lam, 1.0);
            const CdConfig cfg{.acceleration = acc, .max_iter = 20000, .tol = 1e-12};
            const std::size_t before = static_cast<std::size_t>(
                std::count_if(ws.begin(), ws.end(), [&](std::size_t j) { return beta[j] != 0; }));
            const CdResult a = cd_solve_subset(beta, ws, X, f, pen, cfg);
            const CdResult b = cd_solve_subset(beta, ws, S, f, pen, cfg);
            const CdResult c = cd_solve_subset(beta, ws, F, f, pen, cfg);
            ASSERT_TRUE(a.converged) << lam;
            // (the dense fast path fuses each update into the next column's read: the
            // interface's solve to rounding)
            for (std::size_t j = 0; j < p; ++j) {
                EXPECT_NEAR(a.beta[j], b.beta[j], 1e-9);
                EXPECT_NEAR(a.beta[j], c.beta[j], 1e-9);
            }
            const Vector g = f.full_grad(X, f.init_residual(X, a.beta));
            std::size_t after = 0;
            for (std::size_t j : ws) {
                after += a.beta[j] != 0.0;
                const double v = a.beta[j] == 0.0
                                     ? std::max(0.0, std::fabs(g[j]) - lam)
                                     : std::fabs(g[j] + lam * (a.beta[j] > 0 ? 1 : -1));
                EXPECT_LT(v, 1e-9) << lam << " " << j;
            }
            for (std::size_t j = 1; j < p; j += 2) EXPECT_EQ(a.beta[j], beta[j]);
            if (lam < 0.5) {
                EXPECT_GT(after, before) << lam;  // features entered
            }
            beta = a.beta;
        }
    }
}

TEST(CoordinateDescent, PairSweepsOnCorrelatedWeightedColumnsSolveTheSameLasso) {
    // Weighted least squares (weights 0.1 to 8, as a GLM's working weights) on AR(1) columns,
    // neighbours correlated 0.8: the dense route sweeps in pairs, the interface route one
    // coordinate at a time. Both reach the same lasso solution, meeting its conditions to
    // 1e-9, the pairs in fewer sweeps; an intercept-like free column (weight 0) and a zero
    // column join the sweeps. At loose tolerances, the bound the converging sweep leaves on
    // each working coordinate's residual holds at the point returned. On independent columns
    // (few coupled pairs: the sweeps after the first go one coordinate at a time) the same.
    for (const double rho : {0.8, 0.0}) {
        const std::size_t n = 300, p = 40;
        std::mt19937_64 rng(41);
        std::normal_distribution<double> nd(0.0, 1.0);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        Matrix x(n, p);
        for (std::size_t i = 0; i < n; ++i) {
            x(i, 0) = nd(rng);
            for (std::size_t j = 1; j < p; ++j)
                x(i, j) = rho * x(i, j - 1) + std::sqrt(1.0 - rho * rho) * nd(rng);
            x(i, p - 1) = 1.0;  // the free column
            x(i, 7) = 0.0;      // a zero column
        }
        Vector beta_true(p, 0.0);
        for (std::size_t j : {2, 3, 10, 11, 12, 25}) beta_true[j] = (j % 2 ? 1.0 : -0.7);
        Vector y(n), sw(n);
        for (std::size_t i = 0; i < n; ++i) {
            double eta = 0.0;
            for (std::size_t j = 0; j < p; ++j) eta += x(i, j) * beta_true[j];
            y[i] = eta + nd(rng);
            sw[i] = 0.1 * std::exp(std::log(80.0) * unit(rng));
        }
        const DenseMatrix X{Matrix(x)};
        const testref::Forwarding F(X);
        const LeastSquares f(y, sw);
        Vector w(p, 1.0);
        w[p - 1] = 0.0;
        IndexVector ws(p);
        std::iota(ws.begin(), ws.end(), std::size_t{0});
        for (const double lam : {0.3, 0.05, 0.005}) {
            const ElasticNet pen(w, lam, 1.0);
            const CdConfig tight{.acceleration = {}, .max_iter = 50000, .tol = 1e-12};
            const CdResult a = cd_solve_subset(Vector(p, 0.0), ws, X, f, pen, tight);
            const CdResult b = cd_solve_subset(Vector(p, 0.0), ws, F, f, pen, tight);
            ASSERT_TRUE(a.converged && b.converged) << lam;
            for (std::size_t j = 0; j < p; ++j) EXPECT_NEAR(a.beta[j], b.beta[j], 1e-9) << lam;
            const Vector g = f.full_grad(X, f.init_residual(X, a.beta));
            testref::expect_lasso_kkt(g, a.beta, w, lam, 1e-9, "pairs");
            EXPECT_EQ(a.beta[7], 0.0);
            if (rho > 0.0 && lam < 0.01) {
                EXPECT_LT(a.iters, b.iters) << lam;
            } else if (rho > 0.0) {
                EXPECT_LE(a.iters, b.iters) << lam;
            }
            for (const double tol : {1e-2, 1e-4}) {
                const CdResult c =
                    cd_solve_subset(Vector(p, 0.0), ws, X, f, pen, {.max_iter = 5000, .tol = tol});
                ASSERT_TRUE(c.converged);
                ASSERT_EQ(c.coordinate_kkt.size(), p);
                const Vector gc = f.full_grad(X, f.init_residual(X, c.beta));
                for (std::size_t j = 0; j < p; ++j) {
                    const double level = lam * w[j];
                    const double residual =
                        c.beta[j] == 0.0 ? std::max(0.0, std::fabs(gc[j]) - level)
                                         : std::fabs(gc[j] + level * (c.beta[j] > 0 ? 1.0 : -1.0));
                    EXPECT_LE(residual, c.coordinate_kkt[j] * (1.0 + 1e-9) + 1e-12)
                        << lam << " " << tol << " " << j;
                }
            }
        }
    }
}

TEST(CoordinateDescent, GramFormAgreesWithDenseForm) {
    // Gram-form CD on G = X^T X / n and xty = X^T y / n solves the same lasso
    const std::size_t n = 30, p = 8;
    const Matrix x = testref::random_matrix(n, p, 20);
    const Vector y = testref::sparse_response(x, 3, 21);
    Matrix gram(p, p);
    Vector xty(p, 0.0), diag(p);
    for (std::size_t a = 0; a < p; ++a) {
        for (std::size_t b = 0; b < p; ++b) {
            double s = 0.0;
            for (std::size_t i = 0; i < n; ++i) s += x(i, a) * x(i, b);
            gram(a, b) = s / static_cast<double>(n);
        }
        for (std::size_t i = 0; i < n; ++i) xty[a] += x(i, a) * y[i] / static_cast<double>(n);
        diag[a] = gram(a, a);
    }
    const DenseMatrix X{Matrix(x)};
    const design::GramDesign G{std::move(gram)};
    const ElasticNet pen(Vector(p, 1.0), 0.05, 1.0);
    const CdConfig cfg{.acceleration = {}, .max_iter = 10000, .tol = 1e-13};
    const CdSolveResult dense = cd_solve(X, LeastSquares(y), pen, cfg);
    const CdSolveResult gf = cd_solve(G, datafit::GramLeastSquares(xty, diag), pen, cfg);
    ASSERT_TRUE(dense.converged && gf.converged);
    for (std::size_t j = 0; j < p; ++j) EXPECT_NEAR(dense.beta[j], gf.beta[j], 1e-9);
}

TEST(CoordinateDescent, SampleWeightsSolveTheWeightedProblem) {
    // integer weights are row repetitions: weights (2, 1, ...) equal duplicating row 0
    const std::size_t n = 15, p = 5;
    const Matrix x = testref::random_matrix(n, p, 50);
    const Vector y = testref::sparse_response(x, 2, 51);
    Vector sw(n, 1.0);
    sw[0] = 3.0;
    Matrix xd(n + 2, p);
    Vector yd(n + 2);
    for (std::size_t i = 0; i < n + 2; ++i) {
        const std::size_t src = i < n ? i : 0;
        for (std::size_t j = 0; j < p; ++j) xd(i, j) = x(src, j);
        yd[i] = y[src];
    }
    // the weighted loss divides by n, the duplicated one by n + 2: scale lambda to match
    const double lam = 0.05;
    const CdConfig cfg{.max_iter = 10000, .tol = 1e-13};
    const CdSolveResult a = cd_solve(DenseMatrix{Matrix(x)}, LeastSquares(y, sw),
                                     ElasticNet(Vector(p, 1.0), lam, 1.0), cfg);
    const CdSolveResult b =
        cd_solve(DenseMatrix{std::move(xd)}, LeastSquares(yd),
                 ElasticNet(Vector(p, 1.0), lam * static_cast<double>(n) / (n + 2.0), 1.0), cfg);
    for (std::size_t j = 0; j < p; ++j) EXPECT_NEAR(a.beta[j], b.beta[j], 1e-9);
}

TEST(CoordinateDescent, DenseFastPathGivesTheInterfaceNumbers) {
    const std::size_t n = 33, p = 12;
    const Matrix x = testref::random_matrix(n, p, 60);
    const DenseMatrix X{Matrix(x)};
    const testref::Forwarding F(X);
    const Vector y = testref::sparse_response(x, 3, 61);
    Vector sw = testref::random_vector(n, 62);
    for (double& v : sw) v = std::fabs(v);
    // (the fast path applies a column's update within its read of the next column, rounding
    // d x_ij before the add where the BLAS update may fuse them, and sums its dots in its own
    // order: the same solve to rounding)
    for (const LeastSquares& f : {LeastSquares(y), LeastSquares(y, sw)})
        for (auto acc : {std::optional<std::size_t>{}, std::optional<std::size_t>{4}}) {
            const Scad pen(Vector(p, 1.0), 0.05, 3.7);
            const CdConfig cfg{.acceleration = acc, .max_iter = 50, .tol = 1e-10};
            const CdSolveResult a = cd_solve(X, f, pen, cfg);
            const CdSolveResult b = cd_solve(F, f, pen, cfg);
            EXPECT_EQ(a.iters, b.iters);
            for (std::size_t j = 0; j < p; ++j) EXPECT_NEAR(a.beta[j], b.beta[j], 1e-12);
            EXPECT_NEAR(a.objective, b.objective, 1e-14);
        }
}

TEST(CoordinateDescent, SparseFastPathGivesTheInterfaceNumbers) {
    // a sparse x whose columns hold from 0 to n stored entries (the kernels' partial sums and
    // their remainder loop), plain and under the column-scaling adapter
    const std::size_t n = 23, p = 14;
    Matrix x = testref::random_matrix(n, p, 70);
    for (std::size_t j = 0; j < p; ++j)
        for (std::size_t i = 0; i < n; ++i)
            if ((i * 7 + j * 3) % (j % 5 + 1) != 0 || j == 4) x(i, j) = 0.0;
    const Vector y = testref::sparse_response(x, 3, 71);
    Vector sw = testref::random_vector(n, 72);
    for (double& v : sw) v = std::fabs(v);
    Vector scale(p);
    for (std::size_t j = 0; j < p; ++j) scale[j] = 0.3 + 0.2 * static_cast<double>(j);
    std::vector<design::DesignPtr> designs;
    designs.push_back(std::make_unique<design::SparseCSC>(testref::csc_of(x)));
    designs.push_back(std::make_unique<design::Standardized>(
        std::make_unique<design::SparseCSC>(testref::csc_of(x)), scale));
    for (const design::DesignPtr& X : designs) {
        const testref::Forwarding F(*X);
        for (const LeastSquares& f : {LeastSquares(y), LeastSquares(y, sw)})
            for (auto acc : {std::optional<std::size_t>{}, std::optional<std::size_t>{4}}) {
                const ElasticNet pen(Vector(p, 1.0), 0.02, 0.8);
                const CdConfig cfg{.acceleration = acc, .max_iter = 50, .tol = 1e-10};
                const CdSolveResult a = cd_solve(*X, f, pen, cfg);
                const CdSolveResult b = cd_solve(F, f, pen, cfg);
                EXPECT_EQ(a.beta, b.beta);
                EXPECT_EQ(a.iters, b.iters);
                EXPECT_EQ(a.objective, b.objective);
            }
    }
}

TEST(CoordinateGradients, OneReadGivesTheLossGradientsAndConstants) {
    // every column form of the sweeps (dense, dense with one tie group, CSC with 32-bit rows,
    // CSC under the scaling adapter, the interface) against the loss's own coord_grad and
    // coord_lipschitz, on a working set in no particular order
    const std::size_t n = 29, p = 11;
    Matrix x = testref::random_matrix(n, p, 80);
    for (std::size_t j = 0; j < p; ++j)
        for (std::size_t i = 0; i < n; ++i)
            if ((i + 2 * j) % 3 == 0) x(i, j) = 0.0;
    const Vector y = testref::random_vector(n, 81);
    Vector sw = testref::random_vector(n, 82);
    for (double& v : sw) v = 0.1 + std::fabs(v);
    Vector scale(p);
    for (std::size_t j = 0; j < p; ++j) scale[j] = 0.5 + 0.1 * static_cast<double>(j);
    std::vector<design::DesignPtr> designs;
    designs.push_back(std::make_unique<DenseMatrix>(Matrix(x)));
    designs.push_back(std::make_unique<design::SparseCSC>(testref::csc_of(x)));
    designs.push_back(std::make_unique<design::Standardized>(
        std::make_unique<design::SparseCSC>(testref::csc_of(x)), scale));
    const std::vector<std::size_t> ws{7, 0, 3, 10, 4};
    Vector beta(p, 0.0);
    beta[0] = 0.4;
    beta[3] = -1.2;
    beta[10] = 0.7;
    beta[5] = 2.0;  // outside the working set: not in the product
    for (const design::DesignPtr& X : designs) {
        const testref::Forwarding F(*X);
        for (const LeastSquares& f :
             {LeastSquares(y), LeastSquares(y, sw), LeastSquares(y, sw, 1)}) {
            const Vector r = f.init_residual(*X, beta);
            for (const DesignMatrix* D : {static_cast<const DesignMatrix*>(X.get()),
                                          static_cast<const DesignMatrix*>(&F)}) {
                Vector g, L, eta(n, 1.0);
                coordinate_gradients(*D, f, ws, r, g, L, &beta, &eta);
                ASSERT_EQ(g.size(), ws.size());
                ASSERT_EQ(L.size(), ws.size());
                // the product of the same pass: 1 + X[:, ws] beta[ws] (the scaled columns
                // under the adapter)
                const bool scaled = X.get() == designs.back().get();
                for (std::size_t i = 0; i < n; ++i) {
                    double e = 1.0;
                    for (std::size_t j : ws) e += x(i, j) / (scaled ? scale[j] : 1.0) * beta[j];
                    EXPECT_NEAR(eta[i], e, 1e-12 * (1.0 + std::fabs(e))) << i;
                }
                for (std::size_t k = 0; k < ws.size(); ++k) {
                    const double g0 = f.coord_grad(*X, ws[k], r);
                    const double L0 = f.coord_lipschitz(*X, ws[k]);
                    EXPECT_NEAR(g[k], g0, 1e-12 * (1.0 + std::fabs(g0))) << k;
                    EXPECT_NEAR(L[k], L0, 1e-12 * (1.0 + L0)) << k;
                }
            }
        }
    }
}

TEST(CoordinateDescent, KktBoundHoldsAtTheReturnedPoint) {
    // The bound a converged solve reports on every working coordinate's optimality residual
    // |g_j + s_j| (elastic net: the ridge term in g, s_j the nearest l1 subgradient), against
    // the residual computed afresh; loose tolerances make it far from zero. A model tied in one
    // sample (the Cox model's) reports one where its columns are swept centred (dense and CSC
    // designs), and none where its residual is settled after each update (other designs).
    const std::size_t n = 40, p = 16;
    Matrix x = testref::random_matrix(n, p, 90);
    for (std::size_t j = 0; j < p; j += 3)
        for (std::size_t i = 0; i < n; i += 2) x(i, j) = 0.0;
    // columns on scales far apart, and two nearly equal ones (where an update moves the other's
    // gradient by nearly the most the bound allows)
    for (std::size_t i = 0; i < n; ++i) {
        x(i, 5) *= 30.0;
        x(i, 9) = x(i, 8) * (1.0 + 1e-3 * static_cast<double>(i % 3));
    }
    const Vector y = testref::sparse_response(x, 4, 91);
    Vector sw = testref::random_vector(n, 92);
    for (double& v : sw) v = 0.2 + std::fabs(v);
    std::vector<design::DesignPtr> designs;
    designs.push_back(std::make_unique<DenseMatrix>(Matrix(x)));
    designs.push_back(std::make_unique<design::SparseCSC>(testref::csc_of(x)));
    const std::vector<std::size_t> ws{0, 2, 3, 5, 8, 9, 12, 15};
    const double lam = 0.05, alpha = 0.7;
    const ElasticNet pen(Vector(p, 1.0), lam, alpha);
    for (const design::DesignPtr& X : designs)
        for (const LeastSquares& f : {LeastSquares(y), LeastSquares(y, sw), LeastSquares(y, sw, 1)})
            for (double tol : {1e-1, 1e-3, 1e-8}) {
                const CdConfig cfg{.acceleration = 4, .max_iter = 500, .tol = tol};
                const CdResult r = cd_solve_subset(Vector(p, 0.0), ws, *X, f, pen, cfg);
                ASSERT_TRUE(r.converged);
                ASSERT_TRUE(std::isfinite(r.kkt_bound));
                const Vector res = f.init_residual(*X, r.beta);
                double worst = 0.0;
                for (std::size_t j : ws) {
                    const double g = f.coord_grad(*X, j, res) + lam * (1.0 - alpha) * r.beta[j];
                    const double a = lam * alpha;
                    const double v = r.beta[j] != 0.0 ? std::fabs(g + std::copysign(a, r.beta[j]))
                                                      : std::fmax(std::fabs(g) - a, 0.0);
                    worst = std::fmax(worst, v);
                }
                EXPECT_LE(worst, r.kkt_bound + 1e-12) << tol;
            }
    const DenseMatrix X{Matrix(x)};
    const testref::Forwarding F(X);
    const CdResult tied = cd_solve_subset(Vector(p, 0.0), ws, F, LeastSquares(y, sw, 1), pen,
                                          CdConfig{.max_iter = 500, .tol = 1e-6});
    EXPECT_TRUE(tied.converged);
    EXPECT_TRUE(std::isinf(tied.kkt_bound));
}

TEST(CoordinateDescent, SparseSweepsThatTakeInZerosNearEnteringStayOptimal) {
    // A sparse design down a lambda grid from warm starts, the working set every feature: at
    // each solve zeros leave zero as the others move, and on CSC columns those near leaving
    // are swept with the non-zero part. Whatever the tolerance, a converged solve's point
    // meets the bound it reports on every coordinate's optimality residual, the features
    // that must enter do, and it agrees with the dense form's solve to the tolerance.
    const std::size_t n = 60, p = 120;
    std::mt19937_64 rng(23);
    Matrix x = testref::correlated_matrix(n, p, 6, 0.6, rng);
    std::bernoulli_distribution keep(0.3);
    for (std::size_t j = 0; j < p; ++j)
        for (std::size_t i = 0; i < n; ++i)
            if (!keep(rng)) x(i, j) = 0.0;
    const Vector y = testref::sparse_response(x, 12, 24);
    const DenseMatrix X{Matrix(x)};
    const design::SparseCSC S = testref::csc_of(x);
    const LeastSquares f(y);
    IndexVector ws(p);
    std::iota(ws.begin(), ws.end(), std::size_t{0});
    const Vector w(p, 1.0);
    for (double tol : {1e-2, 1e-4, 1e-9}) {
        Vector beta(p, 0.0);
        std::size_t entered = 0;  // along the grid
        for (double lam : {0.3, 0.15, 0.08, 0.04, 0.02, 0.01}) {
            const ElasticNet pen(w, lam, 1.0);
            const CdConfig cfg{.acceleration = 5, .max_iter = 5000, .tol = tol};
            const CdResult a = cd_solve_subset(beta, ws, S, f, pen, cfg);
            const CdResult b = cd_solve_subset(beta, ws, X, f, pen, cfg);
            ASSERT_TRUE(a.converged) << tol << " " << lam;
            ASSERT_TRUE(b.converged) << tol << " " << lam;
            const Vector g = f.full_grad(S, f.init_residual(S, a.beta));
            double worst = 0.0;
            for (std::size_t j = 0; j < p; ++j) {
                const double v = a.beta[j] == 0.0 ? std::fmax(std::fabs(g[j]) - lam, 0.0)
                                                  : std::fabs(g[j] + std::copysign(lam, a.beta[j]));
                worst = std::fmax(worst, v);
                entered += beta[j] == 0.0 && a.beta[j] != 0.0;
            }
            EXPECT_LE(worst, a.kkt_bound + 1e-12) << tol << " " << lam;
            for (std::size_t j = 0; j < p; ++j)
                EXPECT_NEAR(a.beta[j], b.beta[j], 100.0 * tol) << tol << " " << lam << " " << j;
            beta = a.beta;
        }
        EXPECT_GT(entered, 20u) << tol;
    }
}

// One column with L = 0.2 under SCAD (a = 3.7, lambda = 1, concavity 1 / 2.7): the coordinate
// problem L (b - 5.5)^2 / 2 + scad(b) is not convex, with a local minimum at 0.5 (objective 3)
// and the global one at 5.5 (2.35). The exact coordinate step jumps to 5.5; a floored one
// stays at a stationary point of the basin it starts in.
TEST(CoordinateDescent, FlooredConstantsKeepTheStepInItsBasin) {
    const double c = std::sqrt(0.2);
    Matrix x(4, 1);
    for (std::size_t i = 0; i < 4; ++i) x(i, 0) = c;
    const DenseMatrix X(std::move(x));
    const testref::Forwarding F(X);
    const LeastSquares f(Vector(4, 5.5 * c));
    const Scad scad(Vector{1.0}, 1.0, 3.7);
    EXPECT_DOUBLE_EQ(scad.concavity(0), 1.0 / 2.7);
    EXPECT_EQ(Scad(Vector{0.0}, 1.0, 3.7).concavity(0), 0.0);  // unpenalized: no concavity
    EXPECT_EQ(Mcp(Vector{2.0}, 0.5, 3.0).concavity(0), 1.0 / 3.0);
    const penalty::FlooredSteps floored(scad);
    const CdConfig cfg{.acceleration = 5, .max_iter = 1000, .tol = 1e-12};
    const std::vector<std::size_t> ws{0};
    for (const design::DesignMatrix* d : {static_cast<const design::DesignMatrix*>(&X),
                                          static_cast<const design::DesignMatrix*>(&F)}) {
        EXPECT_NEAR(cd_solve_subset(Vector{0.5}, ws, *d, f, scad, cfg).beta[0], 5.5, 1e-12);
        const CdResult local = cd_solve_subset(Vector{0.5}, ws, *d, f, floored, cfg);
        EXPECT_TRUE(local.converged);
        EXPECT_NEAR(local.beta[0], 0.5, 1e-10);
        const CdResult near = cd_solve_subset(Vector{0.3}, ws, *d, f, floored, cfg);
        EXPECT_NEAR(near.beta[0], 0.5, 1e-10);  // to the basin's stationary point
        EXPECT_NEAR(cd_solve_subset(Vector{5.0}, ws, *d, f, floored, cfg).beta[0], 5.5, 1e-10);
    }
}
