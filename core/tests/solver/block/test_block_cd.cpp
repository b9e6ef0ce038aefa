// Block coordinate descent: the group step constants bound ||X_g||^2 / n from above (exactly
// for small groups, including the groups that fooled a power iteration), the solvers reach
// the optimality conditions on correlated groups, the parallel solver agrees with the
// sequential one and is bit-identical for any number of threads, and a worker's failure is
// raised on the caller (multitask designs: test_block_cd_multitask.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "dunmo/design/augmented.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/multitask.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "dunmo/design/standardized.hpp"
#include "dunmo/error.hpp"
#include "dunmo/penalty/group.hpp"
#include "dunmo/solver/block/block_cd.hpp"
#include "dunmo/parallel/thread_pool.hpp"
#include "support/design_files.hpp"
#include "support/kkt.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::testref;
using dunmo::penalty::GroupLasso;
using dunmo::penalty::SparseGroupLasso;
using dunmo::solver::block_cd_solve_subset_parallel;
using dunmo::solver::block_cd_solve_subset;
using dunmo::solver::CdConfig;
using dunmo::solver::group_lipschitz_cache;
using dunmo::parallel::ThreadPool;

namespace {

// Two columns of length n with mean 0, ||x||^2 = n and correlation exactly rho.
Matrix two_columns(std::size_t n, double rho) {
    Matrix m(n, 2);
    Vector u(n), v(n);
    for (std::size_t i = 0; i < n; ++i) {
        u[i] = (i % 2 == 0) ? 1.0 : -1.0;  // mean 0, norm^2 n
        v[i] = (i % 4 < 2) ? 1.0 : -1.0;   // orthogonal to u when n % 4 == 0
    }
    for (std::size_t i = 0; i < n; ++i) {
        m(i, 0) = u[i];
        m(i, 1) = rho * u[i] + std::sqrt(1.0 - rho * rho) * v[i];
    }
    return m;
}

}  // namespace

TEST(GroupLipschitz, ExactForSmallGroupsAndNeverBelowTheTruth) {
    const std::size_t n = 8;
    // correlation -0.43: top eigenvalue 1.43 (a power iteration from (1,1)/sqrt2 gives 0.57)
    {
        const RefDense X(two_columns(n, -0.43));
        const Vector lip = group_lipschitz_cache(X, Groups::from_csr({0, 2}, {0, 1}));
        EXPECT_NEAR(lip[0], 1.43, 1e-12);
        EXPECT_GE(lip[0], 1.43 - 1e-15);
    }
    // x and -x: 2 ||x||^2 / n, also at a tiny scale
    for (double scale : {1.0, 1e-12, 1e9}) {
        Matrix m(n, 2);
        for (std::size_t i = 0; i < n; ++i) m(i, 0) = scale * (1.0 + i), m(i, 1) = -m(i, 0);
        double c = 0.0;
        for (std::size_t i = 0; i < n; ++i) c += m(i, 0) * m(i, 0);
        const Vector lip = group_lipschitz_cache(RefDense(m), Groups::from_csr({0, 2}, {0, 1}));
        EXPECT_NEAR(lip[0] / (2.0 * c / n), 1.0, 1e-12) << scale;
    }
    // singleton = stored squared norm over n; orthogonal equal norms c -> c / n;
    // empty group and zero columns -> 0
    Matrix m(4, 5);
    const double cols[3][4] = {{1, 1, 1, 1}, {1, -1, 1, -1}, {3, 0, 1, 2}};
    for (std::size_t j = 0; j < 3; ++j)
        for (std::size_t i = 0; i < 4; ++i) m(i, j) = cols[j][i];
    const Groups g = Groups::from_csr({0, 2, 3, 3, 5}, {0, 1, 2, 3, 4});
    const Vector lip = group_lipschitz_cache(RefDense(m), g);
    EXPECT_EQ(lip, (Vector{1.0, 14.0 / 4.0, 0.0, 0.0}));
    // no rows: nothing to fit
    EXPECT_EQ(group_lipschitz_cache(RefDense(Matrix(0, 2)), Groups::from_csr({0, 2}, {0, 1})),
              (Vector{0.0}));
}

