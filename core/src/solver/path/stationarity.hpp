// The one set of constants of the paths' stationarity tests (the re-weighted group path, the
// scalar and block Newton paths). A solve's first-order optimality residual is measured by a
// short proximal step of length t = kShortStep / L from the solution (per coordinate or group;
// on the gradient scale divided by t). A lambda meets the optimality conditions to
// kStationarySlack lambda; where a settled solve does not, its inner tolerance tightens by
// kTolStep, down to kMinTolShare of the caller's tolerance.
#pragma once

#include <cmath>
#include <limits>

namespace dunmo::solver::detail {

inline constexpr double kShortStep = 1e-4;
inline constexpr double kStationarySlack = 1e-3;
inline constexpr double kTolStep = 0.01;
inline constexpr double kMinTolShare = 1e-4;

// The level a coordinate's KKT violation on the gradient scale is measured against at lambda:
// lambda w_j, lambda for an unpenalized coefficient (w_j <= 0 or no weight), never below 1e-300.
inline double lambda_level(double lambda, double w_j) {
    return std::fmax(lambda * (w_j > 0.0 ? w_j : 1.0), 1e-300);
}

// Whether a short step d from b is within the rounding of computing it (b - t g, then its
// proximal map, then the difference): a stationary point's short steps are that large, which
// divided by the step's length would read as a violation of about 1e-12 |b|.
inline bool below_rounding(double d, double b) {
    return std::fabs(d) <= 4.0 * std::numeric_limits<double>::epsilon() * std::fabs(b);
}

}  // namespace dunmo::solver::detail
