// The loss as coordinate descent sees it, over a residual r kept current by the solver
// (for least squares r = X . beta - y). One virtual call per coordinate, never per element.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "dunmo/array.hpp"
#include "dunmo/design/design_matrix.hpp"

namespace dunmo::datafit {

using design::DesignMatrix;

class Datafit {
public:
    virtual ~Datafit() = default;

    // loss value at residual r
    virtual double value(VecView r) const = 0;
    // residual at beta (owned)
    virtual Vector init_residual(const DesignMatrix& X, VecView beta) const = 0;
    // d loss / d beta_j at residual r
    virtual double coord_grad(const DesignMatrix& X, std::size_t j, VecView r) const = 0;
    // full gradient (p entries); default: the first p entries of r
    virtual Vector full_grad(const DesignMatrix& X, VecView r) const;
    // Lipschitz constant of d loss / d beta_j
    virtual double coord_lipschitz(const DesignMatrix& X, std::size_t j) const = 0;
    // per-row sample weights, if any (a view into the loss)
    virtual std::optional<VecView> sample_weights() const = 0;
    // lasso-form dual objective at dual scale s (absent by default)
    virtual std::optional<double> lasso_dual_obj(const DesignMatrix& X, VecView beta, VecView r,
                                                 VecView g, double s) const;
    // Brings a residual the solver has just changed back to the form the gradients read (a
    // linear projection; nothing for every loss but the tied least-squares model, see
    // least_squares.hpp). Coordinate and block descent call it after each residual update.
    virtual void settle(std::span<double> /*r*/) const {}
};

}  // namespace dunmo::datafit
