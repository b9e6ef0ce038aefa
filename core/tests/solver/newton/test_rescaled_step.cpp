// The rescaled step: a full step on the Cox loss's working-weights model goes on to the loss's
// own minimum along it, and stays as it is where the model's curvature is the loss's.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "dunmo/datafit/binomial.hpp"
#include "dunmo/datafit/cox.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/working_columns.hpp"
#include "solver/newton/line_search.hpp"

using namespace dunmo;

namespace {

struct Fixture {
    design::DenseMatrix X;
    Vector time, event, label;
};

// 150 x 3, normal columns (the first off centre); survival times from a proportional-hazards
// model with a strong predictor on the first two (its spread about 1.4: the working weights'
// curvature is then well above the loss's along it), a third censored; labels for a logistic
// loss on the same rows.
Fixture make_fixture() {
    const std::size_t n = 150, p = 3;
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> unif(0.0, 1.0);
    Matrix x(n, p);
    Vector time(n), event(n), label(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < p; ++j) x(i, j) = normal(rng);
        const double eta = 1.2 * x(i, 0) - 0.8 * x(i, 1);  // (column 2: noise)
        x(i, 0) += 3.0;  // off centre, as raw columns are: the Cox loss does not see it
        time[i] = -std::log(unif(rng)) * std::exp(-eta);
        event[i] = unif(rng) < 0.67 ? 1.0 : 0.0;
        label[i] = unif(rng) < 1.0 / (1.0 + std::exp(-eta)) ? 1.0 : 0.0;
    }
    return {design::DenseMatrix(x), std::move(time), std::move(event), std::move(label)};
}

// The minimizer t of f(from + t d) over [0, hi] by golden sections (f unimodal there).
template <class F>
double line_minimum(const F& f, double hi) {
    const double g = 0.5 * (std::sqrt(5.0) - 1.0);
    double a = 0.0, b = hi;
    for (int k = 0; k < 200; ++k) {
        const double c = b - g * (b - a), d = a + g * (b - a);
        if (f(c) < f(d))
            b = d;
        else
            a = c;
    }
    return 0.5 * (a + b);
}

// The working weights' model minimum along dir from `from` (no penalty), as a multiple of dir:
// its slope over its curvature, about the weighted mean where every row shares one shift.
double model_minimum(const design::DenseMatrix& X, const datafit::WorkingResponse& s,
                     const Vector& from, const Vector& dir) {
    const Vector eta0 = X.matvec(from), v = X.matvec(dir);
    double slope = 0.0, sw = 0.0, swv = 0.0, swvv = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        slope += s.w[i] * (eta0[i] - s.z[i]) * v[i];
        sw += s.w[i];
        swv += s.w[i] * v[i];
        swvv += s.w[i] * v[i] * v[i];
    }
    return -slope / (s.tied_samples == 1 ? swvv - swv * swv / sw : swvv);
}

Vector along(const Vector& from, const Vector& dir, double t) {
    Vector b(from.size());
    for (std::size_t j = 0; j < b.size(); ++j) b[j] = from[j] + t * dir[j];
    return b;
}

// A full step of the working weights' model on the Cox loss from `from` along dir but for the
// noise column, which starts at 0.002 and ends at about 0.0005 (the model's step), so that
// the longer step would take it across zero.
struct CrossingStep {
    Vector from, dir, beta;
    datafit::WorkingResponse s;
};
CrossingStep crossing_step(const design::DesignMatrix& X, const datafit::GlmDatafit& data,
                           Vector from, Vector dir, double t_model) {
    from[2] = 0.002;
    datafit::WorkingResponse s = data.surrogate_at(X, from);
    const auto& dense = dynamic_cast<const design::DenseMatrix&>(X);
    for (int k = 0; k < 2; ++k) {  // 0.002 -> about 0.0005 under the model's step
        dir[2] = -0.0015 / t_model;
        t_model = model_minimum(dense, s, from, dir);
    }
    Vector beta = along(from, dir, t_model);
    return {std::move(from), std::move(dir), std::move(beta), std::move(s)};
}

}  // namespace

