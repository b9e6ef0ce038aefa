// The vectorizable exponential against the library's over the range the losses call it on.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "datafit/vector_exp.hpp"

namespace {

using dunmo::datafit::detail::exp_in_range;

// distance in units in the last place between two positive finite doubles
std::int64_t ulps(double a, double b) {
    const auto ia = static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(a));
    const auto ib = static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(b));
    return ia > ib ? ia - ib : ib - ia;
}

TEST(VectorExp, WithinTwoUlpsOfTheLibraryOverItsRange) {
    std::vector<double> xs = {-708.0, -707.5, -30.0, -1.0, -0.5 * M_LN2, -1e-300, -0.0, 0.0,
                              1e-300,  1e-17,  0.5 * M_LN2, 1.0, M_LN2, 30.0, 700.0, 709.0};
    // (the halfway points of the range reduction, where k changes, and either side of them)
    for (int k = -1020; k <= 1022; k += 7)
        for (double s : {-1.0, 0.0, 1.0}) xs.push_back(std::nextafter((k + 0.5) * M_LN2, s * 1e9));
    std::mt19937_64 gen(45);
    std::uniform_real_distribution<double> wide(-708.0, 709.0), near(-40.0, 40.0);
    for (int i = 0; i < 20000; ++i) xs.push_back(i % 2 ? wide(gen) : near(gen));
    std::int64_t worst = 0;
    for (double x : xs) {
        const double want = std::exp(x);
        const double got = exp_in_range(x);
        ASSERT_TRUE(std::isfinite(got) && got > 0.0) << x;
        worst = std::max(worst, ulps(got, want));
    }
    EXPECT_LE(worst, 2);
    EXPECT_EQ(exp_in_range(0.0), 1.0);
}

TEST(VectorExp, NaNStaysNaN) { EXPECT_TRUE(std::isnan(exp_in_range(std::nan("")))); }

}  // namespace
