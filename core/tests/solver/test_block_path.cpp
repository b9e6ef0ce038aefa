// The group path driver: optimality conditions at every lambda for the group lasso, the group
// elastic net and the sparse-group lasso (coordinate weights below the group weights), for every
// screening rule and for the parallel solver; lambda_max; the pass loop's bookkeeping; and
// correlated groups that need more than one solve to converge.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string_view>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/multitask.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "dunmo/penalty/group.hpp"
#include "dunmo/penalty/separable.hpp"
#include "dunmo/solver/block_path.hpp"
#include "dunmo/solver/block/block_screening.hpp"
#include "dunmo/solver/cd_path.hpp"
#include "dunmo/parallel/thread_pool.hpp"
#include "support/design_files.hpp"
#include "support/forwarding.hpp"
#include "support/kkt.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::testref;
using namespace dunmo::solver;
using dunmo::penalty::GroupPenaltyBuilder;

namespace {

// A config set field by field (designated initializers may not skip members here).
BlockPathConfig config(std::size_t n_lambdas, std::size_t max_iter = 1000, double tol = 1e-10,
                       ScreeningRule rule = ScreeningRule::Strong, bool parallel = false) {
    BlockPathConfig cfg;
    cfg.cd.max_iter = max_iter;
    cfg.cd.tol = tol;
    cfg.n_lambdas = n_lambdas;
    cfg.screening = rule;
    cfg.parallel = parallel;
    return cfg;
}

BlockPathConfig with_lambdas(std::vector<double> lambdas, std::size_t max_iter = 1000,
                             double tol = 1e-10) {
    BlockPathConfig cfg = config(0, max_iter, tol);
    cfg.lambdas = std::move(lambdas);
    return cfg;
}

struct Problem {
    Matrix x;
    Vector y;
    Groups groups;
};

// 40 x 15, groups of sizes 1-4 with scattered members, correlated columns.
Problem make_problem(std::uint64_t seed, double rho = 0.5) {
    std::mt19937_64 rng(seed);
    const std::size_t n = 40, p = 15;
    Matrix x = correlated_matrix(n, p, 5, rho, rng);
    Vector truth(p, 0.0);
    truth[0] = 1.2, truth[3] = -0.7, truth[7] = 0.9, truth[8] = 0.4, truth[12] = -1.1;
    Vector y = response(x, truth, 0.3, rng);
    const std::vector<std::size_t> labels{0, 1, 1, 2, 3, 3, 3, 4, 4, 2, 5, 5, 5, 5, 0};
    return {std::move(x), std::move(y), groups_of(labels, 6)};
}

std::vector<double> row(const CdPathResult& r, std::size_t k) {
    const auto s = r.coefs.row(k);
    return {s.begin(), s.end()};
}

struct Kind {
    const char* name;
    GroupPenaltyBuilder builder;
    GroupKkt kkt;
};

std::vector<Kind> kinds(const Groups& groups) {
    Vector gw(groups.n_groups());
    for (std::size_t g = 0; g < gw.size(); ++g)
        gw[g] = std::sqrt(static_cast<double>(groups.members(g).size()));
    return {
        {"group lasso", penalty::make_group_lasso(gw), {.gw = gw, .cw = {}, .alpha = 1.0}},
        {"group enet",
         penalty::make_group_elastic_net(gw, 0.6),
         {.kind = GroupKkt::Kind::ElasticNet, .gw = gw, .cw = {}, .alpha = 0.6}},
        {"sparse group",
         penalty::make_sparse_group_lasso(gw, 0.7),
         {.kind = GroupKkt::Kind::SparseGroup, .gw = gw, .cw = {}, .alpha = 0.7}},
    };
}

}  // namespace

