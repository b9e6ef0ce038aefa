// Coordinate solves on the Gram of the working columns under MCP and SCAD: the penalties'
// smooth parts match finite differences, the solve reaches stationarity where coordinate
// descent stalls (collinear pairs, many columns), counts moves in the columns' spreads, and
// descends to stationary points of indefinite models.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "dunmo/datafit/cox.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/penalty/group.hpp"
#include "dunmo/penalty/separable.hpp"
#include "dunmo/solver/cd/coordinate_descent.hpp"
#include "dunmo/solver/block/block_cd.hpp"
#include "solver/gram/gram_block.hpp"
#include "dunmo/penalty/lla.hpp"
#include "dunmo/penalty/lla_steps.hpp"
#include "support/design_files.hpp"
#include "support/kkt.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::testref;
using dunmo::penalty::GroupPenalty;

namespace {

// Largest violation of the optimality conditions of a separable penalty at beta, g being the
// model's gradient there: |g_j| - lambda w_j at a zero, |g_j + p'(beta_j)| elsewhere.
double separable_violation(const Vector& g, const Vector& beta, double lam, const Vector& w,
                           const ScalarPenaltyKkt& kkt) {
    double viol = 0.0;
    for (std::size_t j = 0; j < beta.size(); ++j) {
        const double lj = lam * w[j];
        viol = std::fmax(
            viol, beta[j] == 0.0 ? std::fabs(g[j]) - lj : std::fabs(g[j] + kkt.slope(beta[j], lj)));
    }
    return viol;
}

}  // namespace

TEST(SmoothCoord, MatchesFiniteDifferencesOfMcpAndScad) {
    // Derivatives inside every piece (tangent, concave and flat) against central differences
    // of the value; a penalized zero is held at its kink, an unpenalized coefficient is free.
    const Vector w{1.0, 0.0, 2.5};
    const penalty::Mcp mcp(w, 0.4, 3.0);
    const penalty::Scad scad(w, 0.4, 3.7);
    const penalty::Penalty* pens[] = {&mcp, &scad};
    for (const penalty::Penalty* pen : pens) {
        for (const double b : {-5.0, -1.1, -0.7, -0.3, 0.05, 0.39, 0.8, 1.3, 4.0}) {
            for (std::size_t j = 0; j < 3; ++j) {
                const auto value = [&](double v) {
                    Vector x(3, 0.0);
                    x[j] = v;
                    return pen->value(x);
                };
                const auto c = pen->smooth_coord(j, b);
                ASSERT_TRUE(c.has_value());
                EXPECT_FALSE(c->held);
                EXPECT_EQ(c->kink_at_zero, w[j] > 0.0);
                const double h = 1e-6;
                EXPECT_NEAR(c->grad, (value(b + h) - value(b - h)) / (2 * h), 1e-7) << b << j;
                const double second =
                    (pen->smooth_coord(j, b + h)->grad - pen->smooth_coord(j, b - h)->grad) /
                    (2 * h);
                EXPECT_NEAR(c->hess, second, 1e-6) << b << " " << j;
            }
        }
        EXPECT_TRUE(pen->smooth_coord(0, 0.0)->held);
        EXPECT_FALSE(pen->smooth_coord(1, 0.0)->held);  // weight 0: no term
        EXPECT_FALSE(pen->smooth_coord(0, NAN).has_value());
    }
    // the elastic net offers no such form: its solves keep to coordinate sweeps
    EXPECT_FALSE(penalty::ElasticNet(w, 0.4, 1.0).smooth_coord(0, 1.0).has_value());
}

