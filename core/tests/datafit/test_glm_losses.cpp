// Generalized linear losses: gradients and curvatures of the working response against finite
// differences of the loss for every loss, the logistic, Poisson and Huber losses at extreme
// linear predictors and in closed form, and the constructors' checks (the multinomial loss:
// test_multinomial.cpp; the Cox loss: test_cox.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dunmo/datafit/binomial.hpp"
#include "dunmo/datafit/cox.hpp"
#include "dunmo/datafit/huber.hpp"
#include "dunmo/datafit/multinomial.hpp"
#include "dunmo/datafit/poisson.hpp"
#include "dunmo/design/dense.hpp"
#include "support/errors.hpp"
#include "support/ref_designs.hpp"
#include "support/working_model.hpp"

using namespace dunmo;
using dunmo::testref::error_text;
using namespace dunmo::datafit;
using dunmo::testref::expect_model_gradient_is_loss_gradient;
using dunmo::testref::RefDense;
namespace testref = dunmo::testref;

namespace {

struct LossCase {
    std::string name;
    std::shared_ptr<const GlmDatafit> loss;
    std::shared_ptr<const RefDense> X;
};

// n = 12 samples with ties in time, integer counts, outliers for Huber.
std::vector<LossCase> loss_cases() {
    std::mt19937_64 rng(7);
    const std::size_t n = 12, p = 3;
    auto X = std::make_shared<RefDense>(testref::random_matrix(n, p, rng, 0.7));
    Vector y01(n), counts(n), yr = testref::random_vector(n, rng, 2.0), sw(n), off(n);
    for (std::size_t i = 0; i < n; ++i) {
        y01[i] = static_cast<double>((i * 7) % 3 == 0);
        counts[i] = static_cast<double>((i * 5) % 7);
        sw[i] = 0.5 + 0.1 * static_cast<double>(i % 4);
        off[i] = 0.1 * static_cast<double>(i % 3) - 0.1;
    }
    yr[2] = 40.0;  // outlier: beyond delta
    const Vector time{3, 1, 2, 2, 5, 2, 4, 4, 1, 6, 2, 4};
    const Vector event{1, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 0};
    // distinct times (every tie block one sample), unsorted
    const Vector untied{3.5, 1, 2.25, 2, 5, 2.5, 4, 4.5, 1.5, 6, 2.75, 4.25};
    Matrix onehot(n, 3);
    for (std::size_t i = 0; i < n; ++i) onehot(i, (i * 2) % 3) = 1.0;
    Matrix xm = testref::multitask_matrix(X->x(), 3);
    auto XK = std::make_shared<RefDense>(xm);
    return {
        {"logistic", std::make_shared<BinomialLogit>(y01, sw), X},
        {"poisson",
         std::make_shared<PoissonLog>(PoissonLog::with_sample_weights_and_offset(counts, sw, off)),
         X},
        {"huber", std::make_shared<Huber>(yr, 0.8, sw), X},
        {"cox_breslow", std::make_shared<CoxPH>(time, event, CoxTies::Breslow), X},
        {"cox_efron", std::make_shared<CoxPH>(time, event, CoxTies::Efron), X},
        {"cox_untied", std::make_shared<CoxPH>(untied, event, CoxTies::Breslow), X},
        {"multinomial", std::make_shared<MultinomialLogit>(onehot), XK},
    };
}

double central_diff(const std::function<double(const Vector&)>& f, Vector x, std::size_t j,
                    double h) {
    const double x0 = x[j];
    x[j] = x0 + h;
    const double fp = f(x);
    x[j] = x0 - h;
    const double fm = f(x);
    return (fp - fm) / (2.0 * h);
}

}  // namespace

TEST(GlmLosses, WorkingResponseGivesTheGradientOfTheMeanLoss) {
    for (const auto& c : loss_cases()) {
        std::mt19937_64 rng(11);
        const Vector beta = testref::random_vector(c.X->n_features(), rng, 0.4);
        const Vector g = glm_gradient(*c.X, beta, c.loss->surrogate_at(*c.X, beta));
        auto f = [&](const Vector& b) { return c.loss->loss(*c.X, b); };
        for (std::size_t j = 0; j < beta.size(); ++j)
            EXPECT_NEAR(g[j], central_diff(f, beta, j, 1e-5), 1e-7) << c.name << " j=" << j;
    }
}