TEST(BlockPath, OptimalAtEveryLambdaForEveryKindAndScreeningRule) {
    const Problem pr = make_problem(1);
    const RefDense X(pr.x);
    const RefLeastSquares ls(pr.y);
    ThreadPool two(2);
    for (const auto& kind : kinds(pr.groups)) {
        std::vector<CdPathResult> paths;
        for (auto rule : {ScreeningRule::Off, ScreeningRule::Strong, ScreeningRule::GapSafe}) {
            for (bool parallel : {false, true}) {
                BlockPathConfig cfg = config(20, 10000, 1e-10, rule, parallel);
                cfg.lambda_min_ratio = 1e-2;
                CdPathResult res = solve_block_path(X, ls, kind.builder, pr.groups, cfg, &two);
                ASSERT_EQ(res.lambdas.size(), 20u);
                for (std::size_t k = 0; k < 20; ++k) {
                    const auto b = row(res, k);
                    EXPECT_TRUE(res.converged[k]) << kind.name << " k=" << k;
                    EXPECT_LT(kkt_violation(pr.x, pr.y, b, pr.groups, kind.kkt, res.lambdas[k]),
                              1e-7)
                        << kind.name << " rule " << int(rule) << " parallel " << parallel
                        << " k=" << k;
                }
                paths.push_back(std::move(res));
            }
        }
        // every rule and solver gives the same path
        for (const auto& p : paths)
            for (std::size_t k = 0; k < 20; ++k)
                for (std::size_t j = 0; j < 15; ++j)
                    EXPECT_NEAR(p.coefs(k, j), paths[0].coefs(k, j), 1e-7) << kind.name;
        // the path starts at zero and leaves it right below lambda_max
        const auto first = row(paths[0], 0);
        for (double v : first) EXPECT_LT(std::fabs(v), 1e-12) << kind.name;
        const BlockPathConfig below = with_lambdas({paths[0].lambdas[0] * 0.98});
        const CdPathResult near = solve_block_path(X, ls, kind.builder, pr.groups, below);
        double nrm = 0.0;
        for (double v : row(near, 0)) nrm += std::fabs(v);
        EXPECT_GT(nrm, 0.0) << kind.name;
    }
}

TEST(BlockPath, SparseGroupWithSmallCoordinateWeightsFindsEveryActiveGroup) {
    // coordinate weights 1 below group weights sqrt(size): the plain ||grad_g|| <= lam gw_g test
    // keeps active groups at zero; the driver's test must not
    const Problem pr = make_problem(4, 0.3);
    const RefDense X(pr.x);
    const RefLeastSquares ls(pr.y);
    for (double alpha : {0.5, 0.8}) {
        const auto kind = kinds(pr.groups)[2];
        Vector gw = kind.kkt.gw;
        const BlockPathConfig cfg = config(40);
        const CdPathResult res =
            solve_block_path(X, ls, penalty::make_sparse_group_lasso(gw, alpha), pr.groups, cfg);
        const GroupKkt kkt{.kind = GroupKkt::Kind::SparseGroup, .gw = gw, .cw = {}, .alpha = alpha};
        for (std::size_t k = 0; k < res.lambdas.size(); ++k)
            EXPECT_LT(kkt_violation(pr.x, pr.y, row(res, k), pr.groups, kkt, res.lambdas[k]), 1e-7)
                << alpha << " k=" << k;
    }
}

TEST(BlockPath, ParallelPathIsBitIdenticalForAnyThreadCount) {
    // large enough (rows x members) for the sweeps to run on the workers
    std::mt19937_64 rng(2);
    const std::size_t n = 1500, p = 60;
    const Matrix x = correlated_matrix(n, p, 6, 0.9, rng);
    Vector truth(p, 0.0);
    truth[1] = 1.0, truth[20] = -0.5, truth[41] = 0.8;
    const Vector y = response(x, truth, 0.5, rng);
    std::vector<std::size_t> labels(p);
    for (std::size_t j = 0; j < p; ++j) labels[j] = (j * 7) % 15;
    const Groups groups = groups_of(labels, 15);
    const RefDense X(x);
    const RefLeastSquares ls(y);
    const BlockPathConfig cfg = config(12, 500, 1e-9, ScreeningRule::Off, true);
    const auto builder = penalty::make_group_lasso(Vector(15, 2.0));
    ThreadPool one(1), four(4);
    const CdPathResult a = solve_block_path(X, ls, builder, groups, cfg, &one);
    const CdPathResult b = solve_block_path(X, ls, builder, groups, cfg, &four);
    EXPECT_EQ(a.coefs.storage(), b.coefs.storage());
    EXPECT_EQ(a.iters, b.iters);
    EXPECT_EQ(a.final_objs, b.final_objs);
}

