// CBLAS behind size guards. With the vendored OpenBLAS the symbols carry a `scipy_` prefix.
#include "dunmo/blas.hpp"

#include <climits>
#include <cstdlib>

#include "dunmo/error.hpp"

#if defined(DUNMO_OPENBLAS_SCIPY)
#include <cblas.h>
// With the vendored OpenBLAS every CBLAS call below resolves to its scipy_-prefixed symbol, and
// the thread-count setter, which cblas.h does not declare under that name, is declared here.
#define DUNMO_CBLAS(name) scipy_cblas_##name
extern "C" void scipy_openblas_set_num_threads(int);
#else
#include <cblas.h>
#define DUNMO_CBLAS(name) cblas_##name
#endif

namespace dunmo::blas {
namespace {

// CBLAS takes sizes, strides and leading dimensions as int: any value above INT_MAX sends the call
// to the plain loop that follows it, so a huge size never reaches a narrowing cast.
constexpr std::size_t kMaxInt = static_cast<std::size_t>(INT_MAX);

bool fits(std::size_t v) { return v <= kMaxInt; }
// Accepts strides in (-INT_MAX, INT_MAX]: the strict lower bound keeps INT_MIN, whose magnitude
// has no int, out of the cast.
bool fits_stride(std::ptrdiff_t s) {
    return s > -static_cast<std::ptrdiff_t>(kMaxInt) && s <= INT_MAX;
}

// BLAS runs single-threaded inside our calls: set once, before the first call.
void ensure_single_thread() {
#if defined(DUNMO_OPENBLAS_SCIPY)
    // A function-local static is initialised once per process even under concurrent first calls,
    // so the setter runs before the first BLAS call and never again.
    static const bool once = [] {
        scipy_openblas_set_num_threads(1);
        return true;
    }();
    (void)once;
#endif
}

}  // namespace

double ddot(std::size_t n, const double* x, std::ptrdiff_t incx, const double* y,
            std::ptrdiff_t incy) {
    if (n == 0) return 0.0;
    // Zero strides and oversized values take the loop below instead; with a zero stride that loop
    // reads the same element n times.
    if (fits(n) && fits_stride(incx) && fits_stride(incy) && incx != 0 && incy != 0) {
        ensure_single_thread();
        // BLAS walks negative strides from the far end; pass the start it expects.
        const double* x0 = incx < 0 ? x + (static_cast<std::ptrdiff_t>(n) - 1) * incx : x;
        // BLAS's k-th element then lands on y[k * incy], as in the loop below: with n = 3 and incy
        // = -2 the start is y - 4, and BLAS reads y, y - 2, y - 4 in that order.
        const double* y0 = incy < 0 ? y + (static_cast<std::ptrdiff_t>(n) - 1) * incy : y;
        return DUNMO_CBLAS(ddot)(static_cast<int>(n), x0, static_cast<int>(incx), y0,
                                 static_cast<int>(incy));
    }
    // The same terms in the same order as the BLAS call, though its rounding may differ from this
    // single running sum.
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto k = static_cast<std::ptrdiff_t>(i);
        s += x[k * incx] * y[k * incy];
    }
    return s;
}

void dgemv_colmajor(bool trans, std::size_t m, std::size_t n, double alpha, const double* a,
                    std::size_t lda, const double* x, double beta, double* y) {
    // ny is the length of y (the rows of op(A)) and nx the length of x: for m = 5, n = 3 and
    // trans, y has 3 entries and x has 5.
    const std::size_t ny = trans ? n : m;
    const std::size_t nx = trans ? m : n;
    if (ny == 0) return;
    // A beta of zero writes 0 without reading y, so NaN or stale values in y never reach the
    // result, as in the loops further down.
    if (nx == 0 || m == 0 || n == 0) {  // empty product: y = beta * y
        for (std::size_t i = 0; i < ny; ++i) y[i] = beta == 0.0 ? 0.0 : beta * y[i];
        return;
    }
    if (fits(m) && fits(n) && fits(lda)) {
        ensure_single_thread();
        DUNMO_CBLAS(dgemv)
        (CblasColMajor, trans ? CblasTrans : CblasNoTrans, static_cast<int>(m), static_cast<int>(n),
         alpha, a, static_cast<int>(lda), x, 1, beta, y, 1);
        return;
    }
    // Transposed: each y[j] is a dot product of column j of A with x, read in memory order.
    if (trans) {
        for (std::size_t j = 0; j < n; ++j) {
            double s = 0.0;
            const double* col = a + j * lda;
            for (std::size_t i = 0; i < m; ++i) s += col[i] * x[i];
            y[j] = alpha * s + (beta == 0.0 ? 0.0 : beta * y[j]);
        }
    } else {
        // Not transposed: y is scaled once, then each column adds x[j] times itself, so A is still
        // walked column by column.
        for (std::size_t i = 0; i < m; ++i) y[i] = beta == 0.0 ? 0.0 : beta * y[i];
        for (std::size_t j = 0; j < n; ++j) {
            const double xj = alpha * x[j];
            const double* col = a + j * lda;
            for (std::size_t i = 0; i < m; ++i) y[i] += col[i] * xj;
        }
    }
}

