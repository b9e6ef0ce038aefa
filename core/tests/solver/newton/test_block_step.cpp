// The block Newton step's stationarity measure: at a point a known distance off the optimum, in
// units of each column's spread, it reads about that distance; under a re-weighted penalty it
// reads the point's own conditions, wherever the step started.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numeric>
#include <random>

#include "dunmo/datafit/binomial.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/working_columns.hpp"
#include "dunmo/penalty/group.hpp"
#include "dunmo/penalty/lla_steps.hpp"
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
    const double lam = 0.04;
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

TEST(GroupStepStationarity, ReweightedStepReadsThePenaltyAtThePointItTests) {
    // A re-weighted step's penalty holds the weights of the step's start. The loss's test at the
    // step's end must read the nonconvex penalty's conditions there: with the start's weights a
    // point stationary to 1e-9 read a few percent of lambda off wherever a group norm sits in the
    // concave piece, and each lambda took a second Newton step to move 1e-5.
    const std::size_t n = 200, p = 6;
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> unif(0.0, 1.0);
    Matrix x(n, p);
    Vector y(n);
    for (std::size_t i = 0; i < n; ++i) {
        // (columns of spread 2: the loss's curvature along a group exceeds the penalty's
        // concavity 1 / gamma, so a group can rest inside the concave piece)
        for (std::size_t j = 0; j < p; ++j) x(i, j) = 2.0 * normal(rng);
        const double eta = 0.6 * x(i, 0) - 0.4 * x(i, 1) + 0.15 * x(i, 2) + 0.08 * x(i, 4);
        y[i] = unif(rng) < 1.0 / (1.0 + std::exp(-eta)) ? 1.0 : 0.0;
    }
    const design::DenseMatrix X(x);
    const datafit::BinomialLogit loss(y);
    const Groups groups = Groups::from_csr({0, 2, 4, 6}, {0, 1, 2, 3, 4, 5});
    const CdConfig tight{.acceleration = std::nullopt, .max_iter = 100000, .tol = 1e-12};
    const Vector unweighted = group_lipschitz_cache(X, groups);
    const WorkingColumns all(X);
    const IndexVector working{0, 1, 2};
    using Kind = penalty::ReweightParams::Kind;
    for (const Kind kind : {Kind::GroupMcp, Kind::GroupScad, Kind::SparseGroupMcp}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const penalty::ReweightParams params{.kind = kind,
                                             .group_weights = Vector(3, 1.0),
                                             .coord_weights = Vector(p, 1.0),
                                             .shape = kind == Kind::GroupScad ? 3.7 : 3.0,
                                             .alpha = 0.5};
        const double lam = 0.04;
        const NewtonPathResult opt =
            solve_block_newton_path(X, loss, params.group_weights, params, groups, 0,
                                    std::vector<double>{lam}, 1e-3, 1e-12, tight, 200);
        ASSERT_TRUE(opt.outer_converged[0]);
        const Vector best(opt.coefs.row(0).begin(), opt.coefs.row(0).end());
        // (a group norm in the concave piece, whose weight moves with the point)
        bool concave = false;
        for (std::size_t g = 0; g < 3; ++g) {
            const double u = penalty::group_norm(best, groups.members(g));
            concave = concave || (u > 0.0 && u < params.shape * lam);
        }
        ASSERT_TRUE(concave);

        const Vector spreads = solver::detail::newton_spreads(X, loss.surrogate_at(X, best), 1.0);
        const solver::detail::StepPenalty make = [&](VecView b, double l) {
            return std::make_unique<penalty::ReweightedSteps>(params, b, groups, l);
        };
        solver::detail::NewtonPathState single;
        solver::detail::GroupStep step{X,          all,     loss,    groups, tight, make,
                                       unweighted, working, spreads, single, lam,   nullptr};
        step.params = &params;
        const auto relative = [&](const Vector& start, const Vector& beta) {
            step.prepare(start);
            const datafit::WorkingResponse s = loss.surrogate_at(X, beta);
            return step.stationarity(datafit::LeastSquares(s.z, s.w, s.tied_samples), beta)
                .relative;
        };
        Vector half = best;
        for (double& b : half) b *= 0.5;
        EXPECT_LT(relative(best, best), 1e-7);
        EXPECT_LT(relative(half, best), 1e-7);
        // a point off the optimum reads the same distance from either start
        Vector off = best;
        off[0] *= 1.05;
        const double fresh = relative(off, off);
        EXPECT_GT(fresh, 1e-3);
        EXPECT_NEAR(relative(half, off), fresh, 1e-12 + 1e-9 * fresh);
    }
}
