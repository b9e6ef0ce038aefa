// Group screening and KKT checks: lambda_max, the strong rule's edges, the gap-safe test's
// guarantees (it never drops a group that is non-zero at the optimum) and the KKT check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include "dunmo/design/dense.hpp"
#include "dunmo/design/multitask.hpp"
#include "dunmo/penalty/group.hpp"
#include "dunmo/solver/block/block_cd.hpp"
#include "dunmo/solver/block/block_screening.hpp"
#include "dunmo/parallel/thread_pool.hpp"
#include "support/kkt.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::testref;
using namespace dunmo::solver;
using dunmo::penalty::GroupLasso;

namespace {

struct Fixture {
    Matrix x;
    Vector y;
    Groups groups;
    RefDense X;
    RefLeastSquares ls;
    Vector lip;
    Fixture(std::uint64_t seed, std::size_t n, std::size_t p, std::size_t G)
        : x(make_x(seed, n, p)),
          y(make_y(seed, x)),
          groups(make_groups(p, G)),
          X(x),
          ls(y),
          lip(group_lipschitz_cache(X, groups)) {}
    static Matrix make_x(std::uint64_t seed, std::size_t n, std::size_t p) {
        std::mt19937_64 rng(seed);
        return correlated_matrix(n, p, 4, 0.5, rng);
    }
    static Vector make_y(std::uint64_t seed, const Matrix& x) {
        std::mt19937_64 rng(seed + 1);
        Vector truth(x.cols(), 0.0);
        truth[0] = 1.0, truth[x.cols() - 1] = -2.0;
        return response(x, truth, 0.5, rng);
    }
    static Groups make_groups(std::size_t p, std::size_t G) {
        std::vector<std::size_t> labels(p);
        for (std::size_t j = 0; j < p; ++j) labels[j] = j % G;
        return groups_of(labels, G);
    }
    Vector r_at(const Vector& beta) const { return ls.init_residual(X, beta); }
};

}  // namespace

TEST(BlockScreening, LambdaMaxIsTheLargestGroupRatio) {
    const Fixture f(1, 30, 12, 4);
    const Vector beta(12, 0.0);
    const Vector g = ls_gradient(f.x, f.y, beta);
    const Vector w{1.0, 2.0, 0.0, 0.5};
    double expect = 0.0;
    for (std::size_t k = 0; k < 4; ++k) {
        if (w[k] <= 0.0) continue;
        double s = 0.0;
        for (std::size_t j : f.groups.members(k)) s += g[j] * g[j];
        expect = std::max(expect, std::sqrt(s) / w[k]);
    }
    EXPECT_NEAR(block_lambda_max(f.X, f.ls, GroupLasso(w, 1.0), f.groups), expect, 1e-14);
    EXPECT_EQ(block_lambda_max(f.X, f.ls, GroupLasso(Vector(4, 0.0), 1.0), f.groups), 0.0);
    // a group weight so small that the ratio overflows: no grid can start there
    EXPECT_THROW(
        block_lambda_max(f.X, f.ls, GroupLasso(Vector{1.0, 5e-324, 0.0, 0.5}, 1.0), f.groups),
        ValueError);
    // a gradient that is not finite (the data's) gives NaN, which no grid starts from
    for (const double v : {std::numeric_limits<double>::infinity(), 1e308}) {
        Vector odd_y = f.y;
        odd_y[0] = odd_y[1] = v;  // (1e308 twice: the gradients overflow)
        EXPECT_TRUE(
            std::isnan(block_lambda_max(f.X, RefLeastSquares(odd_y), GroupLasso(w, 1.0), f.groups)))
            << v;
    }
    EXPECT_DOUBLE_EQ(block_kkt_tol(2.0), 2e-6);
    EXPECT_DOUBLE_EQ(block_kkt_tol(0.0), 1e-18);
    EXPECT_DOUBLE_EQ(block_kkt_tol(std::nan("")), 1e-18);
}

TEST(BlockScreening, StrongRuleEdges) {
    const Fixture f(2, 30, 12, 4);
    Vector beta(12, 0.0);
    const Vector r = f.r_at(beta);
    const GroupLasso pen(Vector{1.0, 1.0, 0.0, 1.0}, 1.0);
    // lambda <= lambda_prev / 2: every group
    EXPECT_EQ(block_strong_rule_screen(f.X, f.ls, r, pen, beta, f.groups, 0.5, 1.0),
              all_indices(4));
    // far above lambda_max: only the unpenalized group, and groups with a non-zero coefficient
    const double huge = 1e6;
    EXPECT_EQ(block_strong_rule_screen(f.X, f.ls, r, pen, beta, f.groups, huge, huge),
              (IndexVector{2}));
    beta[f.groups.members(1)[0]] = 0.3;
    EXPECT_EQ(block_strong_rule_screen(f.X, f.ls, r, pen, beta, f.groups, huge, huge),
              (IndexVector{1, 2}));
}

