// Block proximal-Newton paths: KKT conditions of the true loss at every lambda for convex and
// re-weighted group penalties (logistic, Poisson, Cox with Efron ties, multinomial), stability
// where the Newton weights are large, dense and sparse designs agreeing, and the edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "dunmo/datafit/binomial.hpp"
#include "dunmo/datafit/cox.hpp"
#include "dunmo/datafit/multinomial.hpp"
#include "dunmo/datafit/poisson.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/multitask.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "dunmo/linalg/eigen.hpp"
#include "dunmo/penalty/group.hpp"
#include "dunmo/solver/block_newton_path.hpp"
#include "support/design_files.hpp"
#include "support/kkt.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::datafit;
using namespace dunmo::solver;
namespace testref = dunmo::testref;

namespace {

// Tight inner settings for the KKT tests: no acceleration, a very large sweep cap and a tolerance
// of 1e-12. This keeps the inner coordinate-descent error well below the 1e-6 to 1e-7 KKT bounds
// the tests assert.
const CdConfig kTight{.acceleration = std::nullopt, .max_iter = 100000, .tol = 1e-12};

// Derivative of the group penalty in the group norm u at strength lam_g = lambda * w_g.
using GroupSlope = std::function<double(double u, double lam_g)>;
// The lasso slope is lam_g at every norm. A zero group then needs ||g_g|| <= lam_g, and a non-zero
// group needs g_g = -lam_g beta_g / ||beta_g||.
const GroupSlope kLassoSlope = [](double, double l) { return l; };
// MCP slope with shape gamma: lam_g - u / gamma, floored at zero. With gamma 3 and lam_g 0.6, u =
// 0 gives 0.6, u = 0.9 gives 0.3, and any u >= 1.8 gives 0, so such a group must have a zero
// gradient.
GroupSlope mcp_slope(double gamma) {
    return [gamma](double u, double l) { return std::fmax(l - u / gamma, 0.0); };
}

// Largest KKT violation of mean loss + sum_g p(||beta_g||; lambda w_g): for a zero group
// ||g_g|| - p'(0), otherwise ||g_g + p'(||beta_g||) beta_g / ||beta_g|| ||.
double group_kkt_violation(const design::DesignMatrix& X, const GlmDatafit& loss, VecView beta,
                           const Groups& groups, double lambda, const Vector& w,
                           const GroupSlope& slope) {
    // The gradient comes from the loss's surrogate at beta through glm_gradient. The check
    // therefore measures the true mean loss, not the quadratic model a Newton step minimises.
    const Vector g = glm_gradient(X, beta, loss.surrogate_at(X, beta));
    double worst = 0.0;
    // w is indexed by group, so it must hold n_groups() entries, one per group, the intercept
    // group's included.
    for (std::size_t k = 0; k < groups.n_groups(); ++k) {
        const auto m = groups.members(k);
        double nb = 0.0, ng = 0.0;
        // The comma operator builds both squared norms, of beta and of the gradient, in one pass
        // over the group's members.
        for (std::size_t j : m) nb += beta[j] * beta[j], ng += g[j] * g[j];
        nb = std::sqrt(nb);
        const double lg = lambda * w[k];
        double v;
        // The exact zero test relies on the solver returning exact zeros for inactive groups. A
        // tiny non-zero group falls to the other branch, where beta / nb gives its direction.
        if (nb == 0.0) {
            // v is how far the gradient norm exceeds the slope at zero. It is negative strictly
            // inside the bound: ||g_g|| = 0.3 with lam_g = 0.5 gives -0.2, which the fmax below
            // turns into 0.
            v = std::sqrt(ng) - slope(0.0, lg);
        } else {
            double s = 0.0;
            for (std::size_t j : m) {
                // This is the per-member residual of the stationarity equation at the group's
                // current norm. A zero-weight group has slope 0, so only its gradient remains.
                const double r = g[j] + slope(nb, lg) * beta[j] / nb;
                s += r * r;
            }
            v = std::sqrt(s);
        }
        // worst starts at 0, so the result is never negative, even when every zero group lies
        // strictly inside its bound.
        worst = std::fmax(worst, v);
    }
    return worst;
}

// Groups {0,1}, {2,3}, {4}, and the intercept {5} when present.
Groups test_groups(bool intercept) {
    // The groups are in CSR form. Group k covers index entries ptr[k] to ptr[k+1] - 1, so
    // {0,2,4,5,6} gives {0,1}, {2,3}, {4}, {5}. Column 5 is the ones column that with_ones_column
    // adds after the five features.
    return intercept ? Groups::from_csr({0, 2, 4, 5, 6}, {0, 1, 2, 3, 4, 5})
                     : Groups::from_csr({0, 2, 4, 5}, {0, 1, 2, 3, 4});
}

// Each case pairs a loss with whether its design gets a ones column. The Cox case has none.
struct Case {
    std::string name;
    std::shared_ptr<const GlmDatafit> loss;
    bool intercept;
};

// The responses are drawn with a fixed seed from one linear predictor on feature columns 0, 1 and
// 4, so every run of each test sees the same data.
std::vector<Case> cases(const Matrix& x) {
    std::mt19937_64 rng(31);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const std::size_t n = x.rows();
    Vector y01(n), counts(n), time(n), event(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double eta = 0.9 * x(i, 0) - 0.6 * x(i, 1) + 0.4 * x(i, 4);
        // A Bernoulli draw: the label is 1 when a uniform falls below the sigmoid of eta.
        y01[i] = u(rng) < stable_sigmoid(eta) ? 1.0 : 0.0;
        // The Poisson counts have mean exp(0.5 eta + 1.5), so a higher eta gives larger counts.
        std::poisson_distribution<int> pd(std::exp(0.5 * eta + 1.5));
        counts[i] = pd(rng);
        // Flooring 8 u exp(-0.5 eta) gives integer times, and many rows share one. This exercises
        // the Efron tie handling of the Cox case.
        time[i] = std::floor(8.0 * u(rng) * std::exp(-0.5 * eta));
        event[i] = u(rng) < 0.75 ? 1.0 : 0.0;
    }
    // Forcing the first row to be an event ensures the Cox data has at least one event.
    event[0] = 1.0;
    // The logistic and Poisson losses get an intercept column. The Cox case is fitted on the raw
    // features (false).
    return {{"logistic", std::make_shared<BinomialLogit>(y01), true},
            {"poisson", std::make_shared<PoissonLog>(counts), true},
            {"cox_efron", std::make_shared<CoxPH>(time, event, CoxTies::Efron), false}};
}

}  // namespace

