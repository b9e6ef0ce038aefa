// Exact group steps of a weighted model (a Newton step's working weights) on raw columns: an
// ill-conditioned group (a column in the millions beside one of spread 1e-2) and a column far
// from zero beside an intercept reach the optimality conditions in a few sweeps with the
// model's own curvature, where proximal steps under the same tolerance stop far from them.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/penalty/group.hpp"
#include "dunmo/solver/block/block_cd.hpp"
#include "dunmo/solver/gram/group_curvature.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::testref;
using dunmo::solver::block_cd_solve_subset;
using dunmo::solver::CdConfig;

namespace {

struct RawWeightedProblem {
    Matrix x;  // year, money, tiny, ones
    Vector y, w, spreads;
    Groups groups = Groups::from_csr({0, 1, 3, 4}, all_indices(4));
};

RawWeightedProblem raw_problem(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> nd(0.0, 1.0);
    std::uniform_real_distribution<double> ud(0.02, 0.25);
    const std::size_t n = 120;
    RawWeightedProblem pr;
    pr.x = Matrix(n, 4);
    pr.y.resize(n);
    pr.w.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double a = nd(rng), b = nd(rng), c = nd(rng);
        pr.x(i, 0) = std::round(2000.0 + 12.0 * a);
        pr.x(i, 1) = 3e6 + 1e6 * b;
        pr.x(i, 2) = 0.01 * c;
        pr.x(i, 3) = 1.0;
        pr.y[i] = 0.6 * a + 0.4 * b - 0.3 * c + 0.5 * nd(rng);
        pr.w[i] = ud(rng);
    }
    for (std::size_t j = 0; j < 4; ++j) {
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i) s += pr.x(i, j) * pr.x(i, j);
        pr.spreads.push_back(std::sqrt(s / static_cast<double>(n)));
    }
    return pr;
}

// How far b is from the group lasso's minimiser, in units of each column's spread: per member
// of a non-zero group (and the intercept) its optimality residual grad_j + lam w_g b_j / ||b_g||
// over its curvature, its own H_jj plus the norm's lam w_g (1 - e_j^2) / ||b_g|| across the
// group's direction (a member the norm holds near zero is that stiff), times its spread; a
// zero group must have ||grad_g|| <= lam w_g (its excess counted on the same scale).
double kkt_distance(const RawWeightedProblem& pr, const Vector& b, double lam, const Vector& gw) {
    const std::size_t n = pr.x.rows();
    const double nf = static_cast<double>(n);
    Vector r(n);
    for (std::size_t i = 0; i < n; ++i) {
        r[i] = -pr.y[i];
        for (std::size_t j = 0; j < 4; ++j) r[i] += pr.x(i, j) * b[j];
    }
    Vector g(4, 0.0), h(4, 0.0);
    for (std::size_t j = 0; j < 4; ++j)
        for (std::size_t i = 0; i < n; ++i) {
            g[j] += pr.w[i] * pr.x(i, j) * r[i] / nf;
            h[j] += pr.w[i] * pr.x(i, j) * pr.x(i, j) / nf;
        }
    double worst = 0.0;
    for (std::size_t k = 0; k < pr.groups.n_groups(); ++k) {
        const auto members = pr.groups.members(k);
        double norm = 0.0, gnorm = 0.0;
        for (std::size_t j : members) {
            norm += b[j] * b[j];
            gnorm += g[j] * g[j];
        }
        norm = std::sqrt(norm);
        gnorm = std::sqrt(gnorm);
        if (norm == 0.0 && gw[k] > 0.0) {
            const double excess = std::fmax(gnorm - lam * gw[k], 0.0);
            for (std::size_t j : members) worst = std::fmax(worst, excess / h[j] * pr.spreads[j]);
            continue;
        }
        for (std::size_t j : members) {
            const double e = norm > 0.0 ? b[j] / norm : 0.0;
            const double res = g[j] + (norm > 0.0 ? lam * gw[k] * e : 0.0);
            const double curv = h[j] + (norm > 0.0 ? lam * gw[k] * (1.0 - e * e) / norm : 0.0);
            worst = std::fmax(worst, std::fabs(res) / curv * pr.spreads[j]);
        }
    }
    return worst;
}

}  // namespace

