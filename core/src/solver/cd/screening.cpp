// Screening rules of the scalar path driver.
// Legend: g gradient X^T r / n, w penalty weights, n rows, p features.
#include "solver/cd/screening.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "dunmo/blas.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "solver/cd/screen_args.hpp"
#include "dunmo/solver/cd/coordinate_descent.hpp"

namespace dunmo::solver {

using detail::check_len;
using detail::gradient_at;
using detail::kInf;

namespace {

// The count feeds the working-set targets of max(2 nnz, min_working_set) in both screens below.
std::size_t count_nonzero(VecView beta, std::size_t p) {
    std::size_t nnz = 0;
    for (std::size_t j = 0; j < p; ++j) nnz += beta[j] != 0.0;  // NaN counts as non-zero
    return nnz;
}

// The screening score |g_j| / w_j: +inf for a non-zero or unpenalized feature, -inf for NaN
// (a NaN score never enters ahead of a number).
Vector screening_scores(VecView g, VecView weights, VecView beta, std::size_t p) {
    Vector score(p);
    for (std::size_t j = 0; j < p; ++j) {
        // A NaN weight fails the <= 0 test, so its score is NaN and is mapped to -inf, ranking it
        // after every number.
        const double s =
            (weights[j] <= 0.0 || beta[j] != 0.0) ? kInf : std::fabs(g[j]) / weights[j];
        score[j] = std::isnan(s) ? -kInf : s;
    }
    return score;
}

// The k (1 <= k < p) features of highest score, ascending; equal scores by lower index, so the
// choice is deterministic.
IndexVector top_scores(const Vector& score, std::size_t k) {
    IndexVector all(score.size());
    std::iota(all.begin(), all.end(), std::size_t{0});
    // Strict ordering: higher score first, then lower index. For scores {3, inf, 3, 1} and k = 2
    // it picks indices 1 and 0, returned as {0, 1}.
    const auto before = [&](std::size_t a, std::size_t b) {
        return score[a] > score[b] || (score[a] == score[b] && a < b);
    };
    // Placing the rank k - 1 element also puts every better-ranked index before it. So the first k
    // entries are the top k, in no order until the sort. k must be at least 1.
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k - 1), all.end(),
                     before);
    all.resize(k);
    std::sort(all.begin(), all.end());
    return all;
}

IndexVector all_features(std::size_t p) {
    IndexVector all(p);
    std::iota(all.begin(), all.end(), std::size_t{0});
    return all;
}

}  // namespace

IndexVector priority_rule_screen(const DesignMatrix& X, const Datafit& datafit, VecView residual,
                                 VecView weights, VecView beta, std::size_t min_working_set,
                                 std::optional<VecView> gradient) {
    const std::size_t p = X.n_features();
    check_len(weights.size(), p, "weights");
    check_len(beta.size(), p, "beta");
    // Example: nnz 5, min_working_set 8 and p 100 give target 10 and k 10.
    const std::size_t target = std::max(2 * count_nonzero(beta, p), min_working_set);
    const std::size_t k = std::min(p, target);
    if (k == 0) return {};
    // Every feature is wanted, so the gradient product with X is skipped.
    if (target >= p) return all_features(p);
    const Vector g = gradient_at(X, datafit, residual, gradient);
    return top_scores(screening_scores(g, weights, beta, p), k);
}

IndexVector strong_rule_screen(VecView gradient, VecView weights, VecView beta, double lambda,
                               double lambda_prev, std::size_t min_working_set) {
    const std::size_t p = gradient.size();
    check_len(weights.size(), p, "weights");
    check_len(beta.size(), p, "beta");
    const Vector score = screening_scores(gradient, weights, beta, p);
    // (a NaN threshold passes no zero feature)
    const double threshold = 2.0 * lambda - lambda_prev;
    std::size_t forced = 0, strong = 0;
    for (double s : score) {
        forced += s == kInf;
        // forced counts the +inf scores (non-zero or unpenalized). strong counts those plus the
        // candidates above the threshold.
        strong += s == kInf || s >= threshold;
    }
    const std::size_t cap = std::max(2 * count_nonzero(beta, p), min_working_set);
    // Example: p 100, nnz 3, forced 4, strong 12, min_working_set 5 give cap 6 and k = max(6, 5,
    // 4) = 6. That is all 4 forced features plus the 2 best candidates. k never falls below
    // forced, so no +inf feature is cut.
    const std::size_t k = std::min(p, std::max({std::min(strong, cap), min_working_set, forced}));
    if (k == 0) return {};
    // k < p from here, as top_scores requires.
    if (k == p) return all_features(p);
    return top_scores(score, k);
}

