// Generalized linear losses as the proximal-Newton solvers see them. At coefficients beta a loss
// returns its working response z and working weights w (one entry per design row, not divided
// by n): the weighted least squares sum_i w_i (x_i . b - z_i)^2 / (2n) is the loss's quadratic
// model at beta up to a constant, and its gradient at beta is the gradient of the mean loss.
#pragma once

#include <limits>
#include <memory>
#include <optional>
#include <span>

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

// A loss's quadratic model at a point beta with its full curvature H in eta, for a loss whose
// working weights only approximate H (Cox: the risk sets couple the samples). A Datafit over
// the residual r = X b - X beta: value (g . r + r^T H r / 2) / n, g the gradient of the summed
// loss in eta at beta. Its gradients read what settle() last computed from r: the solvers call
// settle after every change of r (init_residual settles the residual it returns).
class CurvatureModel : public Datafit {
public:
    // X_g^T H X_g / n over the columns `members`: k x k, column-major
    virtual Matrix group_curvature(const DesignMatrix& X,
                                   std::span<const std::size_t> members) const = 0;
    // r += d X[:, j] and what the gradients read with it (default: the update, then settle)
    virtual void update(const DesignMatrix& X, std::size_t j, double d, std::span<double> r) const {
        X.col_axpy(j, d, r);
        settle(r);
    }
    // The gradients of the columns `members` at r into out, and r += X_g d for their changes d
    // with what the gradients read (defaults: column by column)
    virtual void group_grad(const DesignMatrix& X, std::span<const std::size_t> members, VecView r,
                            double* out) const {
        for (std::size_t c = 0; c < members.size(); ++c) out[c] = coord_grad(X, members[c], r);
    }
    virtual void group_update(const DesignMatrix& X, std::span<const std::size_t> members,
                              const double* d, std::span<double> r) const {
        for (std::size_t c = 0; c < members.size(); ++c)
            if (d[c] != 0.0) update(X, members[c], d[c], r);
    }
    // Groups of at least this many members are updated without per-column products (their
    // update moves r alone and the gradients' vector is formed again when next read), so a
    // solve prepares none for them (default: every group takes the products).
    virtual std::size_t refreshed_group_size() const {
        return std::numeric_limits<std::size_t>::max();
    }
    // Readies the model's per-column products for the given columns before a solve sweeps
    // them (default: nothing; they are formed as the sweeps first ask).
    virtual void prepare_columns(const DesignMatrix& /*X*/,
                                 std::span<const std::size_t> /*cols*/) const {}
    // Takes over what `previous`, a model of the same loss and design at another point, kept
    // that does not depend on the point (default: nothing), so a Newton step's model does not
    // copy again the columns the last step's copied.
    virtual void continue_from(const CurvatureModel& /*previous*/) const {}
    // The linear predictor the model was built at (default: none), and a factor c such that
    // this model's curvature is at most c times that of the loss's model built at `base_eta`
    // (X^T H X <= c X^T H_base X for every X), or none where no such bound is known (the
    // default): step constants built for one Newton step's model then serve the next ones.
    virtual std::span<const double> linear_predictor() const { return {}; }
    virtual std::optional<double> curvature_ratio(std::span<const double> /*base_eta*/) const {
        return std::nullopt;
    }
};

class GlmDatafit {
public:
    virtual ~GlmDatafit() = default;

    // (z, w) at beta; w includes the sample weights
    virtual WorkingResponse surrogate_at(const DesignMatrix& X, VecView beta) const = 0;
    // mean loss at beta: sum over the samples / n (no penalty, no normalisation by weights)
    virtual double loss(const DesignMatrix& X, VecView beta) const = 0;
    // Whether the loss falls strictly along the ray c * beta for every c >= 1 (so no point of
    // the ray minimises it): a logistic fit that separates its classes. Default: never.
    virtual bool falls_along_ray(const DesignMatrix& /*X*/, VecView /*beta*/) const {
        return false;
    }
    // Whether the loss falls along column j from every point: it never rises and somewhere
    // strictly falls along beta + c sign e_j as c grows (sign = +1 or -1), so where the penalty
    // is flat along that ray no point of it minimises loss + penalty. Default: never claimed.
    virtual bool falls_along_column(const DesignMatrix& /*X*/, std::size_t /*j*/,
                                    double /*sign*/) const {
        return false;
    }
    // Whether falls_along_ray can hold at some beta (a Newton step may then be a march
    // towards separation). Default: never.
    virtual bool may_fall_along_ray() const { return false; }
    // Whether the working weights are the loss's own curvature where that can fall to about
    // zero (no majorizer's margin): the model's coordinate problems under a nonconvex penalty
    // may then be far from convex. Default: no.
    virtual bool curvature_may_vanish() const { return false; }
    // The unit of the linear predictor: 1 where it is dimensionless (logistic, Poisson, Cox,
    // multinomial; the default), the response's spread where the predictor is in the response's
    // units (Huber). The Newton paths measure every step and stationarity residual in column
    // spreads over this unit, so a response and its loss's parameters scaled by c take the same
    // steps and sweeps at every c.
    virtual double predictor_unit() const { return 1.0; }
    // The quadratic model at beta with the exact curvature, for a Newton step that should
    // converge quadratically where the working weights' model does not; null (the default)
    // where the working response's model is the loss's own second-order model.
    virtual std::shared_ptr<const CurvatureModel> exact_model(const DesignMatrix& /*X*/,
                                                              VecView /*beta*/) const {
        return nullptr;
    }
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
