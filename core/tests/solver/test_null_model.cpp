// The start of generated lambda grids: the null model (never-penalized coefficients fitted,
// the rest zero) against its closed forms, lambda_max as the gradient there, the path's first
// row, and the ends of the grid.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "dunmo/datafit/binomial.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/datafit/poisson.hpp"
#include "dunmo/penalty/group.hpp"
#include "dunmo/penalty/separable.hpp"
#include "dunmo/solver/null_model.hpp"
#include "dunmo/solver/path/lambda_grid.hpp"
#include "dunmo/solver/newton_path.hpp"
#include "dunmo/solver/block_newton_path.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::solver;
namespace testref = dunmo::testref;

namespace {

// 0/1 features and a rare outcome: the case where lambda_max at beta = 0 is far too high.
struct RareCase {
    Matrix x;  // n x 5, the intercept column last
    Vector y;
};

RareCase rare_case() {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const std::size_t n = 400, p = 4;
    Matrix x(n, p + 1);
    Vector y(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < p; ++j) x(i, j) = u(rng) < 0.3 ? 1.0 : 0.0;
        x(i, p) = 1.0;
        y[i] = u(rng) < (x(i, 0) > 0 ? 0.12 : 0.02) ? 1.0 : 0.0;
    }
    return {std::move(x), std::move(y)};
}

// max_j |x_j . v| / n over the first p columns
double max_abs_corr(const Matrix& x, const Vector& v, std::size_t p) {
    double m = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
        double s = 0.0;
        for (std::size_t i = 0; i < x.rows(); ++i) s += x(i, j) * v[i];
        m = std::fmax(m, std::fabs(s) / static_cast<double>(x.rows()));
    }
    return m;
}

TEST(NullStart, LogisticInterceptIsTheLogitOfTheMeanAndLambdaMaxTheGradientThere) {
    const RareCase c = rare_case();
    const testref::RefDense X(c.x);
    const datafit::BinomialLogit loss(c.y);
    const Vector w{1.0, 1.0, 1.0, 1.0, 0.0};
    const NullStart s = null_start(X, loss, VecView(w));
    double ybar = 0.0;
    for (double v : c.y) ybar += v / static_cast<double>(c.y.size());
    EXPECT_EQ(s.free, (IndexVector{4}));
    EXPECT_NEAR(s.beta[4], std::log(ybar / (1.0 - ybar)), 1e-10);
    for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(s.beta[j], 0.0);
    Vector resid(c.y.size());
    for (std::size_t i = 0; i < resid.size(); ++i) resid[i] = c.y[i] - ybar;
    EXPECT_NEAR(s.lambda_max, max_abs_corr(c.x, resid, 4), 1e-10);

    // the group form: ||gradient_g|| / w_g at the same point
    const Groups groups = Groups::from_csr({0, 2, 4, 5}, {0, 1, 2, 3, 4});
    const penalty::GroupLasso gl(Vector{1.0, 2.0, 0.0}, 1.0);
    const NullStart g = null_start(X, loss, gl, groups);
    EXPECT_NEAR(g.beta[4], s.beta[4], 1e-12);
    double expect = 0.0;
    for (std::size_t k = 0; k < 2; ++k) {
        double ss = 0.0;
        for (std::size_t j = 2 * k; j < 2 * k + 2; ++j) {
            double d = 0.0;
            for (std::size_t i = 0; i < resid.size(); ++i) d += c.x(i, j) * resid[i];
            ss += d * d / (400.0 * 400.0);
        }
        expect = std::fmax(expect, std::sqrt(ss) / (k == 0 ? 1.0 : 2.0));
    }
    EXPECT_NEAR(g.lambda_max, expect, 1e-10);
}

TEST(NullStart, PoissonWithExposureAndWeightedLeastSquares) {
    std::mt19937_64 rng(9);
    const Matrix x = testref::with_ones_column(testref::random_matrix(60, 3, rng));
    const testref::RefDense X(x);
    Vector y(60), offset(60), sw(60);
    for (std::size_t i = 0; i < 60; ++i) {
        offset[i] = std::log(1.0 + static_cast<double>(i % 7) * 50.0);  // exposures up to 301
        y[i] = static_cast<double>((i * 37) % 11);
        sw[i] = 0.5 + static_cast<double>(i % 3);
    }
    const Vector w{1.0, 1.0, 1.0, 0.0};
    // Poisson: the intercept is log(sum y / sum exp(offset))
    const datafit::PoissonLog pois = datafit::PoissonLog::with_offset(y, offset);
    double sy = 0.0, se = 0.0;
    for (std::size_t i = 0; i < 60; ++i) {
        sy += y[i];
        se += std::exp(offset[i]);
    }
    const NullStart ps = null_start(X, pois, VecView(w));
    EXPECT_NEAR(ps.beta[3], std::log(sy / se), 1e-10);
    Vector resid(60);
    for (std::size_t i = 0; i < 60; ++i) resid[i] = y[i] - std::exp(offset[i] + ps.beta[3]);
    EXPECT_NEAR(ps.lambda_max, max_abs_corr(x, resid, 3), 1e-9);

    // weighted least squares: the intercept is the weighted mean
    const datafit::LeastSquares ls(y, sw);
    double swy = 0.0, sws = 0.0;
    for (std::size_t i = 0; i < 60; ++i) {
        swy += sw[i] * y[i];
        sws += sw[i];
    }
    const NullStart ls0 = null_start(X, ls, VecView(w));
    EXPECT_NEAR(ls0.beta[3], swy / sws, 1e-12);
    for (std::size_t i = 0; i < 60; ++i) resid[i] = sw[i] * (y[i] - swy / sws);
    EXPECT_NEAR(ls0.lambda_max, max_abs_corr(x, resid, 3), 1e-12);

    // nothing free: lambda_max at zero, as before
    const Vector all{1.0, 1.0, 1.0, 1.0};
    EXPECT_EQ(null_start(X, ls, VecView(all)).lambda_max, lambda_max(X, ls, all));
    EXPECT_TRUE(null_start(X, ls, VecView(all)).free.empty());
}