// For each of the three losses, the test fits the convex group lasso and the re-weighted group MCP
// over 10 generated lambdas. Every lambda must converge and meet the true-loss KKT conditions
// within 1e-6.
TEST(ProxNewtonBlockPath, GroupLassoAndGroupMcpMeetTheKktConditionsOfTheTrueLoss) {
    std::mt19937_64 rng(12);
    const Matrix x = testref::random_matrix(90, 5, rng);
    for (const auto& c : cases(x)) {
        const design::DenseMatrix X(c.intercept ? testref::with_ones_column(x) : x);
        const Groups groups = test_groups(c.intercept);
        Vector w(groups.n_groups(), 1.0);
        // Group 2, the single column 4, has weight 0.7, so the check covers non-uniform group
        // weights.
        w[2] = 0.7;
        // A zero weight leaves the intercept group unpenalised, so its gradient must vanish at
        // every lambda.
        if (c.intercept) w.back() = 0.0;
        for (const bool mcp : {false, true}) {
            // The MCP overload takes the group weights plus ReweightParams; the convex overload
            // takes a penalty object. In both, 10 is the number of lambdas, 1e-8 the outer
            // tolerance and 200 the cap on outer Newton steps per lambda, as the edge-case test
            // shows.
            const NewtonPathResult r =
                mcp ? solve_block_newton_path(X, *c.loss, w,
                                              ReweightParams{.kind = ReweightParams::Kind::GroupMcp,
                                                             .group_weights = w,
                                                             .coord_weights = {},
                                                             .shape = 3.0,
                                                             .alpha = 0.5},
                                              groups, 10, std::nullopt, 0.05, 1e-8, kTight, 200)
                    : solve_block_newton_path(X, *c.loss, penalty::make_group_lasso(w), groups, 10,
                                              std::nullopt, 0.05, 1e-8, kTight, 200);
            // With no explicit sequence, the path has exactly the requested number of lambdas.
            ASSERT_EQ(r.lambdas.size(), 10u);
            for (std::size_t k = 0; k < 10; ++k) {
                EXPECT_TRUE(r.outer_converged[k]) << c.name << " mcp=" << mcp << " k=" << k;
                EXPECT_LT(group_kkt_violation(X, *c.loss, r.coefs.row(k), groups, r.lambdas[k], w,
                                              mcp ? mcp_slope(3.0) : kLassoSlope),
                          1e-6)
                    << c.name << " mcp=" << mcp << " k=" << k;
            }
        }
    }
}

// Poisson weights are the fitted means: with constant counts of 10 unweighted step constants
// send the intercept to inf / NaN within one lambda.
TEST(ProxNewtonBlockPath, PoissonGroupPathWithLargeCountsConverges) {
    std::mt19937_64 rng(5);
    const Matrix x = testref::with_ones_column(testref::random_matrix(60, 4, rng));
    const design::DenseMatrix X(x);
    const Groups groups = Groups::from_csr({0, 2, 4, 5}, {0, 1, 2, 3, 4});
    // Column 4 is the ones column, and its zero weight leaves the intercept free.
    const Vector w{1.0, 1.0, 0.0};
    for (const double level : {10.0, 500.0}) {
        // Every count equals level. With the features at zero and exp(intercept) = level, every
        // residual is zero, so every gradient is zero at any lambda.
        const PoissonLog loss(Vector(60, level));
        const NewtonPathResult r =
            solve_block_newton_path(X, loss, penalty::make_group_lasso(w), groups, 0,
                                    std::vector<double>{1.0, 0.1, 1e-3}, 1e-3, 1e-9, kTight, 100);
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_TRUE(r.outer_converged[k]) << level;
            // The free intercept must satisfy exp(b) = level. Level 500, for example, gives
            // log(500), about 6.21, at every lambda.
            EXPECT_NEAR(r.coefs(k, 4), std::log(level), 1e-9) << level;
            // The bound of 1e-12 expects the feature coefficients to stay at zero, since their
            // gradient never leaves zero.
            for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(r.coefs(k, j), 0.0, 1e-12);
        }
    }
    // random large counts: a whole path converges with finite coefficients
    Vector counts(60);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (std::size_t i = 0; i < 60; ++i) {
        // Counts with mean exp(4 + 0.5 x) are in the tens, so the Newton weights (the fitted
        // means) are large.
        std::poisson_distribution<int> pd(std::exp(4.0 + 0.5 * x(i, 0)));
        counts[i] = pd(rng);
    }
    const PoissonLog loss(counts);
    const NewtonPathResult r = solve_block_newton_path(
        X, loss, penalty::make_group_lasso(w), groups, 8, std::nullopt, 1e-3, 1e-8, kTight, 100);
    for (std::size_t k = 0; k < 8; ++k) {
        EXPECT_TRUE(r.outer_converged[k]) << k;
        // The KKT bound is looser here (1e-5) than in the first test.
        EXPECT_LT(
            group_kkt_violation(X, loss, r.coefs.row(k), groups, r.lambdas[k], w, kLassoSlope),
            1e-5);
    }
}