// On the identity design eta = beta, so n * d2 loss / d beta_i^2 is the diagonal curvature the
// working weight must carry (an exact Newton diagonal for these losses).
TEST(GlmLosses, WorkingWeightsAreTheDiagonalCurvature) {
    const std::size_t n = 8;
    RefDense I(testref::identity(n));
    const Vector time{2, 1, 2, 3, 2, 4, 4, 5};
    const Vector event{1, 1, 1, 0, 1, 1, 1, 0};
    Vector y01(n), counts(n);
    for (std::size_t i = 0; i < n; ++i) {
        y01[i] = static_cast<double>(i % 2);
        counts[i] = static_cast<double>(i % 4);
    }
    const std::vector<std::pair<std::string, std::shared_ptr<const GlmDatafit>>> cases{
        {"logistic", std::make_shared<BinomialLogit>(y01)},
        {"poisson", std::make_shared<PoissonLog>(counts)},
        {"cox_breslow", std::make_shared<CoxPH>(time, event, CoxTies::Breslow)},
        {"cox_efron", std::make_shared<CoxPH>(time, event, CoxTies::Efron)},
        {"cox_untied",
         std::make_shared<CoxPH>(Vector{2, 1, 2.5, 3, 2.25, 4, 4.5, 5}, event, CoxTies::Efron)},
    };
    std::mt19937_64 rng(3);
    const Vector eta = testref::random_vector(n, rng, 0.5);
    for (const auto& [name, loss] : cases) {
        const WorkingResponse s = loss->surrogate_at(I, eta);
        for (std::size_t i = 0; i < n; ++i) {
            const double h = 1e-4;
            Vector e = eta;
            const double f0 = loss->loss(I, e);
            e[i] = eta[i] + h;
            const double fp = loss->loss(I, e);
            e[i] = eta[i] - h;
            const double fm = loss->loss(I, e);
            const double curv = static_cast<double>(n) * (fp - 2.0 * f0 + fm) / (h * h);
            EXPECT_NEAR(s.w[i], curv, 1e-5 * std::max(1.0, curv)) << name << " i=" << i;
        }
    }
}

TEST(GlmLosses, LogisticIsStableAtExtremeLinearPredictors) {
    RefDense X(testref::identity(3));
    const BinomialLogit loss(Vector{1.0, 0.0, 0.0});
    const WorkingResponse s = loss.surrogate_at(X, Vector{0.0, 800.0, -800.0});
    EXPECT_DOUBLE_EQ(s.z[0], 2.0);
    EXPECT_DOUBLE_EQ(s.w[0], 0.25);
    EXPECT_DOUBLE_EQ(s.w[1], 1e-6);
    EXPECT_DOUBLE_EQ(s.z[1], 800.0 - 1e6);
    EXPECT_TRUE(std::isfinite(s.z[2]));
    // loss terms: log 2, 800 and 0
    EXPECT_DOUBLE_EQ(loss.loss(X, Vector{0.0, 800.0, -800.0}), (std::log(2.0) + 800.0) / 3.0);
    EXPECT_DOUBLE_EQ(softplus(-800.0), 0.0);
    EXPECT_DOUBLE_EQ(stable_sigmoid(-800.0), 0.0);
}