TEST(GroupLipschitz, BoundsEveryRayleighQuotientOnRandomGroups) {
    std::mt19937_64 rng(7);
    const std::size_t n = 30, p = 20;
    const Matrix x = correlated_matrix(n, p, 5, 0.7, rng);
    const RefDense X(x);
    std::vector<std::size_t> labels(p);
    for (std::size_t j = 0; j < p; ++j) labels[j] = (j * 7) % 6;  // sizes 3-4, scattered
    const Groups groups = groups_of(labels, 6);
    const Vector lip = group_lipschitz_cache(X, groups);
    std::normal_distribution<double> nd(0.0, 1.0);
    for (std::size_t g = 0; g < 6; ++g) {
        const auto members = groups.members(g);
        const std::size_t k = members.size();
        // power iteration from a random start, 2000 steps: a lower bound close to the top
        Vector v(k);
        for (double& e : v) e = nd(rng);
        double top = 0.0;
        for (int it = 0; it < 2000; ++it) {
            Vector xv(n, 0.0), u(k, 0.0);
            for (std::size_t c = 0; c < k; ++c)
                for (std::size_t i = 0; i < n; ++i) xv[i] += x(i, members[c]) * v[c];
            for (std::size_t c = 0; c < k; ++c)
                for (std::size_t i = 0; i < n; ++i) u[c] += x(i, members[c]) * xv[i];
            double nu = 0.0, q = 0.0;
            for (std::size_t c = 0; c < k; ++c) nu += u[c] * u[c], q += u[c] * v[c];
            top = q / n;
            for (std::size_t c = 0; c < k; ++c) v[c] = u[c] / std::sqrt(nu);
        }
        EXPECT_GE(lip[g], top * (1.0 - 1e-13));
        EXPECT_NEAR(lip[g], top, 1e-9 * top);
    }
}

TEST(BlockCd, EdgeCasesOfTheSweepLoop) {
    std::mt19937_64 rng(3);
    const Matrix x = random_matrix(20, 4, rng);
    const RefDense X(x);
    const Vector y = response(x, Vector{1.0, -1.0, 0.5, 0.0}, 0.1, rng);
    const RefLeastSquares ls(y);
    const Groups groups = Groups::from_csr({0, 2, 4}, {0, 1, 2, 3});
    const Vector lip = group_lipschitz_cache(X, groups);
    const GroupLasso pen(Vector{1.0, 1.0}, 0.05);
    for (bool parallel : {false, true}) {
        auto solve = [&](Vector beta, const IndexVector& ws, const CdConfig& cfg) {
            return parallel
                       ? block_cd_solve_subset_parallel(std::move(beta), ws, lip, X, ls, pen,
                                                        groups, cfg)
                       : block_cd_solve_subset(std::move(beta), ws, lip, X, ls, pen, groups, cfg);
        };
        // empty working set: no sweep, converged, objective at the given point
        const Vector start{0.5, 0.0, 0.0, 0.0};
        auto e = solve(start, {}, CdConfig{.max_iter = 0});
        EXPECT_EQ(e.iters, 0u);
        EXPECT_TRUE(e.converged);
        EXPECT_EQ(e.beta, start);
        EXPECT_DOUBLE_EQ(e.objective,
                         ls.value(ls.init_residual(X, start)) + pen.value(start, groups));
        // max_iter 0: nothing runs
        auto z = solve(start, all_indices(2), CdConfig{.max_iter = 0});
        EXPECT_EQ(z.iters, 0u);
        EXPECT_FALSE(z.converged);
        EXPECT_EQ(z.objective, 0.0);
        EXPECT_EQ(z.beta, start);
        // tol 0 never converges
        auto t = solve(Vector(4, 0.0), all_indices(2), CdConfig{.max_iter = 7, .tol = 0.0});
        EXPECT_EQ(t.iters, 7u);
        EXPECT_FALSE(t.converged);
        // NaN in the response: never reported converged
        Vector ynan = y;
        ynan[3] = std::nan("");
        const RefLeastSquares lsn(ynan);
        auto nres = parallel ? block_cd_solve_subset_parallel(Vector(4, 0.0), all_indices(2), lip,
                                                              X, lsn, pen, groups, CdConfig{})
                             : block_cd_solve_subset(Vector(4, 0.0), all_indices(2), lip, X, lsn,
                                                     pen, groups, CdConfig{});
        EXPECT_FALSE(nres.converged);
        // a group with a zero step constant keeps its coefficients
        Matrix xz = x;
        for (std::size_t i = 0; i < 20; ++i) xz(i, 2) = xz(i, 3) = 0.0;
        const RefDense XZ(xz);
        const Vector lipz = group_lipschitz_cache(XZ, groups);
        ASSERT_EQ(lipz[1], 0.0);
        const Vector warm{0.0, 0.0, 0.5, -0.25};
        const auto kept = parallel ? block_cd_solve_subset_parallel(warm, all_indices(2), lipz, XZ,
                                                                    ls, pen, groups, CdConfig{})
                                   : block_cd_solve_subset(warm, all_indices(2), lipz, XZ, ls, pen,
                                                           groups, CdConfig{});
        EXPECT_EQ(kept.beta[2], 0.5);
        EXPECT_EQ(kept.beta[3], -0.25);
        // bad working-set entries are caught
        EXPECT_THROW(solve(Vector(4, 0.0), {2}, CdConfig{}), InternalError);
    }
}

