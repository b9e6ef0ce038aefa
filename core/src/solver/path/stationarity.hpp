// The one set of constants and measures of the stationarity tests of every solver and path (the
// scalar and group coordinate descent solves and paths, the re-weighted paths, the scalar and
// block Newton paths). A solve's first-order optimality residual is measured by a short
// proximal step of length t = kShortStep / L from the solution (per coordinate or group; on the
// gradient scale divided by t). A lambda meets the optimality conditions in two senses at once:
// in units of each column's spread (the step each coordinate would take under its own
// curvature, against the path's tolerance), and relative to each term's level lambda w_j
// (kRelativeSlack). Where a settled solve does not, its inner tolerance tightens by kTolStep,
// down to kMinTolShare of the caller's (a path), or it solves on at kResolveTolStep times its
// tolerance (a single solve: settle_and_retry).
//
// One formula serves every per-coordinate test (prox_step, step_distance): the step of length
// t = share / L, in spread units over its share. The Newton paths' tests take the short share
// kShortStep: first-order stationarity, and for a convex penalty never below the full step's
// reading (a full step of a coefficient near zero stops at zero, reading |b| however far the
// gradient is from its subdifferential there). The coordinate descent solves and paths of least
// squares take the full share 1 (kSweepShare), the step of the coordinate map their sweeps
// iterate: under MCP/SCAD with 1 / L above the concavity parameter a coordinate's problem is
// not convex and its sweep takes the global minimiser, so their fixed point (and the working
// sets their checks grow) asks more than stationarity, and a short step would pass points the
// sweeps would still move.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