TEST(NullStart, PathsStartThereWithAnExactlyZeroFirstRow) {
    const RareCase c = rare_case();
    const testref::RefDense X(c.x);
    const datafit::BinomialLogit loss(c.y);
    const Vector w{1.0, 1.0, 1.0, 1.0, 0.0};
    const CdConfig cd{.acceleration = 5, .max_iter = 1000, .tol = 1e-10};
    const NewtonPathResult r =
        solve_newton_path(X, loss, penalty::make_mcp(w, 3.0), 20, std::nullopt, cd, 1e-2, 1e-8, 50);
    ASSERT_EQ(r.lambdas.size(), 20u);
    for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(r.coefs(0, j), 0.0);
    std::size_t active = 0;
    for (std::size_t j = 0; j < 4; ++j) active += r.coefs(1, j) != 0.0;
    EXPECT_GE(active, 1u);

    // Poisson with an exposure offset: the intercept absorbs the exposures first
    Vector counts(c.y.size()), offset(c.y.size());
    for (std::size_t i = 0; i < counts.size(); ++i) {
        offset[i] = std::log(1.0 + static_cast<double>(i % 5) * 100.0);
        counts[i] = std::floor(std::exp(offset[i]) * 0.01 * (1.0 + 2.0 * c.x(i, 0)) + 0.5);
    }
    const datafit::PoissonLog pois = datafit::PoissonLog::with_offset(counts, offset);
    const NewtonPathResult pr =
        solve_newton_path(X, pois, penalty::make_mcp(w, 3.0), 20, std::nullopt, cd, 1e-2, 1e-8, 50);
    for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(pr.coefs(0, j), 0.0);
    EXPECT_NE(pr.coefs(1, 0), 0.0);

    const Groups groups = Groups::from_csr({0, 2, 4, 5}, {0, 1, 2, 3, 4});
    const penalty::GroupPenaltyBuilder gl = penalty::make_group_lasso(Vector{1.0, 1.0, 0.0});
    const NewtonPathResult b =
        solve_block_newton_path(X, loss, gl, groups, 20, std::nullopt, 1e-2, 1e-8, cd, 50);
    for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(b.coefs(0, j), 0.0);
    EXPECT_TRUE(b.coefs(1, 0) != 0.0 || b.coefs(1, 2) != 0.0);
}

// A path on the caller's lambdas starts at the null model too (its first row solved like the
// others): at the rare outcome's own lambda_max and above, the rows are the null model in one
// Newton step, and below it the caller's grid gives the generated grid's rows. With no Newton
// step to take the rows stay at zero, unconverged.
TEST(NullStart, CallersGridStartsAtTheNullModel) {
    const RareCase c = rare_case();
    const testref::RefDense X(c.x);
    const datafit::BinomialLogit loss(c.y);
    const Vector w{1.0, 1.0, 1.0, 1.0, 0.0};
    const CdConfig cd{.acceleration = 5, .max_iter = 1000, .tol = 1e-10};
    const penalty::PenaltyBuilder lasso = penalty::make_elastic_net(w, 1.0);
    const NewtonPathResult generated =
        solve_newton_path(X, loss, lasso, 10, std::nullopt, cd, 1e-2, 1e-8, 50);
    std::vector<double> given = generated.lambdas;
    given.insert(given.begin(), 2.0 * given.front());
    const NewtonPathResult r = solve_newton_path(X, loss, lasso, 0, given, cd, 1e-2, 1e-8, 50);
    ASSERT_EQ(r.lambdas.size(), 11u);
    double ybar = 0.0;
    for (double v : c.y) ybar += v / static_cast<double>(c.y.size());
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_TRUE(r.outer_converged[k]) << k;
        EXPECT_LE(r.outer_iters[k], 1u) << k;
        for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(r.coefs(k, j), 0.0) << k;
        EXPECT_NEAR(r.coefs(k, 4), std::log(ybar / (1.0 - ybar)), 1e-7) << k;
    }
    for (std::size_t k = 1; k < 10; ++k) {
        EXPECT_TRUE(r.outer_converged[k + 1]) << k;
        for (std::size_t j = 0; j < 5; ++j)
            EXPECT_NEAR(r.coefs(k + 1, j), generated.coefs(k, j), 1e-6) << k << " " << j;
    }
    const NewtonPathResult none = solve_newton_path(X, loss, lasso, 0, given, cd, 1e-2, 1e-8, 0);
    for (std::size_t k = 0; k < none.lambdas.size(); ++k) {
        EXPECT_FALSE(none.outer_converged[k]);
        for (std::size_t j = 0; j < 5; ++j) EXPECT_EQ(none.coefs(k, j), 0.0);
    }
}

TEST(LambdaGrid, ExactEndsAndARatioOfZero) {
    const std::vector<double> g = lambda_grid(5, 0.3, 1e-3);
    EXPECT_EQ(g.front(), 0.3);
    EXPECT_EQ(g.back(), 0.3 * 1e-3);
    const std::vector<double> z = lambda_grid(4, 0.3, 0.0);
    EXPECT_EQ(z, (std::vector<double>{0.3, 0.0, 0.0, 0.0}));
}

}  // namespace