void dgemm_colmajor(bool trans_a, bool trans_b, std::size_t m, std::size_t n, std::size_t k,
                    double alpha, const double* a, std::size_t lda, const double* b,
                    std::size_t ldb, double beta, double* c, std::size_t ldc) {
    if (m == 0 || n == 0) return;
    // An inner dimension of zero leaves only beta C, which the BLAS call would not be given.
    if (k == 0) {
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = 0; i < m; ++i)
                c[i + j * ldc] = beta == 0.0 ? 0.0 : beta * c[i + j * ldc];
        return;
    }
    if (fits(m) && fits(n) && fits(k) && fits(lda) && fits(ldb) && fits(ldc)) {
        ensure_single_thread();
        DUNMO_CBLAS(dgemm)
        (CblasColMajor, trans_a ? CblasTrans : CblasNoTrans, trans_b ? CblasTrans : CblasNoTrans,
         static_cast<int>(m), static_cast<int>(n), static_cast<int>(k), alpha, a,
         static_cast<int>(lda), b, static_cast<int>(ldb), beta, c, static_cast<int>(ldc));
        return;
    }
    // A and B read op(A) and op(B) from the column-major storage, so one triple loop serves all
    // four transpose combinations.
    auto A = [&](std::size_t i, std::size_t l) {
        return trans_a ? a[l + i * lda] : a[i + l * lda];
    };
    auto B = [&](std::size_t l, std::size_t j) {
        return trans_b ? b[j + l * ldb] : b[l + j * ldb];
    };
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < m; ++i) {
            double s = 0.0;
            for (std::size_t l = 0; l < k; ++l) s += A(i, l) * B(l, j);
            c[i + j * ldc] = alpha * s + (beta == 0.0 ? 0.0 : beta * c[i + j * ldc]);
        }
}

