// Proximal-Newton paths of the generalized linear losses with MCP and SCAD: KKT conditions of
// the true loss at every lambda, agreement with an independent maximum-likelihood fit at a tiny
// lambda, convergence where the full Newton step overshoots, and honest convergence flags.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>

#include "dunmo/blas.hpp"
#include "dunmo/datafit/binomial.hpp"
#include "dunmo/datafit/cox.hpp"
#include "dunmo/datafit/huber.hpp"
#include "dunmo/datafit/poisson.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/intercept.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "dunmo/penalty/group.hpp"
#include "dunmo/penalty/separable.hpp"
#include "solver/newton/newton_loop.hpp"
#include "dunmo/solver/newton_path.hpp"
#include "dunmo/solver/block_newton_path.hpp"
#include "dunmo/design/working_columns.hpp"
#include "support/design_files.hpp"
#include "support/glm_checks.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::datafit;
using namespace dunmo::solver;
namespace testref = dunmo::testref;
using testref::kTightCd;

namespace {

// n x (p + 1) design whose last column is the intercept.
std::vector<testref::LossCase> path_cases(const Matrix& x) {
    // eta is x times truth over x.cols() columns, so x can have at most six columns; truth's last
    // entry is 0.
    std::mt19937_64 rng(21);
    const std::size_t n = x.rows();
    const Vector truth{1.0, -0.8, 0.0, 0.5, 0.0, 0.0};
    Vector eta(n, 0.0);
    for (std::size_t j = 0; j < x.cols(); ++j)
        for (std::size_t i = 0; i < n; ++i) eta[i] += x(i, j) * truth[j];
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Vector y01(n), counts(n), yr(n), time(n), event(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Each label is 1 with probability sigmoid(eta).
        y01[i] = u(rng) < stable_sigmoid(eta[i]) ? 1.0 : 0.0;
        // Counts are Poisson with mean exp(0.5 eta + 1), so eta = 0 gives a mean of e.
        std::poisson_distribution<int> pd(std::exp(0.5 * eta[i] + 1.0));
        counts[i] = pd(rng);
        // Rows 0, 9, 18 and so on get an outlier of +8; the others get noise within plus or minus
        // 0.15, which the Huber loss with delta 0.5 must absorb.
        yr[i] = eta[i] + (i % 9 == 0 ? 8.0 : 0.3 * (u(rng) - 0.5));
        // Larger eta shortens the times, and the floor to integers creates many tied times for the
        // Breslow and Efron cases.
        time[i] = std::floor(10.0 * u(rng) * std::exp(-0.5 * eta[i]));  // many ties
        // About 70% of rows are events; the rest are censored.
        event[i] = u(rng) < 0.7 ? 1.0 : 0.0;
    }
    // Row 0 is forced to be an event, so the Cox data hold at least one event whatever the draws.
    event[0] = 1.0;
    // The third field says whether the case gets an intercept column; the two Cox cases go
    // without.
    return {
        {"logistic", std::make_shared<BinomialLogit>(y01), true},
        {"poisson", std::make_shared<PoissonLog>(counts), true},
        {"huber", std::make_shared<Huber>(yr, 0.5), true},
        {"cox_breslow", std::make_shared<CoxPH>(time, event, CoxTies::Breslow), false},
        {"cox_efron", std::make_shared<CoxPH>(time, event, CoxTies::Efron), false},
    };
}

}  // namespace

