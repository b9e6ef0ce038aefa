// The per-pass outer check of the scalar path driver: violators outside the working set, the
// largest proximal step, the duality gap against the best dual point (the current residual's
// and an extrapolated candidate's) and the features it proves inactive. Written for
// LeastSquares with residual r = X . beta - y.
#pragma once

#include <optional>
#include <span>

#include "dunmo/datafit/datafit.hpp"
#include "dunmo/penalty/penalty.hpp"

namespace dunmo::solver {

using datafit::Datafit;
using design::DesignMatrix;
using penalty::Penalty;

// Result of one outer check.
struct OuterState {
    std::optional<double> gap;   // duality gap against best_dual, >= 0; absent when unsound
    IndexVector violators;       // features outside the working set whose prox step exceeds tol
                                 // or whose relative violation exceeds kRelativeSlack
    IndexVector safe_drops;      // penalized zero features proved inactive (gap-safe sphere)
    double max_prox_step = 0.0;  // largest step over features with L_j > 0; NaN if any is
    // largest violation on the gradient scale over its term's level lambda w_j (a short step's:
    // step_distance's relative measure); 0 at lambda 0, NaN where a step is
    double max_relative = 0.0;
};
// (a feature's step is its coordinate_step, in units of the columns' spreads u as the sweeps
// measure changes, in raw units where none are given)

// An extrapolated point offered to the outer check as a second dual candidate; its gradient
// (X^T r / n, linear in r, so the same combination of the history's gradients) saves a product
// with X when given.
struct ExtrapolatedPoint {
    VecView residual;
    VecView beta;
    std::optional<VecView> gradient;
};

// Orthogonal projection of residuals off the columns of the unpenalized features U:
// u = r - X_U (X_U^T X_U)^{-1} X_U^T r. The lasso-form dual point must satisfy X_U^T theta = 0,
// which the plain residual does only at the optimum. Built once per set U and reused.
class FreeColumnProjection {
public:
    static constexpr std::size_t kMaxColumns = 256;

    // Factors X_U^T X_U for the given columns (ascending).
    void reset(const DesignMatrix& X, IndexVector cols);
    const IndexVector& columns() const { return cols_; }
    // False when the columns are too many or numerically dependent: then no gap is reported.
    bool usable() const { return usable_; }
    // u = r - X_U c; the coefficients c are added to `coef` when given (length k).
    Vector project(const DesignMatrix& X, VecView r, Vector* coef = nullptr) const;
    // X^T u / n from g = X^T r / n and the coefficients c of u = r - X_U c: g - X^T X_U c / n,
    // with X^T X_U formed once per set U (a product with X per free column instead of one
    // per projected point).
    Vector projected_gradient(const DesignMatrix& X, const Vector& g, const Vector& coef) const;

private:
    IndexVector cols_;
    Matrix chol_;                        // lower Cholesky factor of X_U^T X_U (column-major)
    mutable std::vector<Vector> cross_;  // X^T x_u for each free column u, formed when first asked
    bool usable_ = true;
};

// One outer check at (beta, residual). best_dual is raised by the current dual point and by
// the candidate; `projection` caches the unpenalized-column projection between calls (may be
// null: then it is built on the spot when needed); `gradient`, when given, is the datafit's
// full_grad at `residual`; `spreads` the columns' spreads (all p, or empty). `known`, where not
// empty, marks the entries of `gradient` that were read: the others are zeros that a bound
// certified to stay zero under `penalty` (their steps 0, never violators nor dropped).
OuterState compute_outer_state(const DesignMatrix& X, const Datafit& datafit,
                               const Penalty& penalty, VecView beta, VecView residual,
                               double lambda, double tol, std::span<const std::size_t> working_set,
                               VecView lipschitz, const std::optional<ExtrapolatedPoint>& candidate,
                               double& best_dual, FreeColumnProjection* projection = nullptr,
                               std::optional<VecView> gradient = std::nullopt,
                               std::span<const double> spreads = {},
                               std::span<const char> known = {});

}  // namespace dunmo::solver
