// exp(x) for x in [-708, 709] (and NaN), in arithmetic alone: no call and no branch, so a loop
// over it vectorizes (with SSE2 as with wider units). Within about 1 ulp of the correctly rounded
// value; loops over many predictors (the Poisson loss's exponentials) take it in place of
// std::exp, whose call per element cost as much as the design products of a tall path.
#pragma once

#include <bit>
#include <cstdint>

namespace dunmo::datafit::detail {

inline double exp_in_range(double x) {
    constexpr double kLog2e = 1.4426950408889634;
    constexpr double kLn2Hi = 6.93147180369123816490e-01;  // ln 2 in 32 bits: k ln2Hi is exact
    constexpr double kLn2Lo = 1.90821492927058770002e-10;
    constexpr double kShifter = 0x1.8p52;  // adding it rounds to an integer in the low bits
    const double kd = x * kLog2e + kShifter;
    const double k = kd - kShifter;
    const double r = (x - k * kLn2Hi) - k * kLn2Lo;  // |r| <= ln 2 / 2
    // exp(r) - 1 = r + r^2 (1/2! + r/3! + ... + r^11/13!): the series' tail is below 1e-18 of
    // it; its terms in pairs, summed by powers of r^2 (a shorter chain of dependent operations
    // than one term after another)
    const double r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
    const double q0 = 1.0 / 2.0 + r * (1.0 / 6.0), q1 = 1.0 / 24.0 + r * (1.0 / 120.0);
    const double q2 = 1.0 / 720.0 + r * (1.0 / 5040.0), q3 = 1.0 / 40320.0 + r * (1.0 / 362880.0);
    const double q4 = 1.0 / 3628800.0 + r * (1.0 / 39916800.0);
    const double q5 = 1.0 / 479001600.0 + r * (1.0 / 6227020800.0);
    const double p = (q0 + q1 * r2) + (q2 + q3 * r2) * r4 + (q4 + q5 * r2) * r8;
    const double em1 = p * r2 + r;
    // 2^k from k's bits in kd (the shifter's own high bits shift out)
    const double scale = std::bit_cast<double>((std::bit_cast<std::uint64_t>(kd) + 1023) << 52);
    return scale + scale * em1;
}

}  // namespace dunmo::datafit::detail
