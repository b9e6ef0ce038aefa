// Cyclic Jacobi rotations: one sweep loop serves the full decomposition and the top-eigenvalue
// bound of general symmetric matrices; the positive semi-definite bound of the step constants
// by a few Lanczos steps and a Cholesky certificate.
#include "dunmo/linalg/eigen.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "dunmo/error.hpp"
#include "dunmo/interrupt.hpp"

namespace dunmo::linalg {

namespace {

// ||offdiag(w)||_F of the symmetric w, from its upper triangle.
double off_norm(const Matrix& W) {
    const std::size_t n = W.rows();
    double s = 0.0;
    for (std::size_t q = 1; q < n; ++q)
        for (std::size_t p = 0; p < q; ++p) s += 2.0 * W(p, q) * W(p, q);
    return std::sqrt(s);
}

// Rotates the symmetric column-major W towards diagonal form, accumulating the rotations into V
// when given (W <- J^T W J, V <- V J). At most 100 sweeps; stops when the off-diagonal norm is
// at most 1e-15 * frob (frob = ||W||_F on entry, finite and positive).
void jacobi_rotate(Matrix& W, Matrix* V, double frob) {
    const std::size_t n = W.rows();
    InterruptPoll poll;  // (a sweep of a few hundred rows takes a good part of a second)
    for (int sweep = 0; sweep < 100; ++sweep) {
        if (!(off_norm(W) > 1e-15 * frob)) break;
        for (std::size_t p = 0; p + 1 < n; ++p) {
            poll.charge((n - p) * n * (V ? 12 : 6));
            for (std::size_t q = p + 1; q < n; ++q) {
                const double apq = W(p, q);
                if (std::fabs(apq) < 1e-300) continue;
                // tangent of the rotation angle; the small-angle branch keeps theta^2 finite
                const double h = W(q, q) - W(p, p);
                double t;
                if (std::fabs(h) > std::fabs(apq) * 1e100) {
                    t = apq / h;
                } else {
                    const double theta = (0.5 * h) / apq;
                    t = 1.0 / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                    if (theta < 0.0) t = -t;
                }
                W(p, p) -= t * apq;
                W(q, q) += t * apq;
                W(p, q) = W(q, p) = 0.0;
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double s = t * c;
                const double tau = s / (1.0 + c);
                for (std::size_t m = 0; m < n; ++m) {
                    if (m == p || m == q) continue;
                    const double g = W(m, p);
                    const double k = W(m, q);
                    W(m, p) = W(p, m) = g - s * (k + tau * g);
                    W(m, q) = W(q, m) = k + s * (g - tau * k);
                }
                if (V == nullptr) continue;
                for (std::size_t m = 0; m < n; ++m) {
                    const double g = (*V)(m, p);
                    const double k = (*V)(m, q);
                    (*V)(m, p) = g - s * (k + tau * g);
                    (*V)(m, q) = k + s * (g - tau * k);
                }
            }
        }
    }
}

double frobenius(const Matrix& W) {
    double s = 0.0;
    for (double v : W.storage()) s += v * v;
    return std::sqrt(s);
}

}  // namespace

Eigh jacobi_eigh(const MatrixView& a) {
    DUNMO_CHECK_EQ(a.rows, a.cols, "jacobi_eigh: input must be square");
    const std::size_t n = a.rows;
    Matrix W = a.copy(Layout::ColMajor);
    Matrix V(n, n);
    for (std::size_t i = 0; i < n; ++i) V(i, i) = 1.0;
    const double frob = frobenius(W);
    if (!std::isfinite(frob)) {
        // no rotation is meaningful: report the whole decomposition as undefined
        std::fill(V.storage().begin(), V.storage().end(), std::numeric_limits<double>::quiet_NaN());
        return {Vector(n, std::numeric_limits<double>::quiet_NaN()), std::move(V)};
    }
    if (n > 1 && frob > 0.0) jacobi_rotate(W, &V, frob);
    Vector d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = W(i, i);
    return {std::move(d), std::move(V)};
}

namespace {

// Householder reduction of the symmetric V (n x n, column-major, overwritten by the product of
// the reflections) to tridiagonal form: diagonal d, subdiagonal e (e[0] = 0).
void householder_tridiagonal(Matrix& V, Vector& d, Vector& e, InterruptPoll& poll) {
    const std::size_t n = V.rows();
    for (std::size_t j = 0; j < n; ++j) d[j] = V(n - 1, j);
    for (std::size_t i = n - 1; i > 0; --i) {
        poll.charge(4 * i * i);
        double scale = 0.0, h = 0.0;
        for (std::size_t k = 0; k < i; ++k) scale += std::fabs(d[k]);
        if (scale == 0.0) {
            e[i] = d[i - 1];
            for (std::size_t j = 0; j < i; ++j) {
                d[j] = V(i - 1, j);
                V(i, j) = 0.0;
                V(j, i) = 0.0;
            }
        } else {
            for (std::size_t k = 0; k < i; ++k) {
                d[k] /= scale;
                h += d[k] * d[k];
            }
            double f = d[i - 1];
            double g = std::sqrt(h);
            if (f > 0.0) g = -g;
            e[i] = scale * g;
            h -= f * g;
            d[i - 1] = f - g;
            for (std::size_t j = 0; j < i; ++j) e[j] = 0.0;
            for (std::size_t j = 0; j < i; ++j) {
                f = d[j];
                V(j, i) = f;
                g = e[j] + V(j, j) * f;
                for (std::size_t k = j + 1; k < i; ++k) {
                    g += V(k, j) * d[k];
                    e[k] += V(k, j) * f;
                }
                e[j] = g;
            }
            f = 0.0;
            for (std::size_t j = 0; j < i; ++j) {
                e[j] /= h;
                f += e[j] * d[j];
            }
            const double hh = f / (h + h);
            for (std::size_t j = 0; j < i; ++j) e[j] -= hh * d[j];
            for (std::size_t j = 0; j < i; ++j) {
                f = d[j];
                g = e[j];
                for (std::size_t k = j; k < i; ++k) V(k, j) -= (f * e[k] + g * d[k]);
                d[j] = V(i - 1, j);
                V(i, j) = 0.0;
            }
        }
        d[i] = h;
    }
    // accumulate the reflections
    for (std::size_t i = 0; i + 1 < n; ++i) {
        poll.charge(4 * i * i);
        V(n - 1, i) = V(i, i);
        V(i, i) = 1.0;
        const double h = d[i + 1];
        if (h != 0.0) {
            for (std::size_t k = 0; k <= i; ++k) d[k] = V(k, i + 1) / h;
            for (std::size_t j = 0; j <= i; ++j) {
                double g = 0.0;
                for (std::size_t k = 0; k <= i; ++k) g += V(k, i + 1) * V(k, j);
                for (std::size_t k = 0; k <= i; ++k) V(k, j) -= g * d[k];
            }
        }
        for (std::size_t k = 0; k <= i; ++k) V(k, i + 1) = 0.0;
    }
    for (std::size_t j = 0; j < n; ++j) {
        d[j] = V(n - 1, j);
        V(n - 1, j) = 0.0;
    }
    V(n - 1, n - 1) = 1.0;
    e[0] = 0.0;
}

// Implicit QL iterations with shifts on the tridiagonal (d, e) of householder_tridiagonal,
// rotating V's columns along: d becomes the eigenvalues, V's columns their vectors. At most
// kMaxQlIterations per eigenvalue.
constexpr int kMaxQlIterations = 60;
void tridiagonal_ql(Vector& d, Vector& e, Matrix& V, InterruptPoll& poll) {
    const std::size_t n = d.size();
    for (std::size_t i = 1; i < n; ++i) e[i - 1] = e[i];
    e[n - 1] = 0.0;
    double f = 0.0, tst1 = 0.0;
    const double eps = std::numeric_limits<double>::epsilon();
    for (std::size_t l = 0; l < n; ++l) {
        tst1 = std::fmax(tst1, std::fabs(d[l]) + std::fabs(e[l]));
        std::size_t m = l;
        while (m < n - 1 && !(std::fabs(e[m]) <= eps * tst1)) ++m;
        if (m > l) {
            for (int iter = 0; iter < kMaxQlIterations; ++iter) {
                poll.charge(6 * n * (m - l + 1));
                double g = d[l];
                double p = (d[l + 1] - g) / (2.0 * e[l]);
                double r = std::hypot(p, 1.0);
                if (p < 0.0) r = -r;
                d[l] = e[l] / (p + r);
                d[l + 1] = e[l] * (p + r);
                const double dl1 = d[l + 1];
                double h = g - d[l];
                for (std::size_t i = l + 2; i < n; ++i) d[i] -= h;
                f += h;
                p = d[m];
                double c = 1.0, c2 = c, c3 = c, s = 0.0, s2 = 0.0;
                const double el1 = e[l + 1];
                for (std::size_t i = m; i-- > l;) {
                    c3 = c2;
                    c2 = c;
                    s2 = s;
                    g = c * e[i];
                    h = c * p;
                    r = std::hypot(p, e[i]);
                    e[i + 1] = s * r;
                    s = e[i] / r;
                    c = p / r;
                    p = c * d[i] - s * g;
                    d[i + 1] = h + s * (c * g + s * d[i]);
                    double* vi = &V(0, i);
                    double* vi1 = &V(0, i + 1);
                    for (std::size_t k = 0; k < n; ++k) {
                        const double t = vi1[k];
                        vi1[k] = s * vi[k] + c * t;
                        vi[k] = c * vi[k] - s * t;
                    }
                }
                p = -s * s2 * c3 * el1 * e[l] / dl1;
                e[l] = s * p;
                d[l] = c * p;
                if (!(std::fabs(e[l]) > eps * tst1)) break;
            }
        }
        d[l] += f;
        e[l] = 0.0;
    }
}

}  // namespace

Eigh symmetric_eigh(const MatrixView& a) {
    DUNMO_CHECK_EQ(a.rows, a.cols, "symmetric_eigh: input must be square");
    const std::size_t n = a.rows;
    Matrix V = a.copy(Layout::ColMajor);
    const double frob = frobenius(V);
    if (!std::isfinite(frob)) {
        std::fill(V.storage().begin(), V.storage().end(), std::numeric_limits<double>::quiet_NaN());
        return {Vector(n, std::numeric_limits<double>::quiet_NaN()), std::move(V)};
    }
    Vector d(n), e(n);
    if (n == 0) return {std::move(d), std::move(V)};
    // The symmetric part of P^T a P, P ordering the diagonal ascending (a similarity, so the
    // same spectrum): a graded matrix with its large entries last keeps its small eigenvalues
    // to their own relative accuracy through the reduction and the QL sweeps, where with its
    // large entries first they are lost to eps ||a|| (X^T W X of columns with spreads 1e-2 to
    // 1e6: eigenvalues 1e16 apart).
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t i, std::size_t j) { return a(i, i) < a(j, j); });
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = j; i < n; ++i)
            V(i, j) = V(j, i) = 0.5 * (a(order[i], order[j]) + a(order[j], order[i]));
    InterruptPoll poll;
    householder_tridiagonal(V, d, e, poll);
    tridiagonal_ql(d, e, V, poll);
    // the eigenvectors of a: P times those of P^T a P
    Matrix out(n, n, Layout::ColMajor);
    for (std::size_t c = 0; c < n; ++c)
        for (std::size_t i = 0; i < n; ++i) out(order[i], c) = V(i, c);
    return {std::move(d), std::move(out)};
}

