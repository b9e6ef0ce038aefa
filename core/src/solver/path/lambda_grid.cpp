// The penalty-strength grid and the checks of a caller's lambdas.
#include "dunmo/solver/path/lambda_grid.hpp"

#include <cmath>
#include <limits>

#include "dunmo/error.hpp"
#include "dunmo/format.hpp"

namespace dunmo::solver {

double lambda_max(const DesignMatrix& X, const Datafit& datafit, VecView weights) {
    return lambda_max_at(X, datafit, datafit.init_residual(X, Vector(X.n_features(), 0.0)),
                         weights);
}

double lambda_max_at(const DesignMatrix& X, const Datafit& datafit, VecView r, VecView weights) {
    const std::size_t p = X.n_features();
    DUNMO_CHECK(weights.size() >= p, "weights of length {} shorter than {} features",
                weights.size(), p);
    double m = 0.0;
    // no samples: a mean over none (0 / 0) says nothing, and every coefficient stays at zero
    if (X.n_samples() == 0) return m;
    for (std::size_t j = 0; j < p; ++j) {
        if (!(weights[j] > 0.0)) continue;  // unpenalized (or NaN) weights never bind
        const double g = std::fabs(datafit.coord_grad(X, j, r));
        // the data's gradient overflows or is undefined: no grid (lambda_grid says so)
        if (!std::isfinite(g)) return std::numeric_limits<double>::quiet_NaN();
        const double v = g / weights[j];
        if (std::isinf(v)) throw_lambda_max_overflow(LambdaMaxCause::Weights);
        if (v > m) m = v;  // an infinite weight gives 0
    }
    return m;
}

void throw_lambda_max_overflow(LambdaMaxCause cause) {
    if (cause == LambdaMaxCause::Weights)
        throw ValueError(
            "lambda_max is not finite: the penalty weights (times alpha) are too small for the "
            "gradient at the null model; use larger weights or give lambdas");
    throw ValueError(
        "lambda_max is not finite: the gradient at the null model overflows or is undefined "
        "(values of x or y too large, or not finite); rescale the data or give lambdas");
}

std::vector<double> lambda_grid(std::size_t n, double lambda_max, double lambda_min_ratio) {
    // a NaN or negative ratio would make a NaN grid (log of a negative number)
    if (!(lambda_min_ratio >= 0.0 && std::isfinite(lambda_min_ratio)))
        throw ValueError(
            format("lambda_min_ratio must be finite and non-negative (got {})", lambda_min_ratio));
    if (n == 0) return {};
    // (an overflowing ratio of gradient to weight is refused where it is taken)
    if (!std::isfinite(lambda_max)) throw_lambda_max_overflow(LambdaMaxCause::Data);
    if (n == 1) return {lambda_max};
    if (n > std::vector<double>().max_size())
        throw ValueError(format("n_lambdas {} is too large", n));
    std::vector<double> out;
    try {
        out.assign(n, 0.0);
    } catch (const std::bad_alloc&) {
        throw_out_of_memory(n, sizeof(double), format("{} lambda values", n));
    }
    // lambda_max = 0 has no log scale: the grid's limit is all zeros
    if (lambda_max == 0.0) return out;
    // The log of the last value as a sum of logs: lambda_max * ratio may underflow to 0 (tiny
    // data, a tiny ratio) while the values between are doubles, which its log of -inf would
    // make 0. Only values below the doubles' range come out 0.
    const double a = std::log(lambda_max);
    const double b = a + std::log(lambda_min_ratio);
    const auto d = static_cast<double>(n - 1);
    for (std::size_t i = 1; i + 1 < n; ++i)
        out[i] = std::exp(a + (static_cast<double>(i) / d) * (b - a));
    // the ends exactly: a ratio of 0 has no logarithm (0 * -inf would make the first NaN)
    out[0] = lambda_max;
    out[n - 1] = lambda_max * lambda_min_ratio;
    return out;
}

void check_lambdas(std::span<const double> lambdas) {
    for (double v : lambdas)
        if (!(v >= 0.0 && std::isfinite(v)))
            throw ValueError("lambdas must be finite and non-negative");
}

void check_lambda(double lambda) {
    if (!(lambda >= 0.0 && std::isfinite(lambda)))
        throw ValueError("lambda_ must be finite and non-negative");
}

namespace detail {

double strong_lambda(const std::vector<double>& lambdas, std::size_t k) {
    const double lam = lambdas[k];
    if (k == 0) return lam;
    // a rising lambda keeps its own test; a strength below zero is none at all
    return std::fmin(lam, std::fmax(0.0, 2.0 * lam - lambdas[k - 1]));
}

}  // namespace detail

}  // namespace dunmo::solver
