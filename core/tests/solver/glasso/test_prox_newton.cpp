// The graphical MCP / SCAD's proximal Newton steps and the Cholesky inverse they stand on: a
// trial point that is not positive definite is refused (the step backtracks, the precision
// stays positive definite), and fits at p = 70 on a fresh draw are positive-definite
// stationary points to rounding level.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "dunmo/linalg/eigen.hpp"
#include "dunmo/penalty/factory.hpp"
#include "dunmo/penalty/separable_as_group.hpp"
#include "dunmo/solver/glasso.hpp"
#include "solver/glasso/pattern_newton.hpp"
#include "solver/glasso/prox_newton.hpp"
#include "support/covariances.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::solver;
namespace testref = dunmo::testref;

namespace {

// Sample covariance (divided by n) of n draws of an AR(1) chain with coefficient rho.
Matrix ar1_cov(std::size_t n, std::size_t p, double rho, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const Matrix z = testref::random_matrix(n, p, rng);
    Matrix x(n, p);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < p; ++j) x(i, j) = z(i, j) + (j > 0 ? rho * x(i, j - 1) : 0.0);
    return testref::second_moments(x);
}

double smallest_eigenvalue(const Matrix& a) {
    double m = INFINITY;
    for (double v : linalg::jacobi_eigh(MatrixView::of(a)).values) m = std::fmin(m, v);
    return m;
}

penalty::SeparableAsGroup pair_penalty(const penalty::ScalarPenaltyFactory& f, std::size_t p) {
    return penalty::SeparableAsGroup(f.build(Vector(p * (p - 1) / 2, 1.0)), f.lambda());
}

}  // namespace

// The Cholesky inverse against the eigendecomposition: the inverse and log-determinant of a
// positive-definite matrix; nothing for an indefinite one, a singular one or a NaN entry.
TEST(PdInverse, InvertsPositiveDefiniteAndRefusesTheRest) {
    const Matrix s = ar1_cov(40, 6, 0.6, 5);
    double logdet = 0.0;
    const std::optional<Matrix> w = solver::detail::pd_inverse(s, &logdet);
    ASSERT_TRUE(w);
    double expected = 0.0;
    for (double v : linalg::jacobi_eigh(MatrixView::of(s)).values) expected += std::log(v);
    EXPECT_NEAR(logdet, expected, 1e-12 * std::fabs(expected) + 1e-12);
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t j = 0; j < 6; ++j) {
            double sw = 0.0;
            for (std::size_t k = 0; k < 6; ++k) sw += s(i, k) * (*w)(k, j);
            EXPECT_NEAR(sw, i == j ? 1.0 : 0.0, 1e-12);
            EXPECT_EQ((*w)(i, j), (*w)(j, i));
        }
    Matrix indefinite = s;
    indefinite(0, 1) = indefinite(1, 0) = 2.0 * std::sqrt(s(0, 0) * s(1, 1));
    ASSERT_LT(smallest_eigenvalue(indefinite), 0.0);
    Matrix singular(3, 3);
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) singular(i, j) = 1.0;  // rank one
    Matrix nan = s;
    nan(2, 3) = nan(3, 2) = NAN;
    for (const Matrix* m : {&indefinite, &singular, &nan})
        EXPECT_FALSE(solver::detail::pd_inverse(*m));
}