TEST(BlockCd, ReachesOptimalityOnCorrelatedAndCancellingGroups) {
    std::mt19937_64 rng(11);
    const std::size_t n = 40;
    // negatively correlated pairs within groups, and a group of columns x and -x
    Matrix x = correlated_matrix(n, 8, 2, -0.43, rng);
    for (std::size_t i = 0; i < n; ++i) x(i, 7) = -x(i, 6);
    const Vector truth{1.0, 0.5, 0.0, 0.0, -0.8, 0.6, 1.5, 0.0};
    const Vector y = response(x, truth, 0.1, rng);
    const RefDense X(x);
    const RefLeastSquares ls(y);
    const Groups groups = Groups::from_csr({0, 2, 4, 6, 8}, {0, 1, 2, 3, 4, 5, 6, 7});
    const Vector lip = group_lipschitz_cache(X, groups);
    const Vector gw{1.0, 1.0, std::sqrt(2.0), 1.0};
    const double lam = 0.05;
    const CdConfig cfg{.max_iter = 5000, .tol = 1e-11};
    const GroupLasso pen(gw, lam);
    for (bool parallel : {false, true}) {
        const auto res = parallel ? block_cd_solve_subset_parallel(Vector(8, 0.0), all_indices(4),
                                                                   lip, X, ls, pen, groups, cfg)
                                  : block_cd_solve_subset(Vector(8, 0.0), all_indices(4), lip, X,
                                                          ls, pen, groups, cfg);
        ASSERT_TRUE(res.converged) << parallel;
        EXPECT_LT(kkt_violation(x, y, res.beta, groups, {.gw = gw, .cw = {}, .alpha = 1.0}, lam),
                  1e-8)
            << parallel;
        // the cancelling group is fitted: its net effect b6 - b7 carries the signal
        EXPECT_GT(res.beta[6] - res.beta[7], 1.0) << parallel;
    }
}

TEST(BlockCd, ExtrapolatedSweepsReachThePlainSolution) {
    // Warm starts down a lambda sequence on a working set of every other group: groups enter
    // after the sweeps on the non-zero groups, extrapolated steps are taken, and every solve
    // ends optimal on its working set, with the groups outside it untouched. Group lasso and
    // sparse-group lasso.
    std::mt19937_64 rng(23);
    const std::size_t n = 60, G = 12, k = 3, p = G * k;
    const Matrix x = correlated_matrix(n, p, 6, 0.8, rng);
    Vector truth(p, 0.0);
    for (std::size_t j : {0u, 1u, 6u, 13u, 20u, 24u, 25u, 32u}) truth[j] = j % 2 ? 1.0 : -0.7;
    const Vector y = response(x, truth, 0.2, rng);
    const RefDense X(x);
    const RefLeastSquares ls(y);
    std::vector<std::size_t> ptr{0}, idx(p);
    for (std::size_t g = 0; g < G; ++g) ptr.push_back(ptr.back() + k);
    for (std::size_t j = 0; j < p; ++j) idx[j] = j;
    const Groups groups = Groups::from_csr(ptr, idx);
    const Vector lip = group_lipschitz_cache(X, groups);
    const Vector gw(G, 1.0);
    IndexVector ws;
    for (std::size_t g = 0; g < G; g += 2) ws.push_back(g);
    for (bool sparse_group : {false, true}) {
        Vector beta(p, 0.0);
        std::size_t entered = 0;
        for (double lam : {0.4, 0.15, 0.05, 0.02}) {
            const GroupLasso gl(gw, lam);
            const SparseGroupLasso sgl(std::vector<Vector>(G, Vector(k, 1.0)), gw, lam, 0.5);
            const penalty::GroupPenalty& pen =
                sparse_group ? static_cast<const penalty::GroupPenalty&>(sgl) : gl;
            const CdConfig cfg{.max_iter = 200000, .tol = 1e-12};
            const auto acc = block_cd_solve_subset(beta, ws, lip, X, ls, pen, groups, cfg);
            ASSERT_TRUE(acc.converged) << lam;
            // optimal on the working set: the conditions of its groups, the others fixed
            const Vector g = ls_gradient(x, y, acc.beta);
            Vector g_ws(p, 0.0), b_ws(p, 0.0);
            for (std::size_t gi : ws)
                for (std::size_t j : groups.members(gi)) g_ws[j] = g[j], b_ws[j] = acc.beta[j];
            const GroupKkt kk{
                .kind = sparse_group ? GroupKkt::Kind::SparseGroup : GroupKkt::Kind::Lasso,
                .gw = gw,
                .cw = {},
                .alpha = sparse_group ? 0.5 : 1.0};
            EXPECT_LT(group_kkt_violation_at(g_ws, b_ws, groups, kk, lam), 1e-9) << lam;
            for (std::size_t gi = 1; gi < G; gi += 2)
                for (std::size_t j : groups.members(gi)) EXPECT_EQ(acc.beta[j], beta[j]);
            for (std::size_t gi : ws) {
                const auto mem = groups.members(gi);
                const bool was = std::any_of(mem.begin(), mem.end(),
                                             [&](std::size_t j) { return beta[j] != 0.0; });
                const bool is = std::any_of(mem.begin(), mem.end(),
                                            [&](std::size_t j) { return acc.beta[j] != 0.0; });
                entered += !was && is;
            }
            beta = acc.beta;
        }
        EXPECT_GE(entered, 3u) << sparse_group;  // groups entered along the sequence
    }
}