TEST(BlockScreening, GapSafeNeverDropsAnActiveGroup) {
    const Fixture f(3, 40, 16, 8);
    const Vector w{1.0, 1.0, 1.0, 1.0, 1.0, 0.0, 1.0, 1.0};
    const GroupLasso at1(w, 1.0);
    const double lmax = block_lambda_max(f.X, f.ls, at1, f.groups);
    // beta = 0 above lambda_max: the gap is 0 and every penalized group goes
    const Vector zero(16, 0.0);
    EXPECT_EQ(block_gap_safe_screen(f.X, f.ls, f.r_at(zero), zero, w, f.groups, 1.01 * lmax, f.lip),
              (IndexVector{5}));
    // lambda 0 keeps every group
    EXPECT_EQ(block_gap_safe_screen(f.X, f.ls, f.r_at(zero), zero, w, f.groups, 0.0, f.lip),
              all_indices(8));
    // from rough points, every group non-zero at the optimum is kept
    for (double frac : {0.7, 0.4, 0.2, 0.05}) {
        const double lam = frac * lmax;
        const GroupLasso pen(w, lam);
        const auto opt = block_cd_solve_subset(
            Vector(16, 0.0), all_indices(8), f.lip, f.X, f.ls, pen, f.groups,
            CdConfig{.acceleration = std::nullopt, .max_iter = 10000, .tol = 1e-12});
        ASSERT_TRUE(opt.converged);
        for (std::size_t sweeps : {1u, 3u}) {
            const auto rough = block_cd_solve_subset(
                Vector(16, 0.0), all_indices(8), f.lip, f.X, f.ls, pen, f.groups,
                CdConfig{.acceleration = std::nullopt, .max_iter = sweeps, .tol = 0.0});
            const IndexVector keep = block_gap_safe_screen(f.X, f.ls, f.r_at(rough.beta),
                                                           rough.beta, w, f.groups, lam, f.lip);
            for (std::size_t g = 0; g < 8; ++g) {
                double nrm = 0.0;
                for (std::size_t j : f.groups.members(g)) nrm += std::fabs(opt.beta[j]);
                if (nrm > 0.0) {
                    EXPECT_TRUE(std::binary_search(keep.begin(), keep.end(), g))
                        << "frac " << frac << " group " << g;
                }
            }
        }
    }
}

TEST(BlockScreening, KktCheckSkipsTheWorkingSetAndUsesTheSlack) {
    const Fixture f(4, 30, 12, 4);
    const Vector zero(12, 0.0);
    const Vector r = f.r_at(zero);
    const Vector g = ls_gradient(f.x, f.y, zero);
    Vector gnorm(4, 0.0);
    for (std::size_t k = 0; k < 4; ++k) {
        for (std::size_t j : f.groups.members(k)) gnorm[k] += g[j] * g[j];
        gnorm[k] = std::sqrt(gnorm[k]);
    }
    // weights putting group 0 just above and group 1 just below its threshold at lambda 1
    const double tol = 1e-3;
    const Vector w{gnorm[0] - 2 * tol, gnorm[1] - 0.5 * tol, 0.0, 1e9};
    const GroupLasso pen(w, 1.0);
    EXPECT_EQ(block_find_kkt_violators(f.X, f.ls, r, pen, IndexVector{}, 1.0, tol, f.groups),
              (IndexVector{0, 2}));  // group 2 unpenalized: any gradient above the slack
    EXPECT_EQ(block_find_kkt_violators(f.X, f.ls, r, pen, IndexVector{0, 2}, 1.0, tol, f.groups),
              IndexVector{});
}