// The logistic loss falls along c * eta (c >= 1) exactly when eta separates the labels of every
// sample of positive weight; no other loss claims it.
TEST(GlmLosses, LogisticFallsAlongTheRayOfASeparatingPredictor) {
    const Vector y{1.0, 0.0, 1.0, 0.0};
    const BinomialLogit plain(y);
    const BinomialLogit weighted(y, Vector{1.0, 0.0, 2.0, 1.0});
    const double nan = std::nan("");
    struct Case {
        const BinomialLogit* loss;
        Vector eta;
        bool falls;
    };
    const Case cases[] = {
        {&plain, {0.5, -0.1, 3.0, -2.0}, true},
        {&plain, {0.5, 0.0, 3.0, -2.0}, false},  // a margin of zero
        {&plain, {0.5, 0.1, 3.0, -2.0}, false},  // a misclassified sample
        {&plain, {0.5, nan, 3.0, -2.0}, false},
        {&weighted, {0.5, 4.0, 3.0, -2.0}, true},  // the zero-weight sample is no sample
        {&weighted, {0.5, 4.0, -3.0, -2.0}, false},
    };
    // eta as the design's one column, beta = 1
    const auto column = [](const Vector& eta) {
        Matrix m(eta.size(), 1);
        for (std::size_t i = 0; i < eta.size(); ++i) m(i, 0) = eta[i];
        return design::DenseMatrix(std::move(m));
    };
    const Vector one{1.0};
    for (const Case& c : cases)
        EXPECT_EQ(c.loss->falls_along_ray(column(c.eta), one), c.falls) << c.eta[1];
    // fractional labels have a finite minimiser; all weights zero: a constant loss
    const design::DenseMatrix two = column(Vector{1.0, -1.0});
    EXPECT_FALSE(BinomialLogit(Vector{0.5, 0.0}).falls_along_ray(two, one));
    EXPECT_FALSE(BinomialLogit(Vector{1.0, 0.0}, Vector{0.0, 0.0}).falls_along_ray(two, one));
    EXPECT_FALSE(PoissonLog(Vector{0.0, 0.0}).falls_along_ray(column(Vector{-1.0, -1.0}), one));
}

TEST(GlmLosses, PoissonClampsAndTakesTheOffsetBackOut) {
    RefDense X(testref::identity(2));
    const PoissonLog plain(Vector{0.0, 3.0});
    EXPECT_DOUBLE_EQ(plain.loss(X, Vector{100.0, 0.0}), (std::exp(30.0) + 1.0) / 2.0);
    const WorkingResponse s = plain.surrogate_at(X, Vector{100.0, -100.0});
    EXPECT_DOUBLE_EQ(s.w[0], std::exp(30.0));
    EXPECT_DOUBLE_EQ(s.z[0], 30.0 - 1.0);
    EXPECT_DOUBLE_EQ(s.w[1], 1e-6);  // exp(-30) floored
    const PoissonLog zero_off = PoissonLog::with_offset(Vector{0.0, 3.0}, Vector{0.0, 0.0});
    const PoissonLog off = PoissonLog::with_offset(Vector{0.0, 3.0}, Vector{0.5, -0.25});
    const Vector b{0.3, 0.7};
    EXPECT_EQ(zero_off.surrogate_at(X, b).z, plain.surrogate_at(X, b).z);
    EXPECT_EQ(zero_off.loss(X, b), plain.loss(X, b));
    // z excludes the offset: w*(eta - z) = mu - y with mu = exp(eta + offset)
    const WorkingResponse so = off.surrogate_at(X, b);
    EXPECT_NEAR(so.w[0] * (b[0] - so.z[0]), std::exp(0.8) - 0.0, 1e-12);
    EXPECT_NEAR(so.w[1] * (b[1] - so.z[1]), std::exp(0.45) - 3.0, 1e-12);
}

// Below the clamp the loss is flat in eta, and the model's gradient w (eta - z) must be too:
// a pull back to -30 with the floored weight (1e-6 per unit of eta) made Newton fits of zero
// counts stall where the loss's gradient was already zero. Rows inside the clamp, straddling it
// through the offset, and far below it, with and without a count.
TEST(GlmLosses, PoissonModelGradientIsTheLossGradientBelowTheClamp) {
    const Vector y{0.0, 2.0, 0.0, 1.0, 0.0};
    const Vector off{0.5, 0.0, -1.0, 0.2, 0.0};
    const Vector eta{-0.7, 1.2, -29.5, -45.0, -80.0};  // eta + offset: in, in, below, below
    RefDense I(testref::identity(5));
    const PoissonLog loss = PoissonLog::with_offset(y, off);
    const WorkingResponse s = loss.surrogate_at(I, eta);
    expect_model_gradient_is_loss_gradient(loss, I, eta, s);
    for (std::size_t i = 0; i < eta.size(); ++i) {
        if (eta[i] + off[i] < -PoissonLog::kEtaClamp) {
            EXPECT_EQ(s.z[i], eta[i]) << i;
            EXPECT_EQ(s.w[i], 1e-6) << i;
        }
    }
}

