// The parallel block solver: on tall designs cut into row pieces (dense groups, scattered
// columns, exact group steps, the sparse-group lasso, a multitask design) every team size gives
// the sequential iterates exactly, at an optimal point; a worker's failure is raised on the
// caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/multitask.hpp"
#include "dunmo/error.hpp"
#include "dunmo/penalty/group.hpp"
#include "dunmo/solver/block/block_cd.hpp"
#include "dunmo/parallel/thread_pool.hpp"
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
