#include "solver/newton/column_gradient.hpp"

#include <algorithm>
#include <cstring>

#include "dunmo/blas.hpp"
#include "dunmo/cpu_features.hpp"
#include "dunmo/lanes.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/standardized.hpp"

namespace dunmo::solver::detail {

namespace {

// runs shorter than this read column by column
constexpr std::size_t kShortRun = 8;

// The column-major values under X (X itself, or under a column scaling) when every column
// spans all n rows; the scaling's divisors in *divisors (null: none).
const design::ColumnMajorValues* dense_values(const design::DesignMatrix& X,
                                              const Vector** divisors) {
    *divisors = nullptr;
    const design::DesignMatrix* inner = &X;
    if (const auto* s = dynamic_cast<const design::Standardized*>(&X)) {
        inner = &s->inner();
        *divisors = &s->x_scale();
    }
    const auto* d = dynamic_cast<const design::DenseMatrix*>(inner);
    if (d == nullptr) return nullptr;
    for (std::size_t j = 0; j < X.n_features(); ++j)
        if (d->col_rows(j) != X.n_samples()) return nullptr;
    return &d->values();
}

#if defined(__GNUC__) && defined(__x86_64__)
#define DUNMO_QUAD_DOTS 1

// x[c] . u for four columns of n rows in one pass over u, where the processor has AVX2; each
// summed as fused_wdot sums a plain dot (a partial sum per row mod 4, the rows past the last
// block of four into the first, then (s0 + s1) + (s2 + s3)), without fused multiply-adds: the
// same numbers. Scattered columns read one at a time left a core's memory reads idle between
// them; four streams at once, with u read once for them, took about a third less per column.
template <std::size_t K>
__attribute__((target("avx2"))) void four_dots(const double* const* x, const double* u,
                                               std::size_t n, double* out) {
    Quad s[K] = {};
    const std::size_t m = n - n % 4;
    for (std::size_t i = 0; i < m; i += 4) {
        Quad v;
        std::memcpy(&v, u + i, sizeof v);
        for (std::size_t c = 0; c < K; ++c) {
            Quad a;
            std::memcpy(&a, x[c] + i, sizeof a);
            s[c] += a * v;
        }
    }
    for (std::size_t c = 0; c < K; ++c) {
        double s0 = s[c][0];
        for (std::size_t i = m; i < n; ++i) s0 += x[c][i] * u[i];
        out[c] = (s0 + s[c][1]) + (s[c][2] + s[c][3]);
    }
}
#endif

}  // namespace

void columns_dot(const design::DesignMatrix& X, std::span<const std::size_t> cols, const Vector& u,
                 double divisor, Vector& out) {
    const Vector* divisors = nullptr;
    const design::ColumnMajorValues* v = cols.size() > 1 ? dense_values(X, &divisors) : nullptr;
    if (v == nullptr) {
        for (std::size_t j : cols) out[j] = X.col_dot(j, u) / divisor;
        return;
    }
    const std::size_t n = v->rows();
    const auto put = [&](std::size_t j, double s) {
        if (divisors != nullptr) s /= (*divisors)[j];
        out[j] = s / divisor;
    };
    IndexVector single;  // the columns of short runs
    for (std::size_t a = 0; a < cols.size();) {
        std::size_t b = a + 1;
        while (b < cols.size() && cols[b] == cols[b - 1] + 1) ++b;
        const std::size_t j0 = cols[a], k = b - a;
        a = b;
        if (k < kShortRun) {  // (BLAS's narrow-matrix kernels read slower than its dot)
            for (std::size_t j = j0; j < j0 + k; ++j) single.push_back(j);
            continue;
        }
        blas::dgemv_colmajor(true, n, k, 1.0, v->col(j0).data(), std::max<std::size_t>(n, 1),
                             u.data(), 0.0, out.data() + j0);
        for (std::size_t j = j0; j < j0 + k; ++j) {
            if (divisors != nullptr) out[j] /= (*divisors)[j];
            out[j] /= divisor;
        }
    }
    std::size_t q = 0;
#if defined(DUNMO_QUAD_DOTS)
    if (has_avx2())
        for (; q + 4 <= single.size(); q += 4) {
            const double* x[4];
            for (std::size_t c = 0; c < 4; ++c) x[c] = v->col(single[q + c]).data();
            double s[4];
            four_dots<4>(x, u.data(), n, s);
            for (std::size_t c = 0; c < 4; ++c) put(single[q + c], s[c]);
        }
#endif
    // each column read with the head of the next one streamed alongside: the columns lie
    // scattered through the design, and each stream started cold (a check's reads of a
    // 10 000-row design took a fifth longer per column than a sweep's)
    for (; q < single.size(); ++q) {
        const std::size_t j = single[q];
        const double* ahead = q + 1 < single.size() ? v->col(single[q + 1]).data() : nullptr;
        put(j, design::fused_wdot(v->col(j).data(), nullptr, u.data(), n, ahead));
    }
}

}  // namespace dunmo::solver::detail