// The loss and working response row by row against std::exp, for every form (offset, sample
// weights, both, neither) and row counts around the vector widths of the loops (the last rows
// past a multiple of 2, 4 and 8, where a loop's remainder takes over): rows inside the clamp,
// above its upper end (30: the largest count, 9, leaves it there), straddling and far below
// -30, with floored weights between. The mean loss within rounding of the rows' sum.
TEST(GlmLosses, PoissonRowsMatchTheirFormulaAtEveryRowCountAndForm) {
    std::mt19937_64 rng(45);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double upper = PoissonLog::kEtaClamp;
    for (std::size_t n : {1, 2, 3, 4, 5, 7, 8, 9, 13, 37}) {
        Vector y(n), eta(n), off(n), sw(n);
        const double picks[] = {-0.4, 2.0, -20.0, -29.95, -31.0, -80.0, 1e3};
        for (std::size_t i = 0; i < n; ++i) {
            y[i] = std::floor(10.0 * unit(rng));
            eta[i] = picks[(i * 5 + n) % 7] + 0.1 * unit(rng);
            off[i] = unit(rng) - 0.5;
            sw[i] = 0.5 + unit(rng);
        }
        y[0] = 9.0;
        RefDense I(testref::identity(n));
        for (int form = 0; form < 4; ++form) {
            const bool has_off = form & 1, has_sw = form & 2;
            const PoissonLog loss = has_off && has_sw
                                        ? PoissonLog::with_sample_weights_and_offset(y, sw, off)
                                    : has_off ? PoissonLog::with_offset(y, off)
                                    : has_sw  ? PoissonLog::with_sample_weights(y, sw)
                                              : PoissonLog(y);
            const WorkingResponse s = loss.surrogate_at(I, eta);
            double sum = 0.0, scale = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                const double o = has_off ? off[i] : 0.0, v = has_sw ? sw[i] : 1.0;
                const double e = std::clamp(eta[i] + o, -PoissonLog::kEtaClamp, upper);
                const double mu = std::exp(e), w = std::fmax(mu, kWeightFloor);
                const std::string at = "n " + std::to_string(n) + " form " + std::to_string(form) +
                                       " row " + std::to_string(i);
                EXPECT_NEAR(s.w[i], v * w, 1e-15 * v * w) << at;
                const double z =
                    eta[i] + o < -PoissonLog::kEtaClamp ? eta[i] : (e - o) + (y[i] - mu) / w;
                EXPECT_NEAR(s.z[i], z, 1e-15 * (std::fabs(z) + std::fabs(e) + 1.0)) << at;
                sum += v * (mu - y[i] * e);
                scale += v * (mu + y[i] * std::fabs(e));
            }
            const double nf = static_cast<double>(n);
            EXPECT_NEAR(loss.loss(I, eta), sum / nf, 1e-14 * scale / nf) << n << " " << form;
        }
    }
}

// The Huber model is the loss's generalized Hessian: curvature sw inside delta, the floor
// (times sw) on the linear side, whose rows still pull with psi(r) = +-delta.
TEST(GlmLosses, HuberModelIsTheSemismoothCurvatureWithTheGradientExact) {
    RefDense X(testref::identity(4));
    const double delta = 1.0;
    const Huber loss(Vector{0.0, 0.0, 0.0, 0.0}, delta, Vector{1.0, 2.0, 1.0, 3.0});
    const Vector eta{0.5, -3.0, 1e9, 1.0};  // inside, linear side, far out, on the edge
    const WorkingResponse s = loss.surrogate_at(X, eta);
    EXPECT_DOUBLE_EQ(s.w[0], 1.0);
    EXPECT_DOUBLE_EQ(s.z[0], 0.0);
    EXPECT_DOUBLE_EQ(s.w[1], 2.0 * kWeightFloor);
    EXPECT_DOUBLE_EQ(s.w[2], kWeightFloor);
    EXPECT_DOUBLE_EQ(s.w[3], 3.0);                  // |r| = delta is the quadratic side
    const double pull[] = {0.5, -2.0, delta, 3.0};  // sw psi(r)
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_NEAR(s.w[i] * (eta[i] - s.z[i]), pull[i], 1e-6 * std::fabs(pull[i])) << i;
    EXPECT_DOUBLE_EQ(loss.loss(X, Vector{1.0, 0.0, 0.0, 0.0}), 0.5 / 4.0);  // continuous at delta
}

