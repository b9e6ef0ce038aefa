// Block coordinate descent over multitask designs: the blocked sweeps of multitask least
// squares take plain Gauss-Seidel steps on either solver and every pool (full designs and the
// triangular factor of tall data), the curvature of multitask groups is the block-diagonal
// design's, and the tied curvature and steps of a multinomial Newton model over a multitask
// design are the stacked design's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "dunmo/design/augmented.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/multitask.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "dunmo/design/standardized.hpp"
#include "dunmo/error.hpp"
#include "dunmo/penalty/group.hpp"
#include "dunmo/solver/block/block_cd.hpp"
#include "solver/gram/row_reduction.hpp"
#include "dunmo/parallel/thread_pool.hpp"
#include "support/design_files.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::testref;
using dunmo::penalty::GroupLasso;
using dunmo::solver::block_cd_solve_subset_parallel;
using dunmo::solver::block_cd_solve_subset;
using dunmo::solver::CdConfig;
using dunmo::solver::SolveContext;
using dunmo::solver::group_lipschitz_cache;
using dunmo::parallel::ThreadPool;

// Blocked multitask sweeps take plain Gauss-Seidel steps: after one and after three sweeps
// (before any extrapolation) from the same start, the iterate of member-by-member sweeps over
// the explicit block-diagonal design up to rounding, on either solver and every team (the
// same numbers on all of them). Designs: full columns whose blocks of 8 form their Gram
// entries (4 row pieces), and columns nonzero over their leading rows only with the Gram matrix
// given (blocks of 32, 2 row pieces); the full working set and a scattered one.
TEST(BlockCd, BlockedMultitaskSweepsAreGaussSeidelSweeps) {
    std::mt19937_64 rng(9);
    struct Shape {
        std::size_t rows, cols, T;
        bool leading;  // column j nonzero over its first 300 + 22 j rows; Gram given
    };
    for (const Shape& sh : {Shape{3000, 20, 2, false}, Shape{1200, 40, 3, true}}) {
        const std::size_t nt = sh.rows, q = sh.cols, T = sh.T;
        Matrix xt = correlated_matrix(nt, q, q, 0.7, rng);
        std::vector<std::size_t> tops(q, nt);
        if (sh.leading)
            for (std::size_t j = 0; j < q; ++j) {
                tops[j] = 300 + 22 * j;
                for (std::size_t i = tops[j]; i < nt; ++i) xt(i, j) = 0.0;
            }
        Vector gram(q * q, 0.0);
        for (std::size_t a = 0; a < q; ++a)
            for (std::size_t b = 0; b < q; ++b)
                for (std::size_t i = 0; i < nt; ++i) gram[a * q + b] += xt(i, a) * xt(i, b);
        Vector yt(nt * T);
        for (std::size_t t = 0; t < T; ++t) {
            Vector bt(q, 0.0);
            bt[2] = 1.0, bt[11] = -0.5 + static_cast<double>(t), bt[17] = 0.8;
            const Vector yy = response(xt, bt, 0.3, rng);
            std::copy(yy.begin(), yy.end(), yt.begin() + static_cast<std::ptrdiff_t>(t * nt));
        }
        const design::MultiTaskDesign X(
            sh.leading ? std::make_unique<design::DenseMatrix>(Matrix(xt), tops)
                       : std::make_unique<design::DenseMatrix>(Matrix(xt)),
            T);
        const RefDense plain(multitask_matrix(xt, T));
        const datafit::LeastSquares f(yt);
        const Groups groups = Groups::contiguous_blocks(q * T, T);
        const Vector lip = group_lipschitz_cache(X, groups);
        const GroupLasso pen(Vector(q, 1.0), 0.01);
        Vector start(q * T, 0.0);
        start[4] = 0.3, start[5] = -0.2, start[30] = 0.1;
        const IndexVector scattered = {1, 2, 5, 6, 7, 11, 12, 13, 15, 17, 19};
        for (const IndexVector& ws : {all_indices(q), scattered})
            for (std::size_t sweeps : {1u, 3u}) {
                const CdConfig cfg{.max_iter = sweeps, .tol = 0.0};
                const auto ref = block_cd_solve_subset(start, ws, lip, plain, f, pen, groups, cfg);
                SolveContext known;
                if (sh.leading) known.inner_gram = &gram;
                const auto seq =
                    block_cd_solve_subset(start, ws, lip, X, f, pen, groups, cfg, nullptr, known);
                ASSERT_EQ(seq.iters, sweeps);
                for (std::size_t j = 0; j < q * T; ++j)
                    EXPECT_NEAR(seq.beta[j], ref.beta[j], 1e-12)
                        << nt << " " << ws.size() << " " << sweeps << " " << j;
                for (std::size_t i = 0; i < nt * T; i += 97)
                    EXPECT_NEAR(seq.residual[i], ref.residual[i], 1e-12) << nt << " " << i;
                for (std::size_t threads : {1u, 2u, 4u}) {
                    ThreadPool pool(threads);
                    pool.team_speed().always_team(true);
                    const auto par = block_cd_solve_subset_parallel(
                        start, ws, lip, X, f, pen, groups, cfg, &pool, nullptr, known);
                    EXPECT_EQ(par.beta, seq.beta) << nt << " " << sweeps << " " << threads;
                    EXPECT_EQ(par.residual, seq.residual) << nt << " " << threads;
                }
            }
    }
}

