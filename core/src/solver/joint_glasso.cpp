// Joint graphical lasso by ADMM with residual balancing, and Newton solves on the sparse
// iterate's nonzero pattern: during the iterations, once the pattern holds (a solve that meets
// the optimality conditions is a fixed point the ADMM moves to), and after convergence (the
// ADMM's tail converges only linearly, and its residuals bound the error only to about their
// tolerances). A penalty with a concave piece gets damped Newton steps that may change the
// pattern: there the ADMM's iterate can be far from any stationary point (the Newton solves:
// glasso/pattern_newton.cpp).
#include "dunmo/solver/joint_glasso.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dunmo/linalg/symmetric.hpp"
#include "dunmo/blas.hpp"
#include "dunmo/groups.hpp"
#include "dunmo/interrupt.hpp"
#include "dunmo/linalg/eigen.hpp"
#include "dunmo/penalty/prox.hpp"
#include "dunmo/solver/glasso.hpp"
#include "solver/glasso/pattern_newton.hpp"
#include "dunmo/solver/path/lambda_grid.hpp"

namespace dunmo::solver {

namespace {

// ADMM relaxation factor (1 = plain ADMM). Measured against 1.0 at max_iter 200 on two halves of
// a standardized 30-feature data set (10 lambdas from 0.5 n to 0.01 n): 5 converged instead of
// 2; on two AR(1) populations, 200 x 50: 24-51 iterations instead of 34-63 at every lambda.
constexpr double kRelaxation = 1.5;

// iterations with an unchanged zero pattern before a Newton solve on it is tried
constexpr std::size_t kSteadyPattern = 10;

using Mats = std::vector<Matrix>;
using detail::Refined;
using detail::refine_on_support;

}  // namespace

JointGlassoResult solve_joint_glasso(const std::vector<MatrixView>& covs,
                                     std::span<const double> n_samples,
                                     const std::optional<MatrixView>& edge_weights,
                                     const penalty::GroupPenaltyFactory& factory,
                                     const JointGlassoOptions& options) {
    const std::size_t K = covs.size();
    DUNMO_CHECK(K > 0, "joint_glasso_solve: at least one population required");
    DUNMO_CHECK_EQ(n_samples.size(), K, "n_samples and sample_covs must have the same length");
    const std::size_t p = covs[0].rows;
    for (const MatrixView& s : covs) {
        DUNMO_CHECK_EQ(s.rows, p, "sample covariance rows");
        DUNMO_CHECK_EQ(s.cols, p, "sample covariance columns");
    }
    for (double nk : n_samples) {
        DUNMO_CHECK(nk > 0.0, "n_samples must be positive");
        // an infinite weight on the data term turns every update into inf - inf
        DUNMO_CHECK(std::isfinite(nk), "n_samples must be finite");
    }
    if (edge_weights)
        DUNMO_CHECK(edge_weights->rows == p && edge_weights->cols == p,
                    "edge_weights must be (p, p)");
    // with no variable there is nothing to fit and the residuals would be 0 / 0
    DUNMO_CHECK(p > 0, "joint_glasso_solve: sample_covs must have at least one variable");
    check_lambda(factory.lambda());

    // pair weights from the symmetric part of E, pairs in row-major order
    const std::size_t n_pairs = p * (p - 1) / 2;
    Vector weights;
    weights.reserve(n_pairs);
    const std::optional<Matrix> E =
        edge_weights ? std::optional<Matrix>(linalg::symmetric_part(*edge_weights)) : std::nullopt;
    for (std::size_t i = 0; i < p; ++i)
        for (std::size_t j = i + 1; j < p; ++j) weights.push_back(E ? (*E)(i, j) : 1.0);
    const penalty::GroupPenaltyPtr pen = factory.build(std::move(weights));
    // a penalty with a concave piece (negative curvature of some pair's norm term) takes the
    // damped refinement
    bool concave = false;
    for (std::size_t g = 0; g < n_pairs && !concave; ++g) {
        const auto der = pen->norm_derivatives(g, 0.0);
        concave = der && der->second < 0.0;
    }
    const detail::RefineBudget& refine_budget =
        concave ? detail::kJointDampedRefine : detail::kNearRefine;

    // Theta: the log-det side of the split; Z: the penalty's side (sparse), returned; U: the
    // scaled dual
    std::vector<Matrix> Theta, Z, U, Sp, Z_old;
    // Theta relaxed towards the last Z, the point the Z and dual updates read
    std::vector<Matrix> Theta_hat(K, Matrix(p, p));
    for (std::size_t k = 0; k < K; ++k) {
        Matrix eye(p, p);
        for (std::size_t i = 0; i < p; ++i) eye(i, i) = 1.0;
        Theta.push_back(eye);
        Z.push_back(std::move(eye));
        U.emplace_back(p, p);
        Sp.push_back(linalg::symmetric_part(covs[k]));
        if (options.diag_offset != 0.0)  // NaN counts as an offset
            for (std::size_t i = 0; i < p; ++i) Sp[k](i, i) += options.diag_offset;
    }
    JointGlassoResult res;
    const auto finish = [&] {
        res.precisions = std::move(Z);
        return std::move(res);
    };
    if (options.max_iter == 0) return finish();

    const double N = static_cast<double>(checked_mul(checked_mul(p, p, "p * p"), K, "p * p * K"));
    double rho = options.rho;
    double mean_n = 0.0;
    for (double nk : n_samples) mean_n += nk / static_cast<double>(K);
    Vector v(K);
    Matrix A(p, p);
    std::size_t steady = 0, next_refine = 0, refine_wait = kSteadyPattern;
    for (std::size_t it = 1; it <= options.max_iter; ++it) {
        check_interrupt();
        Z_old = Z;
        // Theta_k = argmin n_k (tr(S'_k T) - log det T) + rho/2 ||T - Z_k + U_k||_F^2
        for (std::size_t k = 0; k < K; ++k) {
            for (std::size_t e = 0; e < A.size(); ++e)
                A.storage()[e] = rho * (Z[k].storage()[e] - U[k].storage()[e]) -
                                 n_samples[k] * Sp[k].storage()[e];
            Theta[k] = penalty::logdet_eigen_prox(MatrixView::of(A), rho, n_samples[k]);
        }
        // Z: the diagonal is not penalized; each pair is one group across the populations,
        // and both triangles take its proximal point
        const double t = 1.0 / rho;
        // over-relaxation (Eckstein & Bertsekas 1992; Boyd et al. 2011, 3.4.3): the same fixed
        // points, reached in 1.3-2x fewer iterations on the joint problems measured
        // Theta_hat = a Theta + (1 - a) Z_old
        for (std::size_t k = 0; k < K; ++k)
            for (std::size_t e = 0; e < Theta_hat[k].size(); ++e)
                Theta_hat[k].storage()[e] = kRelaxation * Theta[k].storage()[e] +
                                            (1.0 - kRelaxation) * Z_old[k].storage()[e];
        for (std::size_t k = 0; k < K; ++k)
            for (std::size_t i = 0; i < p; ++i) Z[k](i, i) = Theta_hat[k](i, i) + U[k](i, i);
        std::size_t g = 0;
        bool pattern_moved = false;
        for (std::size_t i = 0; i < p; ++i)
            for (std::size_t j = i + 1; j < p; ++j, ++g) {
                bool was_zero = true, is_zero = true;
                for (std::size_t k = 0; k < K; ++k) v[k] = Theta_hat[k](i, j) + U[k](i, j);
                pen->prox_group(g, v, t);
                for (std::size_t k = 0; k < K; ++k) {
                    was_zero = was_zero && Z[k](i, j) == 0.0;
                    is_zero = is_zero && v[k] == 0.0;
                    Z[k](i, j) = Z[k](j, i) = v[k];
                }
                pattern_moved = pattern_moved || was_zero != is_zero;
            }
        steady = pattern_moved ? 0 : steady + 1;
        double sp = 0.0, sd = 0.0;
        for (std::size_t k = 0; k < K; ++k)
            for (std::size_t e = 0; e < Z[k].size(); ++e) {
                const double a = Theta[k].storage()[e] - Z[k].storage()[e];
                const double b = Z[k].storage()[e] - Z_old[k].storage()[e];
                U[k].storage()[e] += Theta_hat[k].storage()[e] - Z[k].storage()[e];
                sp += a * a;
                sd += b * b;
            }
        res.primal_residual = std::sqrt(sp / N);
        res.dual_residual = rho * std::sqrt(sd / N);
        res.iter = it;
        // strict tests: NaN residuals never converge
        if (res.primal_residual < options.primal_tol && res.dual_residual < options.dual_tol) {
            res.converged = true;
            break;
        }
        // Once the zero pattern has held for a while, solve the problem on it by Newton steps.
        // When that point meets the optimality conditions it is a fixed point of the iteration
        // (Theta = Z, and U the data term's gradient n_k (W_k - S'_k) over rho): the ADMM jumps
        // there and its next iteration, whose residuals are then at rounding level, ends the
        // solve. The ADMM's tail converges linearly at a rate set by the conditioning of the
        // precisions (hundreds of iterations on collinear data), the Newton steps
        // quadratically. A failed attempt doubles the wait before the next.
        if (steady >= kSteadyPattern && it >= next_refine && it < options.max_iter) {
            Mats X = Z, W;
            if (refine_on_support(X, W, Sp, n_samples, *pen, concave, refine_budget) ==
                Refined::kRefined) {
                for (std::size_t k = 0; k < K; ++k) {
                    for (std::size_t e = 0; e < U[k].size(); ++e)
                        U[k].storage()[e] =
                            -n_samples[k] * (Sp[k].storage()[e] - W[k].storage()[e]) / rho;
                    Theta[k] = X[k];
                }
                Z = std::move(X);
                continue;
            }
            next_refine = it + refine_wait;
            refine_wait *= 2;
        }
        // residual balancing (Boyd et al. 2011, 3.4.1): double or halve rho when one residual
        // exceeds ten times the other, rescaling the scaled dual U = Y / rho with it. The dual
        // residual is compared per sample (divided by the mean n_k), which makes the rule
        // scale-free: multiplying every n_k, lambda and rho by c changes neither the iterates
        // nor the decisions. Compared unscaled, rho settles near 1 while the best rho grows
        // like n_k.
        const double dual_per_sample = res.dual_residual / mean_n;
        double scale = 1.0;
        if (res.primal_residual > 10.0 * dual_per_sample)
            scale = 2.0;
        else if (dual_per_sample > 10.0 * res.primal_residual)
            scale = 0.5;
        if (scale != 1.0 && std::isnormal(rho * scale)) {
            rho *= scale;
            for (Matrix& u : U)
                for (double& e : u.storage()) e /= scale;
        }
    }
    // the residuals bound the error only to about their tolerance times the conditioning;
    // refine the converged sparse iterate, and call nothing converged that is not positive
    // definite
    if (res.converged) {
        Mats W;
        res.converged = refine_on_support(Z, W, Sp, n_samples, *pen, concave, refine_budget) !=
                        Refined::kNotPositiveDefinite;
    }
    return finish();
}

}  // namespace dunmo::solver
