// What a Newton step of the proximal-Newton loop is (NewtonStep and the optional members the loop
// asks for), what its inner solve returns, and the working response a test keeps for the step
// that starts where it was taken.
#pragma once

#include <cmath>
#include <concepts>
#include <optional>
#include <span>
#include <vector>

#include "dunmo/datafit/glm.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/design_matrix.hpp"
#include "solver/path/stationarity.hpp"

namespace dunmo::solver::detail {

using datafit::GlmDatafit;
using design::DesignMatrix;

// folds |a - b| into the running maximum m; a NaN difference is flagged, never compared
inline void fold_change(double a, double b, double& m, bool& nan) {
    const double d = std::fabs(a - b);
    if (std::isnan(d))
        nan = true;
    else if (d > m)
        m = d;
}
// Largest |a_j - b_j|; `nan` is set when some difference is NaN.
double max_abs_change(std::span<const double> a, std::span<const double> b, bool& nan);

// Reservation for a count the caller chose: small, the vector grows past it.
inline std::size_t small_reserve(std::size_t n) { return n < 16 ? n : 16; }

// What one inner solve of a Newton step returns.
struct InnerSolve {
    Vector beta;
    std::size_t iters = 0;
    bool converged = false;
    // whether its tolerance could be met (positive): a solve held to one that cannot never
    // lets its lambda converge
    bool meetable = true;
};

// A Newton step strategy (ScalarStep, scalar_step.hpp; GroupStep, block_step.hpp):
//   prepare(beta)          the penalty of this step (re-weighting happens here)
//   penalty_value(b)       this step's penalty at b (the loop adds the loss)
//   solve(model, beta)     minimizes the penalized model from beta
//   change(a, b, nan)      the step's size
//   stationarity(model, beta)   beta's distance from the optimality conditions
//                          (path/stationarity.hpp: Distance) on the model
// The members a step may have, each a concept below that the loop asks for with if constexpr.
template <class Step>
concept NewtonStep = requires(Step& step, const Vector& b, const datafit::LeastSquares& model,
                              bool& nan) {
    step.prepare(b);
    { step.penalty_value(b) } -> std::convertible_to<double>;
    { step.solve(model, b) } -> std::same_as<InnerSolve>;
    { step.change(b, b, nan) } -> std::convertible_to<double>;
    { step.stationarity(model, b) } -> std::same_as<Distance>;
};
// check_loss: whether a settled step must leave the loss itself stationary (stationarity_at)
template <class Step>
concept ChecksLoss = requires(const Step& st) {
    { st.check_loss } -> std::convertible_to<bool>;
};
// stationarity_bound(model, at, b): a bound on the loss's distance at b from the solve of model
// that ended there, without reading a column (unknown where it has none)
template <class Step>
concept BoundsStationarity = requires(const Step& st, const datafit::LeastSquares& model,
                                      const datafit::WorkingResponse& at, const Vector& b) {
    { st.stationarity_bound(model, at, b) } -> std::same_as<Distance>;
};
// flat_past(j, b, scratch): whether the penalty's term of coefficient j stays as it is when b_j
// doubles, from that term alone (none where it cannot tell)
template <class Step>
concept TellsFlatTerms = requires(const Step& st, const Vector& b, Vector& scratch) {
    { st.flat_past(std::size_t{0}, b, scratch) } -> std::same_as<std::optional<bool>>;
};
// keep_basin() / leave_basin(): the next solve keeps to the current basin of a nonconvex
// penalty (false: it already does, or the penalty is convex), and stops keeping to it
template <class Step>
concept KeepsBasin = requires(Step& st) {
    { st.keep_basin() } -> std::convertible_to<bool>;
    st.leave_basin();
};
// reweights(): whether each step re-weights its penalty (its size then holds the re-weighting's
// move as well as the distance to the optimum)
template <class Step>
concept Reweights = requires(const Step& st) {
    { st.reweights() } -> std::convertible_to<bool>;
};
// moving(): the coordinates that can move (null: all)
template <class Step>
concept NamesMoving = requires(const Step& st) {
    { st.moving() } -> std::convertible_to<const std::vector<std::size_t>*>;
};
// set_inner_tol(t): inner solves forced to a share of the last change
template <class Step>
concept TakesInnerTol = requires(Step& st, double t) {
    st.set_inner_tol(t);
};
// set_exact_model(m) and wants_exact_model(): the loss's exact curvature model
template <class Step>
concept TakesExactModel = requires(Step& st) {
    st.set_exact_model(nullptr);
    { st.wants_exact_model() } -> std::convertible_to<bool>;
};
// outer_acceleration(): Anderson over the Newton iterates
template <class Step>
concept AcceleratesOuter = requires(const Step& st) {
    { st.outer_acceleration() } -> std::convertible_to<bool>;
};
// rescales_along_step(): a full step on the working weights' model may go on to where the loss's
// own curvature along it puts the minimum (rescaled_step)
template <class Step>
concept RescalesAlongStep = requires(const Step& st) {
    { st.rescales_along_step() } -> std::convertible_to<bool>;
};
// probes(): a screened solve starts with a probing round
template <class Step>
concept Probes = requires(const Step& st) {
    { st.probes() } -> std::convertible_to<bool>;
};

// The loss's working response at a point a stationarity test (or a screen's full check) took it
// at, for the Newton step that starts there (one pass over the data, not two).
struct KeptResponse {
    std::optional<datafit::WorkingResponse> s;
    Vector beta;
    // the response at b where it was kept there (and no longer kept), else taken anew
    datafit::WorkingResponse take(const DesignMatrix& X, const GlmDatafit& datafit,
                                  const Vector& b) {
        std::optional<datafit::WorkingResponse> k = std::move(s);
        s.reset();
        if (k && b == beta) return std::move(*k);
        return datafit.surrogate_at(X, b);
    }
};

}  // namespace dunmo::solver::detail
