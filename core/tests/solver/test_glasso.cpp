// Graphical lasso: a symmetric positive-definite precision whose inverse is the returned
// covariance and which meets the lasso KKT conditions (MCP and SCAD: the stationarity
// conditions).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "dunmo/linalg/eigen.hpp"
#include "dunmo/penalty/factory.hpp"
#include "dunmo/penalty/prox.hpp"
#include "dunmo/solver/glasso.hpp"
#include "support/errors.hpp"
#include "support/covariances.hpp"
#include "support/ref_designs.hpp"
#include "solver/glasso/pattern_newton.hpp"

using namespace dunmo;
using dunmo::testref::error_text;
using dunmo::testref::sample_cov;
using dunmo::testref::second_moments;
using namespace dunmo::solver;
namespace testref = dunmo::testref;

namespace {

void expect_symmetric_pd_inverse(const Matrix& theta, const Matrix& w, double tol) {
    const std::size_t p = theta.rows();
    for (std::size_t i = 0; i < p; ++i)
        for (std::size_t j = 0; j < p; ++j) {
            EXPECT_EQ(theta(i, j), theta(j, i));
            double s = 0.0;
            for (std::size_t k = 0; k < p; ++k) s += theta(i, k) * w(k, j);
            EXPECT_NEAR(s, i == j ? 1.0 : 0.0, tol) << i << "," << j;
        }
    for (double v : linalg::jacobi_eigh(MatrixView::of(theta)).values) EXPECT_GT(v, 0.0);
}

}  // namespace

// Edge weights of the KKT cases: none, or a pattern with unpenalized edges (weight 0).
Matrix edge_pattern(std::size_t p) {
    Matrix E(p, p);
    for (std::size_t i = 0; i < p; ++i)
        for (std::size_t j = 0; j < p; ++j)
            E(i, j) = (i + j) % 4 == 1 ? 0.0 : 1.0 + 0.1 * static_cast<double>((i * j) % 3);
    return E;
}

// Small and larger problems, n above and below p: the larger ones have columns whose supports
// change between sweeps and zeros that must join a column's working set late.
TEST(Glasso, LassoPrecisionMeetsItsKktConditions) {
    const struct {
        std::size_t n, p;
        double lambda;
        bool weighted;
    } cases[] = {
        {80, 7, 0.15, true}, {60, 40, 0.05, false}, {30, 45, 0.1, true}, {200, 30, 0.02, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "p=" << c.p << " n=" << c.n);
        const std::size_t p = c.p;
        const Matrix S = sample_cov(c.n, p, 1);
        const Matrix E = c.weighted ? edge_pattern(p) : Matrix(p, p);
        const auto weight = [&](std::size_t i, std::size_t j) {
            return c.weighted ? E(i, j) : 1.0;
        };
        const penalty::LassoFactory factory(c.lambda);
        const std::optional<MatrixView> ew =
            c.weighted ? std::optional<MatrixView>(MatrixView::of(E)) : std::nullopt;
        const GlassoResult r =
            solve_glasso(MatrixView::of(S), ew, factory, testref::tight_glasso());
        ASSERT_TRUE(r.converged);
        expect_symmetric_pd_inverse(r.precision, r.covariance, 1e-8);
        // W = S + lambda * E o Gamma, Gamma in the subdifferential of |Theta| off the diagonal
        std::size_t zeros = 0;
        for (std::size_t i = 0; i < p; ++i)
            for (std::size_t j = 0; j < p; ++j) {
                const double d = r.covariance(i, j) - S(i, j);
                const double lw = c.lambda * weight(i, j);
                if (i == j) {
                    EXPECT_NEAR(d, 0.0, 1e-12);
                } else if (r.precision(i, j) == 0.0) {
                    ++zeros;
                    EXPECT_LE(std::fabs(d), lw + 1e-8) << i << "," << j;
                } else {
                    EXPECT_NEAR(d, lw * std::copysign(1.0, r.precision(i, j)), 1e-8)
                        << i << "," << j;
                }
            }
        EXPECT_GT(zeros, 0u);
        EXPECT_LT(zeros, p * (p - 1));
    }
}

