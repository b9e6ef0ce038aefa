// Screening rules and the per-pass outer check of the scalar path driver: the priority rule and
// the gap-safe sphere test that choose a lambda's first working set, the outer check (violators,
// largest proximal step, duality gap, safe drops) and the extrapolated pair that serves the gap
// as a second dual candidate. Written for LeastSquares with residual r = X . beta - y.
#pragma once

#include <optional>
#include <span>
#include <utility>

#include "dunmo/datafit/datafit.hpp"
#include "dunmo/penalty/penalty.hpp"

namespace dunmo::solver {

using datafit::Datafit;
using design::DesignMatrix;
using penalty::Penalty;

// Result of one outer check.
struct OuterState {
    std::optional<double> gap;  // duality gap against best_dual, >= 0; absent when unsound
    IndexVector violators;      // features outside the working set whose prox step exceeds tol
    IndexVector safe_drops;     // penalized zero features proved inactive (gap-safe sphere)
    double max_prox_step = 0.0; // largest |prox step| over features with L_j > 0; NaN if any is
};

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
    Matrix chol_;  // lower Cholesky factor of X_U^T X_U (column-major)
    mutable std::vector<Vector> cross_;  // X^T x_u for each free column u, formed when first asked
    bool usable_ = true;
};

// The Strong rule's first working set: every non-zero or unpenalized feature plus the penalized
// zero features of largest |g_j| / w_j, max(2 nnz, min_working_set) features in all, ascending.
// `gradient`, when given, is the datafit's full_grad at `residual` (saves a product with X).
IndexVector priority_rule_screen(const DesignMatrix& X, const Datafit& datafit, VecView residual,
                                 VecView weights, VecView beta, std::size_t min_working_set,
                                 std::optional<VecView> gradient = std::nullopt);

// The working set of a lambda that follows a solved one (the sequential strong rule of
// Tibshirani et al. 2012, ranked): the features of priority_rule_screen's ranking whose score
// |g_j| / w_j at the previous solution reaches 2 lambda - lambda_prev, at most max(2 nnz,
// min_working_set) of them, highest scores first; then at least min_working_set features and
// every non-zero or unpenalized one (they score +inf); ascending. `gradient` is the datafit's
// full_grad at the previous lambda's solution.
IndexVector strong_rule_screen(VecView gradient, VecView weights, VecView beta, double lambda,
                               double lambda_prev, std::size_t min_working_set);

// Adds to a working set (ascending, as the rules above return it) the penalized zero features
// outside it whose gradient, extrapolated linearly along the path from the last two solutions
// (`gradient` at lambda_prev, `gradient_older` at lambda_older), reaches kPredictMargin lambda
// w_j at lambda; at most `room` of them, highest predicted scores first; keeps ws ascending. On
// ill-conditioned designs the gradients move faster than the strong rule allows for and a
// lambda's checks found a few violators at a time, each costing a solve; the extrapolation
// sees them coming. Nothing is added for a step beyond 4 times the last one (no path to follow).
inline constexpr double kPredictMargin = 0.9;
void add_path_predicted(IndexVector& ws, VecView gradient, VecView gradient_older,
                        VecView weights, VecView beta, double lambda, double lambda_prev,
                        double lambda_older, std::size_t room);

// The GapSafe rule's first working set: a lasso gap-safe sphere test (Fercoq et al. 2015) that
// treats the penalty as lambda sum_j w_j |beta_j|; returns the features kept, ascending.
IndexVector gap_safe_screen(const DesignMatrix& X, const Datafit& datafit, VecView residual,
                            VecView beta, VecView weights, double lambda,
                            std::optional<VecView> gradient = std::nullopt);

// One outer check at (beta, residual). best_dual is raised by the current dual point and by
// the candidate; `projection` caches the unpenalized-column projection between calls (may be
// null: then it is built on the spot when needed); `gradient`, when given, is the datafit's
// full_grad at `residual`.
OuterState compute_outer_state(const DesignMatrix& X, const Datafit& datafit,
                               const Penalty& penalty, VecView beta, VecView residual,
                               double lambda, double tol, std::span<const std::size_t> working_set,
                               VecView lipschitz, const std::optional<ExtrapolatedPoint>& candidate,
                               double& best_dual, FreeColumnProjection* projection = nullptr,
                               std::optional<VecView> gradient = std::nullopt);

}  // namespace dunmo::solver