// The curvature of multitask groups (outputs on disjoint rows) against the same groups of the
// explicit block-diagonal design: one output per task, and a group holding two outputs of one
// task (the general product).
TEST(BlockCd, MultitaskGroupCurvatureIsTheBlockDiagonalOne) {
    std::mt19937_64 rng(17);
    const std::size_t nt = 50, T = 3, q = 5;
    const Matrix xt = correlated_matrix(nt, q, q, 0.5, rng);
    Matrix block(nt * T, q * T);
    for (std::size_t t = 0; t < T; ++t)
        for (std::size_t i = 0; i < nt; ++i)
            for (std::size_t j = 0; j < q; ++j) block(t * nt + i, j * T + t) = xt(i, j);
    const design::MultiTaskDesign X(std::make_unique<design::DenseMatrix>(Matrix(xt)), T);
    const design::DenseMatrix D{Matrix(block)};
    // features 0-2 by output; then two groups mixing features 3 and 4, each with two members
    // of one output
    std::vector<std::size_t> ptr{0}, idx;
    for (std::size_t j = 0; j < 3; ++j) {
        for (std::size_t t = 0; t < T; ++t) idx.push_back(j * T + t);
        ptr.push_back(idx.size());
    }
    for (std::size_t c : {9u, 12u, 14u, 10u, 11u, 13u}) {
        idx.push_back(c);
        if (idx.size() % 3 == 0) ptr.push_back(idx.size());
    }
    const Groups groups = Groups::from_csr(ptr, idx);
    const solver::GroupCurvature got = solver::group_curvature_cache(X, groups, true);
    const solver::GroupCurvature want = solver::group_curvature_cache(D, groups, true);
    for (std::size_t g = 0; g < groups.n_groups(); ++g)
        EXPECT_NEAR(got.lipschitz[g], want.lipschitz[g], 1e-12 * want.lipschitz[g]) << g;
    // each group's spectrum (its values come in no set order: equal diagonals, such as one
    // feature's outputs, may be ordered either way)
    ASSERT_EQ(got.eigen.values.size(), want.eigen.values.size());
    for (std::size_t g = 0; g < groups.n_groups(); ++g) {
        ASSERT_EQ(got.eigen.offset[g], want.eigen.offset[g]) << g;
        if (want.eigen.offset[g] == solver::GroupEigen::kNone) continue;
        const auto spectrum = [&](const Vector& v) {
            const auto first = v.begin() + static_cast<std::ptrdiff_t>(want.eigen.offset[g]);
            std::vector<double> s(first,
                                  first + static_cast<std::ptrdiff_t>(groups.members(g).size()));
            std::sort(s.begin(), s.end());
            return s;
        };
        const std::vector<double> a = spectrum(got.eigen.values), b = spectrum(want.eigen.values);
        for (std::size_t i = 0; i < b.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-12) << g << " " << i;
    }
}

