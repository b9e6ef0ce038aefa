// The response and per-sample checks: which values pass, and the one text of each check.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "dunmo/error.hpp"
#include "lib/responses.hpp"

namespace dunmo::py {
namespace {

// A ValueError check in the offset case below must refuse this value.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The negative of the smallest subnormal double. It is refused wherever values must be
// non-negative, while -0.0 is accepted.
constexpr double kNegSubnormal = -5e-324;

// Runs a check over a span of v and returns what() on ValueError, or "" when it passes. No
// expected error text is empty, so "" unambiguously means the check passed.
template <class Check>
std::string message(Check check, std::vector<double> v) {
    try {
        check(std::span<const double>(v));
    } catch (const ValueError& e) {
        return e.what();
    }
    return "";
}

// An empty input passes and -0.0 counts as label 0. Each bad value is placed between valid labels,
// and NaN, infinities and non-integers all produce the same single text.
TEST(ResponseChecks, BinaryLabels) {
    const auto check = [](std::span<const double> y) { check_binary_labels(y); };
    for (const auto& ok : std::vector<std::vector<double>>{{}, {0.0, 1.0}, {-0.0, 1.0, 1.0}})
        EXPECT_EQ(message(check, ok), "");
    for (double bad : {0.5, 2.0, -1.0, kNan, kInf, -kInf})
        EXPECT_EQ(message(check, {0.0, bad, 1.0}), "logistic regression requires y ∈ {0, 1}")
            << bad;
}

// Counts need not be integers: 0.5 and 1e300 pass. Zeros of either sign pass, while any negative
// value, non-finite value or NaN is refused.
TEST(ResponseChecks, Counts) {
    const auto check = [](std::span<const double> y) { check_counts(y); };
    EXPECT_EQ(message(check, {0.0, -0.0, 0.5, 7.0, 1e300}), "");
    EXPECT_EQ(message(check, {}), "");
    for (double bad : {-1.0, kNegSubnormal, kNan, kInf, -kInf})
        EXPECT_EQ(message(check, {1.0, bad}), "Poisson regression requires y ≥ 0 (finite)") << bad;
}

// Zero weights of either sign are accepted; the refusals mirror the count check with their own
// text.
TEST(ResponseChecks, SampleWeights) {
    const auto check = [](std::span<const double> w) { check_sample_weights(w); };
    EXPECT_EQ(message(check, {0.0, -0.0, 2.5}), "");
    for (double bad : {-1.0, kNegSubnormal, kNan, kInf, -kInf})
        EXPECT_EQ(message(check, {1.0, bad}), "sample_weights must be finite and non-negative")
            << bad;
}

std::string offset_message(std::vector<double> offset, std::size_t n) {
    try {
        offset_intake(VecView(offset), n);
    } catch (const ValueError& e) {
        return e.what();
    }
    return "";
}

// A stride −1 view starting at data + 2 is copied in logical order, so the result is reversed
// relative to memory. The length mismatch is reported before any value is inspected.
TEST(OffsetIntake, CopiesInLogicalOrderAndChecks) {
    EXPECT_FALSE(offset_intake(std::nullopt, 3));
    const double data[3] = {-3.5, 0.0, -0.0};
    EXPECT_EQ(*offset_intake(VecView(data + 2, 3, -1), 3), (Vector{-0.0, 0.0, -3.5}));
    EXPECT_EQ(offset_message({1.0, 2.0, 3.0}, 5), "offset length 3 does not match n_samples 5");
    // the length is reported before the values
    EXPECT_EQ(offset_message({kNan}, 2), "offset length 1 does not match n_samples 2");
    for (double bad : {kNan, kInf, -kInf})
        EXPECT_EQ(offset_message({0.0, bad}, 2), "Poisson offset must be finite") << bad;
    EXPECT_EQ(offset_message({}, 0), "");
}

}  // namespace
}  // namespace dunmo::py