TEST(BlockCd, ParallelSolverIsTheSameOnEveryPool) {
    // Tall least-squares designs cut into row pieces whose sweeps a team shares: dense groups of
    // adjacent columns (one product per group), a group of scattered columns, exact group
    // steps, the sparse-group lasso: every team size gives the sequential iterates exactly, at
    // a point that meets the optimality conditions. A multitask design over a dense one (a
    // group holds one column of each task) sweeps in blocks of groups on both solvers, whose
    // gradients take the block's earlier changes through Gram entries: the same numbers on
    // every pool and without one.
    std::mt19937_64 rng(5);
    const std::size_t n = 16500, p = 48;  // 8 pieces; groups of 8: a team of up to 8
    const Matrix x = correlated_matrix(n, p, p, 0.6, rng);
    Vector truth(p, 0.0);
    truth[0] = 1.0, truth[5] = -1.0, truth[13] = 0.7, truth[40] = 0.5;
    const Vector y = response(x, truth, 0.5, rng);
    std::vector<std::size_t> ptr{0}, idx;
    for (std::size_t g = 0; g < 5; ++g) {
        for (std::size_t j = 8 * g; j < 8 * g + 8; ++j) idx.push_back(j);
        ptr.push_back(idx.size());
    }
    for (std::size_t j : {44u, 40u, 47u, 42u, 41u, 46u, 43u, 45u}) idx.push_back(j);
    ptr.push_back(idx.size());
    const Groups groups = Groups::from_csr(ptr, idx);
    const Vector gw(6, 1.0);
    std::vector<Vector> cw(6, Vector(8, 1.0));
    cw[0][0] = 0.3, cw[1][5] = 2.0;
    Vector cw_flat(p);
    for (std::size_t g = 0; g < 6; ++g)
        for (std::size_t k = 0; k < 8; ++k) cw_flat[groups.members(g)[k]] = cw[g][k];

    // multitask: T = 3 tasks of 4100 rows (2 pieces each), 16 features
    const std::size_t nt = 4100, T = 3, q = 16;
    const Matrix xt = correlated_matrix(nt, q, q, 0.5, rng);
    Matrix block(nt * T, q * T);  // the block-diagonal design, for the reference gradient
    Vector yt(nt * T);
    for (std::size_t t = 0; t < T; ++t) {
        Vector bt(q, 0.0);
        bt[1] = 1.0 - 0.4 * static_cast<double>(t), bt[7] = 0.6, bt[12] = -0.8;
        const Vector yy = response(xt, bt, 0.5, rng);
        for (std::size_t i = 0; i < nt; ++i) {
            yt[t * nt + i] = yy[i];
            for (std::size_t j = 0; j < q; ++j) block(t * nt + i, j * T + t) = xt(i, j);
        }
    }
    const design::MultiTaskDesign XT(std::make_unique<design::DenseMatrix>(Matrix(xt)), T);
    const Groups task_groups = Groups::contiguous_blocks(q * T, T);

    const design::DenseMatrix X{Matrix(x)};
    const datafit::LeastSquares ls(y), lst(yt);
    const solver::GroupCurvature curv = solver::group_curvature_cache(X, groups, true);
    const Vector lip_t = group_lipschitz_cache(XT, task_groups);
    const GroupLasso gl(gw, 0.02), gl_t(Vector(q, 1.0), 0.02);
    const SparseGroupLasso sgl(cw, gw, 0.02, 0.5);
    const CdConfig cfg{.max_iter = 20000, .tol = 1e-10};
    struct Case {
        const char* name;
        const design::DesignMatrix& X;
        const datafit::LeastSquares& f;
        const penalty::GroupPenalty& pen;
        const Groups& groups;
        VecView lip;
        const solver::GroupEigen* eigen;
        const Matrix& dense;
        const Vector& y;
        GroupKkt kkt;
    };
    const Case cases[] = {
        {"group lasso",
         X,
         ls,
         gl,
         groups,
         curv.lipschitz,
         nullptr,
         x,
         y,
         {.gw = gw, .cw = {}, .alpha = 1.0}},
        {"exact steps",
         X,
         ls,
         gl,
         groups,
         curv.lipschitz,
         &curv.eigen,
         x,
         y,
         {.gw = gw, .cw = {}, .alpha = 1.0}},
        {"sparse-group",
         X,
         ls,
         sgl,
         groups,
         curv.lipschitz,
         nullptr,
         x,
         y,
         {.kind = GroupKkt::Kind::SparseGroup, .gw = gw, .cw = cw_flat, .alpha = 0.5}},
        {"multitask",
         XT,
         lst,
         gl_t,
         task_groups,
         lip_t,
         nullptr,
         block,
         yt,
         {.gw = Vector(q, 1.0), .cw = {}, .alpha = 1.0}},
    };
    for (const Case& c : cases) {
        const std::size_t G = c.groups.n_groups();
        const std::size_t pp = c.X.n_features();
        const auto seq = block_cd_solve_subset(Vector(pp, 0.0), all_indices(G), c.lip, c.X, c.f,
                                               c.pen, c.groups, cfg, c.eigen);
        ASSERT_TRUE(seq.converged) << c.name;
        EXPECT_LT(kkt_violation(c.dense, c.y, seq.beta, c.groups, c.kkt, 0.02), 1e-8) << c.name;
        EXPECT_GT(
            std::count_if(seq.beta.begin(), seq.beta.end(), [](double v) { return v != 0.0; }), 2)
            << c.name;
        for (std::size_t threads : {1u, 2u, 3u, 8u}) {
            ThreadPool pool(threads);
            pool.team_speed().always_team(true);
            const auto par =
                block_cd_solve_subset_parallel(Vector(pp, 0.0), all_indices(G), c.lip, c.X, c.f,
                                               c.pen, c.groups, cfg, &pool, c.eigen);
            EXPECT_EQ(par.beta, seq.beta) << c.name << " threads " << threads;
            EXPECT_EQ(par.residual, seq.residual) << c.name << " threads " << threads;
            EXPECT_EQ(par.iters, seq.iters) << c.name << " threads " << threads;
            EXPECT_EQ(par.objective, seq.objective) << c.name << " threads " << threads;
        }
    }
}