TEST(BlockScreening, RecordedKktGradientsScreenLikeFreshOnes) {
    // The KKT check records the gradients of the groups it checks (and only those, forgetting
    // an earlier check's); the strong rule given them keeps the same groups as from the
    // residual, for the group lasso and for the level-dependent sparse-group test.
    const Fixture f(6, 40, 24, 8);
    Vector beta(24, 0.0);
    beta[0] = 0.4, beta[9] = -0.2;  // groups 0 and 1 non-zero
    const Vector r = f.r_at(beta);
    const Vector g = ls_gradient(f.x, f.y, beta);
    const GroupLasso check_pen(Vector(8, 1.0), 0.05);
    GroupGradients rec;
    block_find_kkt_violators(f.X, f.ls, r, check_pen, IndexVector{2, 3}, 0.05, 1e-9, f.groups,
                             &rec);
    block_find_kkt_violators(f.X, f.ls, r, check_pen, IndexVector{0, 1, 4}, 0.05, 1e-9, f.groups,
                             &rec);
    for (std::size_t k = 0; k < 8; ++k) {
        const bool checked = k != 0 && k != 1 && k != 4;
        EXPECT_EQ(rec.known[k] != 0, checked) << k;
        if (!checked) continue;
        for (std::size_t j : f.groups.members(k)) EXPECT_NEAR(rec.grad[j], g[j], 1e-14) << j;
    }
    const double lmax = block_lambda_max_at(f.X, f.ls, r, check_pen, f.groups) / 0.05;
    for (const auto& [lam, lam_prev] :
         {std::pair{0.5 * lmax, 0.6 * lmax}, {0.7 * lmax, 0.75 * lmax}}) {
        const GroupLasso gl(Vector(8, 1.0), lam);
        const penalty::SparseGroupLasso sg(std::nullopt, Vector(8, 1.0), lam, 0.5);
        for (const penalty::GroupPenalty* pen :
             std::initializer_list<const penalty::GroupPenalty*>{&gl, &sg}) {
            const IndexVector fresh =
                block_strong_rule_screen(f.X, f.ls, r, *pen, beta, f.groups, lam, lam_prev);
            EXPECT_EQ(
                block_strong_rule_screen(f.X, f.ls, r, *pen, beta, f.groups, lam, lam_prev, &rec),
                fresh)
                << lam;
            EXPECT_LT(fresh.size(), 8u) << lam;  // the test screens something out
        }
    }
}

TEST(BlockScreening, MultitaskGroupGradientsAreThoseOfTheStackedDesign) {
    // A multitask design over a dense one reads a group's T gradients in one product over its
    // column; lambda_max, the strong rule and the KKT check (its violators and recorded
    // gradients, on the caller and on a pool) give what the explicit block-diagonal design
    // gives member by member, and the pool what the caller gives. Full columns, and columns nonzero
    // over their leading rows only.
    std::mt19937_64 rng(21);
    const std::size_t n = 3000, q = 12, T = 3;
    for (const bool leading : {false, true}) {
        Matrix x = random_matrix(n, q, rng);
        std::vector<std::size_t> tops(q, n);
        if (leading)
            for (std::size_t j = 0; j < q; ++j) {
                tops[j] = 1000 + 150 * j;
                for (std::size_t i = tops[j]; i < n; ++i) x(i, j) = 0.0;
            }
        const design::MultiTaskDesign X(leading
                                            ? std::make_unique<design::DenseMatrix>(Matrix(x), tops)
                                            : std::make_unique<design::DenseMatrix>(Matrix(x)),
                                        T);
        const RefDense stacked(multitask_matrix(x, T));
        Vector y(n * T), r(n * T);
        std::normal_distribution<double> nd;
        for (std::size_t i = 0; i < n * T; ++i) y[i] = nd(rng), r[i] = nd(rng);
        const datafit::LeastSquares ls(y);
        const Groups groups = Groups::contiguous_blocks(q * T, T);
        const GroupLasso unit(Vector(q, 1.0), 1.0);
        const double lmax = block_lambda_max_at(X, ls, r, unit, groups);
        EXPECT_NEAR(lmax, block_lambda_max_at(stacked, ls, r, unit, groups), 1e-13 * lmax);
        const double lam = 0.6 * lmax;
        const GroupLasso pen(Vector(q, 1.0), lam);
        const IndexVector ws{1, 4};
        GroupGradients want, got, pooled;
        const IndexVector violators =
            block_find_kkt_violators(stacked, ls, r, pen, ws, lam, 1e-9, groups, &want);
        EXPECT_EQ(block_find_kkt_violators(X, ls, r, pen, ws, lam, 1e-9, groups, &got), violators);
        EXPECT_FALSE(violators.empty());
        EXPECT_LT(violators.size(), q - ws.size());
        ThreadPool pool(3);
        pool.set_min_share(1);  // (every map shared, however small)
        EXPECT_EQ(block_find_kkt_violators(X, ls, r, pen, ws, lam, 1e-9, groups, &pooled, &pool),
                  violators);
        EXPECT_EQ(pooled.grad, got.grad);
        EXPECT_EQ(block_lambda_max_at(X, ls, r, unit, groups, &pool), lmax);
        EXPECT_EQ(got.known, want.known);
        for (std::size_t j = 0; j < q * T; ++j)
            if (want.known[j / T]) {
                EXPECT_NEAR(got.grad[j], want.grad[j], 1e-13) << leading << j;
            }
        const Vector beta(q * T, 0.0);
        EXPECT_EQ(block_strong_rule_screen(X, ls, r, pen, beta, groups, lam, 0.8 * lmax),
                  block_strong_rule_screen(stacked, ls, r, pen, beta, groups, lam, 0.8 * lmax));
        if (leading) {
            // an infinite residual in a row below column 2's leading rows (within column 3's,
            // read in one product with it): column 2's gradient stays finite (no 0 * inf)
            Vector r_inf = r;
            r_inf[tops[2] + 50] = std::numeric_limits<double>::infinity();  // (task 0)
            GroupGradients g_inf;
            block_find_kkt_violators(X, ls, r_inf, pen, ws, lam, 1e-9, groups, &g_inf);
            ASSERT_TRUE(g_inf.known[2] && g_inf.known[3]);
            EXPECT_NEAR(g_inf.grad[2 * T], got.grad[2 * T], 1e-13);
            EXPECT_TRUE(std::isinf(g_inf.grad[3 * T]));
        }
    }
}