TEST(BlockPath, WarmStartsAlongThePathKeepEveryLambdaOptimalOnDenseAndCsc) {
    // The library's own least-squares loss, whose warm starts move along the path, on a fine
    // grid over scattered groups with a group that mixes the two signal groups; the dense and
    // CSC designs give the same path, optimal at every lambda.
    std::mt19937_64 rng(11);
    const std::size_t n = 50, p = 60;
    std::vector<std::size_t> labels(p);
    std::vector<std::vector<std::size_t>> members(15);
    for (std::size_t j = 0; j < p; ++j) {
        labels[j] = (j * 7) % 15;
        members[labels[j]].push_back(j);
    }
    Matrix x = correlated_matrix(n, p, 6, 0.5, rng);
    std::normal_distribution<double> nd(0.0, 1.0);
    for (std::size_t m = 0; m < 4; ++m)
        for (std::size_t i = 0; i < n; ++i)
            x(i, members[2][m]) =
                (x(i, members[0][m]) + x(i, members[1][m])) / std::sqrt(2.0) + 0.5 * nd(rng);
    Vector truth(p, 0.0);
    for (std::size_t m = 0; m < 4; ++m) truth[members[0][m]] = truth[members[1][m]] = 1.0;
    const Vector y = response(x, truth, 0.3, rng);
    const Groups groups = groups_of(labels, 15);
    const design::DenseMatrix D{Matrix(x)};
    const design::SparseCSC S = csc_of(x);
    const datafit::LeastSquares ls(y);
    for (const auto& kind : kinds(groups)) {
        BlockPathConfig cfg = config(40, 100000, 1e-10);
        cfg.lambda_min_ratio = 1e-3;
        const CdPathResult a = solve_block_path(D, ls, kind.builder, groups, cfg);
        const CdPathResult b = solve_block_path(S, ls, kind.builder, groups, cfg);
        for (std::size_t k = 0; k < a.lambdas.size(); ++k) {
            EXPECT_TRUE(a.converged[k] && b.converged[k]) << kind.name << " k=" << k;
            EXPECT_LT(kkt_violation(x, y, row(a, k), groups, kind.kkt, a.lambdas[k]), 1e-7)
                << kind.name << " dense k=" << k;
            EXPECT_LT(kkt_violation(x, y, row(b, k), groups, kind.kkt, b.lambdas[k]), 1e-7)
                << kind.name << " csc k=" << k;
            for (std::size_t j = 0; j < p; ++j)
                EXPECT_NEAR(a.coefs(k, j), b.coefs(k, j), 1e-7) << kind.name << " k=" << k;
        }
    }
}

TEST(BlockPath, CorrelatedGroupsConvergeAtEveryLambdaWithFewSweepsPerSolve) {
    // strongly correlated groups and a small sweep budget: a lambda must not end while its
    // last solve stopped short
    const Problem pr = make_problem(3, 0.9);
    const RefDense X(pr.x);
    const RefLeastSquares ls(pr.y);
    const auto kind = kinds(pr.groups)[0];
    const BlockPathConfig cfg = config(25, 100, 1e-7);  // up to ~800 sweeps are needed
    const CdPathResult res = solve_block_path(X, ls, kind.builder, pr.groups, cfg);
    for (std::size_t k = 0; k < res.lambdas.size(); ++k) {
        const double v =
            kkt_violation(pr.x, pr.y, row(res, k), pr.groups, kind.kkt, res.lambdas[k]);
        if (res.converged[k]) {
            EXPECT_LT(v, 1e-6) << k;
        }
        EXPECT_TRUE(res.converged[k]) << k << " kkt " << v;
    }
}

