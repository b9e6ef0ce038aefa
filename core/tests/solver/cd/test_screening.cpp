// Screening rules, the outer check and its duality gap, and the extrapolated dual candidate.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/penalty/separable.hpp"
#include "dunmo/solver/cd/coordinate_descent.hpp"
#include "solver/accel/anderson.hpp"
#include "solver/cd/outer_check.hpp"
#include "solver/cd/screening.hpp"
#include "support/design_files.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::solver;
using datafit::LeastSquares;
using design::DenseMatrix;
using penalty::ElasticNet;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

Vector lipschitz(const DenseMatrix& X, const LeastSquares& f) {
    Vector L(X.n_features());
    for (std::size_t j = 0; j < L.size(); ++j) L[j] = f.coord_lipschitz(X, j);
    return L;
}

// Gap at beta from a fresh best_dual.
std::optional<double> gap_at(const DenseMatrix& X, const LeastSquares& f,
                             const penalty::Penalty& pen, const Vector& beta, double lam) {
    const Vector r = f.init_residual(X, beta);
    double best = -kInf;
    return compute_outer_state(X, f, pen, beta, r, lam, 1e-9, testref::all_indices(beta.size()),
                               lipschitz(X, f), std::nullopt, best)
        .gap;
}

}  // namespace

TEST(PriorityRule, SelectsTheLargestScores) {
    const std::size_t p = 50;
    const DenseMatrix X{testref::random_matrix(30, p, 1)};
    const LeastSquares f(testref::random_vector(30, 2));
    const Vector beta(p, 0.0);
    Vector w(p, 1.0);
    const Vector r = f.init_residual(X, beta);
    const Vector g = f.full_grad(X, r);
    const IndexVector ws = priority_rule_screen(X, f, r, w, beta, 10);
    ASSERT_EQ(ws.size(), 10u);
    EXPECT_TRUE(std::is_sorted(ws.begin(), ws.end()));
    double lowest_in = kInf, highest_out = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
        const bool in = std::binary_search(ws.begin(), ws.end(), j);
        (in ? lowest_in : highest_out) =
            in ? std::min(lowest_in, std::fabs(g[j])) : std::max(highest_out, std::fabs(g[j]));
    }
    EXPECT_GT(lowest_in, highest_out);
    // an unpenalized feature and a non-zero one always enter
    w[7] = 0.0;
    Vector b2 = beta;
    b2[9] = 0.5;
    const IndexVector ws2 = priority_rule_screen(X, f, r, w, b2, 10);
    EXPECT_TRUE(std::binary_search(ws2.begin(), ws2.end(), 7u));
    EXPECT_TRUE(std::binary_search(ws2.begin(), ws2.end(), 9u));
    // 2 nnz >= p: everything; min_working_set 0 at zero coefficients: nothing
    Vector dense(p, 1.0);
    EXPECT_EQ(priority_rule_screen(X, f, r, w, dense, 0).size(), p);
    EXPECT_TRUE(priority_rule_screen(X, f, r, w, beta, 0).empty());
    // ties go to the lower index
    Matrix same(4, 20);
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 20; ++j) same(i, j) = 1.0;
    const DenseMatrix S{std::move(same)};
    const LeastSquares fs(Vector(4, 1.0));
    const Vector z(20, 0.0);
    EXPECT_EQ(priority_rule_screen(S, fs, fs.init_residual(S, z), Vector(20, 1.0), z, 3),
              (IndexVector{0, 1, 2}));
    EXPECT_THROW(priority_rule_screen(X, f, r, Vector(3, 1.0), beta, 10), InternalError);
}

