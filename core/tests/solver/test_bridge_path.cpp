// The re-weighted bridge path: converged lambdas are fixed points of the bridge rule (the
// weighted lasso built at the coefficients is solved by them), q = 1 is the weighted lasso
// path, and the outer loop's bookkeeping and checks.
#include <gtest/gtest.h>

#include <cmath>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/error.hpp"
#include "dunmo/penalty/lla.hpp"
#include "dunmo/penalty/separable.hpp"
#include "dunmo/solver/cd_path.hpp"
#include "dunmo/solver/bridge_path.hpp"
#include "support/kkt.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::testref;
using namespace dunmo::solver;

namespace {

struct Data {
    Matrix x;
    Vector y;
};

Data make_data(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Matrix x = correlated_matrix(40, 10, 5, 0.3, rng);
    Vector truth(10, 0.0);
    truth[1] = 2.0, truth[4] = -1.0, truth[8] = 0.5;
    Vector y = response(x, truth, 0.3, rng);
    return {std::move(x), std::move(y)};
}

CdConfig tight() {
    CdConfig c;
    c.max_iter = 5000;
    c.tol = 1e-12;
    return c;
}

}  // namespace

TEST(BridgePath, ConvergedLambdasAreFixedPointsOfTheBridgeRule) {
    const Data d = make_data(1);
    const design::DenseMatrix X(d.x);
    const datafit::LeastSquares ls(d.y);
    Vector base(10, 1.0);
    base[0] = 0.0;  // unpenalized
    for (double q : {0.5, 0.8}) {
        const BridgePathResult res =
            solve_bridge_path(X, ls, base, 12, std::nullopt, tight(), 100, q, 1e-3, 0.05, 1e-10);
        std::size_t n_conv = 0;
        for (std::size_t k = 0; k < res.lambdas.size(); ++k) {
            // Only converged lambdas are checked, because an unconverged outer loop guarantees no
            // fixed point.
            if (!res.outer_converged[k]) continue;
            ++n_conv;
            const auto row = res.coefs.row(k);
            const Vector beta(row.begin(), row.end());
            // The weights are recomputed at the final coefficients with the same q and epsilon as
            // the solve, so they define the weighted lasso that one more re-weighting would build.
            const Vector v = penalty::surrogate_weights_bridge(beta, base, q, 1e-3);
            const Vector g = ls_gradient(d.x, d.y, beta);
            const double lam = res.lambdas[k];
            for (std::size_t j = 0; j < 10; ++j) {
                // This is the weighted-lasso KKT residual. For a zero coefficient, it is how far
                // |g_j| exceeds lambda*v_j. For a nonzero one, it is |g_j +
                // lambda*v_j*sign(beta_j)|, which must vanish.
                const double e = beta[j] == 0.0
                                     ? std::max(0.0, std::fabs(g[j]) - lam * v[j])
                                     : std::fabs(g[j] + lam * v[j] * (beta[j] > 0 ? 1.0 : -1.0));
                EXPECT_LT(e, 1e-8) << "q " << q << " k " << k << " j " << j;
            }
            // final objective: loss plus the linearized penalty at the final coefficients
            double pen = 0.0;
            for (std::size_t j = 0; j < 10; ++j) pen += v[j] * std::fabs(beta[j]);
            EXPECT_NEAR(res.final_objs[k], ls.value(ls.init_residual(X, beta)) + lam * pen, 1e-12);
        }
        // At least 11 of the 12 lambdas must converge for each q.
        EXPECT_GE(n_conv, 11u) << q;
    }
}

TEST(BridgePath, QOneIsTheWeightedLassoPath) {
    const Data d = make_data(2);
    const design::DenseMatrix X(d.x);
    const datafit::LeastSquares ls(d.y);
    // Unequal base weights make the agreement test more than the plain lasso.
    const Vector base{1.0, 0.5, 1.0, 2.0, 1.0, 1.0, 1.0, 0.7, 1.0, 1.0};
    const BridgePathResult bridge =
        solve_bridge_path(X, ls, base, 10, std::nullopt, tight(), 10, 1.0, 1e-6, 0.01, 1e-10);
    PathConfig cfg;
    cfg.cd = tight();
    cfg.n_lambdas = 10;
    cfg.lambda_min_ratio = 0.01;
    // An elastic net with alpha 1.0 on the same base weights is the weighted lasso that the bridge
    // path with q = 1 should reproduce.
    const CdPathResult lasso = solve_cd_path(X, ls, penalty::make_elastic_net(base, 1.0), cfg);
    // The grids are compared exactly, so both solvers must derive them identically from the same
    // lambda count and ratio.
    ASSERT_EQ(bridge.lambdas, lasso.lambdas);
    for (std::size_t k = 0; k < 10; ++k) {
        EXPECT_TRUE(bridge.outer_converged[k]);
        EXPECT_LE(bridge.outer_iters[k], 2u);  // the second re-weighting starts at the solution
        for (std::size_t j = 0; j < 10; ++j)
            EXPECT_NEAR(bridge.coefs(k, j), lasso.coefs(k, j), 1e-8);
    }
}

TEST(BridgePath, OuterLoopBookkeepingAndChecks) {
    const Data d = make_data(3);
    const design::DenseMatrix X(d.x);
    const datafit::LeastSquares ls(d.y);
    const Vector base(10, 1.0);
    // max_outer 0: nothing moves; the objective is the loss at zero
    BridgePathResult r =
        solve_bridge_path(X, ls, base, 3, std::nullopt, tight(), 0, 0.5, 1e-6, 0.1, 1e-8);
    // This is the least-squares loss at all-zero coefficients: the sum of y_i^2 over 2n, with n =
    // 40.
    double half_mean_sq = 0.0;
    for (double v : d.y) half_mean_sq += v * v;
    half_mean_sq /= 2.0 * 40.0;
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(r.outer_iters[k], 0u);
        EXPECT_FALSE(r.outer_converged[k]);
        EXPECT_EQ(r.inner_iters[k], 0u);
        EXPECT_NEAR(r.final_objs[k], half_mean_sq, 1e-12);
        for (double v : r.coefs.row(k)) EXPECT_EQ(v, 0.0);
    }
    // no lambda values: empty, and q is never checked
    r = solve_bridge_path(X, ls, base, 5, std::vector<double>{}, tight(), 10, 7.0, -1.0, 0.1, 1e-8);
    EXPECT_EQ(r.coefs.rows(), 0u);
    EXPECT_TRUE(r.outer_iters.empty());
    // A q above 1 must throw before any solving, with this exact message.
    try {
        solve_bridge_path(X, ls, base, 5, std::nullopt, tight(), 10, 1.5, 1e-6, 0.1, 1e-8);
        FAIL();
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), "bridge q must be in (0, 1] (got 1.5)");
    }
    // NaN data: a NaN change never ends the re-weighting as converged
    Vector ynan = d.y;
    // One NaN response entry makes every change NaN. Since a NaN comparison is false, the loop
    // never stops early and runs all 4 outer iterations.
    ynan[2] = std::nan("");
    const datafit::LeastSquares lsn(ynan);
    // A count of 0 lambdas is passed with the explicit list {0.1}, so the result has one entry.
    r = solve_bridge_path(X, lsn, base, 0, std::vector<double>{0.1}, tight(), 4, 0.5, 1e-6, 0.1,
                          1e-8);
    EXPECT_FALSE(r.outer_converged[0]);
    EXPECT_EQ(r.outer_iters[0], 4u);
}