TEST(BlockPath, BookkeepingOfThePassLoop) {
    const Problem pr = make_problem(5);
    const RefDense X(pr.x);
    const RefLeastSquares ls(pr.y);
    int calls = 0;
    const auto inner = penalty::make_group_lasso(Vector(6, 1.0));
    const GroupPenaltyBuilder counting = [&](double lam) {
        ++calls;
        return inner(lam);
    };
    // empty lambdas: nothing built
    CdPathResult r = solve_block_path(X, ls, counting, pr.groups, with_lambdas({}));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(r.coefs.rows(), 0u);
    EXPECT_TRUE(r.iters.empty());
    // n_lambdas 0: built once for lambda_max
    r = solve_block_path(X, ls, counting, pr.groups, config(0));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r.lambdas.size(), 0u);
    // Off: one solve over all groups per lambda, and more where the point the sweeps end at is
    // not yet stationary to tol
    calls = 0;
    r = solve_block_path(X, ls, counting, pr.groups, config(5, 100, 1e-6, ScreeningRule::Off));
    EXPECT_EQ(calls, 6);
    for (std::size_t k = 0; k < 5; ++k) {
        EXPECT_GE(r.kkt_passes[k], 1u);
        EXPECT_TRUE(r.converged[k]);
        EXPECT_EQ(r.working_set_sizes[k], 6u);
    }
    // a lambda above lambda_max: the screened working set is empty, one solve of 0 sweeps
    const double lmax = block_lambda_max(X, ls, *inner(1.0), pr.groups);
    r = solve_block_path(X, ls, inner, pr.groups, with_lambdas({2 * lmax, 1.5 * lmax}));
    EXPECT_EQ(r.working_set_sizes[0], 6u);  // first lambda: every group
    EXPECT_EQ(r.working_set_sizes[1], 0u);
    EXPECT_EQ(r.iters[1], 0u);
    EXPECT_TRUE(r.converged[1]);
    EXPECT_EQ(r.kkt_passes[1], 1u);
    // NaN data is never reported converged
    Vector ynan = pr.y;
    ynan[0] = std::nan("");
    const RefLeastSquares lsn(ynan);
    r = solve_block_path(X, lsn, inner, pr.groups, with_lambdas({0.1, 0.05}));
    EXPECT_FALSE(r.converged[0]);
    EXPECT_FALSE(r.converged[1]);
}

TEST(BlockPath, CancellingColumnsGroupIsFitted) {
    std::mt19937_64 rng(9);
    const std::size_t n = 30;
    Matrix x = correlated_matrix(n, 4, 4, 0.0, rng);
    for (std::size_t i = 0; i < n; ++i) x(i, 1) = -x(i, 0);
    const Vector y = response(x, Vector{2.0, 0.0, 0.5, 0.0}, 0.1, rng);
    const RefDense X(x);
    const RefLeastSquares ls(y);
    const Groups groups = Groups::from_csr({0, 2, 3, 4}, {0, 1, 2, 3});
    const Vector gw{1.0, 1.0, 1.0};
    const CdPathResult r =
        solve_block_path(X, ls, penalty::make_group_lasso(gw), groups, config(10));
    const std::size_t last = r.lambdas.size() - 1;
    EXPECT_GT(r.coefs(last, 0) - r.coefs(last, 1), 1.5);
    for (std::size_t k = 0; k <= last; ++k)
        EXPECT_LT(kkt_violation(x, y, row(r, k), groups, {.gw = gw, .cw = {}, .alpha = 1.0},
                                r.lambdas[k]),
                  1e-7);
}

TEST(BlockPath, SingletonGroupLassoIsTheLassoPath) {
    const Problem pr = make_problem(6);
    const design::DenseMatrix X(pr.x);
    const datafit::LeastSquares ls(pr.y);
    const std::size_t p = pr.x.cols();
    Vector w(p, 1.0);
    w[2] = 0.5, w[9] = 2.0, w[4] = 0.0;
    const CdPathResult grp =
        solve_block_path(X, ls, penalty::make_group_lasso(w), Groups::contiguous_blocks(p, 1),
                         config(25, 10000, 1e-12));
    PathConfig cfg;
    cfg.cd.max_iter = 10000;
    cfg.cd.tol = 1e-12;
    cfg.n_lambdas = 25;
    const CdPathResult lasso = solve_cd_path(X, ls, penalty::make_elastic_net(w, 1.0), cfg);
    ASSERT_EQ(grp.lambdas.size(), lasso.lambdas.size());
    for (std::size_t k = 0; k < grp.lambdas.size(); ++k) {
        EXPECT_DOUBLE_EQ(grp.lambdas[k], lasso.lambdas[k]);
        for (std::size_t j = 0; j < p; ++j) EXPECT_NEAR(grp.coefs(k, j), lasso.coefs(k, j), 1e-8);
    }
}