namespace {

// A penalty whose prox fails for one group, as an invariant check inside a worker would.
class FailingPenalty final : public penalty::GroupPenalty {
public:
    double value(VecView, const Groups&) const override { return 0.0; }
    void prox_group(std::size_t g, std::span<double>, double) const override {
        DUNMO_CHECK(g != 3, "prox failed for group {}", g);
    }
    VecView weights() const override { return w_; }

private:
    Vector w_ = Vector(8, 1.0);
};

}  // namespace

TEST(BlockCd, WorkerFailureIsRaisedOnTheCaller) {
    std::mt19937_64 rng(2);
    // 40 000 rows in 16 pieces, 8 columns: the sweeps run on a team of 3
    const Matrix x = random_matrix(40000, 8, rng);
    const design::DenseMatrix X{Matrix(x)};
    const datafit::LeastSquares ls(Vector(40000, 1.0));
    const Groups groups = Groups::contiguous_blocks(8, 1);
    const Vector lip = group_lipschitz_cache(X, groups);
    ThreadPool pool(3);
    pool.team_speed().always_team(true);
    try {
        block_cd_solve_subset_parallel(Vector(8, 0.0), all_indices(8), lip, X, ls, FailingPenalty(),
                                       groups, CdConfig{}, &pool);
        FAIL() << "no exception";
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), "prox failed for group 3");
    }
}

