// Block coordinate descent on a dense least-squares design takes one matrix-vector product per
// group of adjacent long columns (under sample weights, for the gradient of any adjacent group)
// and goes column by column otherwise: both routes, with and without sample weights, take the same
// iterates as the interface route up to rounding (magnified by the extrapolated steps), keep the
// returned residual equal to X beta - y, and the parallel solver stays bit-identical for any
// number of threads.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/penalty/group.hpp"
#include "dunmo/solver/block/block_cd.hpp"
#include "dunmo/parallel/thread_pool.hpp"
#include "solver/block/group_kernel.hpp"
#include "support/design_files.hpp"
#include "support/forwarding.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::testref;
using dunmo::solver::BlockCdResult;
using dunmo::solver::block_cd_solve_subset_parallel;
using dunmo::solver::block_cd_solve_subset;
using dunmo::solver::CdConfig;
using dunmo::solver::group_lipschitz_cache;
using dunmo::parallel::ThreadPool;

namespace {

constexpr std::size_t kN = 4200, kP = 24;
static_assert(kN >= dunmo::solver::kGroupBlockMinRows, "the block products need long columns");
// rows of the short-column cases: weighted gradients by one product, updates per column
constexpr std::size_t kShortN = 700;
static_assert(kShortN < dunmo::solver::kGroupBlockMinRows);

// Group labels of the 24 features: contiguous groups of mixed sizes (1 to 6 members), or the
// same sizes with members spread over the columns (no group of adjacent columns but singletons).
std::vector<std::size_t> labels(bool adjacent, std::size_t& n_groups) {
    const std::vector<std::size_t> sizes{3, 1, 6, 2, 4, 5, 3};
    std::vector<std::size_t> out;
    for (std::size_t g = 0; g < sizes.size(); ++g) out.insert(out.end(), sizes[g], g);
    n_groups = sizes.size();
    if (!adjacent) {
        std::vector<std::size_t> spread(kP);
        for (std::size_t j = 0; j < kP; ++j) spread[(j * 7) % kP] = out[j];  // 7 is prime to 24
        out = spread;
    }
    return out;
}

struct Case {
    const char* name;
    bool adjacent;
    bool weighted;
    bool sparse_group;
    std::size_t rows = kN;
};

}  // namespace