double max_eigenvalue(const MatrixView& a) {
    const Eigh e = jacobi_eigh(a);
    if (e.values.empty()) return 0.0;
    return *std::max_element(e.values.begin(), e.values.end());
}

double top_eigen_bound(const MatrixView& a) {
    DUNMO_CHECK_EQ(a.rows, a.cols, "top_eigen_bound: input must be square");
    const std::size_t n = a.rows;
    if (n == 0) return 0.0;
    Matrix W = a.copy(Layout::ColMajor);
    const double frob = frobenius(W);
    if (!(frob > 0.0)) return frob;  // zero matrix, or NaN passed on
    if (std::isfinite(frob)) jacobi_rotate(W, nullptr, frob);
    double top = W(0, 0);
    for (std::size_t i = 1; i < n; ++i) top = std::max(top, W(i, i));
    return top + off_norm(W);
}

namespace {

// Lanczos steps of the top-eigenvalue estimate (full reorthogonalization; fewer when the
// Krylov space is exhausted) and the certificate's attempts before the cheap bound.
constexpr std::size_t kLanczosSteps = 24;
constexpr int kCertifyAttempts = 6;

// Top Ritz value theta of the symmetric a (n x n column-major) after min(n, kLanczosSteps)
// Lanczos steps, and its residual norm rho (an eigenvalue lies within rho of theta).
std::pair<double, double> lanczos_top(const double* a, std::size_t n) {
    const std::size_t m = std::min(n, kLanczosSteps);
    std::vector<double> q(m * n), w(n);
    std::vector<double> alpha, beta;
    // a start with no special direction (unequal positive entries)
    double nq = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        q[i] = 1.0 + 0.5 * static_cast<double>((i * 7919) % 17) / 17.0;
        nq += q[i] * q[i];
    }
    for (std::size_t i = 0; i < n; ++i) q[i] /= std::sqrt(nq);
    for (std::size_t j = 0; j < m; ++j) {
        const double* qj = &q[j * n];
        for (std::size_t i = 0; i < n; ++i) w[i] = 0.0;
        for (std::size_t c = 0; c < n; ++c) {
            const double* col = a + c * n;
            const double x = qj[c];
            for (std::size_t i = 0; i < n; ++i) w[i] += col[i] * x;
        }
        double aj = 0.0;
        for (std::size_t i = 0; i < n; ++i) aj += qj[i] * w[i];
        alpha.push_back(aj);
        // w against every earlier vector, twice (full reorthogonalization)
        for (int pass = 0; pass < 2; ++pass)
            for (std::size_t l = 0; l <= j; ++l) {
                const double* ql = &q[l * n];
                double d = 0.0;
                for (std::size_t i = 0; i < n; ++i) d += ql[i] * w[i];
                for (std::size_t i = 0; i < n; ++i) w[i] -= d * ql[i];
            }
        double bj = 0.0;
        for (std::size_t i = 0; i < n; ++i) bj += w[i] * w[i];
        bj = std::sqrt(bj);
        beta.push_back(bj);
        if (j + 1 == m || !(bj > 1e-14 * std::fabs(aj) + 1e-300)) break;
        for (std::size_t i = 0; i < n; ++i) q[(j + 1) * n + i] = w[i] / bj;
    }
    const std::size_t k = alpha.size();
    Matrix T(k, k);
    for (std::size_t i = 0; i < k; ++i) {
        T(i, i) = alpha[i];
        if (i + 1 < k) T(i, i + 1) = T(i + 1, i) = beta[i];
    }
    const Eigh e = jacobi_eigh(MatrixView::of(T));
    std::size_t top = 0;
    for (std::size_t i = 1; i < k; ++i)
        if (e.values[i] > e.values[top]) top = i;
    return {e.values[top], std::fabs(beta[k - 1] * e.vectors(k - 1, top))};
}

