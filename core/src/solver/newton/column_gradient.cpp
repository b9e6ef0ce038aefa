#include "solver/newton/column_gradient.hpp"

#include <algorithm>

#include "dunmo/blas.hpp"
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
    for (std::size_t a = 0; a < cols.size();) {
        std::size_t b = a + 1;
        while (b < cols.size() && cols[b] == cols[b - 1] + 1) ++b;
        const std::size_t j0 = cols[a], k = b - a;
        a = b;
        if (k < kShortRun) {  // (BLAS's narrow-matrix kernels read slower than its dot)
            // each column read with the head of the next one streamed alongside: the columns
            // lie scattered through the design, and each stream started cold (a check's reads
            // of a 10 000-row design took a fifth longer per column than a sweep's)
            for (std::size_t j = j0; j < j0 + k; ++j) {
                const std::size_t next = j + 1 < j0 + k ? j + 1 : a < cols.size() ? cols[a] : j;
                const double* ahead = next != j ? v->col(next).data() : nullptr;
                double s = design::fused_wdot(v->col(j).data(), nullptr, u.data(), n, ahead);
                if (divisors != nullptr) s /= (*divisors)[j];
                out[j] = s / divisor;
            }
            continue;
        }
        blas::dgemv_colmajor(true, n, k, 1.0, v->col(j0).data(), std::max<std::size_t>(n, 1),
                             u.data(), 0.0, out.data() + j0);
        for (std::size_t j = j0; j < j0 + k; ++j) {
            if (divisors != nullptr) out[j] /= (*divisors)[j];
            out[j] /= divisor;
        }
    }
}

}  // namespace dunmo::solver::detail