TEST(BlockPath, DenseDesignParallelPathMatchesSequential) {
    // the library's own design and loss under concurrent reads from the workers
    const Problem pr = make_problem(7, 0.8);
    const design::DenseMatrix X(pr.x);
    const datafit::LeastSquares ls(pr.y);
    const auto kind = kinds(pr.groups)[2];
    const CdPathResult seq =
        solve_block_path(X, ls, kind.builder, pr.groups, config(15, 5000, 1e-11));
    ThreadPool one(1), many(6);
    const BlockPathConfig pc = config(15, 5000, 1e-11, ScreeningRule::Strong, true);
    const CdPathResult a = solve_block_path(X, ls, kind.builder, pr.groups, pc, &one);
    const CdPathResult b = solve_block_path(X, ls, kind.builder, pr.groups, pc, &many);
    EXPECT_EQ(a.coefs.storage(), b.coefs.storage());
    EXPECT_EQ(a.coefs.storage(), seq.coefs.storage());
}

TEST(BlockPath, TallMultitaskDataTakesLambdaMaxOnTheFactor) {
    // Several responses over a tall dense design: the path runs on the factor of X^T X, and a
    // generated grid's lambda_max (at the null model, a weight-0 feature fitted) is taken there
    // too. The grid, the first row and the objectives are those of the same design behind an
    // interface that hides its storage (the plain route) up to rounding, every row meets the
    // stacked problem's KKT conditions, and the parallel path is the sequential one.
    std::mt19937_64 rng(41);
    const std::size_t n = 160, q = 14, T = 3;
    const Matrix x = correlated_matrix(n, q, 5, 0.5, rng);
    Vector y(n * T);
    for (std::size_t t = 0; t < T; ++t) {
        Vector bt(q, 0.0);
        bt[1] = 1.0 - 0.3 * static_cast<double>(t), bt[7] = -0.6, bt[11] = 0.4;
        const Vector yt = response(x, bt, 0.4, rng);
        std::copy(yt.begin(), yt.end(), y.begin() + static_cast<std::ptrdiff_t>(t * n));
    }
    const design::DenseMatrix inner{Matrix(x)};
    const design::MultiTaskDesign X(std::make_unique<design::DenseMatrix>(Matrix(x)), T);
    const design::MultiTaskDesign hidden(std::make_unique<Forwarding>(inner), T);
    const datafit::LeastSquares ls(y);
    const Groups groups = Groups::contiguous_blocks(q * T, T);
    Vector w(q, 1.0);
    w[2] = 0.0;  // (never penalized: fitted in the null model)
    const GroupPenaltyBuilder builder = penalty::make_group_lasso(w);
    const Matrix stacked = multitask_matrix(x, T);
    ThreadPool two(2);
    BlockPathConfig cfg = config(10, 10000, 1e-12);
    cfg.lambda_min_ratio = 1e-2;
    const CdPathResult a = solve_block_path(X, ls, builder, groups, cfg);
    const CdPathResult b = solve_block_path(hidden, ls, builder, groups, cfg);
    ASSERT_EQ(a.lambdas.size(), 10u);
    ASSERT_EQ(b.lambdas.size(), 10u);
    for (std::size_t k = 0; k < 10; ++k) {
        EXPECT_NEAR(a.lambdas[k], b.lambdas[k], 1e-13 * b.lambdas[k]) << k;
        EXPECT_TRUE(a.converged[k]) << k;
        EXPECT_NEAR(a.final_objs[k], b.final_objs[k], 1e-12 * (1.0 + b.final_objs[k])) << k;
        for (std::size_t j = 0; j < q * T; ++j)
            EXPECT_NEAR(a.coefs(k, j), b.coefs(k, j), 1e-8) << k << " " << j;
        EXPECT_LT(kkt_violation(stacked, y, row(a, k), groups, {.gw = w, .cw = {}}, a.lambdas[k]),
                  1e-8)
            << k;
    }
    EXPECT_NE(a.coefs(0, 2 * T), 0.0);  // the free feature's null-model fit
    cfg.parallel = true;
    const CdPathResult par = solve_block_path(X, ls, builder, groups, cfg, &two);
    EXPECT_EQ(par.lambdas, a.lambdas);
    EXPECT_EQ(par.coefs.storage(), a.coefs.storage());
    EXPECT_EQ(par.final_objs, a.final_objs);
}