// The group curvature of a CSC design (plain and column-scaled) is the dense one, with and
// without weights, for members in any order and a column with no stored entry; a second call
// sees the same numbers (the scatter buffer is left clean).
TEST(BlockCd, GroupGramOfCscDesignsMatchesDense) {
    const std::size_t n = 15, p = 6;
    Matrix x = random_sparse_matrix(n, p, 31);
    for (std::size_t i = 0; i < n; ++i) x(i, 4) = 0.0;
    Vector w = random_vector(n, 32);
    for (double& v : w) v = std::fabs(v);
    const Vector scale{0.5, 1.0, 2.0, 3.0, 1.5, 0.75};
    const design::DenseMatrix dense(x);
    const design::DenseMatrix dense_scaled(scale_columns(x, scale));
    const design::SparseCSC csc = csc_of(x);
    const design::Standardized scaled(std::make_unique<design::SparseCSC>(csc_of(x)), scale);
    const std::size_t members[] = {5, 0, 4, 2, 3};
    for (const std::optional<VecView> weights :
         {std::optional<VecView>{}, std::optional(VecView(w))}) {
        for (int rep = 0; rep < 2; ++rep) {
            const Matrix want = solver::group_gram(dense, members, weights);
            const Matrix got = solver::group_gram(csc, members, weights);
            const Matrix want_s = solver::group_gram(dense_scaled, members, weights);
            const Matrix got_s = solver::group_gram(scaled, members, weights);
            for (std::size_t a = 0; a < 5; ++a)
                for (std::size_t b = 0; b < 5; ++b) {
                    EXPECT_NEAR(got(a, b), want(a, b), 1e-14) << a << "," << b;
                    EXPECT_NEAR(got_s(a, b), want_s(a, b), 1e-13) << a << "," << b;
                }
            EXPECT_EQ(got(2, 2), 0.0);
        }
    }
}

// Tied rows (rows i, m + i, 2m + i of sample i share a free shift): the group curvature is the
// Hessian of the tied model's value (read off exact second differences of the quadratic), the
// single-column constant its diagonal, and block descent reaches the tied model's minimizer
// (zero gradient at the residual it returns, an unpenalized fit).
TEST(BlockCd, TiedRowsCurvatureAndMinimizer) {
    const std::size_t m = 10, K = 3, N = m * K, p = 4;
    std::mt19937_64 rng(21);
    RefDense X(random_matrix(N, p, rng));
    const Vector y = random_vector(N, rng);
    Vector w(N);
    std::uniform_real_distribution<double> u(0.2, 2.0);
    for (double& v : w) v = u(rng);
    const datafit::LeastSquares model(y, w, m);
    const auto value_at = [&](std::size_t a, std::size_t b) {
        Vector beta(p, 0.0);
        if (a < p) beta[a] += 1.0;
        if (b < p) beta[b] += 1.0;
        return model.value(model.init_residual(X, beta));
    };
    const std::size_t members[] = {0, 1, 2, 3};
    const Matrix gram = solver::group_gram(X, members, VecView(w), m);
    for (std::size_t a = 0; a < p; ++a) {
        for (std::size_t b = 0; b < p; ++b) {
            const double h = value_at(a, b) - value_at(a, p) - value_at(b, p) + value_at(p, p);
            EXPECT_NEAR(gram(a, b), h, 1e-12) << a << "," << b;
        }
        EXPECT_NEAR(model.coord_lipschitz(X, a), gram(a, a), 1e-12);
    }

    const Groups groups = Groups::from_csr({0, 2, 4}, {0, 1, 2, 3});
    const GroupLasso none(Vector{1.0, 1.0}, 0.0);
    Vector lip(2);
    for (std::size_t g = 0; g < 2; ++g) {
        const Matrix gg = solver::group_gram(X, groups.members(g), VecView(w), m);
        lip[g] = gg(0, 0) + gg(1, 1);  // the trace bounds the top eigenvalue
    }
    CdConfig cfg;
    cfg.tol = 1e-13;
    cfg.max_iter = 100000;
    const auto r =
        block_cd_solve_subset(Vector(p, 0.0), all_indices(2), lip, X, model, none, groups, cfg);
    ASSERT_TRUE(r.converged);
    const Vector grad = model.full_grad(X, model.init_residual(X, r.beta));
    for (double g : grad) EXPECT_NEAR(g, 0.0, 1e-10);
    // the residual it returns is the settled one
    const Vector fresh = model.init_residual(X, r.beta);
    for (std::size_t i = 0; i < N; ++i) EXPECT_NEAR(r.residual[i], fresh[i], 1e-10);
}