TEST(BlockCdKernels, DenseRoutesTakeTheInterfaceIterates) {
    std::mt19937_64 rng(11);
    const Matrix x_long = correlated_matrix(kN, kP, 4, 0.7, rng);
    Vector truth(kP, 0.0);
    truth[0] = 1.0, truth[4] = -2.0, truth[9] = 0.5, truth[20] = 1.5;
    const Vector y_long = response(x_long, truth, 0.3, rng);
    Vector sw_long(kN);
    std::uniform_real_distribution<double> ud(0.2, 2.0);
    for (double& v : sw_long) v = ud(rng);

    for (const Case& c :
         {Case{"adjacent", true, false, false}, Case{"adjacent weighted", true, true, false},
          Case{"adjacent sparse-group", true, false, true}, Case{"spread", false, false, false},
          Case{"spread weighted sparse-group", false, true, true},
          Case{"adjacent weighted, short columns", true, true, false, kShortN},
          Case{"adjacent weighted sparse-group, short columns", true, true, true, kShortN}}) {
        SCOPED_TRACE(c.name);
        // the leading rows of the long draw
        const std::size_t n = c.rows;
        Matrix x(n, kP);
        for (std::size_t j = 0; j < kP; ++j)
            for (std::size_t i = 0; i < n; ++i) x(i, j) = x_long(i, j);
        const Vector y(y_long.begin(), y_long.begin() + static_cast<std::ptrdiff_t>(n));
        const Vector sw(sw_long.begin(), sw_long.begin() + static_cast<std::ptrdiff_t>(n));
        const design::DenseMatrix dense{Matrix(x)};
        const Forwarding forwarded(dense);
        std::size_t G = 0;
        const std::vector<std::size_t> lab = labels(c.adjacent, G);
        const Groups groups = groups_of(lab, G);
        const datafit::LeastSquares ls =
            c.weighted ? datafit::LeastSquares(y, sw) : datafit::LeastSquares(y);
        const Vector lip = group_lipschitz_cache(dense, groups);
        // curvature under the weights: sum of the squared columns scaled by max w bounds it
        Vector lip_w = lip;
        if (c.weighted)
            for (double& v : lip_w) v *= 2.0;
        Vector gw(G);
        for (std::size_t g = 0; g < G; ++g)
            gw[g] = std::sqrt(static_cast<double>(groups.members(g).size()));
        std::vector<Vector> cw(G);
        for (std::size_t g = 0; g < G; ++g) cw[g].assign(groups.members(g).size(), 0.8);
        const double lam = 0.02;
        const penalty::GroupLasso gl(gw, lam);
        const penalty::SparseGroupLasso sgl(cw, gw, lam, 0.4);
        const penalty::GroupPenalty& pen =
            c.sparse_group ? static_cast<const penalty::GroupPenalty&>(sgl) : gl;
        // a fixed number of sweeps compares iterates, not only solutions (the extrapolated
        // steps magnify the routes' rounding differences to ~1e-10)
        const CdConfig cfg{.max_iter = 40, .tol = 0.0};
        const IndexVector ws = all_indices(G);

        const auto check = [&](const BlockCdResult& got, const BlockCdResult& want) {
            ASSERT_EQ(got.iters, want.iters);
            for (std::size_t j = 0; j < kP; ++j) EXPECT_NEAR(got.beta[j], want.beta[j], 1e-9) << j;
            EXPECT_NEAR(got.objective, want.objective, 1e-13);
            // the residual handed back is the one at the returned coefficients
            const Vector r = ls.init_residual(dense, got.beta);
            for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(got.residual[i], r[i], 1e-12) << i;
        };
        const auto ref_seq =
            block_cd_solve_subset(Vector(kP, 0.0), ws, lip_w, forwarded, ls, pen, groups, cfg);
        const auto seq =
            block_cd_solve_subset(Vector(kP, 0.0), ws, lip_w, dense, ls, pen, groups, cfg);
        check(seq, ref_seq);
        EXPECT_GT(std::fabs(seq.beta[4]), 0.5);  // the solve moved

        ThreadPool one(1);
        const auto ref_par = block_cd_solve_subset_parallel(Vector(kP, 0.0), ws, lip_w, forwarded,
                                                            ls, pen, groups, cfg, &one);
        std::vector<BlockCdResult> par;
        for (std::size_t threads : {1u, 3u, 8u}) {
            ThreadPool pool(threads);
            par.push_back(block_cd_solve_subset_parallel(Vector(kP, 0.0), ws, lip_w, dense, ls, pen,
                                                         groups, cfg, &pool));
        }
        check(par[0], ref_par);
        for (const auto& b : par) {
            EXPECT_EQ(b.beta, par[0].beta);  // bit-identical
            EXPECT_EQ(b.residual, par[0].residual);
        }

        // a warm start from a caller's residual takes the iterates of one that forms it
        const auto fresh = block_cd_solve_subset(seq.beta, ws, lip_w, dense, ls, pen, groups, cfg);
        const auto cont =
            block_cd_solve_subset(seq.beta, seq.residual, ws, lip_w, dense, ls, pen, groups, cfg);
        check(cont, fresh);
    }
}