void dgemm_lower_colmajor(bool trans_a, bool trans_b, std::size_t n, std::size_t k, double alpha,
                          const double* a, std::size_t lda, const double* b, std::size_t ldb,
                          double beta, double* c, std::size_t ldc) {
#if defined(DUNMO_OPENBLAS_SCIPY)
    // dgemmt, used only with the vendored library, writes just the lower triangle of the n x n
    // result and needs n and k both non-zero.
    if (n > 0 && k > 0 && fits(n) && fits(k) && fits(lda) && fits(ldb) && fits(ldc)) {
        ensure_single_thread();
        DUNMO_CBLAS(dgemmt)
        (CblasColMajor, CblasLower, trans_a ? CblasTrans : CblasNoTrans,
         trans_b ? CblasTrans : CblasNoTrans, static_cast<int>(n), static_cast<int>(k), alpha, a,
         static_cast<int>(lda), b, static_cast<int>(ldb), beta, c, static_cast<int>(ldc));
        return;
    }
#endif
    // Otherwise the full square product is formed, which also overwrites the upper triangle of C.
    dgemm_colmajor(trans_a, trans_b, n, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

namespace {
// C = alpha op(A) op(A)^T + beta C on the lower triangle; op(A) = A^T (A k x n) when trans,
// else A (n x k).
void dsyrk_lower(bool trans, std::size_t n, std::size_t k, double alpha, const double* a,
                 std::size_t lda, double beta, double* c, std::size_t ldc) {
    if (n == 0) return;
    if (k > 0 && fits(n) && fits(k) && fits(lda) && fits(ldc)) {
        ensure_single_thread();
        DUNMO_CBLAS(dsyrk)
        (CblasColMajor, CblasLower, trans ? CblasTrans : CblasNoTrans, static_cast<int>(n),
         static_cast<int>(k), alpha, a, static_cast<int>(lda), beta, c, static_cast<int>(ldc));
        return;
    }
    // With k = 0 the sum s stays 0, and alpha = 0 keeps alpha * s at 0 even for an infinite or NaN
    // alpha.
    if (k == 0) alpha = 0.0;  // an empty product: C = beta C
    const auto at = [&](std::size_t row, std::size_t l) {
        return trans ? a[l + row * lda] : a[row + l * lda];
    };
    // Only entries with i >= j are written: the upper triangle of C keeps whatever it held.
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = j; i < n; ++i) {
            double s = 0.0;
            for (std::size_t l = 0; l < k; ++l) s += at(i, l) * at(j, l);
            c[i + j * ldc] = alpha * s + (beta == 0.0 ? 0.0 : beta * c[i + j * ldc]);
        }
}
}  // namespace

// C = alpha A^T A + beta C for a k x n A: the Gram matrix of A's n columns, lower triangle only.
void dsyrk_lower_t(std::size_t n, std::size_t k, double alpha, const double* a, std::size_t lda,
                   double beta, double* c, std::size_t ldc) {
    dsyrk_lower(true, n, k, alpha, a, lda, beta, c, ldc);
}

// C = alpha A A^T + beta C for an n x k A: the Gram matrix of its n rows, lower triangle only.
void dsyrk_lower_n(std::size_t n, std::size_t k, double alpha, const double* a, std::size_t lda,
                   double beta, double* c, std::size_t ldc) {
    dsyrk_lower(false, n, k, alpha, a, lda, beta, c, ldc);
}

void dger_colmajor(std::size_t m, std::size_t n, double alpha, const double* x, const double* y,
                   double* a, std::size_t lda) {
    if (m == 0 || n == 0) return;
    if (fits(m) && fits(n) && fits(lda)) {
        ensure_single_thread();
        DUNMO_CBLAS(dger)
        (CblasColMajor, static_cast<int>(m), static_cast<int>(n), alpha, x, 1, y, 1, a,
         static_cast<int>(lda));
        return;
    }
    // The rank-one update A += alpha x y^T, one column at a time: column j gains alpha y[j] times
    // x.
    for (std::size_t j = 0; j < n; ++j) {
        const double c = alpha * y[j];
        double* col = a + j * lda;
        for (std::size_t i = 0; i < m; ++i) col[i] += c * x[i];
    }
}

void dtrsm_upper_t_left(std::size_t m, std::size_t n, const double* u, std::size_t ldu, double* b,
                        std::size_t ldb) {
    // Solves U^T X = B in place for an upper-triangular m x m U and n right-hand sides; U's
    // diagonal must be non-zero.
    if (m == 0 || n == 0) return;
    if (fits(m) && fits(n) && fits(ldu) && fits(ldb)) {
        ensure_single_thread();
        DUNMO_CBLAS(dtrsm)
        (CblasColMajor, CblasLeft, CblasUpper, CblasTrans, CblasNonUnit, static_cast<int>(m),
         static_cast<int>(n), 1.0, u, static_cast<int>(ldu), b, static_cast<int>(ldb));
        return;
    }
    // U^T x = b by forward substitution, column by column: x_i = (b_i - U[:i, i] . x[:i]) / U_ii
    for (std::size_t j = 0; j < n; ++j) {
        // With m = 2 this gives x0 = b0 / U00, then x1 = (b1 - U01 x0) / U11, U01 being the entry
        // above the diagonal in column 1.
        double* x = b + j * ldb;
        for (std::size_t i = 0; i < m; ++i) {
            double s = x[i];
            for (std::size_t k = 0; k < i; ++k) s -= u[k + i * ldu] * x[k];
            x[i] = s / u[i + i * ldu];
        }
    }
}

// y += alpha x over n contiguous entries: unlike ddot there are no strides, so only n needs to fit
// int.
void daxpy(std::size_t n, double alpha, const double* x, double* y) {
    if (n == 0) return;
    if (fits(n)) {
        ensure_single_thread();
        DUNMO_CBLAS(daxpy)(static_cast<int>(n), alpha, x, 1, y, 1);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) y[i] += alpha * x[i];
}

}  // namespace dunmo::blas