TEST(BlockCd, ExactGroupStepsReachTheSameMinimiser) {
    // Least squares with the groups' eigendecompositions: each group step minimises the
    // objective over its group exactly (group lasso, group elastic net). A table of groups:
    // strongly correlated pairs, a group holding a column twice (singular curvature: proximal
    // steps), an unpenalized group (weight 0) and a single column. Sequential and parallel
    // solvers reach the minimiser of the proximal sweeps and its optimality conditions, in no
    // more sweeps.
    std::mt19937_64 rng(41);
    const std::size_t n = 50, p = 12;
    Matrix x = correlated_matrix(n, p, 4, 0.9, rng);
    for (std::size_t i = 0; i < n; ++i) x(i, 7) = x(i, 6);  // group 2 holds a column twice
    Vector truth(p, 0.0);
    truth[0] = 1.0, truth[1] = -0.6, truth[4] = 0.8, truth[6] = 0.5, truth[9] = -1.2;
    const Vector y = response(x, truth, 0.3, rng);
    const RefDense X(x);
    const datafit::LeastSquares ls(y);
    const Groups groups = Groups::from_csr({0, 3, 6, 8, 11, 12}, all_indices(p));
    const solver::GroupCurvature curv = solver::group_curvature_cache(X, groups, true);
    ASSERT_TRUE(solver::exact_group_steps_apply(ls));
    EXPECT_FALSE(solver::exact_group_steps_apply(RefLeastSquares(y)));
    for (std::size_t g = 0; g < 4; ++g) EXPECT_TRUE(curv.eigen.has(g)) << g;
    EXPECT_FALSE(curv.eigen.has(4));  // a single column: its step is already exact
    EXPECT_EQ(curv.lipschitz, group_lipschitz_cache(X, groups));
    const Vector gw{1.0, std::sqrt(3.0), 1.0, 0.0, 1.0};
    const CdConfig cfg{.max_iter = 100000, .tol = 1e-12};
    for (const double alpha : {1.0, 0.4}) {
        for (const double lam : {0.3, 0.05}) {
            const penalty::GroupElasticNet enet(gw, lam, alpha);
            const GroupLasso gl(gw, lam);
            const penalty::GroupPenalty& pen =
                alpha == 1.0 ? static_cast<const penalty::GroupPenalty&>(gl) : enet;
            const auto plain = block_cd_solve_subset(Vector(p, 0.0), all_indices(5), curv.lipschitz,
                                                     X, ls, pen, groups, cfg);
            const auto exact = block_cd_solve_subset(Vector(p, 0.0), all_indices(5), curv.lipschitz,
                                                     X, ls, pen, groups, cfg, &curv.eigen);
            ThreadPool two(2);
            const auto par =
                block_cd_solve_subset_parallel(Vector(p, 0.0), all_indices(5), curv.lipschitz, X,
                                               ls, pen, groups, cfg, &two, &curv.eigen);
            ASSERT_TRUE(plain.converged && exact.converged && par.converged) << alpha << lam;
            EXPECT_LE(exact.iters, plain.iters) << alpha << lam;
            const GroupKkt kk{
                .kind = alpha == 1.0 ? GroupKkt::Kind::Lasso : GroupKkt::Kind::ElasticNet,
                .gw = gw,
                .cw = {},
                .alpha = alpha};
            for (const auto* r : {&exact, &par}) {
                EXPECT_NEAR(r->objective, plain.objective, 1e-12) << alpha << lam;
                for (std::size_t j = 0; j < p; ++j) {
                    if (j == 6 || j == 7) continue;
                    EXPECT_NEAR(r->beta[j], plain.beta[j], 1e-7) << j;
                }
                // the twin columns are fitted only through their sum
                EXPECT_NEAR(r->beta[6] + r->beta[7], plain.beta[6] + plain.beta[7], 1e-7);
                EXPECT_LT(kkt_violation(x, y, r->beta, groups, kk, lam), 1e-8) << alpha << lam;
            }
        }
    }
}