TEST(BlockPath, ParallelPathsAreTheSameOnEveryPool) {
    // Paths whose every shared part runs on the pool: the Gram blocks of a tall
    // dense design, the KKT checks of a CSC design (any pool size gives the sequential path bit
    // for bit), and the blocked team sweeps and KKT checks of a multitask design over a dense
    // one (the same path on every pool; the sequential one up to rounding).
    std::mt19937_64 rng(77);
    const Matrix tall = correlated_matrix(3000, 600, 10, 0.5, rng);  // 3 x 3 blocks of X^T X
    Vector truth(600, 0.0);
    truth[3] = 1.0, truth[50] = -0.8, truth[121] = 0.6;
    const Vector y_tall = response(tall, truth, 0.5, rng);
    const design::DenseMatrix X_tall{Matrix(tall)};
    const Matrix wide_sparse = random_sparse_matrix(20000, 60, 78);
    Vector truth_s(60, 0.0);
    truth_s[2] = 1.0, truth_s[31] = -1.0;
    const Vector y_s = response(wide_sparse, truth_s, 0.5, rng);
    const design::SparseCSC X_csc = csc_of(wide_sparse);
    const std::size_t nt = 4100, T = 3, q = 40;
    const Matrix xt = correlated_matrix(nt, q, 8, 0.5, rng);
    Vector yt(nt * T);
    for (std::size_t t = 0; t < T; ++t) {
        Vector bt(q, 0.0);
        bt[t] = 1.0, bt[9] = -0.5, bt[20] = 0.7;
        const Vector yy = response(xt, bt, 0.5, rng);
        std::copy(yy.begin(), yy.end(), yt.begin() + static_cast<std::ptrdiff_t>(t * nt));
    }
    const design::MultiTaskDesign X_task(std::make_unique<design::DenseMatrix>(Matrix(xt)), T);
    const datafit::LeastSquares f_tall(y_tall), f_s(y_s), f_task(yt);
    const Groups g_tall = Groups::contiguous_blocks(600, 5), g_s = Groups::contiguous_blocks(60, 3),
                 g_task = Groups::contiguous_blocks(q * T, T);
    struct Case {
        const char* name;
        const design::DesignMatrix& X;
        const datafit::LeastSquares& f;
        const Groups& groups;
    };
    for (const Case& c : {Case{"tall dense", X_tall, f_tall, g_tall}, Case{"csc", X_csc, f_s, g_s},
                          Case{"multitask", X_task, f_task, g_task}}) {
        const GroupPenaltyBuilder builder =
            penalty::make_sparse_group_lasso(Vector(c.groups.n_groups(), 1.0), 0.8);
        BlockPathConfig cfg = config(12, 10000, 1e-9);
        cfg.lambda_min_ratio = 0.05;
        const CdPathResult seq = solve_block_path(c.X, c.f, builder, c.groups, cfg);
        for (bool conv : seq.converged) EXPECT_TRUE(conv) << c.name;
        cfg.parallel = true;
        const bool blocked = std::string_view(c.name) == "multitask";
        std::optional<CdPathResult> first;
        for (std::size_t threads : {1u, 2u, 3u, 8u}) {
            ThreadPool pool(threads);
            pool.team_speed().always_team(true);
            pool.set_min_share(1);  // (every map shared, however small)
            const CdPathResult par = solve_block_path(c.X, c.f, builder, c.groups, cfg, &pool);
            if (!first) first = par;
            const CdPathResult& ref = blocked ? *first : seq;
            EXPECT_EQ(par.coefs.storage(), ref.coefs.storage()) << c.name << " " << threads;
            EXPECT_EQ(par.iters, ref.iters) << c.name << " " << threads;
            EXPECT_EQ(par.final_objs, ref.final_objs) << c.name << " " << threads;
            EXPECT_EQ(par.kkt_passes, ref.kkt_passes) << c.name << " " << threads;
        }
        for (std::size_t k = 0; k < seq.final_objs.size(); ++k) {
            EXPECT_TRUE(first->converged[k]) << c.name << " " << k;
            EXPECT_NEAR(first->final_objs[k], seq.final_objs[k], 1e-10) << c.name << " " << k;
        }
    }
}