TEST(ProxNewtonPath, MeetsTheKktConditionsOfTheTrueLossAtEveryLambda) {
    std::mt19937_64 rng(4);
    const Matrix x = testref::random_matrix(80, 6, rng);
    for (const auto& c : path_cases(x)) {
        // Intercept cases get a column of ones appended; its index is p - 1.
        const testref::RefDense X(c.intercept ? testref::with_ones_column(x) : x);
        const std::size_t p = X.n_features();
        Vector w(p, 1.0);
        // A zero weight leaves the intercept unpenalised.
        if (c.intercept) w[p - 1] = 0.0;
        for (const bool scad : {false, true}) {
            const penalty::PenaltyBuilder builder =
                scad ? penalty::make_scad(w, 3.7) : penalty::make_mcp(w, 3.0);
            const auto kkt = scad ? testref::scad_kkt(3.7) : testref::mcp_kkt(3.0);
            const NewtonPathResult r =
                solve_newton_path(X, *c.loss, builder, 12, std::nullopt, kTightCd, 0.05, 1e-8, 100);
            ASSERT_EQ(r.lambdas.size(), 12u);
            for (std::size_t k = 0; k < r.lambdas.size(); ++k) {
                EXPECT_TRUE(r.outer_converged[k])
                    << c.name << " scad=" << scad << " k=" << k << " steps=" << r.outer_iters[k];
                const double v =
                    testref::scalar_kkt_violation(X, *c.loss, r.coefs.row(k), r.lambdas[k], w, kkt);
                EXPECT_LT(v, 1e-6) << c.name << " scad=" << scad << " k=" << k;
                // The recorded final loss must equal a fresh evaluation at the returned
                // coefficients to 1e-15.
                EXPECT_NEAR(r.final_losses[k], c.loss->loss(X, r.coefs.row(k)), 1e-15);
            }
        }
    }
}

// Columns far from zero (means 8 to 1 000 of their spreads) beside the intercept column, a
// response with gross outliers: the Huber steps fit the intercept as a free shift, so every
// lambda converges at the default budget and meets its conditions relative to lambda; with a
// threshold of 1e-12 (every gradient below it) no lambda is flagged converged off them.
TEST(ProxNewtonPath, HuberOnColumnsFarFromZeroMeetsItsConditionsRelativeToLambda) {
    std::mt19937_64 rng(12);
    const std::size_t n = 150;
    Matrix x = testref::random_matrix(n, 5, rng);
    const double means[] = {50.0, -30.0, 200.0, 8.0, 1000.0};
    const double spreads[] = {1.0, 3.0, 0.5, 2.0, 10.0};
    const double truth[] = {1.0, -0.5, 0.0, 0.8, 0.0};
    // Every response starts at 3.0, which is the intercept on the centred scale.
    Vector y(n, 3.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < 5; ++j) {
            y[i] += truth[j] * x(i, j) * spreads[j];
            x(i, j) = means[j] + spreads[j] * x(i, j);
        }
        // Every ninth row gets a gross outlier of +20.
        if (i % 9 == 0) y[i] += 20.0;
    }
    const testref::RefDense X(testref::with_ones_column(x));
    const Vector w{1.0, 1.0, 1.0, 1.0, 1.0, 0.0};
    const CdConfig defaults{.acceleration = 5, .max_iter = 100, .tol = 1e-6};
    // With delta 1.0 every lambda must converge; with 1e-12 only the lambdas that do converge are
    // checked.
    for (const double delta : {1.0, 1e-12}) {
        const Huber loss(y, delta);
        for (const bool scad : {false, true}) {
            const penalty::PenaltyBuilder builder =
                scad ? penalty::make_scad(w, 3.7) : penalty::make_mcp(w, 3.0);
            const auto kkt = scad ? testref::scad_kkt(3.7) : testref::mcp_kkt(3.0);
            const NewtonPathResult r =
                solve_newton_path(X, loss, builder, 30, std::nullopt, defaults, 1e-2, 1e-6, 10);
            for (std::size_t k = 0; k < r.lambdas.size(); ++k) {
                if (delta == 1.0) {
                    EXPECT_TRUE(r.outer_converged[k]) << "scad=" << scad << " k=" << k;
                }
                // Unconverged lambdas are skipped, so the delta 1e-12 runs are only held to the
                // conditions they claim to meet.
                if (!r.outer_converged[k]) continue;
                const double v =
                    testref::scalar_kkt_violation(X, loss, r.coefs.row(k), r.lambdas[k], w, kkt);
                // The bound scales with lambda: at lambda = 0.5 the violation must stay below
                // 0.005.
                EXPECT_LT(v, 1e-2 * r.lambdas[k])
                    << "delta=" << delta << " scad=" << scad << " k=" << k;
            }
        }
    }
}

