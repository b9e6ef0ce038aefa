// The inner solve of a Newton step from the weighted Gram matrix of working columns read from
// files: the same solution as sweeps over the columns themselves, and the cases it declines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "dunmo/design/augmented.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/held_columns.hpp"
#include "dunmo/design/mmap.hpp"
#include "dunmo/design/standardized.hpp"
#include "dunmo/intake.hpp"
#include "dunmo/penalty/separable.hpp"
#include "dunmo/solver/cd/coordinate_descent.hpp"
#include "solver/newton/weighted_gram.hpp"
#include "dunmo/design/working_columns.hpp"
#include "support/design_files.hpp"

using namespace dunmo;
using namespace dunmo::solver;
using datafit::LeastSquares;
using design::DesignPtr;

namespace {

constexpr std::size_t kN = 80, kP = 9;  // file columns; the design adds an intercept

const Matrix& data() {
    static const Matrix x = testref::random_matrix(kN, kP, 71);
    return x;
}
Vector scales() {
    Vector s(kP + 1, 1.0);
    for (std::size_t j = 0; j < kP; ++j) s[j] = 0.5 + 0.25 * static_cast<double>(j);
    return s;
}

// The file design of the logistic entries (scaled, with an intercept), holding `held` columns.
DesignPtr file_design(const Matrix& x, std::size_t held, const std::string& name) {
    const std::string path = testref::write_matrix_file<double>(name, x);
    DesignPtr d = std::make_unique<design::MmapMatrix>(open_mmap_f64(path, kN, x.cols()));
    d = std::make_unique<design::HeldColumns>(std::move(d), held * kN * sizeof(double));
    d = std::make_unique<design::Augmented>(std::move(d));
    return std::make_unique<design::Standardized>(std::move(d), scales());
}
// The same values in memory.
design::DenseMatrix dense_design(const Matrix& x) {
    return design::DenseMatrix(testref::scale_columns(testref::with_ones_column(x), scales()));
}

// A Newton step's model: working response and weights (a few zero weights).
LeastSquares step_model(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Vector z(kN), w(kN);
    for (std::size_t i = 0; i < kN; ++i) {
        z[i] = 4.0 * u(rng) - 2.0;
        w[i] = i % 11 == 3 ? 0.0 : 0.05 + 0.25 * u(rng);
    }
    return LeastSquares(std::move(z), std::move(w));
}

penalty::Mcp mcp(double lambda) {
    Vector pw(kP + 1, 1.0);
    pw[kP] = 0.0;  // the intercept is free
    return penalty::Mcp(std::move(pw), lambda, 3.0);
}

}  // namespace

TEST(WeightedGram, SolvesTheStepAsSweepsOverTheColumnsDo) {
    const DesignPtr X = file_design(data(), 2, "wg.f64");
    const design::DenseMatrix D = dense_design(data());
    const CdConfig cfg{5, 10000, 1e-13};
    // working sets with and without the intercept, out of index order; a warm start with
    // a coefficient outside the set, which the step sees as zero and leaves as it is
    const IndexVector sets[] = {{0, 3, 4, 7, kP}, {8, 1, 2, 5, 6, 0}};
    for (std::uint64_t seed = 0; seed < 2; ++seed)
        for (const IndexVector& ws : sets)
            for (double lambda : {0.02, 0.1}) {
                const LeastSquares model = step_model(seed);
                const penalty::Mcp pen = mcp(lambda);
                Vector beta(kP + 1, 0.0);
                beta[ws[1]] = 0.3;
                beta[ws[0]] = -0.2;
                const std::size_t outside = ws.size() == 5 ? 1 : 3;
                beta[outside] = 0.7;
                const std::optional<CdResult> got =
                    weighted_gram_solve(*X, ws, model, pen, beta, cfg);
                ASSERT_TRUE(got.has_value());
                EXPECT_TRUE(got->converged);
                // the Newton step's sweeps: X beta over the working columns only
                design::WorkingColumns Dw(D);
                Dw.set(ws);
                const CdResult want =
                    cd_solve_subset(beta, model.init_residual(Dw, beta), ws, D, model, pen, cfg);
                ASSERT_TRUE(want.converged);
                EXPECT_EQ(got->beta[outside], 0.7);
                for (std::size_t j = 0; j <= kP; ++j)
                    EXPECT_NEAR(got->beta[j], want.beta[j], 1e-9)
                        << seed << " " << lambda << " " << j;
                // and optimal for the weighted model: every working coordinate is its own prox
                // step (of a short step, inside MCP's convex range)
                const Vector r = model.init_residual(Dw, got->beta);
                for (std::size_t j : ws) {
                    const double L = model.coord_lipschitz(D, j);
                    const double g = model.coord_grad(D, j, r);
                    const double t = 0.5 / L;
                    EXPECT_NEAR(pen.prox_coord(j, got->beta[j] - t * g, t), got->beta[j], 1e-9)
                        << j;
                }
            }
}

TEST(WeightedGram, DeclinesWhereItDoesNotApply) {
    const CdConfig cfg{5, 1000, 1e-10};
    const penalty::Mcp pen = mcp(0.05);
    const Vector beta(kP + 1, 0.0);
    const IndexVector ws = {0, 1, 2, 3};
    const LeastSquares model = step_model(3);
    const design::DenseMatrix D = dense_design(data());
    Matrix twin = data();  // column 2 repeats column 1
    for (std::size_t i = 0; i < kN; ++i) twin(i, 2) = twin(i, 1);
    Vector w_nan = model.sample_weights()->to_vector();
    w_nan[5] = std::numeric_limits<double>::quiet_NaN();
    const LeastSquares nan_weights(model.y(), w_nan);
    const LeastSquares unweighted(model.y());
    const DesignPtr held_all = file_design(data(), kP, "wg_all.f64");
    const DesignPtr held_two = file_design(data(), 2, "wg_two.f64");
    const DesignPtr dependent = file_design(twin, 2, "wg_twin.f64");
    struct Case {
        const char* what;
        const design::DesignMatrix& X;
        const LeastSquares& model;
    } cases[] = {
        {"a design in memory", D, model},
        {"working columns that fit the held copies", *held_all, model},
        {"an unweighted model", *held_two, unweighted},
        {"a NaN weight", *held_two, nan_weights},
        {"a column in the span of the others", *dependent, model},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(weighted_gram_solve(c.X, ws, c.model, pen, beta, cfg).has_value()) << c.what;
    // n < 2k: 41 working columns of 80 rows
    const Matrix many = testref::random_matrix(kN, 40, 5);
    const std::string path = testref::write_matrix_file<double>("wg_many.f64", many);
    const design::Augmented wide_design(
        std::make_unique<design::MmapMatrix>(open_mmap_f64(path, kN, 40)));
    IndexVector all(41);
    std::iota(all.begin(), all.end(), std::size_t{0});
    Vector pw(41, 1.0);
    const penalty::Mcp pen41(pw, 0.05, 3.0);
    EXPECT_FALSE(
        weighted_gram_solve(wide_design, all, model, pen41, Vector(41, 0.0), cfg).has_value());
}
