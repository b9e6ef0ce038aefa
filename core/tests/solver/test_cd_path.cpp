// The penalty-strength grid and the path driver: KKT at every lambda for MCP, SCAD and the
// elastic net on dense and Gram designs, agreement of the screening rules and of Anderson on
// and off, sample weights, and the inputs on which the stop test can never succeed.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "dunmo/design/dense.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "dunmo/penalty/separable.hpp"
#include "dunmo/solver/cd_path.hpp"
#include "dunmo/solver/path/lambda_grid.hpp"
#include "solver/gram/row_reduction.hpp"
#include "support/design_files.hpp"
#include "support/forwarding.hpp"
#include "support/kkt.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::solver;
using datafit::LeastSquares;
using design::DenseMatrix;
using design::GramDesign;

namespace {

constexpr ScreeningRule kRules[] = {ScreeningRule::Off, ScreeningRule::Strong,
                                    ScreeningRule::GapSafe};

const char* name(ScreeningRule s) {
    return s == ScreeningRule::Off ? "off" : s == ScreeningRule::Strong ? "strong" : "gap_safe";
}

// PathConfig built field by field (designated initializers of it trip -Wmissing-field-initializers
// on its class-type members).
struct Cfg {
    PathConfig c;
    Cfg& cd(CdConfig v) {
        c.cd = v;
        return *this;
    }
    Cfg& lambdas(std::vector<double> v) {
        c.lambdas = std::move(v);
        return *this;
    }
    Cfg& n_lambdas(std::size_t v) {
        c.n_lambdas = v;
        return *this;
    }
    Cfg& ratio(double v) {
        c.lambda_min_ratio = v;
        return *this;
    }
    Cfg& min_ws(std::size_t v) {
        c.min_working_set = v;
        return *this;
    }
    Cfg& screening(ScreeningRule v) {
        c.screening = v;
        return *this;
    }
    operator const PathConfig&() const { return c; }  // NOLINT
};

struct Family {
    const char* name;
    penalty::PenaltyBuilder builder;
};

std::vector<Family> families(const Vector& w) {
    return {{"lasso", penalty::make_elastic_net(w, 1.0)},
            {"enet", penalty::make_elastic_net(w, 0.5)},
            {"mcp", penalty::make_mcp(w, 4.0)},
            {"scad", penalty::make_scad(w, 5.0)}};
}

Vector row(const Matrix& m, std::size_t k) { return Vector(m.row(k).begin(), m.row(k).end()); }

// KKT at every lambda of a path: every coordinate a fixed point of its prox-gradient step. The
// first row of a generated grid is the null model, exactly zero here, where every gradient is
// within its lambda_max bound (a local minimum also where a nonconvex coordinate problem has a
// lower one away from zero).
void expect_path_kkt(const design::DesignMatrix& X, const LeastSquares& f,
                     const penalty::PenaltyBuilder& builder, const CdPathResult& res, double tol,
                     const std::string& what, bool generated = true) {
    for (std::size_t k = 0; k < res.lambdas.size(); ++k) {
        EXPECT_TRUE(res.converged[k]) << what << " lambda #" << k;
        if (k == 0 && generated) {
            const Vector b0 = row(res.coefs, 0);
            EXPECT_EQ(b0, Vector(b0.size(), 0.0)) << what;
            const Vector g = f.full_grad(X, f.init_residual(X, b0));
            const penalty::PenaltyPtr pen = builder(res.lambdas[0]);
            for (std::size_t j = 0; j < g.size(); ++j)
                EXPECT_LE(std::fabs(g[j]), res.lambdas[0] * pen->weights()[j] * (1 + 1e-12))
                    << what << " feature " << j;
            continue;
        }
        testref::expect_kkt(X, f, *builder(res.lambdas[k]), row(res.coefs, k), tol,
                            what + " lambda #" + std::to_string(k));
    }
}

}  // namespace