TEST(BlockPath, TallDenseDataTakesTheRowReductionWithTheSameAnswer) {
    // n >= 2p on a DenseMatrix fits on the Cholesky factor of X^T X; a design that hides its
    // storage takes the plain route. Same coefficients and objectives, sequential or parallel.
    std::mt19937_64 rng(31);
    const std::size_t n = 120, p = 15;
    Matrix x = correlated_matrix(n, p, 5, 0.5, rng);
    Vector truth(p, 0.0);
    truth[1] = 1.0, truth[4] = -0.8, truth[9] = 0.6;
    const Vector y = response(x, truth, 0.3, rng);
    const Groups groups = groups_of({0, 0, 1, 1, 1, 2, 2, 3, 3, 3, 4, 4, 4, 4, 5}, 6);
    const design::DenseMatrix X{Matrix(x)};
    const Forwarding F(X);
    const datafit::LeastSquares ls(y);
    ThreadPool two(2);
    for (const auto& kind : kinds(groups))
        for (bool parallel : {false, true}) {
            BlockPathConfig cfg = config(12, 10000, 1e-11, ScreeningRule::Strong, parallel);
            cfg.lambda_min_ratio = 1e-2;
            const CdPathResult a = solve_block_path(X, ls, kind.builder, groups, cfg, &two);
            const CdPathResult b = solve_block_path(F, ls, kind.builder, groups, cfg, &two);
            ASSERT_EQ(a.lambdas, b.lambdas);
            for (std::size_t k = 0; k < 12; ++k) {
                EXPECT_TRUE(a.converged[k]) << kind.name << " k=" << k;
                EXPECT_NEAR(a.final_objs[k], b.final_objs[k], 1e-12 * (1.0 + b.final_objs[k]))
                    << kind.name << " k=" << k;
                for (std::size_t j = 0; j < p; ++j)
                    EXPECT_NEAR(a.coefs(k, j), b.coefs(k, j), 1e-8) << kind.name << " k=" << k;
                EXPECT_LT(kkt_violation(x, y, row(a, k), groups, kind.kkt, a.lambdas[k]), 1e-8)
                    << kind.name << " parallel " << parallel << " k=" << k;
            }
        }
}

TEST(BlockPath, SampleWeightedGroupOfDisparateSpreadsIsConvergedOnlyWhereStationary) {
    // a group holding a column in the millions, a unit one and one of spread 1e-2 under sample
    // weights: no exact group step there, and a proximal step with the group's top curvature
    // moves the small columns by grad / 1e12, so a short sweep proves nothing. Every lambda
    // flagged converged must have each member's step under its own curvature below tol, in
    // units of its column's spread (u_j |v_j| / h_j, v_j the distance of the gradient from
    // the group norm's subdifferential)
    const auto [x, y, w, groups] = disparate_spread_problem(11);
    const RefDense X(x);
    const datafit::LeastSquares ls(y, w);
    const auto builder = penalty::make_group_lasso(Vector(2, 1.0));
    const CdPathResult res = solve_block_path(X, ls, builder, groups, config(15, 100, 1e-6));
    std::size_t settled = 0;
    for (std::size_t k = 0; k < res.lambdas.size(); ++k) {
        if (!res.converged[k]) continue;
        ++settled;
        const double lam = res.lambdas[k];
        const double worst =
            weighted_group_step(x, y, w, row(res, k), groups, [lam](double) { return lam; });
        EXPECT_LT(worst, 2e-6) << "lambda " << k;
    }
    EXPECT_GE(settled, 1u);
}