// Each column's regression resumes from its coefficients of the previous sweep, and a
// coordinate that leaves zero takes its step before the next solve: inner solves of one or two
// sweeps still reach the tightly solved precision, for every penalty.
TEST(Glasso, ShortInnerSolvesReachTheSameAnswer) {
    const Matrix S = sample_cov(120, 30, 1);
    const penalty::LassoFactory lasso(0.1);
    const penalty::McpFactory mcp(0.1, 3.0);
    const penalty::ScadFactory scad(0.1, 3.7);
    for (const penalty::ScalarPenaltyFactory* f :
         {static_cast<const penalty::ScalarPenaltyFactory*>(&lasso),
          static_cast<const penalty::ScalarPenaltyFactory*>(&mcp),
          static_cast<const penalty::ScalarPenaltyFactory*>(&scad)}) {
        const GlassoResult ref =
            solve_glasso(MatrixView::of(S), std::nullopt, *f, testref::tight_glasso());
        // (the non-convex column regressions need not agree at a fixed point: see below)
        if (f == &lasso) {
            ASSERT_TRUE(ref.converged);
        }
        for (std::size_t sweeps : {1u, 2u}) {
            SCOPED_TRACE(sweeps);
            GlassoOptions o = testref::tight_glasso();
            o.cd.max_iter = sweeps;
            const GlassoResult r = solve_glasso(MatrixView::of(S), std::nullopt, *f, o);
            EXPECT_EQ(r.converged, ref.converged);
            if (!ref.converged) continue;
            for (std::size_t k = 0; k < S.size(); ++k)
                EXPECT_NEAR(r.precision.storage()[k], ref.precision.storage()[k], 1e-8);
        }
    }
}

// MCP and SCAD: a positive-definite precision whose inverse is the returned covariance and that
// meets the stationarity conditions of -log det T + tr(S T) + sum_{i != j} pen(|t_ij|):
// s_ij - w_ij + pen'(|t_ij|) sign(t_ij) = 0 where t_ij != 0, |s_ij - w_ij| <= lambda where
// t_ij = 0, w_ii = s_ii. (Penalized in the column regressions, a coefficient -t_ij / t_jj pays
// another penalty than its entry, and the regressions' fixed points met none of these.)
TEST(Glasso, McpAndScadReachPositiveDefiniteStationaryPoints) {
    std::size_t flat = 0;
    for (double lam : {0.02, 0.1, 0.3, 2.0}) {
        for (std::uint64_t seed : {2u, 3u}) {
            const Matrix S = sample_cov(60, 8, seed);
            const penalty::McpFactory mcp(lam, 3.0);
            const penalty::ScadFactory scad(lam, 3.7);
            for (const penalty::ScalarPenaltyFactory* f :
                 {static_cast<const penalty::ScalarPenaltyFactory*>(&mcp),
                  static_cast<const penalty::ScalarPenaltyFactory*>(&scad)}) {
                SCOPED_TRACE(testing::Message() << "lambda " << lam << " seed " << seed
                                                << (f == &mcp ? " mcp" : " scad"));
                const GlassoResult r =
                    solve_glasso(MatrixView::of(S), std::nullopt, *f, GlassoOptions{});
                ASSERT_TRUE(r.converged);
                expect_symmetric_pd_inverse(r.precision, r.covariance, 1e-10);
                const auto slope = [&](double u) {
                    if (f == &mcp) return std::max(lam - u / 3.0, 0.0);
                    if (u <= lam) return lam;
                    return u <= 3.7 * lam ? (3.7 * lam - u) / 2.7 : 0.0;
                };
                for (std::size_t i = 0; i < 8; ++i)
                    for (std::size_t j = 0; j < 8; ++j) {
                        const double g = S(i, j) - r.covariance(i, j), t = r.precision(i, j);
                        if (i == j) {
                            EXPECT_NEAR(g, 0.0, 1e-10);
                        } else if (t == 0.0) {
                            EXPECT_LE(std::fabs(g), lam + 1e-10);
                        } else {
                            EXPECT_NEAR(g, -std::copysign(slope(std::fabs(t)), t), 1e-10);
                            flat += slope(std::fabs(t)) == 0.0;
                        }
                    }
            }
        }
    }
    EXPECT_GT(flat, 0u);  // entries no longer penalized: no lasso fit
}