TEST(BlockCdKernels, LeadingRowColumnsUseOnlyTheirRows) {
    // columns zero below their leading rows (a triangular factor): the block product reads the
    // longest of its columns and matches the full-height interface route
    std::mt19937_64 rng(5);
    const std::size_t n = 4200, p = 8;
    Matrix x(n, p);
    std::vector<std::size_t> rows(p);
    std::normal_distribution<double> nd;
    for (std::size_t j = 0; j < p; ++j) {
        rows[j] = solver::kGroupBlockMinRows + 10 * j;
        for (std::size_t i = 0; i < rows[j]; ++i) x(i, j) = nd(rng);
    }
    Vector y(n);
    for (std::size_t i = 0; i < n; ++i) y[i] = x(i, 1) - 0.5 * x(i, 6) + nd(rng);
    const design::DenseMatrix tri(Matrix(x), rows);
    const design::DenseMatrix full{Matrix(x)};
    const Forwarding forwarded(full);
    const datafit::LeastSquares ls(y);
    const Groups groups = groups_of({0, 0, 0, 1, 1, 2, 2, 2}, 3);
    const Vector lip = group_lipschitz_cache(full, groups);
    const penalty::GroupLasso pen(Vector(3, 1.0), 0.05);
    const CdConfig cfg{.max_iter = 30, .tol = 0.0};
    const auto a =
        block_cd_solve_subset(Vector(p, 0.0), all_indices(3), lip, tri, ls, pen, groups, cfg);
    const auto b =
        block_cd_solve_subset(Vector(p, 0.0), all_indices(3), lip, forwarded, ls, pen, groups, cfg);
    EXPECT_GT(std::fabs(a.beta[1]), 0.5);  // the solve moved
    for (std::size_t j = 0; j < p; ++j) EXPECT_NEAR(a.beta[j], b.beta[j], 1e-9) << j;
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(a.residual[i], b.residual[i], 1e-8) << i;
}

TEST(BlockCdKernels, WeightedBlocksOfDenseAndFullCscColumns) {
    // Under sample weights a group of adjacent short columns is read as a block, over 8 columns
    // at a time (groups of 9 and 12 members), on a dense design and on CSC columns that store
    // every row; a CSC group with a column missing one row goes member by member. Every route
    // takes the interface's iterates up to rounding and hands back X beta - y.
    std::mt19937_64 rng(17);
    const std::size_t n = kShortN, p = kP;
    Matrix x = correlated_matrix(n, p, 4, 0.6, rng);
    Vector truth(p, 0.0);
    truth[1] = 1.0, truth[10] = -1.5, truth[15] = 0.7;
    const Vector y = response(x, truth, 0.3, rng);
    Vector sw(n);
    std::uniform_real_distribution<double> ud(0.2, 2.0);
    for (double& v : sw) v = ud(rng);
    Matrix holed = x;
    holed(5, 20) = 0.0;  // (column 20 no longer stores every row)
    const datafit::LeastSquares ls(y, sw);
    const Groups groups =
        groups_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}, 3);
    const penalty::GroupLasso pen(Vector{3.0, 1.7, 3.5}, 0.01);
    const CdConfig cfg{.max_iter = 40, .tol = 0.0};
    for (const Matrix* m : {&x, &holed}) {
        const design::DenseMatrix dense{Matrix(*m)};
        const design::SparseCSC csc = csc_of(*m);
        const Forwarding forwarded(dense);
        Vector lip = group_lipschitz_cache(dense, groups);
        for (double& v : lip) v *= 2.0;  // (the weights are at most 2)
        const auto want = block_cd_solve_subset(Vector(p, 0.0), all_indices(3), lip, forwarded, ls,
                                                pen, groups, cfg);
        EXPECT_GT(std::fabs(want.beta[10]), 0.5);  // the solve moved
        const design::DesignMatrix* routes[] = {&dense, &csc};
        for (const design::DesignMatrix* X : routes) {
            const auto got = block_cd_solve_subset(Vector(p, 0.0), all_indices(3), lip, *X, ls, pen,
                                                   groups, cfg);
            ASSERT_EQ(got.iters, want.iters);
            for (std::size_t j = 0; j < p; ++j) EXPECT_NEAR(got.beta[j], want.beta[j], 1e-9) << j;
            const Vector r = ls.init_residual(dense, got.beta);
            for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(got.residual[i], r[i], 1e-12) << i;
        }
    }
}