TEST(LambdaGrid, EndpointsRatioAndDegenerateCases) {
    const std::vector<double> g = lambda_grid(100, 2.5, 1e-3);
    ASSERT_EQ(g.size(), 100u);
    EXPECT_DOUBLE_EQ(g.front(), std::exp(std::log(2.5)));
    EXPECT_NEAR(g.back(), 2.5e-3, 1e-15);
    const double ratio = std::pow(1e-3, 1.0 / 99.0);
    for (std::size_t i = 1; i < g.size(); ++i) EXPECT_NEAR(g[i] / g[i - 1], ratio, 1e-12);
    EXPECT_TRUE(lambda_grid(0, 1.0, 0.1).empty());
    EXPECT_EQ(lambda_grid(1, 0.7, 123.0), std::vector<double>{0.7});
    EXPECT_EQ(lambda_grid(4, 0.0, 1e-3), std::vector<double>(4, 0.0));  // the grid's limit
    for (double v : lambda_grid(5, 2.0, 1.0)) EXPECT_NEAR(v, 2.0, 1e-15);
    EXPECT_THROW(lambda_grid(std::numeric_limits<std::size_t>::max(), 1.0, 0.1), ValueError);
    const std::vector<double> up = lambda_grid(3, 1.0, 4.0);
    EXPECT_TRUE(up[0] < up[1] && up[1] < up[2]);
    // lambda_max * ratio below the doubles: the spacing holds where the values are doubles
    const std::vector<double> low = lambda_grid(5, 1e-290, 1e-40);
    EXPECT_EQ(low.back(), 0.0);
    for (std::size_t i = 1; i < 3; ++i) EXPECT_NEAR(low[i] / low[i - 1], 1e-10, 1e-20);
    EXPECT_GT(low[3], 0.0);  // 1e-320, a subnormal
    // a lambda_max that is not finite (the data's gradient) leaves no grid
    for (const double v :
         {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_THROW(lambda_grid(3, v, 1e-3), ValueError);
        EXPECT_THROW(lambda_grid(1, v, 1e-3), ValueError);
        EXPECT_TRUE(lambda_grid(0, v, 1e-3).empty());
    }
}

TEST(LambdaMax, SmallestLambdaWithAllPenalizedCoefficientsZero) {
    const std::size_t n = 30, p = 8;
    const Matrix x = testref::random_matrix(n, p, 1);
    const DenseMatrix X{Matrix(x)};
    const Vector y = testref::sparse_response(x, 3, 2);
    Vector sw = testref::random_vector(n, 3);
    for (double& v : sw) v = std::fabs(v);
    Vector w(p, 1.0);
    w[2] = 0.0;
    w[3] = -1.0;
    w[5] = 2.0;
    for (const LeastSquares& f : {LeastSquares(y), LeastSquares(y, sw)}) {
        const double lm = lambda_max(X, f, w);
        double ref = 0.0;
        for (std::size_t j = 0; j < p; ++j) {
            if (w[j] <= 0.0) continue;
            double s = 0.0;
            for (std::size_t i = 0; i < n; ++i)
                s += x(i, j) * y[i] * (f.sample_weights() ? sw[i] : 1.0);
            ref = std::max(ref, std::fabs(s) / (static_cast<double>(n) * w[j]));
        }
        EXPECT_NEAR(lm, ref, 1e-13);
    }
    EXPECT_EQ(lambda_max(X, LeastSquares(y), Vector(p, 0.0)), 0.0);
    EXPECT_EQ(lambda_max(X, LeastSquares(Vector(n, 0.0)), Vector(p, 1.0)), 0.0);
    EXPECT_THROW(lambda_max(X, LeastSquares(y), Vector(p - 1, 1.0)), InternalError);
    // a weight so small that |gradient| / weight overflows: no grid can start there
    Vector tiny(p, 1.0);
    tiny[4] = 5e-324;
    EXPECT_THROW(lambda_max(X, LeastSquares(y), tiny), ValueError);
    // a gradient that is not finite is the data's: NaN, which no grid starts from
    for (const double v : {std::numeric_limits<double>::infinity(), 1e308,
                           std::numeric_limits<double>::quiet_NaN()}) {
        Vector odd_y = y;
        odd_y[0] = v;
        odd_y[1] = v;  // (1e308 twice: the gradient overflows)
        EXPECT_TRUE(std::isnan(lambda_max(X, LeastSquares(odd_y), tiny))) << v;
        EXPECT_TRUE(std::isnan(lambda_max(X, LeastSquares(odd_y), Vector(p, 1.0)))) << v;
    }
    // the first point of a generated path is all zeros
    const CdPathResult res = solve_cd_path(
        X, LeastSquares(y), penalty::make_elastic_net(Vector(p, 1.0), 1.0), Cfg().n_lambdas(3));
    for (std::size_t j = 0; j < p; ++j) EXPECT_EQ(res.coefs(0, j), 0.0);
}

TEST(SolvePath, KktAtEveryLambdaOnDenseAndGramDesigns) {
    // wide dense data (plain route), tall dense data (refitted on its Cholesky factor) and a
    // Gram design (any square matrix: least squares on G = X^T X / n itself)
    const std::size_t p = 25;
    const Matrix xw = testref::random_matrix(20, p, 3);
    const Matrix x = testref::random_matrix(60, p, 4);
    Matrix gram(p, p);
    for (std::size_t a = 0; a < p; ++a)
        for (std::size_t b = 0; b < p; ++b) {
            double s = 0.0;
            for (std::size_t i = 0; i < 60; ++i) s += x(i, a) * x(i, b);
            gram(a, b) = s / 60.0;
        }
    const DenseMatrix wide{Matrix(xw)}, tall{Matrix(x)};
    const GramDesign G{Matrix(gram)};
    struct Case {
        const design::DesignMatrix* X;
        LeastSquares f;
        const char* what;
    };
    const Case cases[] = {{&wide, LeastSquares(testref::sparse_response(xw, 5, 5)), "wide"},
                          {&tall, LeastSquares(testref::sparse_response(x, 5, 5)), "tall"},
                          {&G, LeastSquares(testref::random_vector(p, 6)), "gram"}};
    const double tol = 1e-8;
    for (const Case& c : cases)
        for (const Family& fam : families(Vector(p, 1.0)))
            for (ScreeningRule rule : kRules)
                for (auto acc : {std::optional<std::size_t>{}, std::optional<std::size_t>{5}}) {
                    const PathConfig cfg =
                        Cfg()
                            .cd({.acceleration = acc, .max_iter = 10000, .tol = tol})
                            .n_lambdas(20)
                            .ratio(1e-2)
                            .screening(rule);
                    const CdPathResult res = solve_cd_path(*c.X, c.f, fam.builder, cfg);
                    ASSERT_EQ(res.lambdas.size(), 20u);
                    const std::string what = std::string(c.what) + " " + fam.name + " " +
                                             name(rule) + (acc ? " anderson" : "");
                    // Off stops CD at 10 tol on the largest change, the others on the prox step
                    expect_path_kkt(*c.X, c.f, fam.builder, res,
                                    rule == ScreeningRule::Off ? 1e-6 : 10 * tol, what);
                }
}

TEST(SolvePath, ScreeningRulesAndAndersonAgree) {
    const std::size_t n = 60, p = 40;
    const Matrix x = testref::random_matrix(n, p, 7);
    const DenseMatrix X{Matrix(x)};
    const LeastSquares f(testref::sparse_response(x, 6, 8));
    for (const Family& fam : families(Vector(p, 1.0))) {
        std::vector<CdPathResult> runs;
        for (ScreeningRule rule : kRules)
            for (auto acc : {std::optional<std::size_t>{}, std::optional<std::size_t>{5}})
                runs.push_back(
                    solve_cd_path(X, f, fam.builder,
                                  Cfg()
                                      .cd({.acceleration = acc, .max_iter = 10000, .tol = 1e-9})
                                      .n_lambdas(30)
                                      .screening(rule)));
        for (std::size_t r = 1; r < runs.size(); ++r) {
            ASSERT_EQ(runs[r].lambdas, runs[0].lambdas);
            for (std::size_t k = 0; k < 30; ++k)
                for (std::size_t j = 0; j < p; ++j)
                    EXPECT_NEAR(runs[r].coefs(k, j), runs[0].coefs(k, j), 1e-6)
                        << fam.name << " run " << r << " lambda #" << k << " feature " << j;
        }
    }
}

TEST(SolvePath, UnpenalizedFeatureBeforeOthersIsNeverMissed) {
    // A free feature that is not last: the gap must not stop a lambda while it is off.
    const std::size_t n = 50, p = 30;
    Matrix x = testref::random_matrix(n, p, 9);
    for (std::size_t i = 0; i < n; ++i) x(i, 0) = 1.0 + 0.1 * x(i, 0);  // near-intercept
    Vector y = testref::sparse_response(x, 4, 10);
    for (double& v : y) v += 5.0;
    const DenseMatrix X{Matrix(x)};
    const LeastSquares f(y);
    Vector w(p, 1.0);
    w[0] = 0.0;
    w[3] = 0.0;
    for (double alpha : {1.0, 0.5, 0.0})
        for (ScreeningRule rule : {ScreeningRule::Strong, ScreeningRule::GapSafe}) {
            const auto builder = penalty::make_elastic_net(w, alpha);
            const std::vector<double> lams = {1.0, 0.3, 0.1, 0.03, 0.01};
            const CdPathResult res = solve_cd_path(
                X, f, builder,
                Cfg().cd({.max_iter = 10000, .tol = 1e-7}).lambdas(lams).screening(rule));
            expect_path_kkt(X, f, builder, res, 1e-6,
                            "alpha " + std::to_string(alpha) + " " + name(rule), false);
        }
}

TEST(SolvePath, SampleWeightsMatchRepeatedRows) {
    // integer weights are row repetitions: row 0 twice and row 5 dropped keeps n, so the two
    // problems are the same for every penalty
    const std::size_t n = 20, p = 6;
    const Matrix x = testref::random_matrix(n, p, 11);
    const Vector y = testref::sparse_response(x, 3, 12);
    Vector sw(n, 1.0);
    sw[0] = 2.0;
    sw[5] = 0.0;
    Matrix xd(n, p);
    Vector yd;
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (int rep = 0; rep < static_cast<int>(sw[i]); ++rep, ++at) {
            for (std::size_t j = 0; j < p; ++j) xd(at, j) = x(i, j);
            yd.push_back(y[i]);
        }
    ASSERT_EQ(at, n);
    const PathConfig cfg = Cfg().cd({.max_iter = 10000, .tol = 1e-10}).n_lambdas(8);
    for (const Family& fam : families(Vector(p, 1.0))) {
        const CdPathResult rw =
            solve_cd_path(DenseMatrix{Matrix(x)}, LeastSquares(y, sw), fam.builder, cfg);
        const CdPathResult rd =
            solve_cd_path(DenseMatrix{Matrix(xd)}, LeastSquares(yd), fam.builder, cfg);
        for (std::size_t k = 0; k < 8; ++k) {
            EXPECT_NEAR(rw.lambdas[k], rd.lambdas[k], 1e-14);
            EXPECT_TRUE(rw.converged[k]);
            for (std::size_t j = 0; j < p; ++j)
                EXPECT_NEAR(rw.coefs(k, j), rd.coefs(k, j), 1e-7) << fam.name << " " << k;
        }
    }
}

TEST(SolvePath, TallDenseDataTakesTheRowReductionWithTheSameAnswer) {
    // n >= p on a DenseMatrix fits on the p x p Cholesky factor; a design that hides its
    // storage takes the plain route. Same lambdas, coefficients and objectives, also with n
    // just above p (the factor of a poorly conditioned Gram matrix).
    for (const std::size_t n_near : {std::size_t{13}, std::size_t{16}}) {
        const std::size_t p = 12;
        const Matrix xs = testref::random_matrix(n_near, p, 23);
        const Vector ys = testref::sparse_response(xs, 3, 24);
        const DenseMatrix S{Matrix(xs)};
        const testref::Forwarding FS(S);
        const LeastSquares fs(ys);
        ASSERT_TRUE(GramColumns::make(S, fs).has_value());
        for (const Family& fam : families(Vector(p, 1.0))) {
            const PathConfig cfg =
                Cfg().cd({.max_iter = 100000, .tol = 1e-11}).n_lambdas(15).ratio(0.05);
            const CdPathResult a = solve_cd_path(S, fs, fam.builder, cfg);
            const CdPathResult b = solve_cd_path(FS, fs, fam.builder, cfg);
            ASSERT_EQ(a.lambdas, b.lambdas);
            for (std::size_t k = 0; k < 15; ++k) {
                EXPECT_NEAR(a.final_objs[k], b.final_objs[k], 1e-10 * (1.0 + b.final_objs[k]))
                    << fam.name << " n=" << n_near << " " << k;
                for (std::size_t j = 0; j < p; ++j)
                    EXPECT_NEAR(a.coefs(k, j), b.coefs(k, j), 1e-7)
                        << fam.name << " n=" << n_near << " " << k;
            }
            expect_path_kkt(S, fs, fam.builder, a, 1e-8, std::string("near-square ") + fam.name);
        }
    }
    const std::size_t n = 200, p = 12;
    Matrix x = testref::random_matrix(n, p, 21);
    for (std::size_t i = 0; i < n; ++i) x(i, 5) = 0.0;  // a zero column is left out
    const Vector y = testref::sparse_response(x, 4, 22);
    const DenseMatrix X{Matrix(x)};
    const testref::Forwarding F(X);
    const LeastSquares f(y);
    for (const Family& fam : families(Vector(p, 1.0)))
        for (ScreeningRule rule : kRules) {
            const PathConfig cfg =
                Cfg().cd({.max_iter = 10000, .tol = 1e-10}).n_lambdas(15).screening(rule);
            const CdPathResult a = solve_cd_path(X, f, fam.builder, cfg);
            const CdPathResult b = solve_cd_path(F, f, fam.builder, cfg);
            ASSERT_EQ(a.lambdas, b.lambdas);
            for (std::size_t k = 0; k < 15; ++k) {
                EXPECT_NEAR(a.final_objs[k], b.final_objs[k], 1e-12 * (1.0 + b.final_objs[k]))
                    << fam.name << " " << k;
                for (std::size_t j = 0; j < p; ++j)
                    EXPECT_NEAR(a.coefs(k, j), b.coefs(k, j), 1e-8) << fam.name << " " << k;
            }
            expect_path_kkt(X, f, fam.builder, a, 1e-9, std::string("reduced ") + fam.name);
        }
    // a NaN entry is not a zero column: no lambda comes back converged (and no grid is made)
    {
        Matrix xn = x;
        xn(3, 2) = std::numeric_limits<double>::quiet_NaN();
        const DenseMatrix N{std::move(xn)};
        const auto lasso = penalty::make_elastic_net(Vector(p, 1.0), 1.0);
        const CdPathResult r = solve_cd_path(
            N, f, lasso, Cfg().cd({.max_iter = 50, .tol = 1e-10}).lambdas({0.1, 0.01}));
        for (bool c : r.converged) EXPECT_FALSE(c);
        EXPECT_THROW(solve_cd_path(N, f, lasso, Cfg().n_lambdas(3)), ValueError);
    }
    // dependent columns keep the plain route
    for (std::size_t i = 0; i < n; ++i) x(i, 7) = x(i, 6);
    const DenseMatrix D{Matrix(x)};
    const auto lasso = penalty::make_elastic_net(Vector(p, 1.0), 1.0);
    expect_path_kkt(
        D, f, lasso,
        solve_cd_path(D, f, lasso, Cfg().cd({.max_iter = 10000, .tol = 1e-10}).n_lambdas(10)), 1e-9,
        "dependent columns");
}

TEST(SolvePath, GramColumnsOfTheEnteringFeaturesGiveTheSameAnswer) {
    // Many rows, 40 of 300 features with an effect: the path forms the Gram columns of the
    // features it takes, in batches, and checks every other feature per lambda from them. Same
    // path as the plain route, with penalty weights of several sizes and an unpenalized feature.
    const std::size_t n = 2400, p = 300, active = 40;
    const Matrix x = testref::random_matrix(n, p, 31);
    Vector y = testref::random_vector(n, 32);
    for (std::size_t j = 0; j < active; ++j)
        for (std::size_t i = 0; i < n; ++i) y[i] += (j % 2 ? -0.3 : 0.3) * x(i, 7 * j % p);
    Vector w(p);
    for (std::size_t j = 0; j < p; ++j) w[j] = 0.5 + 0.25 * static_cast<double>(j % 5);
    w[11] = 0.0;
    const DenseMatrix X{Matrix(x)};
    const testref::Forwarding F(X);
    const LeastSquares f(y);
    const std::optional<GramColumns> gram = GramColumns::make(X, f);
    ASSERT_TRUE(gram.has_value());
    for (const Family& fam : families(w))
        for (ScreeningRule rule : kRules) {
            const PathConfig cfg = Cfg()
                                       .cd({.max_iter = 10000, .tol = 1e-10})
                                       .n_lambdas(12)
                                       .ratio(0.2)
                                       .screening(rule);
            const CdPathResult a = solve_cd_path(X, f, fam.builder, cfg);
            const std::string what = std::string(fam.name) + " " + name(rule);
            // the fixture takes the Gram-column route, and more features enter than one batch
            ASSERT_TRUE(gram_columns_pay(*gram, f, *fam.builder(a.lambdas.back()))) << what;
            std::size_t nnz = 0;
            for (std::size_t j = 0; j < p; ++j) nnz += a.coefs(a.lambdas.size() - 1, j) != 0.0;
            EXPECT_GT(nnz, 32u) << what;
            const CdPathResult b = solve_cd_path(F, f, fam.builder, cfg);
            ASSERT_EQ(a.lambdas, b.lambdas);
            for (std::size_t k = 0; k < a.lambdas.size(); ++k) {
                EXPECT_NEAR(a.final_objs[k], b.final_objs[k], 1e-12 * (1.0 + b.final_objs[k]))
                    << what << " " << k;
                for (std::size_t j = 0; j < p; ++j)
                    EXPECT_NEAR(a.coefs(k, j), b.coefs(k, j), 1e-8) << what << " " << k;
            }
            expect_path_kkt(X, f, fam.builder, a, 1e-9, "gram columns " + what, false);
        }
}

TEST(SolvePath, WorkingSetsGrowFromFewFeaturesWithKktOnDenseAndCscDesigns) {
    // Many true features: on a coarse grid each lambda's first working set (the strong rule,
    // capped at twice the warm start's support) misses most of the answer and the checks grow it
    // pass after pass; on a fine grid the warm start moves along the path. Both designs give the
    // same path, optimal at every lambda.
    const std::size_t n = 80, p = 300;
    const Matrix x = testref::random_sparse_matrix(n, p, 21);
    const DenseMatrix D{Matrix(x)};
    const design::SparseCSC S = testref::csc_of(x);
    const LeastSquares f(testref::sparse_response(x, 40, 22));
    const Vector w(p, 1.0);
    const double lm = lambda_max(D, f, w);
    std::vector<double> coarse, fine;
    for (double v : {1.0, 0.3, 0.1, 0.03, 0.01}) coarse.push_back(lm * v);
    fine = lambda_grid(40, lm, 0.01);
    const double tol = 1e-9;
    for (const Family& fam : families(w)) {
        for (const auto& grid : {coarse, fine}) {
            const std::string what =
                std::string(fam.name) + (grid.size() == 5 ? " coarse" : " fine");
            const PathConfig cfg =
                Cfg().cd({.acceleration = 5, .max_iter = 100000, .tol = tol}).lambdas(grid);
            const CdPathResult a = solve_cd_path(D, f, fam.builder, cfg);
            const CdPathResult b = solve_cd_path(S, f, fam.builder, cfg);
            // (a lambda may also end on a duality gap at rounding level, below tol^2: its
            // prox steps are then up to sqrt(2 gap / L_j), about 1e-7 on this response)
            expect_path_kkt(D, f, fam.builder, a, 1e-6, "dense " + what, false);
            expect_path_kkt(S, f, fam.builder, b, 1e-6, "csc " + what, false);
            for (std::size_t k = 0; k < grid.size(); ++k)
                for (std::size_t j = 0; j < p; ++j)
                    ASSERT_NEAR(a.coefs(k, j), b.coefs(k, j), 1e-6) << what << " " << k;
            if (grid.size() == 5) {
                // the second lambda starts from 10 features and grows them at least twice
                EXPECT_GE(a.kkt_passes[1], 3u) << what;
                EXPECT_GT(a.working_set_sizes[1], 20u) << what;
            }
        }
    }
}

TEST(SolvePath, ResultFieldsAndOptions) {
    const std::size_t n = 30, p = 15;
    const Matrix x = testref::random_matrix(n, p, 13);
    const DenseMatrix X{Matrix(x)};
    const LeastSquares f(testref::sparse_response(x, 3, 14));
    const auto mcp = penalty::make_mcp(Vector(p, 1.0), 3.0);
    // no lambdas at all
    for (const PathConfig& cfg : {Cfg().lambdas({}).c, Cfg().n_lambdas(0).c}) {
        const CdPathResult e = solve_cd_path(X, f, mcp, cfg);
        EXPECT_EQ(e.coefs.rows(), 0u);
        EXPECT_EQ(e.coefs.cols(), p);
        EXPECT_TRUE(e.iters.empty() && e.converged.empty() && e.kkt_passes.empty());
    }
    // caller's lambdas used unchanged, increasing order included
    const std::vector<double> up = {0.01, 0.1, 0.5};
    const CdPathResult r = solve_cd_path(X, f, mcp, Cfg().lambdas(up));
    EXPECT_EQ(r.lambdas, up);
    ASSERT_EQ(r.final_objs.size(), 3u);
    // Off: one pass and every feature in the working set
    const CdPathResult off =
        solve_cd_path(X, f, mcp, Cfg().n_lambdas(5).screening(ScreeningRule::Off));
    for (std::size_t k = 0; k < 5; ++k) {
        EXPECT_EQ(off.kkt_passes[k], 1u);
        EXPECT_EQ(off.working_set_sizes[k], p);
    }
    // Strong at lambda_max: the first working set holds min_working_set features and the
    // lambda ends after one pass
    const double lm = lambda_max(X, f, Vector(p, 1.0));
    const CdPathResult s = solve_cd_path(X, f, mcp, Cfg().lambdas({lm}).min_ws(4));
    EXPECT_EQ(s.working_set_sizes[0], 4u);
    EXPECT_EQ(s.kkt_passes[0], 1u);
    EXPECT_TRUE(s.converged[0]);
    // final_objs is the objective at the recorded coefficients (no extrapolation on the last sweep
    // of a converged solve)
    for (std::size_t k = 0; k < 3; ++k) {
        const Vector b = row(r.coefs, k);
        EXPECT_NEAR(r.final_objs[k], f.value(f.init_residual(X, b)) + mcp(r.lambdas[k])->value(b),
                    1e-12);
    }
}

TEST(SolvePath, ZeroLambdaMaxGivesAZeroGrid) {
    const DenseMatrix X{testref::random_matrix(10, 4, 15)};
    const CdPathResult r =
        solve_cd_path(X, LeastSquares(Vector(10, 0.0)),
                      penalty::make_elastic_net(Vector(4, 1.0), 0.5), Cfg().n_lambdas(5));
    EXPECT_EQ(r.lambdas, std::vector<double>(5, 0.0));
    for (std::size_t k = 0; k < 5; ++k) {
        EXPECT_TRUE(r.converged[k]);
        for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(r.coefs(k, j), 0.0);
    }
}

// The text of the ValueError f throws, or "no error".
template <class F>
std::string value_error_text(F&& f) {
    try {
        f();
    } catch (const ValueError& e) {
        return e.text();
    }
    return "no error";
}

TEST(SolvePath, LambdasAndRatioOutsideTheirDomainAreRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Matrix x = testref::random_matrix(10, 2, 16);
    const Vector y = testref::sparse_response(x, 2, 17);
    const Family fam = families(Vector(2, 1.0))[0];
    for (const std::vector<double>& bad : {std::vector<double>{-0.5}, std::vector<double>{nan, 0.1},
                                           std::vector<double>{0.1, inf}}) {
        EXPECT_EQ(value_error_text([&] {
                      solve_cd_path(DenseMatrix{Matrix(x)}, LeastSquares(y), fam.builder,
                                    Cfg().lambdas(bad));
                  }),
                  "lambdas must be finite and non-negative");
    }
    for (double ratio : {-1e-3, nan, inf})
        EXPECT_EQ(value_error_text([&] { lambda_grid(3, 1.0, ratio); }),
                  format("lambda_min_ratio must be finite and non-negative (got {})", ratio));
    EXPECT_NO_THROW(lambda_grid(3, 1.0, 0.0));
    EXPECT_NO_THROW(solve_cd_path(DenseMatrix{Matrix(x)}, LeastSquares(y), fam.builder,
                                  Cfg().lambdas({0.0, 0.1})));
}

TEST(SolvePath, HopelessInputsEndNotConvergedWithoutHanging) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::size_t n = 10, p = 2;
    const Matrix x = testref::random_matrix(n, p, 16);
    Vector y = testref::sparse_response(x, 2, 17);
    Vector big = y;
    for (double& v : big) v *= 1e10;
    Vector with_nan = y;
    with_nan[4] = nan;
    struct Case {
        const char* what;
        Vector y;
        CdConfig cd;
        std::optional<std::vector<double>> lambdas;  // always given here
    };
    const std::vector<double> lams = {0.1, 0.01};
    const Case cases[] = {
        {"tol 0", y, {.tol = 0.0}, lams},
        {"tol < 0", y, {.tol = -1.0}, lams},
        {"tol NaN", y, {.tol = nan}, lams},
        {"max_iter 0", y, {.max_iter = 0}, lams},
        {"y scaled by 1e10", big, {}, std::vector<double>{1e-3, 1e-4}},
        {"NaN response", with_nan, {}, lams},
    };
    for (const Case& c : cases)
        for (const Family& fam : families(Vector(p, 1.0)))
            for (ScreeningRule rule : kRules) {
                const auto t0 = std::chrono::steady_clock::now();
                const CdPathResult r =
                    solve_cd_path(DenseMatrix{Matrix(x)}, LeastSquares(c.y), fam.builder,
                                  Cfg().cd(c.cd).lambdas(*c.lambdas).screening(rule));
                const double secs =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                ASSERT_EQ(r.converged.size(), 2u);
                const std::string what = std::string(c.what) + " " + fam.name + " " + name(rule);
                if (c.y == big) {
                    // the solve may still reach a fixed point; a lambda that claims convergence
                    // must then be optimal to within a few units in the last place (1.9e-6 here)
                    if (r.converged[1])
                        testref::expect_kkt(DenseMatrix{Matrix(x)}, LeastSquares(c.y),
                                            *fam.builder(r.lambdas[1]), row(r.coefs, 1), 1e-5,
                                            what);
                } else {
                    EXPECT_FALSE(r.converged[1]) << what;
                }
                EXPECT_LT(secs, 10.0) << what;  // a guard against hanging, not a speed test
            }
}
