// Proximal-Newton solver edge cases: the extended step's doublings, the lambda sequences a path
// accepts (empty, zero, repeated, rising), and a call that asks for no lambda taking no
// lambda_max.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>

#include "dunmo/datafit/binomial.hpp"
#include "dunmo/datafit/cox.hpp"
#include "dunmo/datafit/huber.hpp"
#include "dunmo/datafit/poisson.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "dunmo/penalty/group.hpp"
#include "dunmo/penalty/separable.hpp"
#include "solver/newton/newton_loop.hpp"
#include "dunmo/solver/newton_path.hpp"
#include "dunmo/solver/block_newton_path.hpp"
#include "dunmo/design/working_columns.hpp"
#include "support/glm_checks.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::datafit;
using namespace dunmo::solver;
namespace testref = dunmo::testref;

using testref::kTightCd;

// A long step goes on along its direction while loss + penalty falls strictly: to the best
// doubling, never past a rise, a tie or a NaN, and at most kMaxDoublings times.
TEST(ProxNewtonStep, ExtendedStepDoublesWhileTheObjectiveFalls) {
    struct Case {
        std::function<double(double)> f;
        double end;  // where the step from 0 to 1 ends
    };
    const double cap = std::ldexp(1.0, solver::detail::kMaxDoublings);
    const std::vector<Case> cases{
        {[](double b) { return (b - 5.0) * (b - 5.0); }, 4.0},  // 8 rises above 4
        {[](double b) { return std::fabs(b - 3.0); }, 2.0},     // 4 ties with 2
        {[](double b) { return std::exp(-b); }, cap},           // falls along the whole ray
        {[](double b) { return b > 3.0 ? NAN : -b; }, 2.0},     // NaN past 3
        {[](double b) { return b * b; }, 1.0},                  // 2 rises at once
    };
    for (const Case& c : cases) {
        Vector beta{1.0, 2.0};  // the full step's end, from (0, 0): direction (1, 2)
        const auto objective = [&](const Vector& b) { return c.f(b[0]) + 0.0 * b[1]; };
        const double f = solver::detail::extended_step(beta, Vector{0.0, 0.0}, c.f(1.0), objective);
        EXPECT_EQ(beta[0], c.end);
        EXPECT_EQ(beta[1], 2.0 * c.end);
        EXPECT_EQ(f, c.f(c.end));
    }
}

TEST(ProxNewtonPath, LambdaSequenceEdgeCases) {
    std::mt19937_64 rng(1);
    const testref::RefDense X(testref::random_matrix(30, 3, rng));
    Vector y(30);
    for (std::size_t i = 0; i < 30; ++i) y[i] = static_cast<double>(i % 3 == 0);
    const BinomialLogit loss(y);
    const Vector w(3, 1.0);
    // caller lambdas: used unchanged, in their order
    const std::vector<double> given{0.01, 0.2, 0.01};
    NewtonPathResult r =
        solve_newton_path(X, loss, penalty::make_mcp(w, 3.0), 5, given, kTightCd, 1e-3, 1e-8, 50);
    EXPECT_EQ(r.lambdas, given);
    EXPECT_EQ(r.coefs.rows(), 3u);
    for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(r.coefs(0, j), r.coefs(2, j), 1e-6);
    // empty sequences
    r = solve_newton_path(X, loss, penalty::make_mcp(w, 3.0), 0, std::nullopt, kTightCd, 1e-3, 1e-8,
                          50);
    EXPECT_EQ(r.coefs.rows(), 0u);
    EXPECT_TRUE(r.outer_iters.empty());
    // max_outer 0: zero rows, loss at zero
    r = solve_newton_path(X, loss, penalty::make_mcp(w, 3.0), 2, std::nullopt, kTightCd, 1e-3, 1e-8,
                          0);
    ASSERT_EQ(r.lambdas.size(), 2u);
    EXPECT_EQ(r.outer_iters, (std::vector<std::size_t>{0, 0}));
    EXPECT_EQ(r.outer_converged, (std::vector<bool>{false, false}));
    EXPECT_DOUBLE_EQ(r.final_losses[1], std::log(2.0));
    // lambda_max: the largest |X_j' w z| / n of the model at zero
    r = solve_newton_path(X, loss, penalty::make_mcp(w, 3.0), 1, std::nullopt, kTightCd, 1e-3, 1e-8,
                          50);
    const Vector g = glm_gradient(X, Vector(3, 0.0), loss.surrogate_at(X, Vector(3, 0.0)));
    double lmax = 0.0;
    for (double v : g) lmax = std::fmax(lmax, std::fabs(v));
    EXPECT_NEAR(r.lambdas[0], lmax, 1e-15);
}

// A loss that must not be evaluated.
class UntouchableLoss final : public GlmDatafit {
public:
    WorkingResponse surrogate_at(const DesignMatrix&, VecView) const override {
        throw std::logic_error("surrogate_at called");
    }
    double loss(const DesignMatrix&, VecView) const override {
        throw std::logic_error("loss called");
    }
};

TEST(ProxNewtonPath, NoLambdaAskedTakesNoLambdaMax) {
    std::mt19937_64 rng(2);
    const testref::RefDense X(testref::random_matrix(10, 4, rng));
    const UntouchableLoss loss;
    const Vector w(4, 1.0);
    const Groups groups = Groups::from_csr({0, 2, 4}, {0, 1, 2, 3});
    NewtonPathResult r = solve_newton_path(X, loss, penalty::make_mcp(w, 3.0), 0, std::nullopt,
                                           kTightCd, 1e-3, 1e-8, 10);
    EXPECT_EQ(r.coefs.rows(), 0u);
    // an alpha outside [0, 1] is never examined either
    const penalty::GroupPenaltyBuilder sgl = penalty::make_sparse_group_lasso(Vector(2, 1.0), 2.0);
    r = solve_block_newton_path(X, loss, sgl, groups, 0, std::nullopt, 1e-3, 1e-8, kTightCd, 10);
    EXPECT_EQ(r.coefs.rows(), 0u);
    const ReweightParams params{.kind = ReweightParams::Kind::SparseGroupMcp,
                                .group_weights = Vector(2, 1.0),
                                .coord_weights = Vector(4, 1.0),
                                .shape = 3.0,
                                .alpha = 2.0};
    r = solve_block_newton_path(X, loss, params.group_weights, params, groups, 0, std::nullopt,
                                1e-3, 1e-8, kTightCd, 10);
    EXPECT_EQ(r.coefs.rows(), 0u);
}