TEST(StrongRule, KeepsTheFeaturesAboveTwiceLambdaLessThePreviousOne) {
    // scores |g_j| / w_j; feature 3 is unpenalized, 1, 7 and 10 are non-zero (forced in),
    // feature 4 has a NaN gradient; nnz 3 caps the set at 6 with min_working_set 3
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Vector g = {0.9, 0.1, 0.85, 0.5, nan, 0.79, 0.95, 0.2, 0.3, 0.81, 0.0, 0.6};
    Vector w(12, 1.0);
    w[3] = 0.0;
    w[8] = 0.25;  // score 1.2
    Vector beta(12, 0.0);
    beta[1] = 0.5;
    beta[7] = -1.0;
    beta[10] = 2.0;
    struct Case {
        double lambda, lambda_prev;
        IndexVector want;
        const char* what;
    };
    const Case cases[] = {
        {1.0, 1.1, {1, 3, 6, 7, 8, 10}, "threshold 0.9: seven pass, the cap keeps the top six"},
        {1.0, 1.0, {1, 3, 7, 8, 10}, "threshold 1: the forced four and feature 8"},
        {1.0, 0.75, {1, 3, 7, 10}, "lambda rising: the forced features only"},
        {1.0, 3.0, {1, 3, 6, 7, 8, 10}, "threshold below 0: all but NaN pass, capped"},
        {nan, 1.0, {1, 3, 7, 10}, "NaN lambda: no zero feature passes"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(strong_rule_screen(g, w, beta, c.lambda, c.lambda_prev, 3), c.want) << c.what;
    // min_working_set fills the set up by score; it never drops a forced feature
    EXPECT_EQ(strong_rule_screen(g, w, beta, 1.0, 0.75, 5), (IndexVector{1, 3, 7, 8, 10}));
    EXPECT_EQ(strong_rule_screen(g, w, beta, 1.0, 0.75, 0), (IndexVector{1, 3, 7, 10}));
    EXPECT_EQ(strong_rule_screen(g, w, Vector(12, 0.0), 1.0, 1.1, 0), (IndexVector{3}));
    EXPECT_EQ(strong_rule_screen(g, w, beta, 1.0, 3.0, 20).size(), 12u);
    EXPECT_THROW(strong_rule_screen(g, Vector(3, 1.0), beta, 1.0, 1.0, 3), InternalError);
}

TEST(PathPrediction, AddsTheZeroFeaturesWhoseGradientTrendsPastTheThreshold) {
    // lambdas 1.2, 1.1, 1.0: the gradient extrapolates to 2 g - g_older, the threshold is
    // 0.9 lambda w_j. Feature 1 (0.8 -> 1.0) is missed by the strong rule (threshold 0.9) and
    // added, 2 falls (0.8), 3 rises in size (-0.9), 4 is unpenalized, 5 is non-zero, 6 NaN,
    // 7 scores 0.55 / 0.5 = 1.1.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Vector g = {2.0, 0.8, 0.85, -0.7, 3.0, 3.0, nan, 0.5};
    const Vector g_older = {2.0, 0.6, 0.9, -0.5, 3.0, 3.0, 0.0, 0.45};
    Vector w(8, 1.0);
    w[4] = 0.0;
    w[7] = 0.5;
    Vector beta(8, 0.0);
    beta[5] = 1.0;
    struct Case {
        double lambda_older;
        double lambda;
        std::size_t room;
        IndexVector want;
        const char* what;
    };
    const Case cases[] = {
        {1.2, 1.0, 10, {0, 1, 3, 7}, "three trend past the threshold"},
        {1.2, 1.0, 2, {0, 1, 7}, "room for two: the highest predicted scores"},
        {1.2, 1.0, 0, {0}, "no room"},
        {1.101, 1.0, 10, {0}, "a step 100 times the last: no extrapolation"},
        {1.2, 1.2, 10, {0}, "lambda rising"},
        {nan, 1.0, 10, {0}, "NaN lambda"},
    };
    for (const Case& c : cases) {
        IndexVector ws = {0};
        add_path_predicted(ws, g, g_older, w, beta, c.lambda, 1.1, c.lambda_older, c.room);
        EXPECT_EQ(ws, c.want) << c.what;
    }
    IndexVector ws = {6};
    EXPECT_THROW(add_path_predicted(ws, g, Vector(3, 0.0), w, beta, 1.0, 1.1, 1.2, 4),
                 InternalError);
}

TEST(GapSafeScreen, KeepsActiveAndUnpenalizedFeatures) {
    const std::size_t p = 12;
    const DenseMatrix X{testref::random_matrix(25, p, 3)};
    const LeastSquares f(testref::random_vector(25, 4));
    Vector beta(p, 0.0), w(p, 1.0);
    beta[2] = 1.0;
    w[5] = 0.0;
    w[6] = -1.0;
    const IndexVector keep = gap_safe_screen(X, f, f.init_residual(X, beta), beta, w, 1e3);
    EXPECT_EQ(keep, (IndexVector{2, 5, 6}));  // a huge lambda screens every other feature
    EXPECT_EQ(gap_safe_screen(X, f, f.init_residual(X, beta), beta, w, 1e-6).size(), p);
}

TEST(DualityGap, NonNegativeAndBoundsTheSuboptimality) {
    // Objective P(beta) - P(beta*) <= gap(beta) at random and near-optimal points, for the
    // lasso, the elastic net and ridge, with an unpenalized feature that is not last.
    const std::size_t n = 40, p = 10;
    const Matrix x = testref::random_matrix(n, p, 5);
    const DenseMatrix X{Matrix(x)};
    const LeastSquares f(testref::sparse_response(x, 3, 6));
    const double lam = 0.08;
    for (double alpha : {1.0, 0.5, 0.0}) {
        for (bool free_feature : {false, true}) {
            Vector w(p, 1.0);
            if (free_feature) w[1] = 0.0;
            const ElasticNet pen(w, lam, alpha);
            const CdSolveResult opt = cd_solve(X, f, pen, {.max_iter = 100000, .tol = 1e-15});
            ASSERT_TRUE(opt.converged);
            const double p_star = f.value(f.init_residual(X, opt.beta)) + pen.value(opt.beta);
            const std::string what =
                "alpha " + std::to_string(alpha) + (free_feature ? " with a free feature" : "");
            // ~0 at the solution
            const auto g0 = gap_at(X, f, pen, opt.beta, lam);
            ASSERT_TRUE(g0) << what;
            EXPECT_LT(*g0, 1e-12) << what;
            for (std::uint64_t seed = 0; seed < 20; ++seed) {
                Vector beta = testref::random_vector(p, 100 + seed, seed < 10 ? 1.0 : 1e-3);
                if (seed >= 10)  // near the solution, the free coefficient most off
                    for (std::size_t j = 0; j < p; ++j) beta[j] += opt.beta[j];
                if (seed % 3 == 0) beta[4] = 0.0;
                const auto g = gap_at(X, f, pen, beta, lam);
                ASSERT_TRUE(g) << what;
                EXPECT_GE(*g, 0.0);
                const double sub = f.value(f.init_residual(X, beta)) + pen.value(beta) - p_star;
                EXPECT_GE(*g, sub - 1e-12) << what << " seed " << seed;
            }
        }
    }
}

TEST(DualityGap, SafeDropsAreInactiveAtTheSolution) {
    const std::size_t n = 40, p = 30;
    const Matrix x = testref::random_matrix(n, p, 7);
    const DenseMatrix X{Matrix(x)};
    const LeastSquares f(testref::sparse_response(x, 3, 8));
    Vector w(p, 1.0);
    w[3] = 0.0;
    for (double alpha : {1.0, 0.7}) {
        const double lam = 0.3;
        const ElasticNet pen(w, lam, alpha);
        const CdSolveResult opt = cd_solve(X, f, pen, {.max_iter = 100000, .tol = 1e-15});
        // a rough point: coordinate descent stopped at a loose tolerance
        const CdSolveResult rough = cd_solve(X, f, pen, {.acceleration = {}, .tol = 1e-2});
        const Vector r = f.init_residual(X, rough.beta);
        double best = -kInf;
        const OuterState st =
            compute_outer_state(X, f, pen, rough.beta, r, lam, 1e-9, testref::all_indices(p),
                                lipschitz(X, f), std::nullopt, best);
        ASSERT_TRUE(st.gap);
        EXPECT_GT(st.safe_drops.size(), p / 2) << "gap " << *st.gap;
        for (std::size_t j : st.safe_drops) EXPECT_EQ(opt.beta[j], 0.0) << j;
    }
}

TEST(OuterState, GapAvailabilityAndBookkeeping) {
    const std::size_t n = 20, p = 6;
    const Matrix x = testref::random_matrix(n, p, 9);
    const DenseMatrix X{Matrix(x)};
    const Vector y = testref::sparse_response(x, 2, 10);
    const LeastSquares f(y), fw(y, Vector(n, 1.0));
    const Vector beta(p, 0.0);
    const Vector r = f.init_residual(X, beta);
    const Vector L = lipschitz(X, f);
    const Vector w(p, 1.0);
    // MCP and SCAD have no lasso-form dual: no gap, no drops, best_dual untouched
    double best = -kInf;
    const OuterState m = compute_outer_state(X, f, penalty::Mcp(w, 0.01, 3.0), beta, r, 0.01, 1e-6,
                                             IndexVector{}, L, std::nullopt, best);
    EXPECT_FALSE(m.gap);
    EXPECT_TRUE(m.safe_drops.empty());
    EXPECT_EQ(best, -kInf);
    EXPECT_EQ(m.violators.size(), p);  // every feature moves at a small lambda
    // a working-set feature is never a violator
    const IndexVector ws = {1, 4};
    const OuterState v = compute_outer_state(X, f, ElasticNet(w, 0.01, 1.0), beta, r, 0.01, 1e-6,
                                             ws, L, std::nullopt, best);
    EXPECT_EQ(v.violators, (IndexVector{0, 2, 3, 5}));
    // sample weights: no lasso dual objective, so no gap
    double bw = -kInf;
    EXPECT_FALSE(compute_outer_state(X, fw, ElasticNet(w, 0.01, 1.0), beta, r, 0.01, 1e-6, ws, L,
                                     std::nullopt, bw)
                     .gap);
    // best_dual never decreases; a worse candidate leaves it unchanged
    const ElasticNet pen(w, 0.5, 1.0);
    double b1 = -kInf;
    compute_outer_state(X, f, pen, beta, r, 0.5, 1e-6, ws, L, std::nullopt, b1);
    const double after = b1;
    Vector far(p, 50.0);
    const Vector r_far = f.init_residual(X, far);
    compute_outer_state(X, f, pen, beta, r, 0.5, 1e-6, ws, L,
                        ExtrapolatedPoint{r_far, far, std::nullopt}, b1);
    EXPECT_EQ(b1, after);
    // lambda <= 0: a gap but no drops
    double b0 = -kInf;
    const OuterState z = compute_outer_state(X, f, ElasticNet(w, 0.0, 1.0), beta, r, 0.0, 1e-6, ws,
                                             L, std::nullopt, b0);
    EXPECT_TRUE(z.safe_drops.empty());
    // a NaN coefficient: NaN step (never below tol), NaN gap is no gap, no drops
    Vector nb(p, 0.0);
    nb[2] = std::nan("");
    double bn = -kInf;
    const OuterState s = compute_outer_state(X, f, pen, nb, f.init_residual(X, nb), 0.5, 1e-6, ws,
                                             L, std::nullopt, bn);
    EXPECT_TRUE(std::isnan(s.max_prox_step));
    EXPECT_FALSE(s.gap);
    EXPECT_TRUE(s.safe_drops.empty());
    // an infinite weight: value and gap stay finite
    Vector wi = w;
    wi[0] = kInf;
    double bi = -kInf;
    const OuterState inf = compute_outer_state(X, f, ElasticNet(wi, 0.5, 1.0), beta, r, 0.5, 1e-6,
                                               ws, L, std::nullopt, bi);
    ASSERT_TRUE(inf.gap);
    EXPECT_TRUE(std::isfinite(*inf.gap));
}

TEST(AndersonPair, CombinationOfIteratesFindsTheFixedPointOfALinearMap) {
    // x_{k+1} = M x_k + c in two dimensions: three differences span the iteration, so the
    // Anderson combination of the latest iterates is the fixed point x* = (I - M)^{-1} c.
    const double M[2][2] = {{0.9, 0.05}, {-0.1, 0.7}};
    const double c[2] = {1.0, -0.5};
    std::vector<Vector> hist;
    Vector x = {0.0, 0.0};
    for (int k = 0; k < 4; ++k) {
        hist.push_back(x);
        x = {M[0][0] * x[0] + M[0][1] * x[1] + c[0], M[1][0] * x[0] + M[1][1] * x[1] + c[1]};
    }
    const double det = (1 - M[0][0]) * (1 - M[1][1]) - M[0][1] * M[1][0];
    const double xs0 = ((1 - M[1][1]) * c[0] + M[0][1] * c[1]) / det;
    const double xs1 = (M[1][0] * c[0] + (1 - M[0][0]) * c[1]) / det;
    const auto ex = anderson_extrapolate_pair(hist, hist);
    ASSERT_TRUE(ex);
    EXPECT_NEAR(ex->first[0], xs0, 1e-4);
    EXPECT_NEAR(ex->first[1], xs1, 1e-4);
    EXPECT_EQ(ex->first, ex->second);
    // too short or no movement: nothing
    EXPECT_FALSE(anderson_extrapolate_pair(std::span(hist).first(2), std::span(hist).first(2)));
    const std::vector<Vector> still(4, Vector{1.0, 2.0});
    EXPECT_FALSE(anderson_extrapolate_pair(still, still));
}

TEST(AndersonPair, ExtrapolatedResidualBelongsToExtrapolatedCoefficients) {
    const DenseMatrix X{testref::random_matrix(15, 5, 11)};
    const LeastSquares f(testref::random_vector(15, 12));
    std::vector<Vector> rs, bs;
    for (std::uint64_t s = 0; s < 5; ++s) {
        bs.push_back(testref::random_vector(5, 20 + s));
        rs.push_back(f.init_residual(X, bs.back()));
    }
    const auto ex = anderson_extrapolate_pair(rs, bs);
    ASSERT_TRUE(ex);
    const Vector r = f.init_residual(X, ex->second);
    for (std::size_t i = 0; i < 15; ++i) EXPECT_NEAR(ex->first[i], r[i], 1e-9);
}

TEST(FreeColumnProjection, ProjectedGradientMatchesTheProductWithX) {
    // u = r - X_U c is orthogonal to the free columns, and its gradient taken from g and c
    // equals X^T u / n, on a dense and on a CSC design with an intercept column
    const std::size_t n = 40, p = 7;
    Matrix x = testref::random_matrix(n, p, 61);
    for (std::size_t i = 0; i < n; ++i) {
        x(i, 6) = 1.0;
        if (i % 3) x(i, 2) = 0.0;
    }
    const Vector r = testref::random_vector(n, 62);
    const DenseMatrix D{Matrix(x)};
    const design::SparseCSC S = testref::csc_of(x);
    const LeastSquares f(Vector(n, 0.0));
    for (const design::DesignMatrix* X : {static_cast<const design::DesignMatrix*>(&D),
                                          static_cast<const design::DesignMatrix*>(&S)}) {
        FreeColumnProjection proj;
        proj.reset(*X, {2, 6});
        ASSERT_TRUE(proj.usable());
        Vector c(2, 0.0);
        const Vector u = proj.project(*X, r, &c);
        EXPECT_NEAR(X->col_dot(2, u), 0.0, 1e-12);
        EXPECT_NEAR(X->col_dot(6, u), 0.0, 1e-12);
        const Vector want = f.full_grad(*X, u);
        for (int rep = 0; rep < 2; ++rep) {  // the second call reuses X^T X_U
            const Vector got = proj.projected_gradient(*X, f.full_grad(*X, r), c);
            for (std::size_t j = 0; j < p; ++j) EXPECT_NEAR(got[j], want[j], 1e-13) << j;
        }
    }
}