TEST(RescaledStep, GoesOnToTheCoxLossMinimumAlongTheStepAndNowhereElse) {
    const Fixture fx = make_fixture();
    const datafit::CoxPH cox(fx.time, fx.event, datafit::CoxTies::Breslow);
    const datafit::BinomialLogit logistic(fx.label);
    const auto cox_loss = [&](const Vector& b) { return cox.loss(fx.X, b); };
    // a short step along the predictor (where the weights read high) towards the loss's
    // minimum along it, as a lambda's later steps are: the loss nearly quadratic over it
    const Vector dir{0.6, -0.4, 0.0};
    const Vector far{0.0, 0.0, 0.0};
    const double t_far = line_minimum([&](double t) { return cox_loss(along(far, dir, t)); }, 8.0);
    const Vector from = along(far, dir, t_far - 0.2);

    for (const bool tied : {true, false}) {
        SCOPED_TRACE(tied ? "cox" : "logistic");
        const datafit::GlmDatafit& data = tied ? static_cast<const datafit::GlmDatafit&>(cox)
                                               : static_cast<const datafit::GlmDatafit&>(logistic);
        const auto loss = [&](const Vector& b) { return data.loss(fx.X, b); };
        const datafit::WorkingResponse s = data.surrogate_at(fx.X, from);
        const double t_model = model_minimum(fx.X, s, from, dir);
        Vector beta = along(from, dir, t_model);
        const double f_model = loss(beta);
        const double f =
            solver::detail::rescaled_step(fx.X, s, beta, from, f_model, loss, loss, nullptr);
        if (!tied) {  // the logistic loss's weights are its curvature: kept as it is
            EXPECT_EQ(beta, along(from, dir, t_model));
            EXPECT_EQ(f, f_model);
            continue;
        }
        // the model stops well short of the loss's minimum; the step goes on to it
        const double t_loss =
            line_minimum([&](double t) { return loss(along(from, dir, t)); }, 4.0 * t_model);
        ASSERT_GT(t_loss / t_model, solver::detail::kMinRescale);
        const double t = (beta[0] - from[0]) / dir[0];
        EXPECT_NEAR(t, t_loss, 0.05 * (t_loss - t_model));
        EXPECT_NEAR(beta[1], from[1] + t * dir[1], 1e-12);
        EXPECT_EQ(beta[2], 0.0);
        EXPECT_LT(f, f_model);
        EXPECT_EQ(f, loss(beta));

        // a step that ends at the loss's minimum along it (not the model's) is kept as it is:
        // loss + penalty rises at the longer point
        Vector there = along(from, dir, t_loss);
        const Vector kept = there;
        solver::detail::rescaled_step(fx.X, s, there, from, loss(there), loss, loss, nullptr);
        EXPECT_EQ(there, kept);

        // a coefficient (of the noise column) that the longer step would take across zero
        // stops at zero; the others go on along the step
        CrossingStep cs = crossing_step(fx.X, data, from, dir, t_model);
        const Vector &from_x = cs.from, &dir_x = cs.dir;
        const datafit::WorkingResponse& sx = cs.s;
        Vector& crossing = cs.beta;
        ASSERT_GT(crossing[2], 0.0);
        const double fx_model = loss(crossing);
        EXPECT_LT(solver::detail::rescaled_step(fx.X, sx, crossing, from_x, fx_model, loss, loss,
                                                nullptr),
                  fx_model);
        const double tx = (crossing[0] - from_x[0]) / dir_x[0];
        ASSERT_LT(from_x[2] + tx * dir_x[2], 0.0);
        EXPECT_EQ(crossing[2], 0.0);
        EXPECT_NEAR(crossing[1], from_x[1] + tx * dir_x[1], 1e-12);
    }
}

TEST(RescaledStep, RemembersTheProductOfThePointItTakes) {
    // Inside a Newton loop the losses see the working columns, which keep the products X beta
    // of the last points: the point the step goes on to has its product formed from the two
    // ends' (no read of the columns), and a coefficient that does not go along the line (stopped
    // at zero, or left there from a non-zero start) is taken out of it. That product is X beta
    // at the point taken, and so is the loss returned.
    const Fixture fx = make_fixture();
    const datafit::CoxPH cox(fx.time, fx.event, datafit::CoxTies::Breslow);
    const Vector dir{0.6, -0.4, 0.0};
    const double t_far =
        line_minimum([&](double t) { return cox.loss(fx.X, along(Vector(3, 0.0), dir, t)); }, 8.0);
    const Vector from = along(Vector(3, 0.0), dir, t_far - 0.2);
    const datafit::WorkingResponse s = cox.surrogate_at(fx.X, from);
    const double t_model = model_minimum(fx.X, s, from, dir);
    const CrossingStep cs = crossing_step(fx.X, cox, from, dir, t_model);
    // the noise column crosses zero on the longer step; or the step ends with it at zero
    Vector left_at_zero = cs.beta;
    left_at_zero[2] = 0.0;
    for (const Vector& end : {cs.beta, left_at_zero}) {
        const design::WorkingColumns Xw(fx.X);
        const auto loss = [&](const Vector& b) { return cox.loss(Xw, b); };
        Vector beta = end;
        const double f0 = loss(beta);
        const double f =
            solver::detail::rescaled_step(Xw, cs.s, beta, cs.from, f0, loss, loss, nullptr);
        ASSERT_LT(f, f0);  // (it went on)
        EXPECT_EQ(beta[2], 0.0);
        const Vector kept = Xw.matvec(beta), fresh = fx.X.matvec(beta);
        for (std::size_t i = 0; i < fresh.size(); ++i)
            EXPECT_NEAR(kept[i], fresh[i], 1e-12 * (1.0 + std::fabs(fresh[i]))) << i;
        EXPECT_NEAR(f, cox.loss(fx.X, beta), 1e-12 * std::fabs(f));
    }
}
