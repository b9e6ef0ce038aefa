// The CBLAS calls of the library, behind one small header. Sizes, strides and leading
// dimensions that do not fit the 32-bit BLAS interface fall back to plain loops, and empty
// operands never reach BLAS. BLAS runs single-threaded inside our calls, so results do not
// depend on BLAS threading.
#pragma once

#include <cstddef>

namespace dunmo::blas {

// x . y over n entries with strides incx, incy (strides may be negative, as in BLAS).
double ddot(std::size_t n, const double* x, std::ptrdiff_t incx, const double* y,
            std::ptrdiff_t incy);

// y = alpha * A . x + beta * y, A column-major m x n with leading dimension lda >= max(1, m).
// trans = true uses A^T (then x has m entries and y has n). x and y are contiguous.
void dgemv_colmajor(bool trans, std::size_t m, std::size_t n, double alpha, const double* a,
                    std::size_t lda, const double* x, double beta, double* y);

// C = alpha * op(A) . op(B) + beta * C, all column-major; op(A) is m x k, op(B) k x n.
void dgemm_colmajor(bool trans_a, bool trans_b, std::size_t m, std::size_t n, std::size_t k,
                    double alpha, const double* a, std::size_t lda, const double* b,
                    std::size_t ldb, double beta, double* c, std::size_t ldc);

// The lower triangle of C = alpha * op(A) . op(B) + beta * C, n x n column-major, for a product
// the caller knows to be symmetric; op(A) is n x k, op(B) k x n. The strict upper triangle is
// unspecified on return: a CBLAS with the triangular product (OpenBLAS) leaves it untouched,
// at half the multiplications of the full product; others write all of C.
void dgemm_lower_colmajor(bool trans_a, bool trans_b, std::size_t n, std::size_t k, double alpha,
                          const double* a, std::size_t lda, const double* b, std::size_t ldb,
                          double beta, double* c, std::size_t ldc);

// C = alpha * A^T . A + beta * C on the lower triangle of the n x n column-major C (the upper
// triangle is not touched); A is column-major k x n with leading dimension lda >= max(1, k).
void dsyrk_lower_t(std::size_t n, std::size_t k, double alpha, const double* a, std::size_t lda,
                   double beta, double* c, std::size_t ldc);

// C = alpha * A . A^T + beta * C on the lower triangle of the n x n column-major C; A is
// column-major n x k with leading dimension lda >= max(1, n).
void dsyrk_lower_n(std::size_t n, std::size_t k, double alpha, const double* a, std::size_t lda,
                   double beta, double* c, std::size_t ldc);

// A += alpha * x . y^T, A column-major m x n with leading dimension lda >= max(1, m); x and y
// are contiguous.
void dger_colmajor(std::size_t m, std::size_t n, double alpha, const double* x, const double* y,
                   double* a, std::size_t lda);

// B = U^-T B in place: U the upper triangle of the m x m column-major u (leading dimension
// ldu >= max(1, m), the strict lower triangle not read), B column-major m x n with leading
// dimension ldb >= max(1, m).
void dtrsm_upper_t_left(std::size_t m, std::size_t n, const double* u, std::size_t ldu, double* b,
                        std::size_t ldb);

// y += alpha * x (contiguous), n entries.
void daxpy(std::size_t n, double alpha, const double* x, double* y);

}  // namespace dunmo::blas
