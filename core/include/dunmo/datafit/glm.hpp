// Generalized linear losses as the proximal-Newton solvers see them. At coefficients beta a loss
// returns its working response z and working weights w (one entry per design row, not divided
// by n): the weighted least squares sum_i w_i (x_i . b - z_i)^2 / (2n) is the loss's quadratic
// model at beta up to a constant, and its gradient at beta is the gradient of the mean loss.
#pragma once

#include "dunmo/array.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/design_matrix.hpp"

namespace dunmo::datafit {

// The pair (working response, working weights) of one proximal-Newton step.
struct WorkingResponse {
    Vector z;
    Vector w;
    // Nonzero: the rows are tied in this many samples (see least_squares.hpp), the model of a
    // loss that ignores a shift shared by a sample's rows.
    std::size_t tied_samples = 0;
};

class GlmDatafit {
public:
    virtual ~GlmDatafit() = default;

    // (z, w) at beta; w includes the sample weights
    virtual WorkingResponse surrogate_at(const DesignMatrix& X, VecView beta) const = 0;
    // mean loss at beta: sum over the samples / n (no penalty, no normalisation by weights)
    virtual double loss(const DesignMatrix& X, VecView beta) const = 0;
    // Whether the loss falls strictly along the ray c * eta for every c >= 1, eta = X beta
    // (so no point of the ray minimises it): a logistic fit that separates its classes.
    virtual bool falls_along_ray(VecView /*eta*/) const { return false; }
};

// Smallest working weight of a sample: where a fit saturates the curvature goes to 0 and the
// working response (y - mu) / w would blow up.
inline constexpr double kWeightFloor = 1e-6;

// The weighted least-squares subproblem of one Newton step: LeastSquares(y = z, weights = w),
// tied as the working response says.
inline LeastSquares to_least_squares(WorkingResponse s) {
    return LeastSquares(std::move(s.z), std::move(s.w), s.tied_samples);
}

// d mean loss / d beta at the point the working response was taken: X^T (w * (eta - z)) / n,
// with n the design's row count (the multinomial loss scales its weights so this holds too).
Vector glm_gradient(const DesignMatrix& X, VecView beta, const WorkingResponse& s);

}  // namespace dunmo::datafit