namespace dunmo::solver::detail {

inline constexpr double kShortStep = 1e-4;
inline constexpr double kSweepShare = 1.0;
inline constexpr double kStationarySlack = 1e-3;
inline constexpr double kTolStep = 0.01;
inline constexpr double kMinTolShare = 1e-4;
// A settled Newton step of a path (scalar or group) leaves the optimality conditions met to
// this share of each term's level (half the kStationarySlack that a converged lambda promises:
// the test reads the inner solution, before the step's damping and the final checks); the
// inner tolerance tightens by kTolStep where it does not, down to kMinTolShare of the caller's.
// The same share at every outer_tol, since a converged lambda meets kStationarySlack at every
// outer_tol: where the inner solves stopped at a loose outer_tol instead (a sweep or two at
// tol 1e-1), each lambda's Newton steps crept to that level one sweep at a time (tall Poisson
// lasso, 10 000 x 100: 163 Newton steps for 100 lambdas where 104 now do; Poisson group lasso
// 2000 x 40, groups of 2: 407 where 186 now do, against 240 at tol 1e-3). Each Newton step
// reads the n rows for its model, its line search and its test, where a sweep of the working
// set reads them once.
inline constexpr double kStepStationarySlack = kStationarySlack / 2;
// A solve that met its tolerance at a point that is not stationary solves on within what is
// left of its own sweep budget at a tolerance kResolveTolStep times tighter, each time.
inline constexpr double kResolveTolStep = 0.3;
// A lambda flagged converged meets its optimality conditions to this share of each term's
// level, whatever the tolerances (every path: the scalar and group least-squares paths as the
// Newton ones): it refuses a point an absolute test passes at a tiny lambda (Cox fits 1.1
// lambda off) or under an outer_tol above the conditions' scale. At the spread test's
// tolerance the violation relative to lambda reaches 1e-3 to 5e-3 near lambda ~ 1e-3
// lambda_max (wide Poisson group fits, least squares on a response of small spread): such a
// lambda's solves go on at tighter tolerances until it meets this share.
inline constexpr double kRelativeSlack = 1e-3;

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
        constexpr double inf = std::numeric_limits<double>::infinity();
        return {inf, inf};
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

// One coordinate's proximal step from b under its gradient g and curvature L > 0, with
// `prox(z, t)` the penalty's proximal map of length t: d = |prox(b - t g, t) - b| and
// t = share / L.
struct ProxStep {
    double d = 0.0;
    double t = 0.0;
    double share = kShortStep;
};
template <class Prox>
ProxStep prox_step(const Prox& prox, double b, double g, double L, double share = kShortStep) {
    const double t = share / L;
    return {std::fabs(prox(b - t * g, t) - b), t, share};
}

// A coordinate's distance from its step s: in units of its spread u, u d / share (the step it
// would take under its own curvature); relative, d / t over its term's level (none without a
// level). A step within the rounding of b counts as none.
inline Distance step_distance(const ProxStep& s, double b, double u, double level) {
    if (below_rounding(s.d, b)) return {};
    return {u * s.d / s.share, level > 0.0 ? s.d / s.t / level : 0.0};
}

// One coordinate's distance from its short step d = |prox(b - t g, t) - b| of length
// t = kShortStep / L (prox_step at the short share).
inline Distance coordinate_distance(double d, double t, double b, double u, double level) {
    return step_distance({d, t, kShortStep}, b, u, level);
}

// One coordinate's distance in units of its spread u alone, at the given share: 0 for a
// coordinate without curvature (it never moves), NaN where g is NaN (no optimality, even where
// the threshold would turn it into a zero step).
template <class Prox>
double coordinate_spread_step(const Prox& prox, double b, double g, double L, double u,
                              double share) {
    if (std::isnan(g)) return std::numeric_limits<double>::quiet_NaN();
    if (L == 0.0) return 0.0;
    return step_distance(prox_step(prox, b, g, L, share), b, u, 0.0).spread;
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

// A group's distance in units of its spreads: the norm of its members' steps (member_step),
// the one aggregation of every group test. Why the norm, not the largest member: a group's
// optimality condition is one on a vector (its penalty's subdifferential is a ball, whose
// distance from the negative gradient is a norm, the same under any rotation of the group's
// columns), while the largest member's step reads a violation spread evenly over k members
// as 1/sqrt(k) of it; the group sweeps measure their change by this norm, so the test speaks
// the units of the tolerance it is held to; and the norm is never below the largest member, so
// a group it passes passes the other as well: no flag becomes looser. NaN wins.
class GroupSteps {
public:
    void add(double v, double u, double h) { add_step(member_step(v, u, h)); }
    // a member's step already in units of its spread
    void add_step(double s) { sum2_ += s * s; }
    double norm() const { return std::sqrt(sum2_); }

private:
    double sum2_ = 0.0;
};

// A group's violation on the gradient scale from its short proximal step of length t:
// ||z - b|| / t, z its members' proximal end point and b their coefficients. NaN wins.
inline double group_violation(std::span<const double> z, std::span<const double> b, double t) {
    double s = 0.0;
    for (std::size_t k = 0; k < z.size(); ++k) s += (z[k] - b[k]) * (z[k] - b[k]);
    return std::sqrt(s) / t;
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

// The inner tolerance at which a term settles within kRelativeSlack of its `level`: a last
// change c of a term of curvature `lip` and spread `spread` leaves about lip c / spread on the
// gradient scale.
inline double level_tol(double level, double spread, double lip) {
    return kRelativeSlack * level * spread / lip;
}

// A settled Newton step of a path past the path's floor (kMinTolShare of the caller's
// tolerance) that is still short of its terms' levels solves on alone, at kResolveTolStep times
// its own tolerance each time, down to kTolStep of the tolerance its terms' levels ask
// (level_tol over the working terms, formed once, where the floor is first passed).
struct PastFloor {
    double floor = -1.0;
    // whether a solve at `tol` may still go on (before the level is formed: yes)
    bool open(double tol) const { return floor < 0.0 || tol > floor; }
    // the same, forming the floor from `terms_tol()` (the working terms' least level_tol)
    template <class TermsTol>
    bool room(double tol, const TermsTol& terms_tol) {
        if (floor < 0.0) floor = kTolStep * terms_tol();
        return tol > floor;
    }
};

// Settle and retry, a solve's part: while `r` met its tolerance at a point that is not
// stationary (`stationary(r)` false), it is marked unconverged and solved on within what is left
// of `max_iter` (`spent` sweeps gone) at a tolerance kResolveTolStep times tighter each time,
// at most `max_rounds` times: `resolve(r, tol, budget)` solves on from r's point and returns
// the sweeps it took. A solve whose tolerance is not positive is never met again.
template <class Result, class Stationary, class Resolve>
void settle_and_retry(Result& r, double tol, std::size_t max_iter, std::size_t& spent,
                      const Stationary& stationary, const Resolve& resolve,
                      std::size_t max_rounds = std::numeric_limits<std::size_t>::max()) {
    std::size_t rounds = 0;
    while (r.converged && !stationary(r)) {
        r.converged = false;
        if (spent >= max_iter || !(tol > 0.0) || rounds++ == max_rounds) return;
        tol *= kResolveTolStep;
        spent += resolve(r, tol, max_iter - spent);
    }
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
