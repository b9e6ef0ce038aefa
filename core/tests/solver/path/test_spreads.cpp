// The units of the stopping tests: the column spreads of every design form, and a lasso path
// that stops at the same fit whatever the scale of a column (a column times c is the same
// problem with its coefficient divided by c and its weight times c).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "dunmo/design/augmented.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "dunmo/design/standardized.hpp"
#include "dunmo/penalty/separable.hpp"
#include "dunmo/solver/cd/coordinate_descent.hpp"
#include "dunmo/solver/cd_path.hpp"
#include "solver/path/spreads.hpp"
#include "support/design_files.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::solver;
using datafit::LeastSquares;
using design::DenseMatrix;

namespace {

// A seeded n x p design with a zero column (index 2) and a column offset far from zero (3).
Matrix spread_fixture(std::size_t n, std::size_t p) {
    Matrix x = testref::random_matrix(n, p, 41);
    for (std::size_t i = 0; i < n; ++i) {
        x(i, 2) = 0.0;
        x(i, 3) += 100.0;
    }
    return x;
}

}  // namespace

TEST(ColumnSpreads, RootMeanSquareOfEveryDesignForm) {
    const std::size_t n = 30, p = 5;
    const Matrix x = spread_fixture(n, p);
    Vector rms(p), sd(p);
    for (std::size_t j = 0; j < p; ++j) {
        double s = 0.0, m = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            s += x(i, j) * x(i, j);
            m += x(i, j);
        }
        m /= static_cast<double>(n);
        rms[j] = std::sqrt(s / static_cast<double>(n));
        double c = 0.0;
        for (std::size_t i = 0; i < n; ++i) c += (x(i, j) - m) * (x(i, j) - m);
        sd[j] = std::sqrt(c / static_cast<double>(n));
    }
    const DenseMatrix D{Matrix(x)};
    const design::SparseCSC S = testref::csc_of(x);
    const design::Augmented A(std::make_unique<DenseMatrix>(Matrix(x)));
    Vector scale(p, 2.0);
    const design::Standardized Z(std::make_unique<design::SparseCSC>(testref::csc_of(x)), scale);
    const Vector ud = column_spreads(D), us = column_spreads(S), ua = column_spreads(A),
                 uz = column_spreads(Z), uc = centred_column_spreads(D);
    ASSERT_EQ(ua.size(), p + 1);
    for (std::size_t j = 0; j < p; ++j) {
        EXPECT_NEAR(ud[j], rms[j], 1e-12 * (1.0 + rms[j])) << j;
        EXPECT_NEAR(us[j], rms[j], 1e-12 * (1.0 + rms[j])) << j;
        EXPECT_NEAR(ua[j], rms[j], 1e-12 * (1.0 + rms[j])) << j;
        EXPECT_NEAR(uz[j], rms[j] / 2.0, 1e-12 * (1.0 + rms[j])) << j;
        // (the offset column's mean^2 is 1e4 times its variance: digits lost to cancellation)
        EXPECT_NEAR(uc[j], sd[j], 1e-9 * (1.0 + rms[j])) << j;
    }
    EXPECT_EQ(ud[2], 0.0);  // a zero column never moves
    EXPECT_EQ(ua[p], 1.0);  // the implicit column of ones
    // no rows: no spread (and no division by zero)
    const DenseMatrix E{Matrix(0, 3)};
    for (double v : column_spreads(E)) EXPECT_EQ(v, 0.0);
}