TEST(ProxNewtonPath, TinyLambdaMatchesAnIndependentMaximumLikelihoodFit) {
    std::mt19937_64 rng(8);
    // Three features scaled by 0.5 plus a ones column; the intercept column is index 3.
    const Matrix x = testref::with_ones_column(testref::random_matrix(200, 3, rng, 0.5));
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Vector y01(200), counts(200);
    for (std::size_t i = 0; i < 200; ++i) {
        // Column 2 carries no signal, and 0.3 is the true intercept.
        const double eta = 0.8 * x(i, 0) - 0.5 * x(i, 1) + 0.3;
        y01[i] = u(rng) < stable_sigmoid(eta) ? 1.0 : 0.0;
        std::poisson_distribution<int> pd(std::exp(eta + 1.0));
        counts[i] = pd(rng);
    }
    const testref::RefDense X(x);
    // The intercept, the last coefficient, is unpenalised.
    const Vector w{1.0, 1.0, 1.0, 0.0};
    const BinomialLogit logit(y01);
    const PoissonLog pois(counts);
    // Mean and variance functions for the reference fit: sigmoid and p(1 - p) for the logistic
    // case, exp for both in the Poisson case.
    const auto sig = [](double e) { return stable_sigmoid(e); };
    const auto sig_var = [](double e) {
        const double p = stable_sigmoid(e);
        return p * (1 - p);
    };
    const auto ex = [](double e) { return std::exp(e); };
    const struct {
        const GlmDatafit* loss;
        Vector mle;
    } cases[] = {{&logit, testref::newton_mle(x, y01, sig, sig_var)},
                 {&pois, testref::newton_mle(x, counts, ex, ex)}};
    for (const auto& c : cases) {
        const NewtonPathResult r =
            solve_newton_path(X, *c.loss, penalty::make_mcp(w, 3.0), 0, std::vector<double>{1e-10},
                              kTightCd, 1e-3, 1e-10, 100);
        ASSERT_TRUE(r.outer_converged[0]);
        // All four coefficients, intercept included, must match the reference to 1e-7.
        for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(r.coefs(0, j), c.mle[j], 1e-7) << j;
    }
}

// Mean counts of 10 and more with an intercept: the undamped Newton steps from zero overshoot
// the intercept (to 21 for counts near 50) and the first lambdas of the path do not settle
// within the default 10 Newton steps.
TEST(ProxNewtonPath, PoissonWithLargeCountsConvergesFromZero) {
    std::mt19937_64 rng(3);
    std::normal_distribution<double> nd;
    const std::size_t n = 100, p = 5;
    // x is reused across levels; every entry is redrawn inside the loop.
    Matrix x(n, p + 1);
    for (const double level : {10.0, 50.0, 1000.0}) {
        Vector y(n);
        for (std::size_t i = 0; i < n; ++i) {
            // eta starts at log(level), so the mean count is near level, and only the first two
            // features carry signal.
            double eta = std::log(level);
            for (std::size_t j = 0; j < p; ++j) {
                x(i, j) = nd(rng);
                if (j < 2) eta += 0.3 * x(i, j);
            }
            x(i, p) = 1.0;
            std::poisson_distribution<int> pd(std::exp(eta));
            y[i] = pd(rng);
        }
        const testref::RefDense X(x);
        const PoissonLog loss(y);
        Vector w(p + 1, 1.0);
        w[p] = 0.0;
        // Default coordinate-descent settings and the default budget of 10 Newton steps.
        const NewtonPathResult r = solve_newton_path(X, loss, penalty::make_mcp(w, 3.0), 6,
                                                     std::nullopt, CdConfig{}, 1e-2, 1e-6, 10);
        for (std::size_t k = 0; k < 6; ++k) {
            EXPECT_TRUE(r.outer_converged[k]) << level << " k=" << k;
            // The bound grows with the counts, since gradients do: 0.001 at level 10, 0.1 at level
            // 1000.
            EXPECT_LT(testref::scalar_kkt_violation(X, loss, r.coefs.row(k), r.lambdas[k], w,
                                                    testref::mcp_kkt(3.0)),
                      1e-4 * level)
                << level << " k=" << k;
        }
    }
}

