// Separable penalties, reached by coordinate descent one coordinate at a time.
// lambda_j = lambda * w_j is the effective strength of coefficient j; w_j = 0 leaves it free.
#pragma once

#include <cmath>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "dunmo/array.hpp"

namespace dunmo::penalty {

// The soft threshold sign(z) * max(|z| - s, 0), the proximal map of s |.|.
inline double soft(double z, double s) { return z > s ? z - s : (z < -s ? z + s : 0.0); }

// Coordinate terms c_j |b| + ridge_j b^2 / 2, held as two arrays: their proximal map inline.
struct ShrinkTerms {
    Vector c, ridge;
    // soft-thresholding at t c_j, then the ridge shrinkage (a NaN z stays NaN)
    double prox(std::size_t j, double z, double t) const {
        const double a = std::fabs(z) - t * c[j];
        if (a <= 0.0) return 0.0;
        const double denom = ridge[j] != 0.0 ? t * ridge[j] + 1.0 : 1.0;
        return std::copysign(a, z) / denom;
    }
};

class Penalty {
public:
    virtual ~Penalty() = default;

    // penalty value at beta
    virtual double value(VecView beta) const = 0;
    // the part of value(beta) from the coefficients listed in coords (distinct, each below
    // beta.size()): the only part that differs between two points that agree elsewhere.
    // Nothing when the penalty does not split by coefficient.
    virtual std::optional<double> partial_value(std::span<const std::size_t> /*coords*/,
                                                VecView /*beta*/) const {
        return std::nullopt;
    }
    // argmin_b (b - z)^2 / (2t) + pen_j(b)
    virtual double prox_coord(std::size_t j, double z, double t) const = 0;
    // weights used for lambda_max and the dual scale
    virtual VecView weights() const = 0;

    // Coordinate j's term near b where it is twice differentiable: its first and second
    // derivatives, and whether the term has a kink at zero (a step through zero leaves the
    // piece). `held`: b sits at that kink (a zero coefficient of a penalized term), no
    // derivatives. Nothing (the default) when the penalty has no such form or b or the term's
    // strength is not finite.
    struct SmoothCoord {
        bool held = false;
        double grad = 0.0;
        double hess = 0.0;
        bool kink_at_zero = false;
    };
    virtual std::optional<SmoothCoord> smooth_coord(std::size_t /*j*/, double /*b*/) const {
        return std::nullopt;
    }
    // The largest concavity of coordinate j's term (minus its least second derivative off
    // zero): a coordinate problem (b - z)^2 / (2t) + pen_j(b) is convex for 1 / t above it.
    // 0 (the default) for a convex term.
    virtual double concavity(std::size_t /*j*/) const { return 0.0; }
    // The least coordinate constant the coordinate-descent sweeps use for coefficient j, where
    // floors_curvature() holds (a constant below it takes the step 1 / floor instead: a
    // proximal-gradient step that stays in the piece's basin). Default: none.
    virtual bool floors_curvature() const { return false; }
    virtual double curvature_floor(std::size_t /*j*/) const { return 0.0; }
    // The penalty's terms where each coefficient's is c_j |b| + ridge_j b^2 / 2, with one
    // entry for each coefficient: prox_coord(j, z, t) is then their prox(j, z, t), the same
    // numbers without a virtual call per coordinate. Null (the default) otherwise.
    virtual const ShrinkTerms* shrink_terms() const { return nullptr; }
    // whether a lasso-form duality gap may be computed for this penalty
    virtual bool has_lasso_form_dual_gap() const { return false; }
    // whether the penalty is convex with a kink at zero in every penalized coordinate (the
    // solvers may then keep an extrapolated point in the orthant of the current one)
    virtual bool convex_kinked() const { return false; }

    // Lasso-form dual hooks, asked only when has_lasso_form_dual_gap() holds. The dual point is
    // theta = -s * u / n, u a residual orthogonal to the columns of the unpenalized coefficients
    // and g = X^T u / n its gradient (so g_j = 0 wherever dual_unpenalized(j)).
    // whether coefficient j is unpenalized (its dual constraint is X[:, j] . theta = 0)
    virtual bool dual_unpenalized(std::size_t /*j*/) const { return false; }
    // the scale s in [0, 1] that makes theta dual feasible
    virtual double dual_scale(VecView /*g*/) const { return 1.0; }
    // amount subtracted from the datafit's lasso_dual_obj at scale s: sum_j pen_j^*(s * g_j)
    virtual double dual_correction(VecView /*g*/, double /*s*/) const { return 0.0; }
};

using PenaltyPtr = std::unique_ptr<const Penalty>;
// Builds the penalty for one lambda.
using PenaltyBuilder = std::function<PenaltyPtr(double lambda)>;

}  // namespace dunmo::penalty
