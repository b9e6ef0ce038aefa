// Agreement with independent solvers on small problems: the graphical lasso against
// scikit-learn's graphical_lasso (coordinate descent, tol 1e-12), and unpenalized Cox fits with
// Efron and Breslow ties against statsmodels' PHReg (Newton, tol 1e-14). The reference numbers
// were computed once from the data written here, by reference_solvers.py beside this file.
#include <gtest/gtest.h>

#include "dunmo/datafit/cox.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/penalty/factory.hpp"
#include "dunmo/penalty/separable.hpp"
#include "dunmo/solver/glasso.hpp"
#include "dunmo/solver/newton_path.hpp"

using namespace dunmo;

// The 5 x 5 problem is small enough that coordinate descent can be driven to rounding level, so
// any gap above 1e-8 comes from the fit itself and not from loose stopping.
TEST(ReferenceSolvers, GraphicalLassoMatchesScikitLearn) {
    // Symmetric sample covariance in row-major order: s[1] and s[5] both hold 0.225911, the (0,1)
    // and (1,0) entries.
    const Vector s{0.725557, 0.225911, 0.140435, 0.013056, -0.152351, 0.225911, 0.938374,
                   0.641071, 0.461776, 0.299599, 0.140435, 0.641071,  0.919699, 0.40255,
                   0.174156, 0.013056, 0.461776, 0.40255,  1.162027,  0.708378, -0.152351,
                   0.299599, 0.174156, 0.708378, 1.171095};
    // Expected precision matrix, row-major and symmetric. Its exact zeros are entries the l1
    // penalty removed, so the solver must produce them within 1e-8 as well.
    const Vector prec{1.4222446051821862,
                      -0.2120477078423398,
                      -0.0,
                      -0.0,
                      0.09971901320003698,
                      -0.2120477078423398,
                      1.731705490658002,
                      -0.9033524330707622,
                      -0.2865116057433854,
                      -0.02934604960388393,
                      -0.0,
                      -0.9033524330707622,
                      1.6692171958033157,
                      -0.15336169707192537,
                      -0.0,
                      -0.0,
                      -0.2865116057433854,
                      -0.15336169707192537,
                      1.308881817410138,
                      -0.6096594674872465,
                      0.09971901320003698,
                      -0.02934604960388393,
                      -0.0,
                      -0.6096594674872465,
                      1.180076116562534};
    Matrix S(5, 5);
    // Row-major copy into S: entry (i, j) reads s[i * 5 + j], so S(1, 0) takes s[5].
    for (std::size_t i = 0; i < 5; ++i)
        for (std::size_t j = 0; j < 5; ++j) S(i, j) = s[i * 5 + j];
    // Inner and outer tolerances sit several orders below the 1e-8 comparison, with generous
    // iteration caps, so a converged run is accurate enough to compare.
    solver::GlassoOptions o;
    o.cd = {.acceleration = std::nullopt, .max_iter = 100000, .tol = 1e-13};
    o.max_outer_iter = 1000;
    o.outer_tol = 1e-12;
    // Lasso penalty of 0.1 on the entries.
    const solver::GlassoResult r =
        solver::solve_glasso(MatrixView::of(S), std::nullopt, penalty::LassoFactory(0.1), o);
    // A non-converged result would make the entry checks meaningless, so the test stops here.
    ASSERT_TRUE(r.converged);
    // The stream suffix names the failing entry as "i,j".
    for (std::size_t i = 0; i < 5; ++i)
        for (std::size_t j = 0; j < 5; ++j)
            EXPECT_NEAR(r.precision(i, j), prec[i * 5 + j], 1e-8) << i << "," << j;
}

// 30 samples and 3 covariates. Repeated times (for example several at 1.0 and at 3.0) make the
// Efron and Breslow likelihoods differ, which is why the two cases expect different estimates.
TEST(ReferenceSolvers, UnpenalizedCoxMatchesStatsmodels) {
    const Vector xs{
        -1.2466, 0.8617,  0.4939,  0.8736,  1.879,   1.4844,  -1.1452, -1.6887, 0.8169,  -1.015,
        -0.0124, 0.8397,  -1.6438, -2.11,   0.2593,  0.0444,  -0.2458, 0.0385,  -0.8605, -1.5135,
        -0.1667, -0.9717, -1.6435, 0.5057,  -0.0614, 0.4065,  -0.9893, -0.6581, -0.999,  -0.8866,
        0.1954,  -0.783,  0.3561,  0.3398,  2.0252,  -1.3928, 0.8879,  -0.0895, -0.014,  -1.4499,
        -0.4602, 0.7432,  -0.0825, 0.0811,  -0.2907, 1.1546,  -0.0215, -2.2004, -0.6921, -1.9688,
        -3.2514, -0.5301, 1.3336,  0.0471,  -1.1725, -0.9407, 1.1306,  0.1576,  0.048,   -0.0535,
        0.0384,  0.8054,  0.5526,  0.2157,  -1.0429, 0.5111,  -0.6842, 1.0938,  -1.2711, -0.1376,
        -0.0074, -1.3246, 1.722,   1.4604,  -0.4636, 0.7717,  0.3787,  -2.6136, 0.2504,  -0.0613,
        0.0832,  -1.0769, -0.2693, -0.1783, 1.1881,  0.3344,  -0.0056, 1.529,   -0.5552, -0.3894};
    // A zero in event marks a censored sample at that time.
    const Vector time{15.0, 4.0, 4.0, 8.0, 5.0, 1.0, 3.0, 0.0,  7.0, 6.0, 2.0, 8.0, 1.0, 5.0, 0.0,
                      3.0,  5.0, 6.0, 3.0, 3.0, 2.0, 2.0, 24.0, 3.0, 0.0, 6.0, 4.0, 1.0, 1.0, 1.0};
    const Vector event{1.0, 1.0, 1.0, 0.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 0.0, 1.0, 1.0, 1.0, 1.0,
                       1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 0.0, 0.0, 0.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
    Matrix x(30, 3);
    for (std::size_t i = 0; i < 30; ++i)
        for (std::size_t j = 0; j < 3; ++j) x(i, j) = xs[i * 3 + j];
    const design::DenseMatrix X(x);
    // Each case pairs a tie rule with its reference maximum-likelihood estimate.
    const struct {
        datafit::CoxTies ties;
        Vector mle;
    } cases[] = {
        {datafit::CoxTies::Efron, {1.4253023150728066, -0.8566596717364856, 0.5396675341309095}},
        {datafit::CoxTies::Breslow, {1.2549966293436479, -0.7538833908366094, 0.4932685714783798}}};
    const solver::CdConfig cd{.acceleration = 5, .max_iter = 100000, .tol = 1e-13};
    for (const auto& c : cases) {
        const datafit::CoxPH loss(time, event, c.ties);
        // The single path point at lambda 0 makes the MCP term vanish, so the fit is the
        // unpenalized estimate.
        const solver::NewtonPathResult r =
            solver::solve_newton_path(X, loss, penalty::make_mcp(Vector(3, 1.0), 3.0), 0,
                                      std::vector<double>{0.0}, cd, 1e-3, 1e-11, 500);
        // Index 0 refers to the one lambda on the path; without convergence the comparison below
        // would not hold.
        ASSERT_TRUE(r.outer_converged[0]);
        // Row 0 of coefs holds the fit at that lambda.
        for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(r.coefs(0, j), c.mle[j], 1e-8) << j;
    }
}