TEST(ProxNewtonSolve, ConvergenceFlagsAreHonest) {
    std::mt19937_64 rng(6);
    const Matrix x = testref::with_ones_column(testref::random_matrix(40, 3, rng));
    const testref::RefDense X(x);
    Vector y(40);
    // Labels alternate 0 and 1.
    for (std::size_t i = 0; i < 40; ++i) y[i] = static_cast<double>(i % 2);
    const BinomialLogit loss(y);
    // MCP at lambda 0.01 and gamma 3, with the intercept weight 0.
    const penalty::Mcp pen(Vector{1, 1, 1, 0}, 0.01, 3.0);
    const Vector zero(4, 0.0);
    // no Newton step: start coefficients, loss at the start
    ProxNewtonResult r = prox_newton_solve(X, loss, pen, zero, kTightCd, 1e-6, 0);
    EXPECT_EQ(r.outer_iters, 0u);
    EXPECT_FALSE(r.converged);
    EXPECT_TRUE(r.inner_iters.empty());
    // At zero coefficients every probability is 0.5, so each row contributes -log 0.5 = log 2, and
    // so does the mean loss.
    EXPECT_NEAR(r.final_loss, std::log(2.0), 1e-15);
    // outer_tol NaN or <= 0: exactly max_outer steps, never converged
    for (const double tol : {std::nan(""), 0.0}) {
        // A NaN tolerance and a zero tolerance both force the full budget of 4 steps, with one
        // inner record per step.
        r = prox_newton_solve(X, loss, pen, zero, kTightCd, tol, 4);
        EXPECT_FALSE(r.converged);
        EXPECT_EQ(r.outer_iters, 4u);
        EXPECT_EQ(r.inner_iters.size(), 4u);
    }
    // an inner solve that never meets its tolerance never lets the lambda count as converged,
    // however little the coefficients move between Newton steps
    const CdConfig stalled{.acceleration = std::nullopt, .max_iter = 100, .tol = 0.0};
    // All 30 Newton steps are used.
    r = prox_newton_solve(X, loss, pen, zero, stalled, 1e-6, 30);
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.outer_iters, 30u);
    // With no coordinate-descent iterations allowed, no coefficient can move, so beta stays
    // exactly zero.
    const CdConfig none{.acceleration = std::nullopt, .max_iter = 0, .tol = 1e-12};
    r = prox_newton_solve(X, loss, pen, zero, none, 1e-6, 3);
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.beta, zero);
    // NaN data: the coefficients stay finite and nothing is flagged converged
    Vector ynan = y;
    // One NaN label is enough to poison the loss.
    ynan[3] = std::nan("");
    const BinomialLogit bad(ynan);
    r = prox_newton_solve(X, bad, pen, zero, kTightCd, 1e-6, 5);
    EXPECT_FALSE(r.converged);
    // The coefficients must not turn into NaN even so.
    for (double b : r.beta) EXPECT_FALSE(std::isnan(b));
}