// The same over the triangular factor of a tall design (each column read over its leading
// rows only), with the block's Gram entries formed by the sweeps or read from the factor's Gram
// matrix (longer blocks): the plain Gauss-Seidel iterate over the factor's block-diagonal
// design up to rounding, and one set of numbers for either solver and every pool.
TEST(BlockCd, BlockedMultitaskSweepsOverTheFactor) {
    std::mt19937_64 rng(13);
    const std::size_t nt = 700, T = 6, q = 300;
    const Matrix xt = correlated_matrix(nt, q, q, 0.5, rng);
    Vector yt(nt * T);
    for (std::size_t t = 0; t < T; ++t) {
        Vector bt(q, 0.0);
        bt[260] = 1.0, bt[275] = -0.5 + 0.2 * static_cast<double>(t), bt[290] = 0.8;
        const Vector yy = response(xt, bt, 0.3, rng);
        std::copy(yy.begin(), yy.end(), yt.begin() + static_cast<std::ptrdiff_t>(t * nt));
    }
    const design::MultiTaskDesign full(std::make_unique<design::DenseMatrix>(Matrix(xt)), T);
    const std::optional<solver::TaskRowReduced> red =
        solver::reduce_task_rows(full, datafit::LeastSquares(yt));
    ASSERT_TRUE(red.has_value());
    const design::DesignMatrix& X = *red->X;
    const auto& factor = dynamic_cast<const design::DenseMatrix&>(
        dynamic_cast<const design::MultiTaskDesign&>(X).inner());
    const RefDense plain(multitask_matrix(factor.x(), T));
    const Groups groups = Groups::contiguous_blocks(q * T, T);
    const Vector lip = group_lipschitz_cache(X, groups);
    const GroupLasso pen(Vector(q, 1.0), 0.005);
    // the last 48 groups: blocks long enough to share
    IndexVector ws;
    for (std::size_t g = q - 48; g < q; ++g) ws.push_back(g);
    struct Run {
        const Vector* gram;
        std::size_t sweeps;
    };
    for (const auto& [gram, sweeps] :
         {Run{nullptr, 1}, Run{nullptr, 3}, Run{&red->gram, 1}, Run{&red->gram, 3}}) {
        const CdConfig cfg{.max_iter = sweeps, .tol = 0.0};
        const SolveContext known{.inner_gram = gram};
        const Vector start(q * T, 0.0);
        const auto seq =
            block_cd_solve_subset(start, ws, lip, X, red->f, pen, groups, cfg, nullptr, known);
        const auto ref = block_cd_solve_subset(start, ws, lip, plain, red->f, pen, groups,
                                               {.max_iter = sweeps, .tol = 0.0});
        for (std::size_t j = 0; j < q * T; ++j)
            EXPECT_NEAR(seq.beta[j], ref.beta[j], 1e-12) << sweeps << " " << j;
        for (std::size_t i = 0; i < seq.residual.size(); ++i)
            EXPECT_NEAR(seq.residual[i], ref.residual[i], 1e-12) << sweeps << " " << i;
        for (std::size_t threads : {1u, 3u, 4u}) {
            ThreadPool pool(threads);
            pool.team_speed().always_team(true);
            const auto par = block_cd_solve_subset_parallel(start, ws, lip, X, red->f, pen, groups,
                                                            cfg, &pool, nullptr, known);
            EXPECT_EQ(par.beta, seq.beta) << sweeps << " " << threads;
            EXPECT_EQ(par.residual, seq.residual) << sweeps << " " << threads;
        }
        EXPECT_GT(
            std::count_if(seq.beta.begin(), seq.beta.end(), [](double v) { return v != 0.0; }), 3);
    }
}

// The tied curvature of a multitask design (dense and CSC inner design, a multinomial
// Newton model) taken from its inner columns is the stacked design's: one feature's classes
// (also with a class twice), members of several features in any order, a member twice.
TEST(BlockCd, TiedGroupGramOfMultitaskDesignsMatchesStacked) {
    const std::size_t m = 12, T = 3, q = 4;
    std::mt19937_64 rng(23);
    Matrix x = random_sparse_matrix(m, q, 24);
    x(0, 2) = 0.0;
    const RefDense stacked(multitask_matrix(x, T));
    const design::MultiTaskDesign dense(std::make_unique<design::DenseMatrix>(Matrix(x)), T);
    const design::MultiTaskDesign csc(std::make_unique<design::SparseCSC>(csc_of(x)), T);
    Vector w(m * T);
    std::uniform_real_distribution<double> u(0.1, 2.0);
    for (double& v : w) v = u(rng);
    const std::vector<std::vector<std::size_t>> cases{
        {6, 7, 8}, {3, 5, 3}, {10, 0, 5, 7, 11}, {4, 4, 1}, {2}};
    for (const auto& members : cases) {
        const Matrix want = solver::group_gram(stacked, members, VecView(w), m);
        for (const design::DesignMatrix* X : {static_cast<const design::DesignMatrix*>(&dense),
                                              static_cast<const design::DesignMatrix*>(&csc)}) {
            const Matrix got = solver::group_gram(*X, members, VecView(w), m);
            for (std::size_t a = 0; a < members.size(); ++a)
                for (std::size_t b = 0; b < members.size(); ++b)
                    EXPECT_NEAR(got(a, b), want(a, b), 1e-14) << a << "," << b;
        }
    }
}

