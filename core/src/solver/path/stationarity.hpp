// The one set of constants and measures of the paths' stationarity tests (the re-weighted
// group path, the scalar and block Newton paths). A solve's first-order optimality residual is
// measured by a short proximal step of length t = kShortStep / L from the solution (per
// coordinate or group; on the gradient scale divided by t). A lambda meets the optimality
// conditions in two senses at once: in units of each column's spread (the step each coordinate
// would take under its own curvature, against the path's tolerance), and relative to each
// term's level lambda w_j (kRelativeSlack). Where a settled solve
// does not, its inner tolerance tightens by kTolStep, down to kMinTolShare of the caller's.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

namespace dunmo::solver::detail {

inline constexpr double kShortStep = 1e-4;
inline constexpr double kStationarySlack = 1e-3;
inline constexpr double kTolStep = 0.01;
inline constexpr double kMinTolShare = 1e-4;
// A solve that met its tolerance at a point that is not stationary solves on within what is
// left of its own sweep budget at a tolerance kResolveTolStep times tighter, each time.
inline constexpr double kResolveTolStep = 0.3;
// The default outer tolerance (the scalar Newton step's settle test grows its slack in
// proportion above it).
inline constexpr double kDefaultTol = 1e-6;
// A lambda flagged converged meets its optimality conditions to this share of each term's
// level, whatever the tolerances: at the spread test's tolerance the violation relative to
// lambda stays far below it down to lambda ~ 1e-3 lambda_max (1e-3 to 6e-3 on wide Poisson
// fits there), and it refuses a point an absolute test passes at a tiny lambda (Cox fits 1.1
// lambda off) or under an outer_tol above the conditions' scale.
inline constexpr double kRelativeSlack = 1e-2;

// Whether a short step d from b is within the rounding of computing it (b - t g, then its
// proximal map, then the difference): a stationary point's short steps are that large, which
// divided by the step's length would read as a violation of about 1e-12 |b|.
inline bool below_rounding(double d, double b) {
    return std::fabs(d) <= 4.0 * std::numeric_limits<double>::epsilon() * std::fabs(b);
}

// How far a point is from its optimality conditions: `spread`, the largest step a coordinate
// (a group: the norm of its members' steps) would take toward them under its own curvature, in
// units of its column's spread; `relative`, the largest violation on the gradient scale over
// its term's level (lambda w_j; lambda for an unpenalized one). NaN in either means unknown.
struct Distance {
    double spread = 0.0;
    double relative = 0.0;

    static Distance unknown() {
        constexpr double kInf = std::numeric_limits<double>::infinity();
        return {kInf, kInf};
    }
    // the larger of this and d in each sense; NaN wins
    void fold(const Distance& d) {
        if (!(d.spread <= spread)) spread = d.spread;
        if (!(d.relative <= relative)) relative = d.relative;
    }
};

// The level a violation on the gradient scale is measured against: lambda w (lambda where the
// term has no weight); 0 at lambda 0, where there is no scale to be relative to.
inline double term_level(double lambda, double w) {
    return lambda > 0.0 ? lambda * (w > 0.0 ? w : 1.0) : 0.0;
}

// One coordinate's distance: d = |prox(b - t g, t) - b| its short step of length t = kShortStep
// / L (u its spread; a step within the rounding of b counts as none; no relative measure
// without a level).
inline Distance coordinate_distance(double d, double t, double b, double u, double level) {
    if (below_rounding(d, b)) return {};
    return {u * d / kShortStep, level > 0.0 ? d / t / level : 0.0};
}

// Whether a point at distance d is stationary for a path at outer_tol (`share`: the multiple
// of outer_tol its spread measure may reach; `slack`: its relative measure's bound).
inline bool stationary(const Distance& d, double outer_tol, double share = 1.0,
                       double slack = kRelativeSlack) {
    return d.spread < share * outer_tol && d.relative <= slack;
}

// One group member's step toward stationarity in units of its spread u: u |v| / h, v its part
// of the group's violation on the gradient scale, h its own curvature; 0 where v is 0 or h is
// not positive (a member that never moves). The least-squares group paths and the Newton group
// steps both measure a member so: a group whose proximal steps with its top curvature crawl (an
// ill-conditioned group, a column of small spread beside a large one) is not taken for
// stationary. (The curvature the group's norm term adds across the group's direction is left
// out: counted, it passed sample-weighted groups of disparate spreads 1.4e-5 off where the
// least-squares test holds them to 1e-5.)
inline double member_step(double v, double u, double h) {
    if (v == 0.0 || !(h > 0.0)) return 0.0;
    return u * std::fabs(v) / h;
}

// Settle and retry, the path's part: tightens `tol`, the inner solves' tolerance of a path
// whose settled solves must leave a stationary point (kept for the rest of the path), by
// kTolStep where there is room above kMinTolShare of the caller's `caller_tol`; false where
// there is none.
inline bool tighten_settle_tol(double& tol, double caller_tol) {
    if (!(tol > caller_tol * kMinTolShare)) return false;
    tol *= kTolStep;
    return true;
}

// What a Newton path carries from one lambda's steps to the next (a single solve has none:
// `carried` false): the inner solves' tolerance, tightened by tighten_settle_tol where a
// settled step was not stationary, and whether the last inner solve that chose between its
// sweeps and the Gram took the Gram.
struct NewtonPathState {
    bool carried = false;
    double inner_tol = 0.0;
    bool gram_run = false;

    static NewtonPathState path(double tol) { return {true, tol, false}; }
};

}  // namespace dunmo::solver::detail
