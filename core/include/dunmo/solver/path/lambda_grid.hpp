// The penalty-strength grid: lambda_max of the separable penalties, the log-spaced grid below
// it, and the checks of a caller's lambdas. Every path driver and the covariance estimators
// start here.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "dunmo/array.hpp"
#include "dunmo/datafit/datafit.hpp"
#include "dunmo/design/design_matrix.hpp"

namespace dunmo::solver {

using datafit::Datafit;
using design::DesignMatrix;

// Smallest lambda at which every penalized coefficient is zero (lasso form).
double lambda_max(const DesignMatrix& X, const Datafit& datafit, VecView weights);
// The same at the coefficients whose residual is r: max |coord_grad_j(r)| / w_j over w_j > 0.
// A finite gradient over a weight so small that the ratio overflows leaves no grid: the
// ValueError of throw_lambda_max_overflow(Weights). A gradient of a penalized coefficient that
// is not finite (the data's: too large, or not finite) gives NaN, which lambda_grid refuses.
// Without samples it is 0.
double lambda_max_at(const DesignMatrix& X, const Datafit& datafit, VecView r, VecView weights);
// Why lambda_max is not finite: a weight too small for the gradient, or the gradient itself.
enum class LambdaMaxCause { Weights, Data };
// ValueError "lambda_max is not finite: " and then, for Weights, "the penalty weights (times
// alpha) are too small for the gradient at the null model; use larger weights or give
// lambdas"; for Data, "the gradient at the null model overflows or is undefined (values of x
// or y too large, or not finite); rescale the data or give lambdas".
[[noreturn]] void throw_lambda_max_overflow(LambdaMaxCause cause);
// n values evenly spaced in log scale from lambda_max down to lambda_max * ratio, the first
// exactly lambda_max and the last exactly lambda_max * ratio (0 for a ratio of 0, the values
// between then 0 too); n zeros when lambda_max is 0 (the limit of the grid). The spacing holds
// where lambda_max * ratio underflows: only values below the doubles' range are 0. A ratio
// that is negative, NaN or infinite is the ValueError "lambda_min_ratio must be finite and
// non-negative (got {})"; for n >= 1 a lambda_max that is not finite (NaN or infinite) is the
// ValueError of throw_lambda_max_overflow(Data).
std::vector<double> lambda_grid(std::size_t n, double lambda_max, double lambda_min_ratio);
// A negative, NaN or infinite value among the caller's lambdas (an unbounded or undefined
// objective) is the ValueError "lambdas must be finite and non-negative". Every path driver
// checks given lambdas with it before its first step, after the entry functions' own checks.
void check_lambdas(std::span<const double> lambdas);
// The same for the one lambda of a single fit (the single-lambda and covariance estimators):
// the ValueError "lambda_ must be finite and non-negative", after the caller's own checks.
void check_lambda(double lambda);

namespace detail {
// The strength of the strong rule's test at lambda k: 2 lambda_k - lambda_{k-1} (not below 0,
// not above lambda_k), lambda_0 itself at the start.
double strong_lambda(const std::vector<double>& lambdas, std::size_t k);
}  // namespace detail

}  // namespace dunmo::solver
