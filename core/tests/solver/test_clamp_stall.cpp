// The end of a lambda whose Newton steps stall at the Cox loss's clamp of eta: a run of steps
// that each cross the clamp, or sit beyond it without lowering the objective, ends it; steps
// that descend, or stay within the clamp, or a loss without a clamp, never do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dunmo/datafit/binomial.hpp"
#include "dunmo/datafit/cox.hpp"
#include "dunmo/solver/newton/clamp_stall.hpp"
#include "dunmo/solver/newton_path.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using dunmo::solver::detail::ClampStall;

namespace {

constexpr double kBeyond = -35.0;  // below the clamp at -30
constexpr double kWithin = -29.0;
constexpr double kDescent = 1e-3;  // a decrease of loss + penalty well above rounding
constexpr double kFlat = 1e-13;    // one at rounding

// A step: sample 0's linear predictor after it (the others stay at small values), and how much
// the objective fell.
struct Step {
    double eta0;
    double fall;
};
struct StallCase {
    std::string name;
    double start;             // sample 0's linear predictor at the lambda's start
    std::vector<Step> steps;
    int stalls_at;            // 1-based step that ends the lambda, 0 for none
};

const StallCase kCases[] = {
    {"crossing back and forth", kWithin,
     {{kBeyond, kDescent}, {kWithin, kDescent}, {kBeyond, kDescent}, {kWithin, kDescent}}, 3},
    {"beyond and flat", kBeyond,
     {{kBeyond - 1, kFlat}, {kBeyond - 2, kFlat}, {kBeyond - 3, kFlat}}, 3},
    {"beyond and descending", kBeyond,
     {{kBeyond - 1, kDescent}, {kBeyond - 2, kDescent}, {kBeyond - 3, kDescent},
      {kBeyond - 4, kDescent}},
     0},
    {"within and flat", kWithin,
     {{kWithin + 1, kFlat}, {kWithin + 2, kFlat}, {kWithin + 3, kFlat}, {kWithin + 4, kFlat}},
     0},
    {"a descending step breaks the run", kWithin,
     {{kBeyond, kDescent}, {kWithin, kDescent}, {kWithin + 1, kDescent}, {kBeyond, kDescent},
      {kWithin, kDescent}, {kBeyond, kDescent}},
     6},
    {"leaving the clamp for good", kBeyond,
     {{kWithin, kDescent}, {kWithin + 1, kDescent}, {kWithin + 2, kDescent},
      {kWithin + 3, kDescent}},
     0},
};

}  // namespace

TEST(ClampStall, RunsOfStalledStepsEndTheLambda) {
    const std::size_t n = 4;
    const testref::RefDense I(testref::identity(n));  // eta = beta
    const datafit::CoxPH cox({1.0, 2.0, 2.0, 3.0}, {1.0, 1.0, 0.0, 1.0}, datafit::CoxTies::Breslow);
    const datafit::BinomialLogit logistic({1.0, 0.0, 1.0, 0.0});
    for (const auto& c : kCases) {
        Vector beta{c.start, 0.1, -0.2, 0.3};
        ClampStall at_cox, at_logistic;
        at_cox.start(I, cox, beta);
        at_logistic.start(I, logistic, beta);
        double f = 10.0;
        int stalled_at = 0;
        for (std::size_t k = 0; k < c.steps.size(); ++k) {
            beta[0] = c.steps[k].eta0;
            beta[1] += 0.01;  // the other samples move within the clamp
            const double f_next = f - c.steps[k].fall;
            if (at_cox.step(I, cox, beta, f, f_next) && stalled_at == 0)
                stalled_at = static_cast<int>(k) + 1;
            EXPECT_FALSE(at_logistic.step(I, logistic, beta, f, f_next)) << c.name;
            f = f_next;
        }
        EXPECT_EQ(stalled_at, c.stalls_at) << c.name;
        EXPECT_EQ(at_cox.stalled(), c.stalls_at != 0) << c.name;
    }
}

// A start already beyond the clamp counts from the lambda's first step; a second start (a
// later round of the same lambda) keeps the count.
TEST(ClampStall, CountCarriesAcrossRounds) {
    const std::size_t n = 3;
    const testref::RefDense I(testref::identity(n));
    const datafit::CoxPH cox({1.0, 2.0, 3.0}, {1.0, 1.0, 1.0}, datafit::CoxTies::Efron);
    Vector beta{31.0, 0.0, 0.0};
    ClampStall stall;
    stall.start(I, cox, beta);
    EXPECT_TRUE(stall.at_clamp());
    EXPECT_FALSE(stall.step(I, cox, beta, 1.0, 1.0));
    EXPECT_FALSE(stall.step(I, cox, beta, 1.0, 1.0));
    beta[0] = 0.0;  // ignored: the lambda's sides were taken at its first start
    stall.start(I, cox, beta);
    beta[0] = 32.0;
    EXPECT_TRUE(stall.step(I, cox, beta, 1.0, 1.0));
}