TEST(ProxNewtonBlockPath, MultinomialFitsMeanLossPlusLambdaPenalty) {
    // n is the sample count, q the number of features and K the number of classes.
    const std::size_t n = 60, q = 3, K = 3;
    std::mt19937_64 rng(17);
    const Matrix x = testref::with_ones_column(testref::random_matrix(n, q, rng));
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Matrix y(n, K);
    for (std::size_t i = 0; i < n; ++i) {
        // Softmax class scores. Subtracting the maximum keeps each exp at or below 1, and the
        // class is drawn by inverting the cumulative sums.
        const double s0 = 1.2 * x(i, 0), s1 = -0.8 * x(i, 1), s2 = 0.3;
        const double m = std::max({s0, s1, s2});
        const double e0 = std::exp(s0 - m), e1 = std::exp(s1 - m), e2 = std::exp(s2 - m);
        const double r = u(rng) * (e0 + e1 + e2);
        y(i, r < e0 ? 0 : (r < e0 + e1 ? 1 : 2)) = 1.0;
    }
    // The multitask design gives each column of x K coefficients, and contiguous_blocks puts one
    // column's K coefficients in one group. That makes q + 1 = 4 groups of 3, with the ones column
    // last.
    const design::MultiTaskDesign X(std::make_unique<design::DenseMatrix>(x), K);
    const MultinomialLogit loss(y);
    const Groups groups = Groups::contiguous_blocks((q + 1) * K, K);
    const Vector w{1.0, 1.0, 1.0, 0.0};  // the intercept group is free
    // A group lasso path of 8 lambdas. Its KKT bound (1e-7) is tighter than in the binary tests.
    const NewtonPathResult r = solve_block_newton_path(
        X, loss, penalty::make_group_lasso(w), groups, 8, std::nullopt, 0.02, 1e-9, kTight, 200);
    for (std::size_t k = 0; k < 8; ++k) {
        EXPECT_TRUE(r.outer_converged[k]) << k;
        EXPECT_LT(
            group_kkt_violation(X, loss, r.coefs.row(k), groups, r.lambdas[k], w, kLassoSlope),
            1e-7)
            << k;
    }
    // the re-weighted group MCP and the group elastic net run through the same driver
    const NewtonPathResult rm =
        solve_block_newton_path(X, loss, w,
                                ReweightParams{.kind = ReweightParams::Kind::GroupMcp,
                                               .group_weights = w,
                                               .coord_weights = {},
                                               .shape = 3.0,
                                               .alpha = 0.5},
                                groups, 8, std::nullopt, 0.02, 1e-9, kTight, 200);
    const NewtonPathResult re =
        solve_block_newton_path(X, loss, penalty::make_group_elastic_net(w, 0.6), groups, 8,
                                std::nullopt, 0.02, 1e-9, kTight, 200);
    // The slope 0.6 l + 0.4 l u is the derivative of l (0.6 u + 0.2 u^2). For example, l = 0.1 and
    // u = 2 give 0.06 + 0.08 = 0.14.
    const GroupSlope enet = [](double nb, double l) { return 0.6 * l + 0.4 * l * nb; };
    for (std::size_t k = 0; k < 8; ++k) {
        EXPECT_TRUE(rm.outer_converged[k]) << k;
        EXPECT_LT(
            group_kkt_violation(X, loss, rm.coefs.row(k), groups, rm.lambdas[k], w, mcp_slope(3.0)),
            1e-7)
            << k;
        EXPECT_TRUE(re.outer_converged[k]) << k;
        EXPECT_LT(group_kkt_violation(X, loss, re.coefs.row(k), groups, re.lambdas[k], w, enet),
                  1e-7)
            << k;
    }
    // a lambda that keeps every feature out leaves the intercept-only fit: its probabilities
    // are the class frequencies
    const NewtonPathResult r0 =
        solve_block_newton_path(X, loss, penalty::make_group_lasso(w), groups, 0,
                                std::vector<double>{100.0}, 0.02, 1e-10, kTight, 200);
    ASSERT_TRUE(r0.outer_converged[0]);
    // freq[k] is the share of rows whose one-hot label is class k.
    double freq[K] = {0, 0, 0};
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < K; ++k) freq[k] += y(i, k) / static_cast<double>(n);
    // The intercept block comes after the q * K feature coefficients in each row of coefs.
    const double* b = r0.coefs.row(0).data() + q * K;
    // With only intercepts, the zero-gradient condition sum_i (y_ik - p_k) = 0 gives p_k = freq_k.
    // Softmax ignores a common shift, so the test compares probabilities, not raw intercepts.
    const double m = std::max({b[0], b[1], b[2]});
    const double z = std::exp(b[0] - m) + std::exp(b[1] - m) + std::exp(b[2] - m);
    for (std::size_t k = 0; k < K; ++k) EXPECT_NEAR(std::exp(b[k] - m) / z, freq[k], 1e-9);
    // Exact equality: at this lambda the feature coefficients must be exact zeros, not small
    // values.
    for (std::size_t j = 0; j < q * K; ++j) EXPECT_EQ(r0.coefs(0, j), 0.0);
}