TEST(GramCoord, ReachesStationarityWhereCoordinateDescentStalls) {
    // The model of a Newton step near interpolation: strongly correlated columns and sample
    // weights spread over six orders of magnitude, under MCP and SCAD whose concave pieces
    // make the model indefinite on the support. At the smaller lambda 100 sweeps of coordinate
    // descent stop short; the Gram solve meets the stationarity conditions within the same 100
    // sweeps, and lowers the objective from its start, on dense and CSC designs.
    std::mt19937_64 rng(5);
    const std::size_t n = 60, p = 10;
    const Matrix x = correlated_matrix(n, p, p, 0.995, rng);
    const Vector y =
        response(x, Vector{1.5, 0.0, -1.0, 0.0, 0.0, 0.7, 0.0, 0.0, -0.4, 0.0}, 0.3, rng);
    std::uniform_real_distribution<double> expo(-6.0, 0.0);
    Vector w(n);
    for (double& v : w) v = std::pow(10.0, expo(rng));
    const datafit::LeastSquares model(y, w);
    const design::DenseMatrix dense(x);
    const design::SparseCSC csc = csc_of(x);
    const IndexVector ws = all_indices(p);
    Vector weights(p, 1.0);
    weights[p - 1] = 0.0;  // one unpenalized coefficient
    for (const double lam : {0.01, 0.002}) {
        const penalty::Mcp mcp(weights, lam, 3.0);
        const penalty::Scad scad(weights, lam, 3.7);
        const std::pair<const penalty::Penalty*, ScalarPenaltyKkt> pens[] = {
            {&mcp, mcp_kkt(3.0)}, {&scad, scad_kkt(3.7)}};
        for (const auto& [pen, kkt] : pens) {
            for (const design::DesignMatrix* X : {static_cast<const design::DesignMatrix*>(&dense),
                                                  static_cast<const design::DesignMatrix*>(&csc)}) {
                const Vector b0(p, 0.0);
                const solver::CdConfig cfg{.max_iter = 100, .tol = 1e-9};
                const auto cd = solver::cd_solve_subset(b0, ws, *X, model, *pen, cfg);
                if (lam < 0.01) {
                    EXPECT_FALSE(cd.converged) << "coordinate descent stalls";
                }
                const auto gram = solver::gram_coord_solve(b0, model.init_residual(*X, b0), ws, *X,
                                                           model, *pen, 1e-9, 100);
                ASSERT_TRUE(gram.converged) << lam;
                const Vector g = weighted_gradient(x, y, w, gram.beta);
                EXPECT_LT(separable_violation(g, gram.beta, lam, weights, kkt), 1e-6 * lam) << lam;
                const Vector r = model.init_residual(*X, gram.beta);
                for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(gram.residual[i], r[i], 1e-10);
                EXPECT_LE(gram.objective, model.value(model.init_residual(*X, b0)));
            }
        }
    }
}

TEST(GramCoord, MovesCountInTheColumnsSpreads) {
    // Every column in money (x 1e5), its spread and lasso weight scaled with it: the same problem
    // in other units. Measured in spreads the solve takes the unscaled problem's sweeps to its
    // point (back in the first units); counted in raw units every move falls 1e5 below the
    // tolerance and the solve stopped after three sweeps, 0.36 from the minimiser.
    std::mt19937_64 rng(11);
    const std::size_t n = 60, p = 8;
    const Matrix x = correlated_matrix(n, p, p, 0.95, rng);
    const Vector y = response(x, Vector{1.0, 0.0, -0.8, 0.5, 0.0, 0.3, 0.0, 0.0}, 0.2, rng);
    const Vector scale(p, 1e5), unit(p, 1.0);
    Matrix xs = x;
    for (std::size_t j = 0; j < p; ++j)
        for (std::size_t i = 0; i < n; ++i) xs(i, j) *= scale[j];
    const datafit::LeastSquares model(y);
    const design::DenseMatrix X(x), Xs(xs);
    const penalty::ElasticNet pen(unit, 0.02, 1.0);
    const penalty::ElasticNet pens(scale, 0.02, 1.0);
    const IndexVector ws = all_indices(p);
    const Vector b0(p, 0.0);
    const auto ref = solver::gram_coord_solve(b0, model.init_residual(X, b0), ws, X, model, pen,
                                              1e-6, 500, &unit);
    const auto scaled = solver::gram_coord_solve(b0, model.init_residual(Xs, b0), ws, Xs, model,
                                                 pens, 1e-6, 500, &scale);
    ASSERT_TRUE(ref.converged);
    ASSERT_TRUE(scaled.converged);
    EXPECT_GT(ref.iters, 10u) << "the fixture should need many sweeps";
    EXPECT_EQ(scaled.iters, ref.iters);
    for (std::size_t j = 0; j < p; ++j) EXPECT_NEAR(scaled.beta[j] * scale[j], ref.beta[j], 1e-9);
}

