// Screening rules of the scalar path driver: the priority, strong and gap-safe rules that choose
// a lambda's working set, and the path prediction that adds the features about to join. Written
// for LeastSquares with residual r = X . beta - y.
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
void add_path_predicted(IndexVector& ws, VecView gradient, VecView gradient_older, VecView weights,
                        VecView beta, double lambda, double lambda_prev, double lambda_older,
                        std::size_t room);

// The GapSafe rule's first working set: a lasso gap-safe sphere test (Fercoq et al. 2015) that
// treats the penalty as lambda sum_j w_j |beta_j|; returns the features kept, ascending.
IndexVector gap_safe_screen(const DesignMatrix& X, const Datafit& datafit, VecView residual,
                            VecView beta, VecView weights, double lambda,
                            std::optional<VecView> gradient = std::nullopt);
}  // namespace dunmo::solver