// Block descent on a tied model over a multitask design (a multinomial Newton model: rows
// t m + i of sample i share a free shift) reaches the minimizer it reaches on the stacked dense
// design, with the residual settled, whether the inner design is dense, CSC, or column-scaled
// CSC with an implicit intercept column: its group steps read the inner columns in place and
// update the residual centred.
TEST(BlockCd, TiedMultitaskDesignsMatchStacked) {
    const std::size_t m = 30, T = 3, q = 5, p = (q + 1) * T;
    std::mt19937_64 rng(51);
    const Matrix x = random_sparse_matrix(m, q, 52);
    const Vector scale{0.5, 1.0, 2.0, 3.0, 1.5, 1.0};
    Matrix xs(m, q + 1);  // [x / scale | 1]
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < q; ++j) xs(i, j) = x(i, j) / scale[j];
        xs(i, q) = 1.0;
    }
    Vector w(m * T);
    std::uniform_real_distribution<double> u(0.2, 2.0);
    for (double& v : w) v = u(rng);
    const datafit::LeastSquares model(random_vector(m * T, rng), w, m);
    const RefDense stacked(multitask_matrix(xs, T));
    const design::MultiTaskDesign dense(std::make_unique<design::DenseMatrix>(Matrix(xs)), T);
    const design::MultiTaskDesign csc(std::make_unique<design::SparseCSC>(csc_of(xs)), T);
    const design::MultiTaskDesign scaled(
        std::make_unique<design::Standardized>(
            std::make_unique<design::Augmented>(std::make_unique<design::SparseCSC>(csc_of(x))),
            scale),
        T);
    const Groups groups = Groups::contiguous_blocks(p, T);
    Vector gw(q + 1, 1.0);
    gw[q] = 0.0;  // the intercept group is free
    const GroupLasso pen(gw, 0.05);
    Vector lip(q + 1);
    for (std::size_t g = 0; g <= q; ++g) {
        const Matrix gg = solver::group_gram(stacked, groups.members(g), VecView(w), m);
        lip[g] = gg(0, 0) + gg(1, 1) + gg(2, 2);  // the trace bounds the top eigenvalue
    }
    CdConfig cfg;
    cfg.tol = 1e-13;
    cfg.max_iter = 100000;
    const auto solve = [&](const design::DesignMatrix& X) {
        return block_cd_solve_subset(Vector(p, 0.0), all_indices(q + 1), lip, X, model, pen, groups,
                                     cfg);
    };
    const auto want = solve(stacked);
    ASSERT_TRUE(want.converged);
    std::size_t zero_groups = 0;
    for (std::size_t g = 0; g < q; ++g) zero_groups += want.beta[g * T] == 0.0;
    ASSERT_GT(zero_groups, 0u);
    ASSERT_LT(zero_groups, q);
    for (const design::DesignMatrix* X : {static_cast<const design::DesignMatrix*>(&dense),
                                          static_cast<const design::DesignMatrix*>(&csc),
                                          static_cast<const design::DesignMatrix*>(&scaled)}) {
        const auto got = solve(*X);
        ASSERT_TRUE(got.converged);
        for (std::size_t c = 0; c < p; ++c) EXPECT_NEAR(got.beta[c], want.beta[c], 1e-10) << c;
        const Vector fresh = model.init_residual(stacked, got.beta);
        for (std::size_t r = 0; r < m * T; ++r) EXPECT_NEAR(got.residual[r], fresh[r], 1e-10);
    }
}