// Separable labels: below some lambda the MCP objective falls along the ray through the fit
// (every penalised coefficient where MCP is flat) and has no minimiser on it. Those lambdas end
// unconverged as soon as the fit separates, the later ones without a Newton step; the lambdas
// before meet their KKT conditions.
TEST(ProxNewtonPath, SeparatedLogisticFitsEndUnconvergedWithoutFurtherSteps) {
    std::mt19937_64 rng(14);
    const std::size_t n = 50, q = 20;
    // Twenty features and an intercept on only 50 rows, so separation becomes reachable as lambda
    // falls.
    const Matrix x = testref::with_ones_column(testref::random_matrix(n, q, rng));
    std::normal_distribution<double> noise(0.0, 0.7);
    Vector y(n);
    for (std::size_t i = 0; i < n; ++i)
        y[i] = x(i, 0) - 0.5 * x(i, 1) + 0.3 * x(i, 2) + noise(rng) > 0.0;
    const testref::RefDense X(x);
    const BinomialLogit loss(y);
    Vector w(q + 1, 1.0);
    w[q] = 0.0;
    const CdConfig cd{.acceleration = 5, .max_iter = 100, .tol = 1e-9};
    const NewtonPathResult r =
        solve_newton_path(X, loss, penalty::make_mcp(w, 3.0), 30, std::nullopt, cd, 1e-3, 1e-8, 10);
    // Multiplying by (2y - 1) maps labels 0 and 1 to -1 and +1. The comparison is negated, so a
    // NaN eta also counts as not separating.
    const auto separates = [&](std::size_t k) {
        for (std::size_t i = 0; i < n; ++i) {
            double eta = 0.0;
            for (std::size_t j = 0; j <= q; ++j) eta += x(i, j) * r.coefs(k, j);
            if (!((2.0 * y[i] - 1.0) * eta > 0.0)) return false;
        }
        return true;
    };
    // first starts at the path length, which means no separating lambda has been found yet.
    std::size_t first = r.lambdas.size(), fitted = 0;
    for (std::size_t k = 0; k < r.lambdas.size(); ++k) {
        // first is fixed at the earliest separating lambda and never moves afterwards.
        if (separates(k) && first == r.lambdas.size()) first = k;
        if (k >= first) {
            EXPECT_FALSE(r.outer_converged[k]) << k;
            // Only the first separating lambda may take Newton steps; every later one must take
            // none.
            EXPECT_TRUE(k == first || r.outer_iters[k] == 0) << k;
        } else if (r.outer_converged[k]) {
            ++fitted;
            EXPECT_LT(testref::scalar_kkt_violation(X, loss, r.coefs.row(k), r.lambdas[k], w,
                                                    testref::mcp_kkt(3.0)),
                      1e-6)
                << k;
        }
    }
    // the fixture separates well before the end, after a few fitted lambdas
    EXPECT_LT(first + 5, r.lambdas.size());
    // At least three lambdas must be fitted before separation.
    EXPECT_GE(fitted, 3u);
}

TEST(ProxNewtonPath, DenseAndSparseDesignsAgree) {
    std::mt19937_64 rng(13);
    Matrix x = testref::random_matrix(40, 5, rng);
    // Entries with (3i + j) % 4 == 0 are zeroed, about a quarter of them, e.g. (0,0) and (1,1), so
    // the sparse copy stores real gaps.
    for (std::size_t i = 0; i < 40; ++i)
        for (std::size_t j = 0; j < 5; ++j)
            if ((i * 3 + j) % 4 == 0) x(i, j) = 0.0;
    const design::DenseMatrix Xd(x);
    const design::SparseCSC Xs = testref::csc_of(x);
    Vector time(40), event(40);
    for (std::size_t i = 0; i < 40; ++i) {
        // Times (7i) % 9 take only the values 0 to 8 across 40 rows, giving heavy ties for the
        // Efron correction.
        time[i] = static_cast<double>((i * 7) % 9);
        // Every fifth row is censored.
        event[i] = i % 5 == 0 ? 0.0 : 1.0;
    }
    const CoxPH loss(time, event, CoxTies::Efron);
    const Vector w(5, 1.0);
    const auto rd = solve_newton_path(Xd, loss, penalty::make_scad(w, 3.7), 8, std::nullopt,
                                      kTightCd, 0.05, 1e-9, 100);
    const auto rs = solve_newton_path(Xs, loss, penalty::make_scad(w, 3.7), 8, std::nullopt,
                                      kTightCd, 0.05, 1e-9, 100);
    // Both designs must produce bit-identical lambda sequences.
    ASSERT_EQ(rd.lambdas, rs.lambdas);
    for (std::size_t k = 0; k < 8; ++k) {
        EXPECT_TRUE(rd.outer_converged[k]);
        EXPECT_TRUE(rs.outer_converged[k]);
        // Coefficients must agree to 1e-9 at every lambda.
        for (std::size_t j = 0; j < 5; ++j) EXPECT_NEAR(rd.coefs(k, j), rs.coefs(k, j), 1e-9);
    }
}

