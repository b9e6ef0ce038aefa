// Separable penalties, reached by coordinate descent one coordinate at a time.
// lambda_j = lambda * w_j is the effective strength of coefficient j; w_j = 0 leaves it free.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "dunmo/array.hpp"

namespace dunmo::penalty {

class Penalty {
public:
    virtual ~Penalty() = default;

    // penalty value at beta
    virtual double value(VecView beta) const = 0;
    // argmin_b (b - z)^2 / (2t) + pen_j(b)
    virtual double prox_coord(std::size_t j, double z, double t) const = 0;
    // weights used for lambda_max and the dual scale
    virtual VecView weights() const = 0;
    // amount subtracted from the lasso-form dual objective
    virtual double dual_correction(VecView /*beta*/) const { return 0.0; }
    // whether a lasso-form duality gap may be computed for this penalty
    virtual bool has_lasso_form_dual_gap() const { return false; }
};

using PenaltyPtr = std::unique_ptr<const Penalty>;
// Builds the penalty for one lambda.
using PenaltyBuilder = std::function<PenaltyPtr(double lambda)>;

}  // namespace dunmo::penalty