TEST(BlockLargestGroupStep, IsTheGroupNormOfTheMemberStepsUnderAnyRotationOfTheGroup) {
    // a group of two orthonormal columns (x^T x / n = I) beside an unpenalized column of ones
    // at its optimum: rotating the group's columns by Q and its coefficients by Q^T leaves the
    // fit, and so the group's distance from its optimality conditions, unchanged. At a zero
    // group with unit curvatures that distance is ||g_group|| - lambda in closed form (the
    // gradient's excess over the ball); the largest member's step would read less and change
    // with the rotation.
    const std::size_t n = 4;
    const Vector y{3.0, -1.0, 2.0, 0.5};
    const double lam = 0.1, mean = (3.0 - 1.0 + 2.0 + 0.5) / 4.0;
    const Groups groups = groups_of({0, 0, 1}, 2);
    const GroupLasso pen(Vector{1.0, 0.0}, lam);
    const Vector curvature(3, 1.0);
    const datafit::LeastSquares ls(y);
    const double base[2][4] = {{1.0, 1.0, -1.0, -1.0}, {1.0, -1.0, 1.0, -1.0}};
    double g0 = 0.0, g1 = 0.0;  // the group's gradient at a zero group: -x^T y / n
    for (std::size_t i = 0; i < n; ++i) {
        g0 -= base[0][i] * y[i] / static_cast<double>(n);
        g1 -= base[1][i] * y[i] / static_cast<double>(n);
    }
    const double at_zero = std::hypot(g0, g1) - lam;
    ASSERT_GT(at_zero, 0.1);
    double ref_nonzero = -1.0;
    for (const double theta : {0.0, 0.3, 0.7853981633974483, 1.1, 2.5}) {
        const double c = std::cos(theta), s = std::sin(theta);
        Matrix x(n, 3);
        for (std::size_t i = 0; i < n; ++i) {
            x(i, 0) = c * base[0][i] + s * base[1][i];
            x(i, 1) = -s * base[0][i] + c * base[1][i];
            x(i, 2) = 1.0;
        }
        const design::DenseMatrix X{Matrix(x)};
        const Vector zero{0.0, 0.0, mean};
        EXPECT_NEAR(block_largest_group_step(X, ls, ls.init_residual(X, zero), pen, zero, groups,
                                             curvature, nullptr),
                    at_zero, 1e-12)
            << theta;
        // a non-zero group: b = Q^T (0.4, -0.3) gives the same fit at every rotation
        const Vector b{c * 0.4 + s * -0.3, -s * 0.4 + c * -0.3, mean};
        const double step = block_largest_group_step(X, ls, ls.init_residual(X, b), pen, b, groups,
                                                     curvature, nullptr);
        if (ref_nonzero < 0.0) ref_nonzero = step;
        EXPECT_NEAR(step, ref_nonzero, 1e-12) << theta;
        EXPECT_GT(step, 0.1) << theta;
    }
}