TEST(ColumnSpreads, LassoPathStopsAtTheSameFitWhateverAColumnsScale) {
    // Columns times 1e6 (money), 1e-2 and 1 (raw units): the same lasso problem as the unit
    // columns with each coefficient divided by its factor and each weight multiplied by it.
    // At the default tolerance every lambda of both paths is converged and they agree to
    // about tol in units of each column's spread; a raw change below tol stopped the 1e6
    // column after one sweep, 1e-6 of its move away from the answer.
    const std::size_t n = 60, p = 6;
    const Matrix x = testref::random_matrix(n, p, 43);
    const Vector y = testref::sparse_response(x, 4, 44, 0.5);
    const double factor[p] = {1e6, 1.0, 1e-2, 1e6, 1.0, 3e3};
    Matrix xs(x);
    Vector w(p, 1.0), ws(p);
    for (std::size_t j = 0; j < p; ++j) {
        ws[j] = factor[j];
        for (std::size_t i = 0; i < n; ++i) xs(i, j) = x(i, j) * factor[j];
    }
    const LeastSquares f{Vector(y)};
    const DenseMatrix D{Matrix(x)}, Ds{Matrix(xs)};
    const design::SparseCSC Ss = testref::csc_of(xs);
    const penalty::PenaltyBuilder unit = penalty::make_elastic_net(w, 1.0);
    const penalty::PenaltyBuilder scaled = penalty::make_elastic_net(ws, 1.0);
    for (ScreeningRule rule : {ScreeningRule::Off, ScreeningRule::Strong, ScreeningRule::GapSafe}) {
        PathConfig cfg;
        cfg.cd = {.acceleration = 5, .max_iter = 1000, .tol = 1e-6};
        cfg.n_lambdas = 20;
        cfg.lambda_min_ratio = 1e-3;
        cfg.screening = rule;
        const CdPathResult a = solve_cd_path(D, f, unit, cfg);
        for (const design::DesignMatrix* X : {static_cast<const design::DesignMatrix*>(&Ds),
                                              static_cast<const design::DesignMatrix*>(&Ss)}) {
            const std::string what = std::string(X == &Ds ? "dense" : "csc") + " rule " +
                                     std::to_string(static_cast<int>(rule));
            const CdPathResult b = solve_cd_path(*X, f, scaled, cfg);
            ASSERT_EQ(b.lambdas.size(), a.lambdas.size()) << what;
            double big = 0.0;
            for (std::size_t k = 0; k < a.lambdas.size(); ++k)
                for (std::size_t j = 0; j < p; ++j) big = std::fmax(big, std::fabs(a.coefs(k, j)));
            for (std::size_t k = 0; k < a.lambdas.size(); ++k) {
                EXPECT_NEAR(b.lambdas[k], a.lambdas[k], 1e-12 * a.lambdas[0]) << what;
                EXPECT_TRUE(a.converged[k] && b.converged[k]) << what << " lambda " << k;
                for (std::size_t j = 0; j < p; ++j)
                    EXPECT_NEAR(b.coefs(k, j) * factor[j], a.coefs(k, j), 1e-4 * big)
                        << what << " lambda " << k << " feature " << j;
            }
        }
    }
}

TEST(ColumnSpreads, SingleLambdaSolveIsStationaryWhenConverged) {
    // MCP at one lambda on raw columns of spread 1e6 and 1: converged means the largest
    // proximal step at the returned point, in units of each column's spread, is below tol.
    const std::size_t n = 50, p = 4;
    Matrix x = testref::random_matrix(n, p, 45);
    const Vector y = testref::sparse_response(x, 3, 46, 0.3);
    for (std::size_t i = 0; i < n; ++i) x(i, 0) *= 1e6;
    const DenseMatrix D{Matrix(x)};
    const LeastSquares f{Vector(y)};
    const double tol = 1e-6;
    const penalty::Mcp pen(Vector{1e6, 1.0, 1.0, 1.0}, 0.05, 3.0);
    const CdSolveResult r = cd_solve(D, f, pen, {.acceleration = 5, .max_iter = 5000, .tol = tol});
    ASSERT_TRUE(r.converged);
    const Vector res = f.init_residual(D, r.beta);
    const Vector u = column_spreads(D);
    for (std::size_t j = 0; j < p; ++j) {
        const double L = f.coord_lipschitz(D, j), g = f.coord_grad(D, j, res);
        const double step = pen.prox_coord(j, r.beta[j] - g / L, 1.0 / L) - r.beta[j];
        EXPECT_LT(u[j] * std::fabs(step), tol) << j;
    }
    // the coefficient of the 1e6 column is the unit column's answer divided by 1e6: not zero
    EXPECT_GT(std::fabs(r.beta[0]) * u[0], 0.1);
}
