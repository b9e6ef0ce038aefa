// The multinomial loss: the softmax and its closed forms, the tied working model's curvature
// against the loss's, and the ray along which the loss falls when every sample's own class
// ranks first.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "dunmo/datafit/glm.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/datafit/multinomial.hpp"
#include "dunmo/design/dense.hpp"
#include "support/ref_designs.hpp"

using namespace dunmo;
using namespace dunmo::datafit;
using dunmo::testref::RefDense;
namespace testref = dunmo::testref;

TEST(GlmLosses, MultinomialSoftmaxAndClosedForms) {
    const Softmax sm = reshape_and_softmax(Vector{1000.0, 0.0}, 1, 2);
    EXPECT_DOUBLE_EQ(sm.lse[0], 1000.0);
    EXPECT_DOUBLE_EQ(sm.probs(0, 0), 1.0);
    EXPECT_DOUBLE_EQ(sm.probs(0, 1), 0.0);

    const std::size_t n = 4, K = 3;
    std::mt19937_64 rng(5);
    Matrix x = testref::random_matrix(n, 2, rng);
    RefDense XK(testref::multitask_matrix(x, K));
    Matrix y(n, K);
    for (std::size_t i = 0; i < n; ++i) y(i, i % K) = 1.0;
    const MultinomialLogit loss(y);
    const Vector zero(2 * K, 0.0);
    EXPECT_NEAR(loss.loss(XK, zero), std::log(3.0), 1e-15);
    // p = 1/3: weights K p = 1, z = eta - K (p - y) / w = 3 y - 1, rows tied per sample
    const WorkingResponse s = loss.surrogate_at(XK, zero);
    EXPECT_EQ(s.tied_samples, n);
    for (std::size_t k = 0; k < K; ++k)
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_NEAR(s.z[k * n + i], 3.0 * y(i, k) - 1.0, 1e-15);
            EXPECT_DOUBLE_EQ(s.w[k * n + i], 1.0);
        }
}

// The tied model is the loss's exact second-order model: along any direction its curvature
// equals the loss's (central differences), and its gradient is the loss's.
TEST(GlmLosses, MultinomialModelHasTheLossCurvature) {
    const std::size_t n = 30, p = 3, K = 4;
    std::mt19937_64 rng(11);
    Matrix x = testref::random_matrix(n, p, rng);
    RefDense XK(testref::multitask_matrix(x, K));
    Matrix y(n, K);
    for (std::size_t i = 0; i < n; ++i) y(i, (i * 7) % K) = 1.0;
    const MultinomialLogit loss(y);
    std::normal_distribution<double> g;
    Vector beta(p * K), dir(p * K);
    for (double& b : beta) b = g(rng);
    for (double& d : dir) d = g(rng);
    const LeastSquares model = to_least_squares(loss.surrogate_at(XK, beta));
    const auto along = [&](double t) {
        Vector b = beta;
        for (std::size_t j = 0; j < b.size(); ++j) b[j] += t * dir[j];
        return b;
    };
    const double t = 1e-3;
    const double f2 =
        loss.loss(XK, along(t)) + loss.loss(XK, along(-t)) - 2.0 * loss.loss(XK, beta);
    const auto q = [&](double s) { return model.value(model.init_residual(XK, along(s))); };
    const double q2 = q(t) + q(-t) - 2.0 * q(0.0);
    EXPECT_NEAR(q2 / f2, 1.0, 1e-5);
    const double f1 = (loss.loss(XK, along(t)) - loss.loss(XK, along(-t))) / (2.0 * t);
    const double q1 = (q(t) - q(-t)) / (2.0 * t);
    EXPECT_NEAR(q1, f1, 1e-6 * (std::fabs(f1) + 1.0));
}

// The multinomial loss falls along c * eta exactly when eta ranks every sample's own class
// strictly first (labels only); near that point the model keeps the softmax curvature of the
// well-classified rows (weights K p down to p = 1e-12), so its steps are Newton's there.
TEST(GlmLosses, MultinomialFallsAlongTheRayOfASeparatingPredictor) {
    const std::size_t n = 2, K = 3;
    Matrix y(n, K);
    y(0, 0) = 1.0;
    y(1, 2) = 1.0;
    const MultinomialLogit loss(y);
    const double nan = std::nan("");
    // eta row by row (sample i, class k), stacked into the design's one column at k n + i
    const auto column = [&](const std::vector<double>& rows) {
        Matrix m(n * K, 1);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t k = 0; k < K; ++k) m(k * n + i, 0) = rows[i * K + k];
        return design::DenseMatrix(std::move(m));
    };
    const Vector one{1.0};
    struct Case {
        std::vector<double> eta;
        bool falls;
    };
    const Case cases[] = {
        {{2.0, 1.0, -1.0, 0.0, 0.5, 1.0}, true},
        {{2.0, 1.0, -1.0, 0.0, 1.0, 1.0}, false},  // a tie with the own class
        {{1.0, 2.0, 0.0, 0.0, 0.5, 1.0}, false},   // a misclassified sample
        {{2.0, nan, -1.0, 0.0, 0.5, 1.0}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(loss.falls_along_ray(column(c.eta), one), c.falls);
    Matrix soft(n, K);
    soft(0, 0) = soft(0, 1) = 0.5;
    soft(1, 2) = 1.0;
    EXPECT_FALSE(MultinomialLogit(soft).falls_along_ray(column(cases[0].eta), one));
    // p of the other classes of sample 0 about e^-20 and e^-25: weights K p, not a floor
    const WorkingResponse s = loss.surrogate_at(column({20.0, 0.0, -5.0, 0.0, 0.0, 0.0}), one);
    const double lse = 20.0 + std::log1p(std::exp(-20.0) + std::exp(-25.0));
    EXPECT_NEAR(s.w[1 * n + 0], 3.0 * std::exp(-lse), 1e-22);
    EXPECT_NEAR(s.w[2 * n + 0], 3.0 * std::exp(-5.0 - lse), 1e-24);
}
