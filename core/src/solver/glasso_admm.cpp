// Joint graphical lasso by ADMM.
#include "dunmo/solver/glasso_admm.hpp"

#include <cmath>

#include "dunmo/interrupt.hpp"
#include "dunmo/penalty/prox.hpp"

namespace dunmo::solver {

// Fits every population's precision together by ADMM. Each iteration takes a log-det proximal step
// per population into res.precisions, sets Z from the group proximal point of each off-diagonal
// pair across the populations, then adds Theta - Z to the scaled duals U. It stops once both
// residuals pass their tolerances, or after max_iter iterations.
JointGlassoResult joint_glasso_solve(const std::vector<MatrixView>& covs,
                                     std::span<const double> n_samples,
                                     const std::optional<MatrixView>& E,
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
    for (double nk : n_samples) DUNMO_CHECK(nk > 0.0, "n_samples must be positive");
    if (E) DUNMO_CHECK(E->rows == p && E->cols == p, "edge_weights must be (p, p)");

    // pair weights from the upper triangle, pairs in row-major order
    const std::size_t n_pairs = p < 2 ? 0 : p * (p - 1) / 2;
    Vector weights;
    weights.reserve(n_pairs);
    for (std::size_t i = 0; i < p; ++i)
        for (std::size_t j = i + 1; j < p; ++j) weights.push_back(E ? (*E)(i, j) : 1.0);
    const penalty::GroupPenaltyPtr pen = factory.build(std::move(weights));

    JointGlassoResult res;
    std::vector<Matrix> Z, U, Sp, Z_old;
    // Theta and Z start at the identity and U at zero, so with max_iter 0 the identities come back
    // with converged left false.
    for (std::size_t k = 0; k < K; ++k) {
        Matrix eye(p, p);
        for (std::size_t i = 0; i < p; ++i) eye(i, i) = 1.0;
        res.precisions.push_back(eye);
        Z.push_back(eye);
        U.emplace_back(p, p);
        Sp.push_back(covs[k].copy(Layout::ColMajor));
        // The offset is added to the original diagonal of each population's copy, never to an
        // entry already offset.
        if (options.diag_offset != 0.0)  // NaN counts as an offset
            for (std::size_t i = 0; i < p; ++i) Sp[k](i, i) = options.diag_offset + covs[k](i, i);
    }
    if (options.max_iter == 0) return res;

    // N = p * p * K is the count of entries the residuals average over, so they are
    // root-mean-square values; p = 10 with K = 3 gives N = 300.
    const double N = static_cast<double>(checked_mul(checked_mul(p, p, "p * p"), K, "p * p * K"));
    // The pair proximal steps take the step 1 / rho, the penalty's scale in the ADMM Z-update.
    const double t = 1.0 / options.rho;
    Vector v(K);
    Matrix A(p, p);
    for (std::size_t it = 1; it <= options.max_iter; ++it) {
        check_interrupt();
        Z_old = Z;
        // Theta_k = argmin n_k (tr(S'_k T) - log det T) + rho/2 ||T - Z_k + U_k||_F^2
        for (std::size_t k = 0; k < K; ++k) {
            // This is the linear term of the Theta subproblem, rho (Z_k - U_k) - n_k S'_k, which
            // logdet_eigen_prox turns into Theta_k.
            for (std::size_t e = 0; e < A.size(); ++e)
                A.storage()[e] = options.rho * (Z[k].storage()[e] - U[k].storage()[e]) -
                                 n_samples[k] * Sp[k].storage()[e];
            res.precisions[k] = penalty::logdet_eigen_prox(MatrixView::of(A), options.rho,
                                                           n_samples[k]);
        }
        if (p > 0) {
            // Z: the diagonal is not penalized; each pair is one group across the populations,
            // and both triangles take its proximal point
            for (std::size_t k = 0; k < K; ++k)
                for (std::size_t i = 0; i < p; ++i)
                    Z[k](i, i) = res.precisions[k](i, i) + U[k](i, i);
            std::size_t g = 0;
            for (std::size_t i = 0; i < p; ++i)
                for (std::size_t j = i + 1; j < p; ++j, ++g) {
                    // v holds entry (i, j) of Theta_k + U_k for every k, so one group prox shrinks
                    // that edge jointly across the populations.
                    for (std::size_t k = 0; k < K; ++k) v[k] = res.precisions[k](i, j) + U[k](i, j);
                    pen->prox_group(g, v, t);
                    for (std::size_t k = 0; k < K; ++k) Z[k](i, j) = Z[k](j, i) = v[k];
                }
            // U accumulates the gap Theta - Z, which the next Theta subproblem pulls back through
            // A.
            for (std::size_t k = 0; k < K; ++k)
                for (std::size_t e = 0; e < U[k].size(); ++e)
                    U[k].storage()[e] += res.precisions[k].storage()[e] - Z[k].storage()[e];
        }
        double sp = 0.0, sd = 0.0;
        for (std::size_t k = 0; k < K; ++k)
            for (std::size_t e = 0; e < Z[k].size(); ++e) {
                const double a = res.precisions[k].storage()[e] - Z[k].storage()[e];
                const double b = Z[k].storage()[e] - Z_old[k].storage()[e];
                sp += a * a;
                sd += b * b;
            }
        res.primal_residual = std::sqrt(sp / N);
        // The dual residual is rho times the root-mean-square change of Z over this iteration, and
        // the primal residual is the root-mean-square of Theta - Z.
        res.dual_residual = options.rho * std::sqrt(sd / N);
        res.iter = it;
        // strict tests: NaN residuals never converge
        if (res.primal_residual < options.primal_tol && res.dual_residual < options.dual_tol) {
            res.converged = true;
            break;
        }
    }
    return res;
}

}  // namespace dunmo::solver