// Whether c I - a (n x n column-major, symmetric) is positive definite as far as a Cholesky
// factor in floating point shows: every pivot positive.
bool shifted_is_definite(const double* a, std::size_t n, double c, std::vector<double>& u) {
    u.assign(n * n, 0.0);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i <= j; ++i) u[j * n + i] = (i == j ? c : 0.0) - a[j * n + i];
    // right-looking, upper triangle: U^T U = M
    for (std::size_t k = 0; k < n; ++k) {
        const double d = u[k * n + k];
        if (!(d > 0.0)) return false;
        const double r = std::sqrt(d);
        u[k * n + k] = r;
        for (std::size_t j = k + 1; j < n; ++j) u[j * n + k] /= r;
        for (std::size_t j = k + 1; j < n; ++j) {
            const double ukj = u[j * n + k];
            double* col = &u[j * n];
            for (std::size_t i = k + 1; i <= j; ++i) col[i] -= u[i * n + k] * ukj;
        }
    }
    return true;
}

}  // namespace

double psd_top_eigen_bound(const MatrixView& a) {
    DUNMO_CHECK_EQ(a.rows, a.cols, "psd_top_eigen_bound: input must be square");
    const std::size_t n = a.rows;
    if (n == 0) return 0.0;
    const Matrix W = a.copy(Layout::ColMajor);
    const double frob = frobenius(W);
    if (!(frob > 0.0) || !std::isfinite(frob)) return frob;  // zero; NaN or inf passed on
    // trace and the largest absolute row sum (Gershgorin) both bound the top eigenvalue
    double trace = 0.0, row_max = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        trace += W(i, i);
        double row = 0.0;
        for (std::size_t j = 0; j < n; ++j) row += std::fabs(W(i, j));
        row_max = std::max(row_max, row);
    }
    const double cheap = std::min(trace, row_max);
    if (n == 1) return W(0, 0);
    // an estimate from below (a Ritz value), then c above it certified by a Cholesky factor
    // of c I - a: a factor that succeeds proves every eigenvalue below c up to its rounding,
    // (n + 1)^2 eps of c
    const auto [theta, rho] = lanczos_top(W.data(), n);
    if (!(theta > 0.0)) return cheap;
    const double hair =
        static_cast<double>((n + 1) * (n + 1)) * std::numeric_limits<double>::epsilon();
    double gap = std::fmax(2.0 * rho, 1e-11 * theta);
    std::vector<double> u;
    for (int attempt = 0; attempt < kCertifyAttempts; ++attempt) {
        const double c = theta + gap;
        if (c * (1.0 + hair) >= cheap) break;
        if (shifted_is_definite(W.data(), n, c, u)) return c * (1.0 + hair);
        gap = std::fmax(100.0 * gap, 1e-8 * theta);
    }
    return cheap;
}

}  // namespace dunmo::linalg