TEST(ProxNewtonBlockPath, DenseAndSparseDesignsAgree) {
    std::mt19937_64 rng(3);
    Matrix x = testref::with_ones_column(testref::random_matrix(50, 4, rng));
    // The entries where (i + j) % 3 == 0 are zeroed, about a third of the feature entries, so the
    // CSC copy really is sparse. The ones column in column 4 is untouched.
    for (std::size_t i = 0; i < 50; ++i)
        for (std::size_t j = 0; j < 4; ++j)
            if ((i + j) % 3 == 0) x(i, j) = 0.0;
    const design::DenseMatrix Xd(x);
    const design::SparseCSC Xs = testref::csc_of(x);
    Vector y(50);
    // The labels follow a threshold rule, which the data with its intercept could separate
    // exactly. Flipping the first label breaks that exact separation.
    for (std::size_t i = 0; i < 50; ++i) y[i] = x(i, 0) + 0.3 * x(i, 2) > 0.1 ? 1.0 : 0.0;
    y[0] = 1.0 - y[0];
    const BinomialLogit loss(y);
    const Groups groups = Groups::from_csr({0, 2, 4, 5}, {0, 1, 2, 3, 4});
    // Sparse-group SCAD with shape 3.7 and alpha 0.4. Zero group and coordinate weights on the
    // intercept (index 4) leave it unpenalised in both parts.
    const ReweightParams sg{.kind = ReweightParams::Kind::SparseGroupScad,
                            .group_weights = {1.0, 1.0, 0.0},
                            .coord_weights = {1.0, 1.0, 1.0, 1.0, 0.0},
                            .shape = 3.7,
                            .alpha = 0.4};
    // The group weights are passed both as their own argument and inside the ReweightParams, in
    // the same way for both designs.
    const auto rd = solve_block_newton_path(Xd, loss, sg.group_weights, sg, groups, 6, std::nullopt,
                                            0.05, 1e-9, kTight, 100);
    const auto rs = solve_block_newton_path(Xs, loss, sg.group_weights, sg, groups, 6, std::nullopt,
                                            0.05, 1e-9, kTight, 100);
    // The two designs must produce bit-identical lambda sequences, not just close ones.
    ASSERT_EQ(rd.lambdas, rs.lambdas);
    for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_TRUE(rd.outer_converged[k]);
        // relative: near separation the coefficients run to ~50
        for (std::size_t j = 0; j < 5; ++j)
            EXPECT_NEAR(rd.coefs(k, j), rs.coefs(k, j),
                        1e-9 * std::fmax(1.0, std::fabs(rd.coefs(k, j))));
    }
}

// One-coefficient groups run on the separable path (dense and CSC designs alike), with the
// group lasso and the group elastic net in closed form: the KKT conditions of the group
// penalty hold, and both designs give the same path.
TEST(ProxNewtonBlockPath, OneCoefficientGroupsMeetTheirKktOnDenseAndCscDesigns) {
    std::mt19937_64 rng(8);
    Matrix x = testref::with_ones_column(testref::random_matrix(80, 5, rng));
    for (std::size_t i = 0; i < 80; ++i)
        for (std::size_t j = 0; j < 5; ++j)
            if ((i * 7 + j) % 4 == 0) x(i, j) = 0.0;
    const design::DenseMatrix Xd(x);
    const design::SparseCSC Xs = testref::csc_of(x);
    // Six one-coefficient groups, one for each column, the intercept included.
    const Groups groups = Groups::from_csr({0, 1, 2, 3, 4, 5, 6}, {0, 1, 2, 3, 4, 5});
    // The weights vary (0.5 and 2.0 among them), and the intercept's weight is zero.
    const Vector w{1.0, 0.5, 1.0, 2.0, 1.0, 0.0};
    const GroupSlope enet = [](double nb, double l) { return 0.6 * l + 0.4 * l * nb; };
    for (const auto& c : cases(x)) {
        // Only cases with an intercept column match the six-column design, so the Cox case is
        // skipped.
        if (!c.intercept) continue;
        for (const bool ridge : {false, true}) {
            const auto pen =
                ridge ? penalty::make_group_elastic_net(w, 0.6) : penalty::make_group_lasso(w);
            const auto rd = solve_block_newton_path(Xd, *c.loss, pen, groups, 8, std::nullopt, 0.02,
                                                    1e-9, kTight, 100);
            const auto rs = solve_block_newton_path(Xs, *c.loss, pen, groups, 8, std::nullopt, 0.02,
                                                    1e-9, kTight, 100);
            ASSERT_EQ(rd.lambdas.size(), 8u);
            ASSERT_EQ(rs.lambdas.size(), 8u);
            for (std::size_t k = 0; k < 8; ++k) {
                // The lambda sequences are compared with a relative bound of 1e-12, not exactly as
                // in the previous test.
                EXPECT_NEAR(rd.lambdas[k], rs.lambdas[k], 1e-12 * rd.lambdas[k]);
                EXPECT_TRUE(rd.outer_converged[k] && rs.outer_converged[k])
                    << c.name << " ridge=" << ridge << " k=" << k;
                // The KKT conditions are checked on the CSC result. The dense result must then
                // match it coefficient by coefficient within 1e-8.
                EXPECT_LT(group_kkt_violation(Xs, *c.loss, rs.coefs.row(k), groups, rs.lambdas[k],
                                              w, ridge ? enet : kLassoSlope),
                          1e-7)
                    << c.name << " ridge=" << ridge << " k=" << k;
                for (std::size_t j = 0; j < 6; ++j)
                    EXPECT_NEAR(rd.coefs(k, j), rs.coefs(k, j), 1e-8) << c.name << " " << k;
            }
        }
    }
}