void add_path_predicted(IndexVector& ws, VecView gradient, VecView gradient_older, VecView weights,
                        VecView beta, double lambda, double lambda_prev, double lambda_older,
                        std::size_t room) {
    const std::size_t p = gradient.size();
    check_len(gradient_older.size(), p, "older gradient");
    check_len(weights.size(), p, "weights");
    check_len(beta.size(), p, "beta");
    // t is the new step relative to the last one. For lambdas 1.0, 0.9, 0.81 it is -0.09 / -0.1 =
    // 0.9, giving the predicted gradient g + 0.9 (g - g_older).
    const double t = (lambda - lambda_prev) / (lambda_prev - lambda_older);
    if (!(t > 0.0 && t <= 4.0) || room == 0) return;  // (NaN too)
    std::vector<char> in(p, 0);
    for (std::size_t j : ws) in[j] = 1;
    IndexVector add;
    Vector score(p, 0.0);
    for (std::size_t j = 0; j < p; ++j) {
        // Members of ws, non-zero features and weights that are not positive (or NaN) are never
        // predicted, so nothing is added twice.
        if (in[j] || beta[j] != 0.0 || !(weights[j] > 0.0)) continue;
        const double g = gradient[j] + t * (gradient[j] - gradient_older[j]);
        score[j] = std::fabs(g) / weights[j];
        // (a NaN score adds nothing)
        if (score[j] >= kPredictMargin * lambda) add.push_back(j);
    }
    if (add.empty()) return;
    // Only the `room` highest predicted scores join; equal scores keep the lower index.
    if (add.size() > room) {
        std::partial_sort(add.begin(), add.begin() + static_cast<std::ptrdiff_t>(room), add.end(),
                          [&](std::size_t a, std::size_t b) {
                              return score[a] > score[b] || (score[a] == score[b] && a < b);
                          });
        add.resize(room);
    }
    ws.insert(ws.end(), add.begin(), add.end());
    std::sort(ws.begin(), ws.end());
}

IndexVector gap_safe_screen(const DesignMatrix& X, const Datafit& datafit, VecView residual,
                            VecView beta, VecView weights, double lambda,
                            std::optional<VecView> gradient) {
    const std::size_t p = X.n_features();
    check_len(weights.size(), p, "weights");
    check_len(beta.size(), p, "beta");
    const auto n = static_cast<double>(X.n_samples());
    const Vector g = gradient_at(X, datafit, residual, gradient);
    // S is the largest |g_j| / (lambda w_j) over penalized features. K = 1 / S when S > 1 scales
    // the gradient back to at most the penalty levels.
    double S = 0.0;
    for (std::size_t j = 0; j < p; ++j)
        if (weights[j] > 0.0) {
            const double v = std::fabs(g[j]) / (lambda * weights[j]);
            if (v > S) S = v;  // NaN ignored
        }
    const double K = S > 1.0 ? 1.0 / S : 1.0;
    const double I = blas::ddot(residual.size(), residual.data(), residual.stride(),
                                residual.data(), residual.stride());
    double W = 0.0, C = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
        if (weights[j] > 0.0) W += weights[j] * std::fabs(beta[j]);  // NaN weight counts as 0
        C += beta[j] * g[j];
    }
    const double P = I / (2.0 * n) + lambda * W;
    const double D = (1.0 - K / 2.0) * K * (I / n) - K * C;
    const double diff = P - D;
    // The sphere radius comes from the duality gap; a negative gap counts as zero.
    const double rho = std::sqrt(2.0 * (diff > 0.0 ? diff : 0.0) / n);  // NaN counts as 0
    IndexVector keep;
    for (std::size_t j = 0; j < p; ++j) {
        const double w = weights[j];
        // A penalized zero feature is dropped only where lambda w_j exceeds rho ||x_j|| + K |g_j|.
        // Example: lambda w_j 1, rho ||x_j|| 0.3, K 1 and |g_j| 0.5 give 0.8 < 1, so the feature
        // is dropped.
        if (w <= 0.0 || beta[j] != 0.0 ||
            lambda * w <= rho * std::sqrt(X.col_sq_norm(j)) + K * std::fabs(g[j]))
            keep.push_back(j);
    }
    return keep;
}

}  // namespace dunmo::solver