// The Huber paths measure their steps in units of y's spread: 1.4826 MAD, unmoved by a gross
// outlier, weighted by the sample weights (a row of weight 0 does not count); the standard
// deviation where more than half of y is one value; 1 for a constant y. Scaling y scales it.
TEST(GlmLosses, HuberPredictorUnitIsTheRobustSpreadOfY) {
    const Vector y{1.0, 2.0, 3.0, 4.0, 1e9};  // median 3, |y - 3| median 1
    EXPECT_DOUBLE_EQ(Huber(y, 1.0).predictor_unit(), 1.4826);
    Vector y_small(y);
    for (double& v : y_small) v *= 0x1p-20;
    EXPECT_DOUBLE_EQ(Huber(y_small, 1.0).predictor_unit(), 1.4826 * 0x1p-20);
    // weights 0 on the first two rows: median 4 of {3, 4, 1e9}, deviations {1, 0, ~1e9}
    EXPECT_DOUBLE_EQ(Huber(y, 1.0, Vector{0.0, 0.0, 1.0, 1.0, 1.0}).predictor_unit(), 1.4826);
    // three of five rows at 0: MAD 0, the standard deviation of {0, 0, 0, 1, 1} instead
    EXPECT_DOUBLE_EQ(Huber(Vector{0.0, 0.0, 0.0, 1.0, 1.0}, 1.0).predictor_unit(), std::sqrt(0.24));
    EXPECT_EQ(Huber(Vector{2.0, 2.0, 2.0}, 1.0).predictor_unit(), 1.0);
    // the losses whose predictor is dimensionless
    EXPECT_EQ(PoissonLog(Vector{1.0, 2.0}).predictor_unit(), 1.0);
}

TEST(GlmLosses, ConstructorsCheckTheirArguments) {
    const double nan = std::nan("");
    const struct {
        std::function<void()> f;
        const char* text;
    } cases[] = {
        {[] {
             BinomialLogit(Vector{1, 0}, Vector{1});
         },
         "sample_weights length must equal y length (left: 1, right: 2)"},
        {[] {
             PoissonLog(Vector{1, -1});
         },
         "PoissonLog requires y ≥ 0 (got -1)"},
        {[&] { PoissonLog(Vector{nan}); }, "PoissonLog requires y ≥ 0 (got NaN)"},
        {[] {
             PoissonLog::with_offset(Vector{-1}, Vector{1, 2});
         },
         "offset length must equal y length (left: 2, right: 1)"},
        {[] { PoissonLog::with_offset(Vector{-1}, Vector{INFINITY}); },
         "PoissonLog offset must be finite (got inf)"},
        {[] { Huber(Vector{1}, -0.0); }, "Huber delta must be strictly positive"},
        {[&] { Huber(Vector{1}, nan); }, "Huber delta must be strictly positive"},
        {[] { Huber(Vector{1}, INFINITY); }, "Huber delta must be finite"},
        {[] { MultinomialLogit(Matrix(3, 1)); }, "MultinomialLogit: n_classes must be ≥ 2"},
        {[] {
             CoxPH(Vector{1}, Vector{1, 1}, CoxTies::Breslow);
         },
         "time and event must have the same length (left: 1, right: 2)"},
        {[] { CoxPH(Vector{}, Vector{}, CoxTies::Breslow); }, "CoxPH requires at least one sample"},
        {[] {
             CoxPH(Vector{1, -2}, Vector{1, 2}, CoxTies::Breslow);
         },
         "CoxPH requires time ≥ 0 (finite); got -2 at index 1"},
        {[] {
             CoxPH(Vector{1, 2}, Vector{1, 0.5}, CoxTies::Breslow);
         },
         "CoxPH requires event ∈ {0, 1}; got 0.5 at index 1"},
        {[] {
             CoxPH(Vector{1, 2}, Vector{0, 0}, CoxTies::Efron);
         },
         "CoxPH requires at least one event (sample with event = 1)"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(c.f), c.text);
    // -0.0 is a valid count and a valid time
    EXPECT_NO_THROW(PoissonLog(Vector{-0.0}));
    EXPECT_NO_THROW(CoxPH(Vector{-0.0}, Vector{1}, CoxTies::Breslow));
}
