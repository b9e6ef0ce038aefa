// Counts the reads of one watched matrix (the design) made through BLAS, by interposing the
// CBLAS symbols the core calls: the executable's definitions win over the shared library's,
// count the entries of the watched range that each call reads, and forward to the library's
// own function. Linked only into the counting build of the bench drivers; the core is not
// changed. Categories: whole-matrix products (gemv, gemm, syrk), column dots, column updates
// right after a dot of the same column (cache-hot, the sweep's own update) and other column
// updates (cold: extrapolated points, projections).
#include "read_counter.hpp"

#include <dlfcn.h>

#include <cblas.h>
#include <cstdio>
#include <cstdlib>

namespace read_counter {
namespace {

const double* g_begin = nullptr;
const double* g_end = nullptr;
Counts g_counts;
const double* g_last_dot = nullptr;  // column start of the last counted dot

bool watched(const double* p) { return g_begin && p >= g_begin && p < g_end; }

template <class F>
F next(const char* name) {
    void* f = dlsym(RTLD_NEXT, name);
    if (!f) {
        std::fprintf(stderr, "read_counter: %s not found\n", name);
        std::abort();
    }
    return reinterpret_cast<F>(f);
}

}  // namespace

void watch(const double* begin, std::size_t count) {
    g_begin = begin;
    g_end = begin + count;
    g_last_dot = nullptr;
}
void reset() { g_counts = Counts{}; }
Counts counts() { return g_counts; }

}  // namespace read_counter

using namespace read_counter;

#if defined(DUNMO_OPENBLAS_SCIPY)
#define SYM(name) scipy_cblas_##name
#define SYM_STR(name) "scipy_cblas_" #name
#else
#define SYM(name) cblas_##name
#define SYM_STR(name) "cblas_" #name
#endif

extern "C" {

double SYM(ddot)(const int n, const double* x, const int incx, const double* y, const int incy) {
    static const auto f =
        next<double (*)(int, const double*, int, const double*, int)>(SYM_STR(ddot));
    if (watched(x) || watched(y)) {
        g_counts.dot += static_cast<double>(n);
        g_last_dot = watched(x) ? x : y;
    }
    return f(n, x, incx, y, incy);
}

void SYM(daxpy)(const int n, const double alpha, const double* x, const int incx, double* y,
                const int incy) {
    static const auto f =
        next<void (*)(int, double, const double*, int, double*, int)>(SYM_STR(daxpy));
    if (watched(x)) {
        if (x == g_last_dot)
            g_counts.axpy_hot += static_cast<double>(n);
        else
            g_counts.axpy_cold += static_cast<double>(n);
        g_last_dot = nullptr;
    }
    f(n, alpha, x, incx, y, incy);
}

void SYM(dgemv)(const enum CBLAS_ORDER order, const enum CBLAS_TRANSPOSE trans, const int m,
                const int n, const double alpha, const double* a, const int lda, const double* x,
                const int incx, const double beta, double* y, const int incy) {
    static const auto f =
        next<void (*)(CBLAS_ORDER, CBLAS_TRANSPOSE, int, int, double, const double*, int,
                      const double*, int, double, double*, int)>(SYM_STR(dgemv));
    if (watched(a)) g_counts.product += static_cast<double>(m) * static_cast<double>(n);
    f(order, trans, m, n, alpha, a, lda, x, incx, beta, y, incy);
}

void SYM(dgemm)(const enum CBLAS_ORDER order, const enum CBLAS_TRANSPOSE ta,
                const enum CBLAS_TRANSPOSE tb, const int m, const int n, const int k,
                const double alpha, const double* a, const int lda, const double* b, const int ldb,
                const double beta, double* c, const int ldc) {
    static const auto f =
        next<void (*)(CBLAS_ORDER, CBLAS_TRANSPOSE, CBLAS_TRANSPOSE, int, int, int, double,
                      const double*, int, const double*, int, double, double*, int)>(
            SYM_STR(dgemm));
    // column-major op(A) m x k, op(B) k x n: each watched operand counted once
    if (watched(a)) g_counts.product += static_cast<double>(m) * static_cast<double>(k);
    if (watched(b)) g_counts.product += static_cast<double>(k) * static_cast<double>(n);
    f(order, ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void SYM(dsyrk)(const enum CBLAS_ORDER order, const enum CBLAS_UPLO uplo,
                const enum CBLAS_TRANSPOSE trans, const int n, const int k, const double alpha,
                const double* a, const int lda, const double beta, double* c, const int ldc) {
    static const auto f = next<void (*)(CBLAS_ORDER, CBLAS_UPLO, CBLAS_TRANSPOSE, int, int, double,
                                        const double*, int, double, double*, int)>(SYM_STR(dsyrk));
    if (watched(a)) g_counts.product += static_cast<double>(n) * static_cast<double>(k);
    f(order, uplo, trans, n, k, alpha, a, lda, beta, c, ldc);
}

}  // extern "C"