TEST(GramCoord, ManyColumnsWithCollinearPairsReachStationarity) {
    // 150 working columns (the Newton systems factor in several blocks of rows), two exact
    // copies of earlier columns in later blocks (their pivots drop: singular systems), sample
    // weights over four orders of magnitude: where coordinate descent stops short at its
    // sweep cap, the Gram solve meets the stationarity conditions of MCP and SCAD.
    std::mt19937_64 rng(17);
    const std::size_t n = 180, p = 150;
    Matrix x = correlated_matrix(n, p, 15, 0.9, rng);
    for (std::size_t i = 0; i < n; ++i) {
        x(i, 100) = x(i, 3);
        x(i, 140) = x(i, 70);
    }
    Vector truth(p, 0.0);
    for (std::size_t j : {3u, 20u, 70u, 90u, 120u}) truth[j] = j % 2 ? 1.0 : -0.8;
    const Vector y = response(x, truth, 0.3, rng);
    std::uniform_real_distribution<double> expo(-4.0, 0.0);
    Vector w(n);
    for (double& v : w) v = std::pow(10.0, expo(rng));
    const datafit::LeastSquares model(y, w);
    const design::DenseMatrix X(x);
    const IndexVector ws = all_indices(p);
    const Vector weights(p, 1.0), b0(p, 0.0);
    const double lam = 0.002;
    const penalty::Mcp mcp(weights, lam, 3.0);
    const penalty::Scad scad(weights, lam, 3.7);
    const std::pair<const penalty::Penalty*, ScalarPenaltyKkt> pens[] = {{&mcp, mcp_kkt(3.0)},
                                                                         {&scad, scad_kkt(3.7)}};
    for (const auto& [pen, kkt] : pens) {
        const solver::CdConfig cfg{.max_iter = 200, .tol = 1e-9};
        EXPECT_FALSE(solver::cd_solve_subset(b0, ws, X, model, *pen, cfg).converged);
        const auto gram =
            solver::gram_coord_solve(b0, model.init_residual(X, b0), ws, X, model, *pen, 1e-9, 200);
        ASSERT_TRUE(gram.converged);
        std::size_t nonzero = 0;
        for (double b : gram.beta) nonzero += b != 0.0;
        EXPECT_GT(nonzero, 64u);  // Newton systems of more than one block
        const Vector g = weighted_gradient(x, y, w, gram.beta);
        EXPECT_LT(separable_violation(g, gram.beta, lam, weights, kkt), 1e-6 * lam);
        const Vector r = model.init_residual(X, gram.beta);
        for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(gram.residual[i], r[i], 1e-10);
        EXPECT_LE(gram.objective, model.value(model.init_residual(X, b0)));
    }
}

TEST(GramCoord, IndefiniteModelsDescendToStationaryPoints) {
    // Pairs of nearly equal columns whose coefficients start inside MCP's or SCAD's concave
    // piece: there the model plus penalty has negative curvature on the support, and the
    // Newton steps take the concave terms' tangents; the solve ends at a stationary point
    // below its start.
    std::mt19937_64 rng(3);
    const std::size_t n = 50, p = 6;
    const Matrix x = correlated_matrix(n, p, 2, 0.999, rng);
    const Vector y = response(x, Vector{0.6, 0.0, -0.5, 0.0, 0.4, 0.0}, 0.2, rng);
    const datafit::LeastSquares model(y);
    const design::DenseMatrix X(x);
    const IndexVector ws = all_indices(p);
    const Vector weights(p, 1.0);
    const double lam = 0.1;
    const penalty::Mcp mcp(weights, lam, 3.0);
    const penalty::Scad scad(weights, lam, 3.7);
    const std::pair<const penalty::Penalty*, ScalarPenaltyKkt> pens[] = {{&mcp, mcp_kkt(3.0)},
                                                                         {&scad, scad_kkt(3.7)}};
    for (const auto& [pen, kkt] : pens) {
        const Vector b0{0.2, 0.2, -0.2, -0.2, 0.1, 0.1};
        const auto gram = solver::gram_coord_solve(b0, model.init_residual(X, b0), ws, X, model,
                                                   *pen, 1e-10, 100);
        ASSERT_TRUE(gram.converged);
        const Vector g = weighted_gradient(x, y, Vector(n, 1.0), gram.beta);
        EXPECT_LT(separable_violation(g, gram.beta, lam, weights, kkt), 1e-6 * lam);
        EXPECT_LT(gram.objective, model.value(model.init_residual(X, b0)) + pen->value(b0));
    }
}