TEST(BlockCd, ExactGroupStepSolvesALoneGroupAtOnce) {
    // One group of 6 correlated columns: the first sweep lands on the minimiser and the
    // second only confirms it, from a cold and from a warm start; the same group under
    // proximal steps needs many sweeps.
    std::mt19937_64 rng(43);
    const std::size_t n = 30, p = 6;
    const Matrix x = correlated_matrix(n, p, p, 0.95, rng);
    const Vector y = response(x, Vector{1.0, -1.0, 0.5, 0.0, 2.0, -0.3}, 0.1, rng);
    const RefDense X(x);
    const datafit::LeastSquares ls(y);
    const Groups groups = Groups::from_csr({0, 6}, all_indices(p));
    const solver::GroupCurvature curv = solver::group_curvature_cache(X, groups, true);
    const GroupLasso pen(Vector{1.0}, 0.2);
    const CdConfig cfg{.max_iter = 100000, .tol = 1e-10};
    for (const Vector& start : {Vector(p, 0.0), Vector{3.0, 0.0, -1.0, 0.0, 0.0, 4.0}}) {
        const auto r = block_cd_solve_subset(start, all_indices(1), curv.lipschitz, X, ls, pen,
                                             groups, cfg, &curv.eigen);
        ASSERT_TRUE(r.converged);
        EXPECT_LE(r.iters, 2u);
        EXPECT_LT(kkt_violation(x, y, r.beta, groups, {.gw = {1.0}, .cw = {}, .alpha = 1.0}, 0.2),
                  1e-10);
    }
    const auto slow = block_cd_solve_subset(Vector(p, 0.0), all_indices(1), curv.lipschitz, X, ls,
                                            pen, groups, cfg);
    EXPECT_GT(slow.iters, 10u);
    // a group whose gradient stays inside the ball stays at zero in one sweep
    const GroupLasso strong(Vector{1.0}, 1e3);
    const auto zero = block_cd_solve_subset(Vector(p, 0.0), all_indices(1), curv.lipschitz, X, ls,
                                            strong, groups, cfg, &curv.eigen);
    EXPECT_EQ(zero.beta, Vector(p, 0.0));
    EXPECT_EQ(zero.iters, 1u);
}

TEST(BlockCd, ExactSparseGroupStepOnAnIllConditionedGroup) {
    // One group of 5 columns correlated at 0.995, one of them 20 times the others' spread (an
    // ill-conditioned group), under the sparse-group lasso: the group's exact step (coordinate
    // sweeps on its curvature, finished by Newton steps on the support) lands on the minimiser in
    // a few sweeps of the solver, whether the L1 terms hold members at zero or not, from a cold
    // and a warm start; proximal sweeps get there only after many sweeps.
    std::mt19937_64 rng(47);
    const std::size_t n = 40, p = 5;
    Matrix x = correlated_matrix(n, p, p, 0.995, rng);
    for (std::size_t i = 0; i < n; ++i) x(i, 4) *= 20.0;
    const Vector y = response(x, Vector{1.5, 0.0, -0.8, 0.0, 0.03}, 0.2, rng);
    const RefDense X(x);
    const datafit::LeastSquares ls(y);
    const Groups groups = Groups::from_csr({0, 5}, all_indices(p));
    const solver::GroupCurvature curv = solver::group_curvature_cache(X, groups, true);
    ASSERT_TRUE(curv.eigen.has(0));
    const CdConfig cfg{.max_iter = 1000000, .tol = 1e-11};
    for (const double lam : {0.2, 0.05, 0.005}) {
        const SparseGroupLasso pen(std::vector<Vector>{Vector(p, 1.0)}, Vector{1.0}, lam, 0.5);
        const GroupKkt kk{.kind = GroupKkt::Kind::SparseGroup, .gw = {1.0}, .cw = {}, .alpha = 0.5};
        const auto plain = block_cd_solve_subset(Vector(p, 0.0), all_indices(1), curv.lipschitz, X,
                                                 ls, pen, groups, cfg);
        ASSERT_TRUE(plain.converged) << lam;
        for (const Vector& start : {Vector(p, 0.0), Vector{1.0, 0.5, -1.0, 0.0, 0.2}}) {
            const auto r = block_cd_solve_subset(start, all_indices(1), curv.lipschitz, X, ls, pen,
                                                 groups, cfg, &curv.eigen);
            ASSERT_TRUE(r.converged) << lam;
            EXPECT_LE(r.iters, 4u) << lam;
            EXPECT_LT(kkt_violation(x, y, r.beta, groups, kk, lam), 1e-9) << lam;
            for (std::size_t j = 0; j < p; ++j) EXPECT_NEAR(r.beta[j], plain.beta[j], 1e-6) << j;
        }
        EXPECT_GE(plain.iters, 15u) << lam;
    }
}