// Collinear variables (three common factors and a little noise, a covariance of condition
// number ~1e5): at small lambda a zero slope frees an entry whose column sweeps leave W
// indefinite, and the re-weightings go to the Newton steps. The fit is still a
// positive-definite stationary point, the covariance its inverse.
Matrix collinear_cov(std::size_t n, std::size_t p, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const Matrix f = testref::random_matrix(n, 3, rng), load = testref::random_matrix(3, p, rng),
                 e = testref::random_matrix(n, p, rng);
    Matrix x(n, p);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < p; ++j) {
            double v = 0.02 * e(i, j);
            for (std::size_t k = 0; k < 3; ++k) v += f(i, k) * load(k, j);
            x(i, j) = v;
        }
    return second_moments(x);
}

TEST(Glasso, McpOnCollinearVariablesReachesAStationaryPoint) {
    const std::size_t p = 12;
    const Matrix S = collinear_cov(200, p, 11);
    for (double lam : {0.02, 0.1}) {
        SCOPED_TRACE(lam);
        const GlassoResult r = solve_glasso(MatrixView::of(S), std::nullopt,
                                            penalty::McpFactory(lam, 3.0), GlassoOptions{});
        ASSERT_TRUE(r.converged);
        expect_symmetric_pd_inverse(r.precision, r.covariance, 1e-8);
        for (std::size_t i = 0; i < p; ++i)
            for (std::size_t j = 0; j < p; ++j) {
                const double g = S(i, j) - r.covariance(i, j), t = r.precision(i, j);
                const double scale = std::max(1.0, std::fabs(S(i, j)));
                if (i == j) {
                    EXPECT_NEAR(g, 0.0, 1e-9 * scale);
                } else if (t == 0.0) {
                    EXPECT_LE(std::fabs(g), lam + 1e-9 * scale);
                } else {
                    const double slope = std::max(lam - std::fabs(t) / 3.0, 0.0);
                    EXPECT_NEAR(g, -std::copysign(slope, t), 1e-9 * scale);
                }
            }
    }
}

// The budgets bound the work and never decide it: where the defaults converge, max_outer_iter
// 10^4 and inner_max_iter 10^6 take about the same steps (the proximal Newton steps of MCP and
// SCAD crawled on an ill-conditioned precision until the outer budget was spent, and a
// re-weighting's column solves spent inner_max_iter in every column).
TEST(Glasso, LargerBudgetsTakeTheSameSteps) {
    const Matrix S = collinear_cov(200, 12, 11);
    for (double lam : {0.02, 0.1}) {
        const penalty::LassoFactory lasso(lam);
        const penalty::McpFactory mcp(lam, 3.0);
        const penalty::ScadFactory scad(lam, 3.7);
        for (const penalty::ScalarPenaltyFactory* f :
             {static_cast<const penalty::ScalarPenaltyFactory*>(&lasso),
              static_cast<const penalty::ScalarPenaltyFactory*>(&mcp),
              static_cast<const penalty::ScalarPenaltyFactory*>(&scad)}) {
            SCOPED_TRACE(testing::Message() << "lambda " << lam << " concave " << f->concave());
            const GlassoResult ref = solve_glasso(MatrixView::of(S), std::nullopt, *f, {});
            ASSERT_TRUE(ref.converged);
            GlassoOptions outer, inner;
            outer.max_outer_iter = 10000;
            inner.cd.max_iter = 1000000;
            // A larger outer budget takes the very same steps. A larger inner one lets the
            // lasso's column solves that spent 200 sweeps in the first outer sweeps run on: the
            // same lasso to its tolerance (not bit for bit), and MCP and SCAD, started from it,
            // reach a stationary point in about as many steps (on these collinear variables,
            // with precision entries in the hundreds, not always the same one).
            double largest = 0.0;
            for (double v : ref.precision.storage()) largest = std::fmax(largest, std::fabs(v));
            const GlassoResult r_outer = solve_glasso(MatrixView::of(S), std::nullopt, *f, outer);
            EXPECT_TRUE(r_outer.converged);
            EXPECT_EQ(r_outer.outer_iter, ref.outer_iter);
            const GlassoResult r_inner = solve_glasso(MatrixView::of(S), std::nullopt, *f, inner);
            EXPECT_TRUE(r_inner.converged);
            EXPECT_LE(r_inner.outer_iter, 2 * ref.outer_iter);
            for (std::size_t k = 0; k < S.size(); ++k) {
                EXPECT_NEAR(r_outer.precision.storage()[k], ref.precision.storage()[k], 1e-8);
                if (!f->concave()) {
                    EXPECT_NEAR(r_inner.precision.storage()[k], ref.precision.storage()[k],
                                1e-5 * largest);
                }
            }
        }
    }
}