TEST(WeightedExactGroupStep, RawColumnsBesideAnInterceptReachTheOptimalityConditions) {
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
        const RawWeightedProblem pr = raw_problem(seed);
        const RefDense X(pr.x);
        const datafit::LeastSquares model(pr.y, pr.w);
        const Vector unweighted = solver::group_lipschitz_cache(X, pr.groups);
        const solver::ExactStepCandidates cand =
            solver::exact_step_candidates(X, pr.groups, unweighted);
        ASSERT_EQ(cand.intercept, 3u);
        EXPECT_TRUE(cand.centre[0]) << "the year's mean dominates its spread";
        EXPECT_TRUE(cand.ill[1]) << "money beside a column of spread 1e-2";
        const IndexVector ws = all_indices(3);
        const Vector lip = solver::weighted_group_constants(X, model, pr.groups, unweighted, ws);
        const solver::CurvatureOf curvature_of = [&](std::span<const std::size_t> cols) {
            return solver::group_gram(X, cols, model.sample_weights());
        };
        const std::optional<solver::GroupEigen> eigen =
            solver::model_group_eigen(curvature_of, pr.groups, ws, cand, lip, model);
        ASSERT_TRUE(eigen.has_value());
        EXPECT_TRUE(eigen->centred(0));
        EXPECT_TRUE(eigen->has(1));
        const Vector gw{1.0, 1.0, 0.0};
        const CdConfig cfg{.max_iter = 100, .tol = 1e-10};
        const solver::SolveContext in_units{.spreads = &pr.spreads};
        // lambdas where every group is zero, where money enters, where the year does too
        // (its coefficient moves with the intercept: corr^2 = 1 - 3.6e-5), and near zero
        for (const double lam : {2e5, 2e4, 0.3, 1e-3}) {
            const penalty::GroupLasso pen(gw, lam);
            const auto r = block_cd_solve_subset(Vector(4, 0.0), ws, lip, X, model, pen, pr.groups,
                                                 cfg, &*eigen, in_units);
            ASSERT_TRUE(r.converged) << seed << " " << lam;
            EXPECT_LE(r.iters, 40u) << seed << " " << lam;
            EXPECT_LE(kkt_distance(pr, r.beta, lam, gw), 1e-8) << seed << " " << lam;
            // proximal steps under the group's top curvature and the same tolerance stop short
            const auto plain = block_cd_solve_subset(Vector(4, 0.0), ws, lip, X, model, pen,
                                                     pr.groups, cfg, nullptr, in_units);
            if (lam < 1.0) {
                EXPECT_FALSE(plain.converged && kkt_distance(pr, plain.beta, lam, gw) <= 1e-4)
                    << seed;
            }
        }
    }
}

TEST(WeightedExactGroupStep, CacheRefusesAnotherModel) {
    const RawWeightedProblem pr = raw_problem(4);
    const RefDense X(pr.x);
    const datafit::LeastSquares model(pr.y, pr.w), other(pr.y, Vector(pr.y.size(), 1.0));
    const Vector unweighted = solver::group_lipschitz_cache(X, pr.groups);
    const solver::ExactStepCandidates cand =
        solver::exact_step_candidates(X, pr.groups, unweighted);
    const IndexVector ws = all_indices(3);
    const Vector lip = solver::weighted_group_constants(X, model, pr.groups, unweighted, ws);
    const std::optional<solver::GroupEigen> eigen = solver::model_group_eigen(
        [&](std::span<const std::size_t> cols) {
            return solver::group_gram(X, cols, model.sample_weights());
        },
        pr.groups, ws, cand, lip, model);
    ASSERT_TRUE(eigen.has_value());
    const penalty::GroupLasso pen(Vector{1.0, 1.0, 0.0}, 1e3);
    EXPECT_THROW(block_cd_solve_subset(Vector(4, 0.0), ws, lip, X, other, pen, pr.groups,
                                       CdConfig{}, &*eigen),
                 std::exception);
}
