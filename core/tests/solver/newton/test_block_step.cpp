// The block Newton step's stationarity measure: at a point a known distance off the optimum, in
// units of each column's spread, it reads about that distance.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numeric>
#include <random>

#include "dunmo/datafit/binomial.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/working_columns.hpp"
#include "dunmo/penalty/group.hpp"
#include "dunmo/solver/block_newton_path.hpp"
#include "dunmo/solver/gram/group_curvature.hpp"
#include "solver/newton/block_step.hpp"
#include "solver/newton/loss_checks.hpp"
#include "solver/path/spreads.hpp"

using namespace dunmo;
using namespace dunmo::solver;

TEST(GroupStepStationarity, ReadsAStepAlongAYearAndTheInterceptAtItsLength) {
    // One group of 34 members, a calendar year (mean 2000, spread 12) and 33 unit normals,
    // beside an intercept column; a logistic group lasso. The optimum moved by delta along the
    // year, the intercept at its optimum given that, is 12 delta off in spread units, and the
    // stationarity measure must read about that: each member under its own raw curvature it
    // read the step as the year's spread over its root mean square (1/170) of its length, and
    // such a point settled (9e-4 off a tight solve at a lambda flagged converged).
    const std::size_t n = 300, q = 34, p = q + 1;
    std::mt19937_64 rng(3);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> unif(0.0, 1.0);
    Matrix x(n, p);
    Vector y(n);
    for (std::size_t i = 0; i < n; ++i) {
        x(i, 0) = std::round(2000.0 + 12.0 * normal(rng));
        for (std::size_t j = 1; j < q; ++j) x(i, j) = normal(rng);
        x(i, q) = 1.0;
        const double eta = 0.5 * (x(i, 0) - 2000.0) / 12.0 + 0.5 * x(i, 1) - 0.4 * x(i, 2);
        y[i] = unif(rng) < 1.0 / (1.0 + std::exp(-eta)) ? 1.0 : 0.0;
    }
    double mean = 0.0, sq = 0.0;
    for (std::size_t i = 0; i < n; ++i) mean += x(i, 0) / static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) sq += (x(i, 0) - mean) * (x(i, 0) - mean);
    const double sd = std::sqrt(sq / static_cast<double>(n));
    const design::DenseMatrix X(x);
    const datafit::BinomialLogit loss(y);
    IndexVector idx(p);
    std::iota(idx.begin(), idx.end(), std::size_t{0});
    const Groups groups = Groups::from_csr({0, q, p}, idx);
    const Vector w{1.0, 0.0};
    const double lam = 0.01;
    const CdConfig tight{.acceleration = std::nullopt, .max_iter = 100000, .tol = 1e-12};
    const NewtonPathResult opt =
        solve_block_newton_path(X, loss, penalty::make_group_lasso(w), groups, 0,
                                std::vector<double>{lam}, 1e-3, 1e-12, tight, 200);
    ASSERT_TRUE(opt.outer_converged[0]);
    const Vector best(opt.coefs.row(0).begin(), opt.coefs.row(0).end());
    ASSERT_GT(penalty::group_norm(best, groups.members(0)), 0.0);

    // the step's pieces as the path builds them
    const Vector unweighted = group_lipschitz_cache(X, groups);
    const ExactStepCandidates candidates = exact_step_candidates(X, groups, unweighted);
    ASSERT_TRUE(candidates.centre[0]);
    const Vector spreads = solver::detail::newton_spreads(X, loss.surrogate_at(X, best), 1.0);
    const Vector centred = centred_column_spreads(X);
    const WorkingColumns all(X);
    const penalty::GroupPenaltyBuilder builder = penalty::make_group_lasso(w);
    const solver::detail::StepPenalty make = [&](VecView, double l) { return builder(l); };
    const IndexVector working{0, 1};
    solver::detail::NewtonPathState single;
    solver::detail::GroupStep step{X,          all,     loss,    groups, tight, make,
                                   unweighted, working, spreads, single, lam,   nullptr};
    step.candidates = &candidates;
    step.centred_spreads = &centred;
    const auto measure = [&](const Vector& beta) {
        step.prepare(beta);
        const datafit::WorkingResponse s = loss.surrogate_at(X, beta);
        return step.stationarity(datafit::LeastSquares(s.z, s.w, s.tied_samples), beta).spread;
    };
    EXPECT_LT(measure(best), 1e-9);
    for (const double off : {1e-4, 1e-3}) {
        const double delta = off / sd;
        Vector beta = best;
        beta[0] += delta;
        // the intercept at its optimum given the others (as block descent leaves it)
        for (int it = 0; it < 50; ++it) {
            const Vector eta = X.matvec(beta);
            double g = 0.0, h = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                const double mu = 1.0 / (1.0 + std::exp(-eta[i]));
                g += mu - y[i];
                h += mu * (1.0 - mu);
            }
            beta[q] -= g / h;
        }
        const double v = measure(beta);
        EXPECT_NEAR(v, off, 0.1 * off);
    }
}
