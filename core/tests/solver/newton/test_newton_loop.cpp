// The Newton loop's kept working response: a response handed in is used only at the point it
// was taken at, and the one handed back is the loss's own at the loop's end point.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "dunmo/datafit/binomial.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/working_columns.hpp"
#include "dunmo/penalty/group.hpp"
#include "dunmo/solver/gram/group_curvature.hpp"
#include "solver/newton/block_step.hpp"
#include "solver/newton/loss_checks.hpp"
#include "solver/newton/newton_loop.hpp"

using namespace dunmo;
using namespace dunmo::solver;

TEST(NewtonLoopKeptResponse, UsesAResponseOnlyWhereItWasTakenAndHandsBackTheEndPoints) {
    // logistic group lasso, 80 x 6 in groups of 2, from a point off the optimum
    const std::size_t n = 80, p = 6;
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> unif(0.0, 1.0);
    Matrix x(n, p);
    Vector y(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < p; ++j) x(i, j) = normal(rng);
        const double eta = 1.2 * x(i, 0) - 0.8 * x(i, 1) + 0.5 * x(i, 4);
        y[i] = unif(rng) < 1.0 / (1.0 + std::exp(-eta)) ? 1.0 : 0.0;
    }
    const design::DenseMatrix X(x);
    const datafit::BinomialLogit loss(y);
    const Groups groups = Groups::from_csr({0, 2, 4, 6}, {0, 1, 2, 3, 4, 5});
    const penalty::GroupPenaltyBuilder builder = penalty::make_group_lasso(Vector(3, 1.0));
    const solver::detail::StepPenalty make = [&](VecView, double l) { return builder(l); };
    const CdConfig cd{.acceleration = std::nullopt, .max_iter = 10000, .tol = 1e-10};
    const Vector unweighted = group_lipschitz_cache(X, groups);
    const Vector start{0.3, 0.0, 0.1, -0.1, 0.0, 0.2};
    const Vector spreads = solver::detail::newton_spreads(X, loss.surrogate_at(X, start), 1.0);
    const IndexVector working{0, 1, 2};
    const double lam = 0.02, tol = 1e-8;

    const auto run = [&](solver::detail::KeptResponse* kept) {
        const WorkingColumns all(X);
        solver::detail::NewtonPathState single;
        solver::detail::GroupStep step{X,          all,     loss,    groups, cd,  make,
                                       unweighted, working, spreads, single, lam, nullptr};
        return solver::detail::newton_loop(all, loss, start, tol, 50, step, nullptr, kept);
    };
    const ProxNewtonResult plain = run(nullptr);
    ASSERT_TRUE(plain.converged);
    ASSERT_GT(plain.outer_iters, 1u);

    // a response at start (the loss's own), a poisoned one kept at another point, and none: the
    // same steps, bit for bit
    const double nan = std::numeric_limits<double>::quiet_NaN();
    datafit::WorkingResponse poisoned = loss.surrogate_at(X, start);
    for (double& z : poisoned.z) z = nan;
    Vector elsewhere = start;
    elsewhere[2] = std::nextafter(elsewhere[2], 1.0);
    struct Case {
        const char* name;
        solver::detail::KeptResponse kept;
    };
    Case cases[] = {{"at start", {loss.surrogate_at(X, start), start}},
                    {"poisoned elsewhere", {poisoned, elsewhere}},
                    {"none", {}}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProxNewtonResult r = run(&c.kept);
        EXPECT_TRUE(r.converged);
        EXPECT_EQ(r.outer_iters, plain.outer_iters);
        EXPECT_EQ(r.beta, plain.beta);
        // what it hands back (its last test's) is the loss's own response at its end point
        ASSERT_TRUE(c.kept.s.has_value());
        EXPECT_EQ(c.kept.beta, r.beta);
        const datafit::WorkingResponse own = loss.surrogate_at(X, r.beta);
        EXPECT_EQ(c.kept.s->z, own.z);
        EXPECT_EQ(c.kept.s->w, own.w);
    }
}
