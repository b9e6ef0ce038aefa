// The flags every path driver and the single-lambda solve settle before they return: a design with
// a non-finite entry is told from one with huge finite entries (whose squared norms overflow), and
// a converged flag survives only on a row whose lambda, objective and coefficients are finite.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/penalty/separable.hpp"
#include "dunmo/solver/cd/coordinate_descent.hpp"
#include "solver/path/converged_flags.hpp"
#include "support/design_files.hpp"

using namespace dunmo;
using namespace dunmo::solver;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// 3 x 2 with `v` at (1, 1) and a huge finite entry at (0, 0)
Matrix with_entry(double v) {
    Matrix x(3, 2);
    x(0, 0) = 1e200;
    x(1, 0) = -2.0;
    x(1, 1) = v;
    x(2, 1) = 0.5;
    return x;
}

}  // namespace

TEST(FiniteDesign, TellsNonFiniteEntriesFromOverflowingNorms) {
    for (const double v : {3.0, -1e300, kInf, -kInf, kNaN}) {
        const bool finite = std::isfinite(v);
        EXPECT_EQ(finite_design(design::DenseMatrix(with_entry(v))), finite) << v;
        EXPECT_EQ(finite_design(testref::csc_of(with_entry(v))), finite) << v;
    }
}

TEST(WithdrawUnmet, KeepsOnlyFiniteRowsOfACredibleRun) {
    Matrix coefs(5, 2, Layout::RowMajor);
    coefs(1, 1) = kNaN;
    coefs(2, 0) = -kInf;
    const std::vector<double> lambdas{1.0, 0.5, 0.25, kNaN, 0.1};
    const std::vector<double> objs{0.3, 0.2, 0.1, 0.1, kInf};
    std::vector<bool> flags(5, true);
    withdraw_unmet(coefs, lambdas, objs, flags, true);
    EXPECT_EQ(flags, (std::vector<bool>{true, false, false, false, false}));
    flags.assign(5, true);
    withdraw_unmet(coefs, lambdas, objs, flags, false);  // no sweep ran, or X not finite
    EXPECT_EQ(flags, std::vector<bool>(5, false));
}

TEST(WithdrawUnmet, ReachesTheSingleLambdaSolve) {
    // a weight of -inf leaves an objective of +inf (or NaN) on which the sweeps' stop test
    // passes: the flag must not stand, nor without a sweep
    Matrix x(4, 2);
    const double xv[] = {1.0, -0.5, 2.0, 0.3, 0.1, 1.5, -1.0, 0.7};
    for (std::size_t i = 0; i < 8; ++i) x(i % 4, i / 4) = xv[i];
    const design::DenseMatrix X(std::move(x));
    const datafit::LeastSquares ls(Vector{1.0, -1.0, 2.0, 0.5});
    const CdConfig cfg{.max_iter = 100, .tol = 1e-10};
    const CdSolveResult sound = cd_solve(X, ls, penalty::Mcp(Vector{1.0, 1.0}, 0.1, 3.0), cfg);
    EXPECT_TRUE(sound.converged);
    for (const double w : {-kInf, kNaN}) {
        const CdSolveResult r = cd_solve(X, ls, penalty::Mcp(Vector{w, 1.0}, 0.1, 3.0), cfg);
        EXPECT_FALSE(r.converged) << w << " " << r.objective;
    }
    EXPECT_FALSE(
        cd_solve(X, ls, penalty::Mcp(Vector{1.0, 1.0}, 0.1, 3.0), {.max_iter = 0, .tol = 1e-10})
            .converged);
}