TEST(ProxNewtonBlockPath, EdgeCases) {
    std::mt19937_64 rng(9);
    const design::DenseMatrix X(testref::random_matrix(30, 4, rng));
    Vector y(30);
    // The labels alternate 0 and 1, an even split over the 30 rows.
    for (std::size_t i = 0; i < 30; ++i) y[i] = static_cast<double>(i % 2);
    const BinomialLogit loss(y);
    // Two groups of two coefficients. There is no intercept column.
    const Groups groups = Groups::contiguous_blocks(4, 2);
    const Vector w{1.0, 1.0};
    // empty sequences: no fit and no penalty built (an invalid alpha raises nothing)
    const ReweightParams bad{.kind = ReweightParams::Kind::SparseGroupMcp,
                             .group_weights = w,
                             .coord_weights = {1, 1, 1, 1},
                             .shape = 3.0,
                             .alpha = 2.0};
    // With a count of 0 and no sequence, there is no lambda and no row of coefficients, and the
    // invalid alpha raises nothing.
    auto r =
        solve_block_newton_path(X, loss, w, bad, groups, 0, std::nullopt, 1e-3, 1e-8, kTight, 10);
    EXPECT_EQ(r.coefs.rows(), 0u);
    // An explicit empty sequence takes precedence over the count of 3 and gives an empty path.
    r = solve_block_newton_path(X, loss, w, bad, groups, 3, std::vector<double>{}, 1e-3, 1e-8,
                                kTight, 10);
    EXPECT_TRUE(r.lambdas.empty());
    // max_outer 0: zero rows, the loss at zero, and still no penalty built
    r = solve_block_newton_path(X, loss, w, bad, groups, 2, std::nullopt, 1e-3, 1e-8, kTight, 0);
    EXPECT_EQ(r.outer_iters, (std::vector<std::size_t>{0, 0}));
    EXPECT_EQ(r.outer_converged, (std::vector<bool>{false, false}));
    // At zero coefficients every predicted probability is 1/2, so each row's logistic loss is
    // -log(1/2) = log 2 whatever its label, and so is the mean.
    EXPECT_NEAR(r.final_losses[0], std::log(2.0), 1e-15);
    // the invalid alpha surfaces at the first Newton step
    EXPECT_THROW(
        solve_block_newton_path(X, loss, w, bad, groups, 2, std::nullopt, 1e-3, 1e-8, kTight, 10),
        InternalError);
    // an inner solve that cannot meet its tolerance never lets a lambda converge
    const CdConfig never{.acceleration = std::nullopt, .max_iter = 50, .tol = 0.0};
    r = solve_block_newton_path(X, loss, penalty::make_group_lasso(w), groups, 0,
                                std::vector<double>{0.01}, 1e-3, 1e-6, never, 5);
    EXPECT_FALSE(r.outer_converged[0]);
    EXPECT_EQ(r.outer_iters[0], 5u);
    // outer_tol NaN: exactly max_outer steps
    r = solve_block_newton_path(X, loss, penalty::make_group_lasso(w), groups, 0,
                                std::vector<double>{0.01}, 1e-3, std::nan(""), kTight, 4);
    EXPECT_FALSE(r.outer_converged[0]);
    EXPECT_EQ(r.outer_iters[0], 4u);
}