// From Theta = 10 I on a covariance with eigenvalues near 1 the full Newton step of the smooth
// part, 2 Theta - Theta S Theta, is indefinite: the step must backtrack to a positive-definite
// point of lower objective, and the steps then go on to the stationary point.
TEST(GlassoProxNewton, AnIndefiniteFullStepIsRefused) {
    const std::size_t p = 8;
    const Matrix s = ar1_cov(200, p, 0.3, 21);
    Matrix theta(p, p);
    for (std::size_t i = 0; i < p; ++i) theta(i, i) = 10.0;
    Matrix full(p, p);
    for (std::size_t i = 0; i < p; ++i)
        for (std::size_t j = 0; j < p; ++j) full(i, j) = (i == j ? 20.0 : 0.0) - 100.0 * s(i, j);
    ASSERT_LT(smallest_eigenvalue(full), 0.0);

    const penalty::McpFactory mcp(0.02, 3.0);
    const penalty::SeparableAsGroup pen = pair_penalty(mcp, p);
    const auto objective = [&](const Matrix& t) {
        double ld = 0.0;
        EXPECT_TRUE(solver::detail::pd_inverse(t, &ld));
        double f = -ld;
        Vector pairs(p * (p - 1) / 2);
        for (std::size_t i = 0, g = 0; i < p; ++i)
            for (std::size_t j = 0; j < p; ++j) {
                f += s(i, j) * t(i, j);
                if (j > i) pairs[g++] = t(i, j);
            }
        return f + 2.0 * pen.value(pairs, Groups::contiguous_blocks(pairs.size(), 1));
    };
    const double f0 = objective(theta);
    using solver::detail::prox_newton_steps;
    const solver::detail::ProxNewtonOutcome one = prox_newton_steps(theta, s, pen, 1, 200, 0.0);
    EXPECT_EQ(one.steps, 1u);
    ASSERT_TRUE(one.inverse);
    EXPECT_GT(smallest_eigenvalue(theta), 0.0);
    EXPECT_LT(objective(theta), f0);

    const solver::detail::ProxNewtonOutcome rest =
        prox_newton_steps(theta, s, pen, 100, 200, 1e-11);
    EXPECT_TRUE(rest.stationary);
    ASSERT_TRUE(rest.inverse);
    EXPECT_LE(solver::detail::stationarity_violation(theta, *rest.inverse, s, pen), 1e-11);
    EXPECT_GT(smallest_eigenvalue(theta), 0.0);
}

// MCP and SCAD at p = 70, n = 210 on a draw no other test uses, at 0.05 and 0.15 of lambda_max
// (hundreds of edges): converged, positive definite, the covariance its inverse, and the
// stationarity conditions met to 1e-10, checked here from the returned matrices.
TEST(GlassoProxNewton, GraphicalMcpAndScadAtSeventyVariables) {
    const std::size_t p = 70;
    const Matrix s = ar1_cov(3 * p, p, 0.7, 20261215);
    double lambda_max = 0.0;
    for (std::size_t i = 0; i < p; ++i)
        for (std::size_t j = 0; j < p; ++j)
            if (i != j) lambda_max = std::fmax(lambda_max, std::fabs(s(i, j)));
    for (double frac : {0.05, 0.15}) {
        const double lam = frac * lambda_max;
        const penalty::McpFactory mcp(lam, 3.0);
        const penalty::ScadFactory scad(lam, 3.7);
        for (const penalty::ScalarPenaltyFactory* f :
             {static_cast<const penalty::ScalarPenaltyFactory*>(&mcp),
              static_cast<const penalty::ScalarPenaltyFactory*>(&scad)}) {
            SCOPED_TRACE(testing::Message()
                         << frac << " lambda_max" << (f == &mcp ? " mcp" : " scad"));
            const GlassoResult r =
                solve_glasso(MatrixView::of(s), std::nullopt, *f, GlassoOptions{});
            ASSERT_TRUE(r.converged);
            EXPECT_GT(smallest_eigenvalue(r.precision), 0.0);
            const std::optional<Matrix> w = solver::detail::pd_inverse(r.precision);
            ASSERT_TRUE(w);
            std::size_t edges = 0;
            for (std::size_t i = 0; i < p; ++i)
                for (std::size_t j = 0; j < p; ++j) {
                    EXPECT_NEAR(r.covariance(i, j), (*w)(i, j), 1e-10);
                    const double g = s(i, j) - (*w)(i, j), t = r.precision(i, j);
                    const double u = std::fabs(t);
                    const double scad_slope = u <= 3.7 * lam ? (3.7 * lam - u) / 2.7 : 0.0;
                    const double slope =
                        f == &mcp ? std::fmax(lam - u / 3.0, 0.0) : (u <= lam ? lam : scad_slope);
                    if (i == j) {
                        EXPECT_NEAR(g, 0.0, 1e-10);
                    } else if (t == 0.0) {
                        EXPECT_LE(std::fabs(g), lam + 1e-10);
                    } else {
                        EXPECT_NEAR(g, -std::copysign(slope, t), 1e-10);
                        ++edges;
                    }
                }
            EXPECT_GT(edges, 2 * p);  // both triangles: more edges than the chain's own
        }
    }
}
