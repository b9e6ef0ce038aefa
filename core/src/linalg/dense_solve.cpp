// Gaussian elimination with partial pivoting for small dense systems.
#include "dunmo/linalg/dense_solve.hpp"

#include <cmath>
#include <utility>

#include "dunmo/error.hpp"

namespace dunmo::linalg {

std::optional<Vector> solve_small(Matrix a, Vector b) {
    const std::size_t n = a.rows();
    DUNMO_CHECK(a.cols() >= n, "solve_small: matrix with {} columns for {} rows", a.cols(), n);
    DUNMO_CHECK(b.size() >= n, "solve_small: right-hand side of length {} for {} rows", b.size(),
                n);
    if (n == 0) return Vector{};
    double md = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = std::fabs(a(i, i));
        if (v > md) md = v;  // NaN ignored
    }
    // The pivot threshold scales with the largest diagonal magnitude, floored at 1: diagonals up
    // to 1 give 1e-14, and a peak of 1e6 gives 1e-8.
    const double thr = std::max(md, 1.0) * 1e-14;
    for (std::size_t i = 0; i < n; ++i) {
        // Chooses the row with the largest magnitude in column i at or below row i; b swaps along
        // with it.
        std::size_t k = i;
        for (std::size_t row = i + 1; row < n; ++row)
            if (std::fabs(a(row, i)) > std::fabs(a(k, i))) k = row;
        if (std::fabs(a(k, i)) < thr) return std::nullopt;  // a NaN pivot passes
        if (k != i) {
            // Only the first n columns swap; any further columns of a are left as they are and
            // never read.
            for (std::size_t c = 0; c < n; ++c) std::swap(a(i, c), a(k, c));
            std::swap(b[i], b[k]);
        }
        for (std::size_t row = i + 1; row < n; ++row) {
            const double f = a(row, i) / a(i, i);
            if (f == 0.0) continue;
            for (std::size_t c = i; c < n; ++c) a(row, c) -= f * a(i, c);
            b[row] -= f * b[i];
        }
    }
    Vector x(n);
    // Back substitution over the upper triangle; the eliminated entries below the diagonal keep
    // stale values but are never read.
    for (std::size_t r = n; r-- > 0;) {
        double s = b[r];
        for (std::size_t c = r + 1; c < n; ++c) s -= a(r, c) * x[c];
        x[r] = s / a(r, r);
    }
    return x;
}

}  // namespace dunmo::linalg