// Rare positives and a strong signal: most working weights sit near the 1e-6 floor and a few
// near 1/4, so the cheap constants max_i w_i * L_g are far too large and the default 100
// sweeps of a block solve stall on some lambdas; the weighted constants converge at the
// default budgets.
TEST(ProxNewtonBlockPath, ImbalancedLogisticConvergesAtTheDefaultBudgets) {
    std::mt19937_64 rng(23);
    const std::size_t n = 400, q = 6;
    const Matrix x = testref::with_ones_column(testref::random_matrix(n, q, rng));
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Vector y(n);
    for (std::size_t i = 0; i < n; ++i) {
        // An intercept of -10 makes positives rare, and the factor of 6 on the features gives a
        // strong signal.
        const double eta = -10.0 + 6.0 * (x(i, 0) + 0.8 * x(i, 1) - 0.6 * x(i, 2));
        y[i] = u(rng) < stable_sigmoid(eta) ? 1.0 : 0.0;
    }
    const design::DenseMatrix X(x);
    const BinomialLogit loss(y);
    const Groups groups = Groups::from_csr({0, 2, 4, 6, 7}, {0, 1, 2, 3, 4, 5, 6});
    const Vector w{1.0, 1.0, 1.0, 0.0};
    const NewtonPathResult r =
        solve_block_newton_path(X, loss, penalty::make_group_lasso(w), groups, 20, std::nullopt,
                                1e-2, 1e-6, CdConfig{}, 10);
    for (std::size_t k = 0; k < 20; ++k) {
        EXPECT_TRUE(r.outer_converged[k]) << k;
        EXPECT_LT(
            group_kkt_violation(X, loss, r.coefs.row(k), groups, r.lambdas[k], w, kLassoSlope),
            1e-5)
            << k;
    }
}

// Sparse-group lasso: lambda (alpha sum_j |b_j| + (1 - alpha) sum_g w_g ||b_g||). Per member:
// b_j != 0: g_j + lambda alpha sign(b_j) + lambda (1 - alpha) w_g b_j / ||b_g|| = 0;
// b_j = 0 in a non-zero group: |g_j| <= lambda alpha; a zero group: ||soft(g_g, lambda alpha)||
// <= lambda (1 - alpha) w_g.
TEST(ProxNewtonBlockPath, SparseGroupLassoMeetsItsKktConditions) {
    std::mt19937_64 rng(29);
    const Matrix x = testref::random_matrix(90, 5, rng);
    // The cases are built from x without an intercept. Their losses depend only on the responses,
    // so they can be fitted on the design with the ones column added.
    const auto all = cases(x);
    const design::DenseMatrix X(testref::with_ones_column(x));
    const Groups groups = test_groups(true);
    const Vector w{1.0, 1.0, 0.7, 0.0};
    const double alpha = 0.3;
    // Only the logistic and Poisson cases, the two with an intercept column.
    for (const auto& c : {all[0], all[1]}) {
        const NewtonPathResult r =
            solve_block_newton_path(X, *c.loss, penalty::make_sparse_group_lasso(w, alpha), groups,
                                    8, std::nullopt, 0.05, 1e-9, kTight, 200);
        for (std::size_t k = 0; k < 8; ++k) {
            EXPECT_TRUE(r.outer_converged[k]) << c.name << " k=" << k;
            const VecView b = r.coefs.row(k);
            const Vector g = glm_gradient(X, b, c.loss->surrogate_at(X, b));
            // the L1 part applies to every coefficient, the intercept's included
            const testref::GroupKkt kkt{
                .kind = testref::GroupKkt::Kind::SparseGroup, .gw = w, .cw = {}, .alpha = alpha};
            const double worst =
                testref::group_kkt_violation_at(g, r.coefs.row(k), groups, kkt, r.lambdas[k]);
            EXPECT_LT(worst, 1e-6) << c.name << " k=" << k;
        }
    }
}

// The remaining pairings of the entry points run through the same driver and converge.
TEST(ProxNewtonBlockPath, RemainingPairingsConverge) {
    std::mt19937_64 rng(37);
    const Matrix x = testref::random_matrix(80, 5, rng);
    const auto all = cases(x);
    const Vector gw{1.0, 1.0, 1.0, 0.0};
    const Vector cw{1.0, 1.0, 1.0, 1.0, 1.0, 0.0};
    const design::DenseMatrix X(testref::with_ones_column(x));
    using Kind = ReweightParams::Kind;
    for (const auto& c : all) {
        // Only the Cox case lacks an intercept, so it is identified that way.
        const bool cox = !c.intercept;
        const design::DenseMatrix Xc(x);
        // Cox uses the design without the ones column. The cast gives both branches of the
        // conditional the base type.
        const design::DesignMatrix& D = cox ? static_cast<const design::DesignMatrix&>(Xc) : X;
        const Groups gr = test_groups(!cox);
        // For Cox, three groups over five coefficients, all with weight 1. The other losses leave
        // the intercept's group and coordinate weights at zero.
        const Vector g_w = cox ? Vector{1.0, 1.0, 1.0} : gw;
        const Vector c_w = cox ? Vector{1.0, 1.0, 1.0, 1.0, 1.0} : cw;
        for (const Kind kind : {Kind::SparseGroupMcp, Kind::SparseGroupScad}) {
            const ReweightParams params{.kind = kind,
                                        .group_weights = g_w,
                                        .coord_weights = c_w,
                                        .shape = kind == Kind::SparseGroupMcp ? 3.0 : 3.7,
                                        .alpha = 0.5};
            const NewtonPathResult r = solve_block_newton_path(
                D, *c.loss, g_w, params, gr, 6, std::nullopt, 0.05, 1e-8, kTight, 200);
            for (std::size_t k = 0; k < 6; ++k) {
                EXPECT_TRUE(r.outer_converged[k]) << c.name << " k=" << k;
                // These pairings are only required to converge with a finite loss; their KKT
                // conditions are not checked.
                EXPECT_TRUE(std::isfinite(r.final_losses[k]));
            }
        }
    }
    // multinomial group SCAD
    const std::size_t K = 3;
    Matrix y(80, K);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (std::size_t i = 0; i < 80; ++i) {
        // Class scores exp(x0), exp(-0.5 x1) and 1, with the class drawn by inverting the
        // cumulative sums.
        const double e0 = std::exp(x(i, 0)), e1 = std::exp(-0.5 * x(i, 1)), e2 = 1.0;
        const double v = u(rng) * (e0 + e1 + e2);
        y(i, v < e0 ? 0 : (v < e0 + e1 ? 1 : 2)) = 1.0;
    }
    const design::MultiTaskDesign XK(
        std::make_unique<design::DenseMatrix>(testref::with_ones_column(x)), K);
    const MultinomialLogit loss(y);
    // Six columns (five features plus ones) times K coefficients, in six groups of K.
    const Groups gk = Groups::contiguous_blocks(6 * K, K);
    // The last group is the intercept's, and its zero weight leaves it free.
    const Vector wk{1, 1, 1, 1, 1, 0};
    const NewtonPathResult r =
        solve_block_newton_path(XK, loss, wk,
                                ReweightParams{.kind = Kind::GroupScad,
                                               .group_weights = wk,
                                               .coord_weights = {},
                                               .shape = 3.7,
                                               .alpha = 0.5},
                                gk, 6, std::nullopt, 0.05, 1e-8, kTight, 300);
    for (std::size_t k = 0; k < 6; ++k) EXPECT_TRUE(r.outer_converged[k]) << "multinomial " << k;
}