TEST(ProxNewtonPath, OwnUncentredDesignFitsAsTheIntakesCentredOne) {
    std::mt19937_64 rng(21);
    const std::size_t n = 200, p = 6;
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Matrix x(n, p);
    for (std::size_t i = 0; i < n; ++i) {
        // Binary columns with mean near 0.8, shifted normals, and a column that is either about 40
        // or 0, so the raw columns sit far from zero.
        x(i, 0) = u(rng) < 0.8 ? 1.0 : 0.0;
        x(i, 1) = u(rng) < 0.8 ? 1.0 : 0.0;
        x(i, 2) = 1.5 + normal(rng);
        x(i, 3) = 2.5 + normal(rng);
        x(i, 4) = u(rng) < 2.0 / 3.0 ? 40.0 + 5.0 * normal(rng) : 0.0;
        x(i, 5) = normal(rng);
    }
    Matrix centred_x = x;
    Vector col_mean(p, 0.0);
    for (std::size_t j = 0; j < p; ++j) {
        // Column means are accumulated as x / n per row, then subtracted.
        for (std::size_t i = 0; i < n; ++i) col_mean[j] += x(i, j) / n;
        for (std::size_t i = 0; i < n; ++i) centred_x(i, j) -= col_mean[j];
    }
    const Vector y =
        testref::logistic_labels(centred_x, Vector{1.0, -1.0, 0.8, 0.0, 0.05, 0.5}, /*seed=*/22);
    const testref::RefDense raw(testref::with_ones_column(x));
    // The test relies only on the intake's means having p entries and its design being fitted with
    // the same loss.
    const InterceptDesign intake = intercept_design(MatrixView::of(x), true, false);
    ASSERT_EQ(intake.means.size(), p);
    const BinomialLogit loss(y);
    Vector w(p + 1, 1.0);
    w[p] = 0.0;
    const CdConfig defaults{.acceleration = 5, .max_iter = 100, .tol = 1e-6};
    // An elastic net with mixing 1.0 is checked against the lasso subgradient below.
    const penalty::PenaltyBuilder builder = penalty::make_elastic_net(w, 1.0);
    const NewtonPathResult a =
        solve_newton_path(raw, loss, builder, 30, std::nullopt, defaults, 1e-2, 1e-6, 10);
    const NewtonPathResult b =
        solve_newton_path(*intake.design, loss, builder, 30, a.lambdas, defaults, 1e-2, 1e-6, 10);
    // The lasso subgradient at a nonzero v is lambda times the sign of v.
    const testref::ScalarPenaltyKkt lasso{[](double v, double l) { return std::copysign(l, v); }};
    ASSERT_EQ(a.lambdas.size(), 30u);
    for (std::size_t k = 0; k < a.lambdas.size(); ++k) {
        EXPECT_TRUE(a.outer_converged[k] && b.outer_converged[k]) << k;
        const double lam = a.lambdas[k];
        // Only the raw fit is checked against the conditions; the intake fit is compared with it
        // coefficient by coefficient.
        EXPECT_LT(testref::scalar_kkt_violation(raw, loss, a.coefs.row(k), lam, w, lasso),
                  1e-2 * lam)
            << k;
        // the intake's intercept on the raw columns: b0 - means . beta
        double b0 = b.coefs(k, p);
        for (std::size_t j = 0; j < p; ++j) {
            b0 -= intake.means[j] * b.coefs(k, j);
            double sd = 0.0;
            // sd is the population variance of the centred column; scaling both coefficients by
            // its square root puts the 1e-4 tolerance on the column's own scale.
            for (std::size_t i = 0; i < n; ++i) sd += centred_x(i, j) * centred_x(i, j) / n;
            EXPECT_NEAR(a.coefs(k, j) * std::sqrt(sd), b.coefs(k, j) * std::sqrt(sd), 1e-4)
                << k << " " << j;
        }
        // The raw fit's intercept must equal the intake's intercept shifted back by means . beta.
        EXPECT_NEAR(a.coefs(k, p), b0, 1e-4) << k;
    }
}
