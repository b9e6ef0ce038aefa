// The blocked, pivot-dropping Cholesky factor and its least-norm solve.
// Legend: U upper triangular, column-major with leading dimension n (U[i, j] at u[j * n + i]).
#include "dunmo/linalg/cholesky.hpp"

#include <algorithm>
#include <cmath>

#include "dunmo/blas.hpp"
#include "dunmo/error.hpp"

namespace dunmo::linalg {

namespace {

// Rows per block: a block's rows take the contributions of every earlier row by one matrix
// product, and their entries right of the diagonal block by one triangular solve.
constexpr std::size_t kBlock = 64;

}  // namespace

SemidefiniteCholesky::Outcome SemidefiniteCholesky::factor(std::span<const double> a, std::size_t n,
                                                           double null_share, bool stop_at_negative,
                                                           std::span<const double> reference) {
    DUNMO_CHECK(a.size() >= n * n, "factor of {} rows from {} entries", n, a.size());
    DUNMO_CHECK(reference.empty() || reference.size() == n, "{} pivot references for {} variables",
                reference.size(), n);
    n_ = n;
    u_.assign(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n * n));
    dropped_.assign(n, 0);
    null_.clear();
    double* u = u_.data();
    double top = 0.0;
    for (std::size_t i = 0; i < n; ++i) top = std::fmax(top, u[i * n + i]);
    if (!std::isfinite(top)) return Outcome::kNonFinite;
    std::vector<double> ref(n, top);
    for (std::size_t i = 0; i < reference.size(); ++i)
        if (reference[i] > 0.0) ref[i] = reference[i];
    bool negative = false;
    for (std::size_t j0 = 0; j0 < n; j0 += kBlock) {
        const std::size_t j1 = std::min(n, j0 + kBlock), nb = j1 - j0;
        // A[j0:j1, j0:] -= U[:j0, j0:j1]^T U[:j0, j0:] (a dropped row of U is zero)
        blas::dgemm_colmajor(true, false, nb, n - j0, j0, -1.0, u + j0 * n, n, u + j0 * n, n, 1.0,
                             u + j0 * n + j0, n);
        // the diagonal block, column by column
        for (std::size_t j = j0; j < j1; ++j) {
            double* uj = u + j * n;
            for (std::size_t k = j0; k < j; ++k) {
                const double* uk = u + k * n;
                // U[k, j] = (A[k, j] - U[j0:k, k] . U[j0:k, j]) / U[k, k]
                uj[k] = dropped_[k] ? 0.0
                                    : (uj[k] - blas::ddot(k - j0, uk + j0, 1, uj + j0, 1)) / uk[k];
            }
            const double d = uj[j] - blas::ddot(j - j0, uj + j0, 1, uj + j0, 1);
            if (std::isnan(d)) return Outcome::kNonFinite;
            if (d > null_share * ref[j]) {
                uj[j] = std::sqrt(d);
                continue;
            }
            if (d < -null_share * top) {
                negative = true;
                if (stop_at_negative) return Outcome::kNegative;
            }
            // v[:j] = -U[:j, :j]^-1 U[:j, j], v_j = 1
            std::vector<double> v(n, 0.0);
            for (std::size_t k = 0; k < j; ++k) v[k] = -uj[k];
            back_solve(j, v.data());
            v[j] = 1.0;
            null_.push_back(std::move(v));
            dropped_[j] = 1;
            std::fill(uj, uj + j, 0.0);
            uj[j] = 1.0;
        }
        if (j1 == n) break;
        // U[j0:j1, j1:] = U[j0:j1, j0:j1]^-T A[j0:j1, j1:], zero in the dropped rows
        for (std::size_t k = j0; k < j1; ++k)
            if (dropped_[k])
                for (std::size_t j = j1; j < n; ++j) u[j * n + k] = 0.0;
        blas::dtrsm_upper_t_left(nb, n - j1, u + j0 * n + j0, n, u + j1 * n + j0, n);
    }
    // Gram-Schmidt on the null vectors
    for (std::size_t q = 0; q < null_.size(); ++q) {
        std::vector<double>& v = null_[q];
        for (std::size_t b = 0; b < q; ++b)
            blas::daxpy(n, -blas::ddot(n, null_[b].data(), 1, v.data(), 1), null_[b].data(),
                        v.data());
        const double nv = std::sqrt(blas::ddot(n, v.data(), 1, v.data(), 1));
        if (nv > 0.0)
            for (double& e : v) e /= nv;
        else
            std::fill(v.begin(), v.end(), 0.0);  // (NaN too: no direction to stay clear of)
    }
    return negative ? Outcome::kNegative : Outcome::kFactored;
}

void SemidefiniteCholesky::back_solve(std::size_t m, double* x) const {
    // by columns: x_i = x_i / U[i, i], then x[:i] -= x_i U[:i, i]
    for (std::size_t i = m; i-- > 0;) {
        x[i] = dropped_[i] ? 0.0 : x[i] / u_[i * n_ + i];
        blas::daxpy(i, -x[i], u_.data() + i * n_, x);
    }
}

void SemidefiniteCholesky::solve(std::span<double> x) const {
    DUNMO_CHECK_EQ(x.size(), n_, "solve: right-hand side length must equal the factor's size");
    // U^T y = x: y_i = (x_i - U[:i, i] . y[:i]) / U[i, i]
    for (std::size_t i = 0; i < n_; ++i)
        x[i] = dropped_[i]
                   ? 0.0
                   : (x[i] - blas::ddot(i, u_.data() + i * n_, 1, x.data(), 1)) / u_[i * n_ + i];
    back_solve(n_, x.data());
    // x less its projection on each null vector
    for (const std::vector<double>& v : null_)
        blas::daxpy(n_, -blas::ddot(n_, v.data(), 1, x.data(), 1), v.data(), x.data());
}

double SemidefiniteCholesky::inverse(std::span<double> out) const {
    DUNMO_CHECK_EQ(out.size(), n_ * n_, "inverse: output must hold n x n entries");
    DUNMO_CHECK(null_.empty(), "inverse of a factor with {} dropped variables", null_.size());
    // L = U^-T (lower triangular) from the identity, then A^-1 = L^T L on the lower triangle
    std::vector<double> l(n_ * n_, 0.0);
    double log_det = 0.0;
    for (std::size_t i = 0; i < n_; ++i) {
        l[i * n_ + i] = 1.0;
        log_det += std::log(u_[i * n_ + i]);
    }
    blas::dtrsm_upper_t_left(n_, n_, u_.data(), n_, l.data(), n_);
    blas::dsyrk_lower_t(n_, n_, 1.0, l.data(), n_, 0.0, out.data(), n_);
    for (std::size_t j = 0; j < n_; ++j)
        for (std::size_t i = j + 1; i < n_; ++i) out[i * n_ + j] = out[j * n_ + i];
    return 2.0 * log_det;
}

}  // namespace dunmo::linalg