// Screened group paths (20 groups of 3, signal in 2): the same minimiser as the path over
// every group for the convex penalties, the KKT conditions of the true loss for group MCP, with
// working sets well below the number of groups; the multinomial model included.
TEST(ProxNewtonBlockPath, ScreenedAndUnscreenedPathsAgree) {
    // There are 60 features in 20 contiguous groups of 3, and K classes for the multinomial case.
    const std::size_t n = 120, q = 60, G = 20, K = 3;
    std::mt19937_64 rng(44);
    const Matrix x = testref::random_matrix(n, q, rng);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Vector y01(n);
    Matrix y3(n, K);
    for (std::size_t i = 0; i < n; ++i) {
        // The signal columns 4, 5 and 31 fall in groups 1, 1 and 10, so only two groups carry it.
        const double s = 1.1 * x(i, 4) - 0.9 * x(i, 5) + 0.8 * x(i, 31);
        y01[i] = u(rng) < stable_sigmoid(s) ? 1.0 : 0.0;
        // The multinomial labels are set by thresholding the same score at ±0.6, with no random
        // draw.
        y3(i, s > 0.6 ? 0 : (s < -0.6 ? 1 : 2)) = 1.0;
    }
    const design::DenseMatrix X(x);
    const BinomialLogit logit(y01);
    const Groups groups = Groups::contiguous_blocks(q, 3);
    const Vector w(G, 1.0);
    const design::MultiTaskDesign Xm(std::make_unique<design::DenseMatrix>(x), K);
    const MultinomialLogit multi(y3);
    // The multinomial case has one group per feature holding its K class coefficients, so 60
    // groups with 60 weights of 1.
    const Groups groups_m = Groups::contiguous_blocks(q * K, K);
    const Vector wm(q, 1.0);
    const ReweightParams mcp{.kind = ReweightParams::Kind::GroupMcp,
                             .group_weights = w,
                             .coord_weights = {},
                             .shape = 3.0,
                             .alpha = 0.5};
    // The screened runs use acceleration 5 and an inner tolerance of 1e-11.
    const CdConfig cd{.acceleration = 5, .max_iter = 100000, .tol = 1e-11};
    using Run = std::function<NewtonPathResult(ScreeningRule)>;
    // Each entry holds references to objects in the test body, which outlive the loop that uses
    // them.
    const struct {
        const char* name;
        Run run;
        const design::DesignMatrix& X;
        const GlmDatafit& loss;
        const Groups& groups;
        const Vector& w;
        GroupSlope slope;
        bool convex;
    } cases[] = {
        {"group lasso",
         [&](ScreeningRule s) {
             // The convex overload takes a nullptr argument before the screening rule. The MCP
             // overload below takes the rule directly.
             return solve_block_newton_path(X, logit, penalty::make_group_lasso(w), groups, 12,
                                            std::nullopt, 0.2, 1e-9, cd, 200, nullptr, s);
         },
         X, logit, groups, w, kLassoSlope, true},
        {"group mcp",
         [&](ScreeningRule s) {
             return solve_block_newton_path(X, logit, w, mcp, groups, 12, std::nullopt, 0.2, 1e-9,
                                            cd, 200, s);
         },
         X, logit, groups, w, mcp_slope(3.0), false},
        {"multinomial",
         [&](ScreeningRule s) {
             return solve_block_newton_path(Xm, multi, penalty::make_group_lasso(wm), groups_m, 12,
                                            std::nullopt, 0.2, 1e-9, cd, 200, nullptr, s);
         },
         Xm, multi, groups_m, wm, kLassoSlope, true},
    };
    for (const auto& c : cases) {
        // The same path is run without screening and with the strong rule.
        const NewtonPathResult off = c.run(ScreeningRule::Off);
        const NewtonPathResult on = c.run(ScreeningRule::Strong);
        // Screening must not change the lambda sequence.
        ASSERT_EQ(on.lambdas, off.lambdas);
        ASSERT_EQ(on.working_set_sizes.size(), 12u);
        // At the fifth lambda the working set has at most half the groups: 10 of the 20 binary
        // groups, or 30 of the 60 multinomial ones.
        EXPECT_LE(on.working_set_sizes[4], c.groups.n_groups() / 2) << c.name;
        for (std::size_t k = 0; k < 12; ++k) {
            EXPECT_TRUE(on.outer_converged[k]) << c.name << " " << k;
            EXPECT_LT(group_kkt_violation(c.X, c.loss, on.coefs.row(k), c.groups, on.lambdas[k],
                                          c.w, c.slope),
                      1e-7)
                << c.name << " " << k;
            // Group MCP is non-convex and can have several stationary points, so only its KKT
            // conditions are checked, not agreement with the unscreened path.
            if (!c.convex) continue;
            for (std::size_t j = 0; j < on.coefs.cols(); ++j)
                EXPECT_NEAR(on.coefs(k, j), off.coefs(k, j), 1e-7) << c.name << " " << k;
        }
    }
}