// At lambda 0 the fit is the inverse of S + offset I. On a rank-2 S with a small offset (condition
// number 1e3-1e4) the sweeps and column solves settle to their tolerances with the coefficients
// still off: the precision formed from them was 3.8e-3 from that inverse, flagged converged. A
// converged fit meets it to outer_tol times the largest variance; a singular S without an
// offset has no inverse and does not converge.
TEST(Glasso, LambdaZeroIsTheInverseOfTheOffsetCovariance) {
    for (std::size_t p : {5u, 10u}) {
        for (std::uint64_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message() << "p " << p << " seed " << seed);
            const Matrix S = second_moments(testref::random_matrix(2, p, seed));
            const penalty::LassoFactory lasso(0.0);
            const penalty::McpFactory mcp(0.0, 3.0);
            for (const penalty::ScalarPenaltyFactory* f :
                 {static_cast<const penalty::ScalarPenaltyFactory*>(&lasso),
                  static_cast<const penalty::ScalarPenaltyFactory*>(&mcp)}) {
                GlassoOptions o;
                o.diag_offset = 1e-3;
                const GlassoResult r = solve_glasso(MatrixView::of(S), std::nullopt, *f, o);
                ASSERT_TRUE(r.converged);
                const std::optional<Matrix> inverse = solver::detail::pd_inverse(r.precision);
                ASSERT_TRUE(inverse);
                double largest = 1.0;
                for (std::size_t i = 0; i < p; ++i) largest = std::fmax(largest, S(i, i) + 1e-3);
                for (std::size_t i = 0; i < p; ++i)
                    for (std::size_t j = 0; j < p; ++j)
                        EXPECT_NEAR((*inverse)(i, j), S(i, j) + (i == j ? 1e-3 : 0.0),
                                    1e-4 * largest)
                            << i << "," << j;
                o.diag_offset = 0.0;
                EXPECT_FALSE(solve_glasso(MatrixView::of(S), std::nullopt, *f, o).converged);
            }
        }
    }
}

TEST(Glasso, EdgeCases) {
    const penalty::LassoFactory factory(0.1);
    // p = 1: the inverse, no sweep
    Matrix one(1, 1);
    one(0, 0) = 4.0;
    GlassoOptions o;
    o.max_outer_iter = 0;
    GlassoResult r = solve_glasso(MatrixView::of(one), std::nullopt, factory, o);
    EXPECT_EQ(r.precision(0, 0), 0.25);
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.max_w_delta, 0.0);
    // p = 0 is refused before any block is formed
    EXPECT_THROW(solve_glasso(MatrixView::of(Matrix(0, 0)), std::nullopt, factory, o),
                 InternalError);
    EXPECT_THROW(solve_glasso(MatrixView::of(Matrix(2, 3)), std::nullopt, factory, o),
                 InternalError);
    // no sweep: diagonal precision from the starting W (with its offset)
    const Matrix S = sample_cov(30, 3, 3);
    o.diag_offset = 0.5;
    r = solve_glasso(MatrixView::of(S), std::nullopt, factory, o);
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.outer_iter, 0u);
    EXPECT_TRUE(std::isinf(r.max_w_delta));
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(r.precision(i, i), 1.0 / (S(i, i) + 0.5));
        for (std::size_t j = 0; j < 3; ++j)
            if (i != j) {
                EXPECT_EQ(r.precision(i, j), 0.0);
            }
    }
    // NaN data never converges
    Matrix bad = S;
    bad(0, 1) = bad(1, 0) = std::nan("");
    o = GlassoOptions{};
    o.max_outer_iter = 5;
    r = solve_glasso(MatrixView::of(bad), std::nullopt, factory, o);
    EXPECT_FALSE(r.converged);
}
