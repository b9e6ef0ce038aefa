// Joint graphical lasso: with one population it reproduces the graphical lasso at lambda / n;
// with two, a shared zero pattern of positive-definite precisions; its edge cases and checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dunmo/linalg/eigen.hpp"
#include "dunmo/penalty/factory.hpp"
#include "dunmo/solver/glasso.hpp"
#include "dunmo/solver/joint_glasso.hpp"
#include "support/covariances.hpp"
#include "support/errors.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using dunmo::testref::error_text;
using dunmo::testref::sample_cov;
using namespace dunmo::solver;
namespace testref = dunmo::testref;

TEST(JointGlasso, OnePopulationMatchesTheGraphicalLassoAtLambdaOverN) {
    // The graphical lasso reference is solved at lambda while the joint solve gets lambda * n;
    // since the joint loss is weighted by the sample size, the two objectives differ only by the
    // factor n and share a minimiser.
    const std::size_t p = 6;
    const double n = 80.0, lambda = 0.12;
    const Matrix S = sample_cov(80, p, 4);
    const GlassoResult g = solve_glasso(MatrixView::of(S), std::nullopt,
                                        penalty::LassoFactory(lambda), testref::tight_glasso());
    ASSERT_TRUE(g.converged);
    const penalty::GroupLassoFactory factory(lambda * n);
    // rho is set to n, the scale of the n-weighted loss, and tolerances of 1e-10 leave room for
    // the entrywise agreement to hold to 1e-6.
    const JointGlassoOptions opts{
        .max_iter = 20000, .primal_tol = 1e-10, .dual_tol = 1e-10, .rho = n, .diag_offset = 0.0};
    const std::vector<MatrixView> covs{MatrixView::of(S)};
    const Vector ns{n};
    const JointGlassoResult r = solve_joint_glasso(covs, ns, std::nullopt, factory, opts);
    ASSERT_TRUE(r.converged);
    // Every entry is compared, diagonal included, so both the sparsity pattern and the
    // unpenalised-looking diagonal must match.
    for (std::size_t i = 0; i < p; ++i)
        for (std::size_t j = 0; j < p; ++j)
            EXPECT_NEAR(r.precisions[0](i, j), g.precision(i, j), 1e-6) << i << "," << j;
}

TEST(JointGlasso, TwoPopulationsShareTheirZeroPattern) {
    const std::size_t p = 5;
    // Different sample sizes and seeds give two distinct covariances, so a shared zero pattern
    // cannot come from identical inputs.
    const Matrix S1 = sample_cov(60, p, 5), S2 = sample_cov(90, p, 6);
    const std::vector<MatrixView> covs{MatrixView::of(S1), MatrixView::of(S2)};
    const Vector ns{60.0, 90.0};
    const JointGlassoOptions opts{
        .max_iter = 20000, .primal_tol = 1e-9, .dual_tol = 1e-9, .rho = 60.0, .diag_offset = 0.0};
    // A group penalty of 15 against sample sizes 60 and 90 must be strong enough to push some
    // pairs to zero in both populations at once; rho equals the smaller sample size.
    const JointGlassoResult r =
        solve_joint_glasso(covs, ns, std::nullopt, penalty::GroupLassoFactory(15.0), opts);
    ASSERT_TRUE(r.converged);
    ASSERT_EQ(r.precisions.size(), 2u);
    // Positive definiteness is checked through the Jacobi eigenvalues: every eigenvalue of each
    // returned precision must be strictly positive.
    for (const Matrix& t : r.precisions)
        for (double v : linalg::jacobi_eigh(MatrixView::of(t)).values) EXPECT_GT(v, 0.0);
    // stationarity of population k: n_k (S_k - Theta_k^-1) + the pair subgradient = 0, with the
    // pair's group norm over both populations
    std::size_t zero_pairs = 0;
    // Only pairs with i < j are visited, so each off-diagonal pair is counted once and the
    // diagonal never is.
    for (std::size_t i = 0; i < p; ++i)
        for (std::size_t j = i + 1; j < p; ++j) {
            const double a = r.precisions[0](i, j), b = r.precisions[1](i, j);
            // The test relies on exact zeros; a pair counts only when both populations hold 0.0,
            // not merely small values.
            if (a == 0.0 && b == 0.0) ++zero_pairs;  // the returned iterate is exactly sparse
        }
    // At least one pair must be zero in both populations.
    EXPECT_GT(zero_pairs, 0u);
}

TEST(JointGlasso, EdgeCasesAndChecks) {
    const Matrix S = sample_cov(20, 3, 7);
    const penalty::GroupLassoFactory factory(1.0);
    // With a zero budget the designated initialiser leaves every other option at its default.
    JointGlassoOptions o{.max_iter = 0};
    const std::vector<MatrixView> covs{MatrixView::of(S)};
    const JointGlassoResult r = solve_joint_glasso(covs, Vector{20.0}, std::nullopt, factory, o);
    // With no iteration the result is the starting point: the identity, compared storage for
    // storage, and not converged.
    EXPECT_EQ(r.iter, 0u);
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.precisions[0].storage(), testref::identity(3).storage());
    // The later calls use a budget of 5; each is expected to throw before iterating, and
    // error_text returns the thrown message.
    o.max_iter = 5;
    EXPECT_EQ(error_text([&] { solve_joint_glasso({}, Vector{}, std::nullopt, factory, o); }),
              "joint_glasso_solve: at least one population required");
    // The message reports both lengths: 0 sample sizes against 1 covariance.
    EXPECT_EQ(error_text([&] { solve_joint_glasso(covs, Vector{}, std::nullopt, factory, o); }),
              "n_samples and sample_covs must have the same length (left: 0, right: 1)");
    // A negative sample size is refused.
    EXPECT_EQ(error_text([&] { solve_joint_glasso(covs, Vector{-1.0}, std::nullopt, factory, o); }),
              "n_samples must be positive");
    // an infinite population size would turn every update into inf - inf
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(error_text([&] { solve_joint_glasso(covs, Vector{inf}, std::nullopt, factory, o); }),
              "n_samples must be finite");
    // no variable: refused rather than iterated with 0 / 0 residuals
    const Matrix empty(0, 0);
    // A 0 by 0 covariance is refused up front.
    EXPECT_EQ(error_text([&] {
                  solve_joint_glasso({MatrixView::of(empty)}, Vector{5.0}, std::nullopt, factory,
                                     o);
              }),
              "joint_glasso_solve: sample_covs must have at least one variable");
    // A 2 by 2 edge-weight matrix does not fit the 3 variables of S.
    const Matrix e(2, 2);
    EXPECT_EQ(
        error_text([&] { solve_joint_glasso(covs, Vector{1.0}, MatrixView::of(e), factory, o); }),
        "edge_weights must be (p, p)");
    // A zero rho reaches the eigen-based log-determinant prox, whose own check produces the
    // message.
    o.rho = 0.0;
    EXPECT_EQ(error_text([&] { solve_joint_glasso(covs, Vector{1.0}, std::nullopt, factory, o); }),
              "logdet_eigen_prox: rho must be positive");
}