// Cox on three times as many features as samples: at small lambda the supports are wider than
// the sample (the exact model is singular on them) and the linear predictors pass |eta| = 30.
// Their Newton steps polish the support on the penalty's smooth piece: every lambda of the
// default budgets converges, and meets the optimality conditions of the loss.
TEST(ProxNewtonBlockPath, CoxSupportsWiderThanTheSampleConvergeAtTheDefaultBudgets) {
    const std::size_t n = 40, p = 120;
    std::mt19937_64 rng(8);
    Matrix x = testref::random_matrix(n, p, rng);
    // Each column becomes 0.5 times the already updated previous column plus 0.8 times itself.
    // This chains correlation along all 120 columns.
    for (std::size_t j = 1; j < p; ++j)
        for (std::size_t i = 0; i < n; ++i) x(i, j) = 0.5 * x(i, j - 1) + 0.8 * x(i, j);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Vector time(n), event(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double eta = x(i, 0) - 0.8 * x(i, 7) + 0.6 * x(i, 30);
        // Times are exponential draws scaled by exp(-eta) and rounded to multiples of 1/20, which
        // produces ties for the Breslow handling.
        time[i] = std::round(20.0 * -std::log(u(rng)) * std::exp(-eta)) / 20.0;
        event[i] = u(rng) < 0.8 ? 1.0 : 0.0;
    }
    const design::DenseMatrix X(x);
    const CoxPH loss(time, event, CoxTies::Breslow);
    IndexVector ptr, idx(p);
    // The pointers run 0, 3, ..., 120: 41 entries defining 40 groups of 3.
    for (std::size_t g = 0; g <= p / 3; ++g) ptr.push_back(3 * g);
    for (std::size_t j = 0; j < p; ++j) idx[j] = j;
    const Groups groups = Groups::from_csr(std::move(ptr), std::move(idx));
    const Vector w(groups.n_groups(), 1.0);
    // These are the default inner budgets named in the test title: acceleration 5, 100 sweeps,
    // tolerance 1e-6.
    const CdConfig defaults{.acceleration = 5, .max_iter = 100, .tol = 1e-6};
    for (const double alpha : {0.0, 0.5}) {
        // With alpha 0 the sparse-group KKT check below reduces to the group lasso conditions.
        const auto pen = alpha == 0.0 ? penalty::make_group_lasso(w)
                                      : penalty::make_sparse_group_lasso(w, alpha);
        const NewtonPathResult r = solve_block_newton_path(X, loss, pen, groups, 40, std::nullopt,
                                                           1e-3, 1e-6, defaults, 10);
        std::size_t widest = 0;
        double eta_max = 0.0;
        for (std::size_t k = 0; k < r.lambdas.size(); ++k) {
            const VecView row = r.coefs.row(k);
            const Vector b = row.to_vector();
            std::size_t nz = 0;
            for (double v : b) nz += v != 0.0;
            widest = std::max(widest, nz);
            // eta_max tracks the largest absolute linear predictor over the whole path.
            for (double e : X.matvec(b)) eta_max = std::fmax(eta_max, std::fabs(e));
            EXPECT_TRUE(r.outer_converged[k]) << "alpha=" << alpha << " k=" << k;
            const Vector g = glm_gradient(X, b, loss.surrogate_at(X, b));
            const testref::GroupKkt kkt{
                .kind = testref::GroupKkt::Kind::SparseGroup, .gw = w, .cw = {}, .alpha = alpha};
            // The bound scales with lambda: lambda 0.01 allows a violation of 1e-4.
            EXPECT_LT(testref::group_kkt_violation_at(g, b, groups, kkt, r.lambdas[k]),
                      1e-2 * r.lambdas[k])
                << "alpha=" << alpha << " k=" << k;
        }
        // More non-zero coefficients than the 40 samples confirms that a support wider than the
        // sample was reached.
        EXPECT_GT(widest, n) << alpha;
        // This confirms the linear predictors passed |eta| = 30 somewhere on the path.
        EXPECT_GT(eta_max, 30.0) << alpha;
    }
}
