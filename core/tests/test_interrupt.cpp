// The interrupt hook: every driver asks it while it works, a hook that says stop ends the call
// with Interrupted, and a hook that never says stop (or none) changes nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

#include "dunmo/datafit/binomial.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/interrupt.hpp"
#include "dunmo/penalty/factory.hpp"
#include "dunmo/penalty/group.hpp"
#include "dunmo/penalty/separable.hpp"
#include "dunmo/solver/block_path.hpp"
#include "dunmo/solver/block_lla_path.hpp"
#include "dunmo/solver/glasso.hpp"
#include "dunmo/solver/joint_glasso.hpp"
#include "dunmo/solver/cd_path.hpp"
#include "dunmo/solver/bridge_path.hpp"
#include "dunmo/solver/newton_path.hpp"
#include "dunmo/solver/block_newton_path.hpp"
#include "dunmo/parallel/thread_pool.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::solver;

namespace {

// The hook of these tests: counts its calls, says stop from call `stop_at` on (0: never).
thread_local std::size_t g_calls = 0;
thread_local std::size_t g_stop_at = 0;
// Returns true exactly when the call count reaches g_stop_at, and on every later call when
// g_stop_at is non-zero. For example, g_stop_at = 3 gives false, false, true, true and so on,
// while g_stop_at = 0 never says stop. Both counters are thread_local, so a hook running on
// another thread counts from its own zero.
bool counting_hook() { return ++g_calls == g_stop_at || (g_stop_at != 0 && g_calls > g_stop_at); }

// One solver run packaged for the loop below: a name for the trace and a closure that runs the fit
// from scratch.
struct Driver {
    const char* name;
    // Flattened in storage order, so two runs compare element by element with exact equality.
    std::function<std::vector<double>()> run;  // the fitted numbers
};

// Every driver on a small problem run long enough to ask the hook several times: a tol of 0
// never converges, so each one runs to its iteration bounds.
std::vector<Driver> drivers() {
    const std::size_t n = 30, p = 6;
    // Fixed seeds, and the closures below capture by value, so every call of a closure fits the
    // same data.
    const Matrix x = testref::random_matrix(n, p, std::uint64_t{3});
    Vector y = testref::random_vector(n, std::uint64_t{4});
    Vector labels(n);
    // Labels of 0 or 1 taken from the sign of y, for the two binomial-loss drivers.
    for (std::size_t i = 0; i < n; ++i) labels[i] = y[i] > 0.0 ? 1.0 : 0.0;
    const Vector w(p, 1.0);
    const Groups groups = Groups::contiguous_blocks(p, 2);
    // The group weights are sized from the groups object, so they match however many groups
    // contiguous_blocks makes.
    const Vector gw(groups.n_groups(), 1.0);
    const CdConfig cd{.acceleration = std::nullopt, .max_iter = 300, .tol = 0.0};
    // A symmetric chain with 1 on the diagonal: for example cov(0, 2) = 0.5^2 = 0.25 and cov(1, 5)
    // = 0.5^4 = 0.0625.
    Matrix cov(p, p);  // chain covariance 0.5^|a - b|
    for (std::size_t a = 0; a < p; ++a)
        for (std::size_t b = 0; b < p; ++b)
            cov(a, b) = std::pow(0.5, std::fabs(static_cast<double>(a) - static_cast<double>(b)));
    // Copies m.size() doubles starting at m.data(), so the layout of the matrix is part of the
    // comparison.
    const auto flat = [](const Matrix& m) {
        return std::vector<double>(m.data(), m.data() + m.size());
    };

    std::vector<Driver> out;
    out.push_back(
        {"cd path", [=] {
             const testref::RefDense X(x);
             PathConfig cfg;
             cfg.cd = cd;
             cfg.n_lambdas = 5;
             return flat(
                 solve_cd_path(X, datafit::LeastSquares(y), penalty::make_mcp(w, 3.0), cfg).coefs);
         }});
    out.push_back({"block path", [=] {
                       const testref::RefDense X(x);
                       BlockPathConfig cfg;
                       cfg.cd = cd;
                       cfg.n_lambdas = 5;
                       return flat(solve_block_path(X, datafit::LeastSquares(y),
                                                    penalty::make_group_lasso(gw), groups, cfg)
                                       .coefs);
                   }});
    // The pool is built and destroyed inside each call. The counts checked below are those of the
    // calling thread, because g_calls is thread_local.
    out.push_back({"parallel block path", [=] {
                       const testref::RefDense X(x);
                       BlockPathConfig cfg;
                       cfg.cd = cd;
                       cfg.n_lambdas = 5;
                       cfg.parallel = true;
                       ThreadPool two(2);
                       return flat(solve_block_path(X, datafit::LeastSquares(y),
                                                    penalty::make_group_lasso(gw), groups, cfg,
                                                    &two)
                                       .coefs);
                   }});
    // The same shared cd settings (tol 0) are passed positionally, beside the path's own numeric
    // arguments.
    out.push_back({"re-weighted path", [=] {
                       const testref::RefDense X(x);
                       return flat(solve_bridge_path(X, datafit::LeastSquares(y), w, 5,
                                                     std::nullopt, cd, 20, 0.5, 1e-3, 0.05, 0.0)
                                       .coefs);
                   }});
    out.push_back({"re-weighted block path", [=] {
                       const testref::RefDense X(x);
                       ReweightParams rp;
                       rp.kind = ReweightParams::Kind::GroupMcp;
                       rp.group_weights = gw;
                       rp.coord_weights = w;
                       BlockPathConfig cfg;
                       cfg.cd = cd;
                       cfg.n_lambdas = 5;
                       return flat(solve_block_lla_path(X, datafit::LeastSquares(y), gw, rp, groups,
                                                        cfg, 20, 0.0)
                                       .coefs);
                   }});
    // Fits a logistic loss on the 0/1 labels instead of the least-squares y.
    out.push_back({"prox-Newton path", [=] {
                       const testref::RefDense X(x);
                       return flat(solve_newton_path(X, datafit::BinomialLogit(labels),
                                                     penalty::make_mcp(w, 3.0), 5, std::nullopt, cd,
                                                     0.05, 0.0, 20)
                                       .coefs);
                   }});
    out.push_back({"prox-Newton block path", [=] {
                       const testref::RefDense X(x);
                       return flat(solve_block_newton_path(X, datafit::BinomialLogit(labels),
                                                           penalty::make_group_lasso(gw), groups, 5,
                                                           std::nullopt, 0.05, 0.0, cd, 20)
                                       .coefs);
                   }});
    // Has no data matrix: it fits the chain covariance directly, with an outer tolerance of 0 so
    // the outer loop runs its 50 iterations.
    out.push_back({"graphical lasso", [=] {
                       GlassoOptions o;
                       o.cd = cd;
                       o.max_outer_iter = 50;
                       o.outer_tol = 0.0;
                       return flat(solve_glasso(MatrixView::of(cov), std::nullopt,
                                                penalty::LassoFactory(0.1), o)
                                       .precision);
                   }});
    // Two identical populations of 30 samples each. Only the first precision matrix is compared.
    out.push_back({"joint graphical lasso", [=] {
                       JointGlassoOptions o;
                       o.max_iter = 50;
                       o.primal_tol = 0.0;
                       o.dual_tol = 0.0;
                       const std::vector<double> ns{30.0, 30.0};
                       return flat(solve_joint_glasso({MatrixView::of(cov), MatrixView::of(cov)},
                                                      ns, std::nullopt,
                                                      penalty::GroupLassoFactory(0.1), o)
                                       .precisions[0]);
                   }});
    return out;
}

TEST(Interrupt, EveryDriverStopsWhenAskedAndIsUnchangedOtherwise) {
    for (const Driver& d : drivers()) {
        SCOPED_TRACE(d.name);
        // The reference numbers come from a run made before any scope exists.
        const std::vector<double> plain = d.run();  // no hook installed
        // The scope lives for one loop iteration, so the next driver's plain run again has no
        // hook.
        const InterruptScope scope(&counting_hook);
        // a hook that never says stop: asked at least a few times, same numbers
        g_calls = 0;
        g_stop_at = 0;
        const std::vector<double> asked = d.run();
        // At least three asks are needed, or the stop at the third ask below could never happen.
        EXPECT_GE(g_calls, 3u);
        // Requires bit-equal numbers: asking a hook that says no must not change any arithmetic.
        EXPECT_EQ(asked, plain);
        // stop at the third ask: the call ends with Interrupted, asking no more
        g_calls = 0;
        g_stop_at = 3;
        EXPECT_THROW(d.run(), Interrupted);
        // Since the hook keeps saying stop after its third call, any further ask would push the
        // count past 3. Exactly 3 therefore shows the driver ends at the first stop.
        EXPECT_EQ(g_calls, 3u);
    }
}

TEST(Interrupt, HookBelongsToItsThreadAndScopesNest) {
    std::size_t other_calls = 0;
    {
        const InterruptScope scope(&counting_hook);
        g_calls = 0;
        g_stop_at = 1;
        // With g_stop_at = 1, the very first ask stops.
        EXPECT_THROW(check_interrupt(), Interrupted);
        // another thread has no hook: never stops
        std::thread t([&] {
            // The new thread has no hook installed, so nothing is asked and nothing is thrown. An
            // exception escaping here would end the program with std::terminate.
            check_interrupt();
            // Reads this thread's own g_calls, which starts at 0; it would read 1 had the hook
            // been called here.
            other_calls = g_calls;
        });
        t.join();
        {
            // The unary plus turns the capture-less lambda into a plain function pointer. Its hook
            // hides the outer one until the inner scope ends.
            const InterruptScope inner(+[] { return false; });
            EXPECT_NO_THROW(check_interrupt());
        }
        // The count is already past 1 and g_stop_at is 1, so the restored counting hook says stop
        // again.
        EXPECT_THROW(check_interrupt(), Interrupted);  // the outer hook is back
    }
    EXPECT_EQ(other_calls, 0u);
    EXPECT_NO_THROW(check_interrupt());  // none after the scope
}

TEST(Interrupt, PollAsksOncePerBudget) {
    const InterruptScope scope(&counting_hook);
    g_calls = 0;
    g_stop_at = 0;
    InterruptPoll poll;
    // Charges 1000 units per step, for about four budgets of work in all. The step count is
    // truncated by integer division.
    for (std::size_t i = 0; i < 4 * kInterruptWork / 1000; ++i) poll.charge(1000);
    EXPECT_EQ(g_calls, 3u);  // 4 budgets less the rounding of the last one
}

}  // namespace
