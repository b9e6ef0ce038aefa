// Group curvature: the group step constants bound ||X_g||^2 / n from above (exactly for small
// groups, including the groups that fooled a power iteration), the group Gram matrices of CSC
// designs are the dense ones, and tied rows give the tied model's Hessian (and its minimizer
// under block descent).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "dunmo/design/dense.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "dunmo/design/standardized.hpp"
#include "dunmo/penalty/group.hpp"
#include "dunmo/solver/block/block_cd.hpp"
#include "support/design_files.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::testref;
using dunmo::penalty::GroupLasso;
using dunmo::solver::block_cd_solve_subset;
using dunmo::solver::CdConfig;
using dunmo::solver::group_lipschitz_cache;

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
