// The Poisson offset intake and datafit builders: the offset checks in their order, and each
// combination of offset and sample weights reaching the loss (its value at zero coefficients).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "dunmo/design/dense.hpp"
#include "dunmo/error.hpp"
#include "lib/poisson_datafit.hpp"

namespace dunmo::py {
namespace {

// Builds the factory only for its checks and drops the builder; returns the ValueError text, or
// "ok" when nothing is thrown.
std::string intake_error(const std::vector<double>& offset, std::size_t n) {
    try {
        poisson_glm_factory(VecView(offset), n);
    } catch (const ValueError& e) {
        return e.text();
    }
    return "ok";
}

// Length is checked before finiteness, so a NaN in a wrong-length offset reports only the length.
// Finite negative values and zeros of either sign pass, and an empty offset matches n_samples 0.
TEST(PoissonGlmFactory, LengthThenFiniteValues) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(intake_error({1.0, 2.0, 3.0}, 5), "offset length 3 does not match n_samples 5");
    EXPECT_EQ(intake_error({std::nan(""), 2.0}, 3), "offset length 2 does not match n_samples 3");
    EXPECT_EQ(intake_error({0.0, -inf}, 2), "Poisson offset must be finite");
    EXPECT_EQ(intake_error({inf, 0.0}, 2), "Poisson offset must be finite");
    EXPECT_EQ(intake_error({-3.5, 0.0, -0.0}, 3), "ok");
    EXPECT_EQ(intake_error({}, 0), "ok");
    // With no offset the builder carries an empty optional rather than a vector of zeros.
    EXPECT_FALSE(poisson_glm_factory(std::nullopt, 4).offset.has_value());
    const std::vector<double> strided = {1.0, 9.0, 2.0, 9.0};
    // A stride-2 view is copied into a contiguous Vector in logical order, dropping the 9.0
    // padding.
    EXPECT_EQ(*poisson_glm_factory(VecView(strided.data(), 2, 2), 2).offset, (Vector{1.0, 2.0}));
}

// At zero coefficients each sample's linear predictor is just its offset o. The expected loss is
// therefore the weighted sum of exp(o) − y·o, divided by 3. Without offset or weights each term is
// exp(0) − 0 = 1, giving 3/3 = 1. With the weights alone it is (2 + 0 + 1)/3 = 1.
TEST(MakePoissonLog, EveryCombinationOfOffsetAndSampleWeightsReachesTheLoss) {
    const Vector y = {0.0, 2.0, 5.0};
    // The expected value at 314 applies the same clamp with fmin, so exp(40) never enters want.
    const Vector offset = {0.5, -1.0, 40.0};  // the last one clamped at 30 in the loss
    const Vector sw = {2.0, 0.0, 1.0};
    Matrix x(3, 1);
    const design::DenseMatrix X(x);
    const Vector zero = {0.0};
    for (bool with_offset : {false, true}) {
        for (bool with_sw : {false, true}) {
            double want = 0.0;
            for (std::size_t i = 0; i < 3; ++i) {
                const double o = with_offset ? std::fmin(offset[i], 30.0) : 0.0;
                want += (with_sw ? sw[i] : 1.0) * (std::exp(o) - y[i] * o);
            }
            want /= 3.0;
            // The builder is moved into the loss, so the plain-loss check below builds a fresh
            // one.
            PoissonLogBuilder b = poisson_glm_factory(
                with_offset ? std::optional<VecView>(VecView(offset)) : std::nullopt, 3);
            const auto loss = make_poisson_log_with_sample_weights(
                std::move(b), y, with_sw ? std::optional<Vector>(sw) : std::nullopt);
            // The tolerance is relative to want. The streamed flags identify which of the four
            // combinations failed.
            EXPECT_NEAR(loss->loss(X, zero), want, 1e-12 * std::fabs(want))
                << with_offset << with_sw;
            // Without weights, make_poisson_log must match the weighted path given nullopt
            // exactly, not just within tolerance.
            if (!with_sw) {
                const auto plain = make_poisson_log(
                    poisson_glm_factory(
                        with_offset ? std::optional<VecView>(VecView(offset)) : std::nullopt, 3),
                    y);
                EXPECT_EQ(plain->loss(X, zero), loss->loss(X, zero));
            }
        }
    }
}

}  // namespace
}  // namespace dunmo::py
