// Column access of the coordinate sweeps for a weighted model whose rows all share one free
// shift (one tie group: the Cox model). Each update subtracts the column's weighted mean,
// r += d (x_j - xbar_j), so the residual stays weighted-centred, its gradient is the untied one
// and no re-centring pass follows the update. The first gradient of a column also takes its
// constant and its mean (one read of the column for the three sums). Internal to the scalar
// sweeps (column_routes.hpp).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>

#include "dunmo/design/dense.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "solver/cd/sweep_columns.hpp"

namespace dunmo::solver::detail {

// Brings the stored values and row indices of column j (up to 1 kB of each) into cache while
// the current column is worked on: a sweep jumps from column to column, and each column of a
// very sparse design is too short for the hardware to find its stream.
template <class I>
inline void prefetch_csc_column(const double* val, const I* idx, const std::size_t* ptr,
                                std::size_t j) {
#if defined(__GNUC__)
    const std::size_t b = ptr[j];
    const std::size_t len = std::min<std::size_t>(ptr[j + 1] - b, 128);
    const char* v = reinterpret_cast<const char*>(val + b);
    const char* i = reinterpret_cast<const char*>(idx + b);
    for (std::size_t o = 0; o < len * sizeof(double); o += 64) __builtin_prefetch(v + o, 0, 2);
    for (std::size_t o = 0; o < len * sizeof(I); o += 64) __builtin_prefetch(i + o, 0, 2);
#else
    (void)val, (void)idx, (void)ptr, (void)j;
#endif
}

// (s - a^2 / sum w) / n with s = sum w x^2 and a = sum w x: the curvature of a coordinate of
// the tied model
inline double centred_constant(double s, double a, double inv_wsum, std::size_t n) {
    return std::fmax(s - a * a * inv_wsum, 0.0) / static_cast<double>(n);
}

// One pass over a dense column x of n rows at the residual v (design::weighted_pass), after
// `update` where given (written to out, v's storage): returns the gradient sum
// sum_i x_i w_i v_i (0 without v; not divided by n) and, where L is given, the constant of x in
// L and its weighted mean in mean.
inline double centred_pass(const double* x, const double* w, const double* v, double* out,
                           std::size_t n, const design::ColumnUpdate* update, double inv_wsum,
                           double* L, double* mean, const double* ahead = nullptr) {
    double s = 0.0, a = 0.0;
    const double g =
        design::weighted_pass(x, w, v, out, n, update, L ? &s : nullptr, L ? &a : nullptr, ahead);
    if (L) {
        *mean = a * inv_wsum;
        *L = centred_constant(s, a, inv_wsum, n);
    }
    return g;
}

// The gradient sum_i c_i w_i r_i / n (0 without r) and the constant L of a dense column c of n
// rows, with its weighted mean (returned in mean), in one pass.
template <bool Grad>
double centred_sums(const double* c, const double* w, const double* r, std::size_t n,
                    double inv_wsum, double& L, double& mean) {
    return centred_pass(c, w, Grad ? r : nullptr, nullptr, n, nullptr, inv_wsum, &L, &mean) /
           static_cast<double>(n);
}

// v += d (c - mean) over n rows
inline void centred_axpy(const double* c, double d, double mean, double* v, std::size_t n) {
    const double shift = d * mean;
    for (std::size_t i = 0; i < n; ++i) v[i] += d * c[i] - shift;
}

// The update v += d (c - mean) as a weighted pass takes it (centred_axpy's numbers)
inline design::ColumnUpdate centred_update(const double* c, double d, double mean) {
    return {c, d, true, d * mean};
}

// Dense columns, column-major with n rows.
struct DenseCentredColumns {
    const double* x;
    std::size_t n;
    const double* w;
    double inv_wsum;  // 1 / sum of the weights
    double* means;    // xbar_j, set with the constant of column j (before any update of it)
    static constexpr bool kCentred = true;
    const double* col(std::size_t j) const { return x + j * n; }
    double lipschitz(std::size_t j) const {
        double L = 0.0;
        (void)centred_sums<false>(col(j), w, nullptr, n, inv_wsum, L, means[j]);
        return L;
    }
    double grad(std::size_t j, const Vector& r) const {
        return design::fused_wdot(col(j), w, r.data(), n) / static_cast<double>(n);
    }
    bool fuses_lipschitz() const { return true; }
    double grad_and_lipschitz(std::size_t j, const Vector& r, double& L) const {
        return centred_sums<true>(col(j), w, r.data(), n, inv_wsum, L, means[j]);
    }
    // r += d (x_j - xbar_j) in one pass
    void axpy(std::size_t j, double d, Vector& r) const {
        centred_axpy(col(j), d, means[j], r.data(), n);
    }
    // axpy(prev, d, r), then the gradient of column j (with L: its constant and mean too), in
    // one pass over r (the sweeps of the Cox lasso, whose every coordinate moves, spent most of
    // their time reading and writing the residual twice); column `next` streamed alongside. The
    // same numbers as the separate calls, bit for bit.
    double update_then_grad(std::size_t prev, double d, std::size_t j, Vector& r, std::size_t next,
                            double* L) const {
        const design::ColumnUpdate up = centred_update(col(prev), d, means[prev]);
        return centred_pass(col(j), w, r.data(), r.data(), n, &up, inv_wsum, L, &means[j],
                            next == kNoColumn ? nullptr : col(next)) /
               static_cast<double>(n);
    }
    // The pair sweeps (CoordinateOps::sweep_pairs) as on untied weighted columns: the updates
    // of columns a (kNoColumn: none) and b less their means, then the gradient of column j (with
    // L: its constant and mean too) and its centred weighted product with column b in `cross`,
    // column `next` streamed alongside, from one pass over r.
    bool pairs_over(std::span<const std::size_t> /*ws*/) const { return true; }
    double pair_update_then_grad(std::size_t a, double d1, std::size_t b, double d2, std::size_t j,
                                 Vector& r, std::size_t next, double* L, double& cross) const {
        const auto nf = static_cast<double>(n);
        const bool has_a = a != kNoColumn;
        // (the shifts' sum as the separate updates would leave it, to rounding)
        const double shift = (has_a ? d1 * means[a] : 0.0) + d2 * means[b];
        double s = 0.0, sum = 0.0;
        const double g = design::fused_pair_wdot(
            has_a ? col(a) : nullptr, d1, col(b), d2, col(j), w, r.data(), n, cross,
            L ? &s : nullptr, next == kNoColumn ? nullptr : col(next), shift, L ? &sum : nullptr);
        if (L) {
            means[j] = sum * inv_wsum;
            *L = centred_constant(s, sum, inv_wsum, n);
        }
        // sum w (x_b - xbar_b)(x_j - xbar_j) = sum w x_b x_j - xbar_b xbar_j sum w
        cross = (cross - means[b] * means[j] / inv_wsum) / nf;
        return g / nf;
    }
    void prefetch(std::size_t /*j*/) const {}
};

// CSC columns (stored values and row indices of type I), also under the column-scaling adapter
// (x_j read as its stored values over scale_j). A column's update touches its stored rows and
// shifts every row by -d xbar_j; within a sweep that shift is kept as one pending number
// (`pending`, the sum of the sweep's shifts so far) and taken into the gradients through
// sum_i x_ij w_i = xbar_j sum w, so an update costs its stored entries, and the residual takes
// the shifts in one pass when the sweep ends (`flush`). Updates outside a sweep (axpy) shift at
// once.
template <class I>
struct SparseCentredColumns {
    const double* val;
    const I* idx;
    const std::size_t* ptr;  // column starts, p + 1
    std::size_t n;
    const double* w;
    double inv_wsum;
    const double* scale;  // column scales of the adapter or null
    double* means;        // xbar_j of the scaled column, set with its constant
    // per feature, set with its constant: the column stores every row in order (rows 0..n-1),
    // so its values are a dense column and the contiguous kernels read it
    char* full;
    mutable double pending = 0.0;
    bool unit_weights = false;  // every weight 1 (the free shift): the gradients skip w
    static constexpr bool kCentred = true;

    double col_scale(std::size_t j) const { return scale ? scale[j] : 1.0; }
    double lipschitz(std::size_t j) const {
        double L = 0.0;
        (void)sums<false>(j, nullptr, L);
        return L;
    }
    // x_j . (w (r - pending)) / n: the gradient at the sweep's residual with its pending shift
    double grad(std::size_t j, const Vector& r) const {
        const std::size_t b = ptr[j];
        // (a weight of 1 multiplies exactly: the same sums, one vector fewer read)
        const double s = unit_weights ? design::csc_dot(val + b, idx + b, ptr[j + 1] - b, r.data())
                         : full[j]
                             ? design::fused_wdot(val + b, w, r.data(), n)
                             : design::csc_wdot(val + b, idx + b, ptr[j + 1] - b, w, r.data());
        return (s / col_scale(j) - pending * means[j] / inv_wsum) / static_cast<double>(n);
    }
    bool fuses_lipschitz() const { return true; }
    double grad_and_lipschitz(std::size_t j, const Vector& r, double& L) const {
        return sums<true>(j, r.data(), L);
    }
    // within a sweep: the stored rows now, the shift when the sweep ends
    void sweep_axpy(std::size_t j, double d, Vector& r) const {
        if (full[j]) return axpy(j, d, r);  // every row is read anyway: the shift at once
        scatter(j, d, r);
        pending += d * means[j];
    }
    // sweep_axpy(prev, d, r), then read_gradient(j, r, next, L): in one pass over r where both
    // columns store every row and the gradients read the weights (as the dense form), else the
    // two calls; the same numbers either way
    double update_then_grad(std::size_t prev, double d, std::size_t j, Vector& r, std::size_t next,
                            double* L) const {
        const auto every_row = [&](std::size_t k) { return ptr[k + 1] - ptr[k] == n; };
        if (unit_weights || !every_row(prev) || !every_row(j)) {
            sweep_axpy(prev, d, r);
            return read_gradient(*this, j, r, next, L);
        }
        if (next != kNoColumn) prefetch(next);
        const double sp = col_scale(prev), sj = col_scale(j), nf = static_cast<double>(n);
        const design::ColumnUpdate up = centred_update(val + ptr[prev], d / sp, means[prev] * sp);
        const double* x = val + ptr[j];
        if (!L) {
            const double s =
                centred_pass(x, w, r.data(), r.data(), n, &up, inv_wsum, nullptr, nullptr);
            return (s / sj - pending * means[j] / inv_wsum) / nf;
        }
        full[j] = 1;
        double mean = 0.0;
        const double g = centred_pass(x, w, r.data(), r.data(), n, &up, inv_wsum, L, &mean) / nf;
        means[j] = mean / sj;
        *L /= sj * sj;
        return g / sj - pending * means[j] / inv_wsum / nf;
    }
    void flush(Vector& r) const {
        if (pending == 0.0) return;
        for (double& v : r) v -= pending;
        pending = 0.0;
    }
    // r += d (x_j - xbar_j) at once
    void axpy(std::size_t j, double d, Vector& r) const {
        if (full[j]) {
            centred_axpy(val + ptr[j], d / col_scale(j), means[j] * col_scale(j), r.data(), n);
            return;
        }
        scatter(j, d, r);
        const double shift = d * means[j];
        for (double& v : r) v -= shift;
    }
    void prefetch(std::size_t j) const { prefetch_csc_column(val, idx, ptr, j); }

private:
    // (the rows of a column are sorted and distinct: n of them are 0 .. n - 1)
    bool every_row(std::size_t j) const { return ptr[j + 1] - ptr[j] == n; }
    void scatter(std::size_t j, double d, Vector& r) const {
        const std::size_t b = ptr[j];
        design::csc_axpy(d / col_scale(j), val + b, idx + b, ptr[j + 1] - b, r.data());
    }
    // as the dense form's sums, over the stored entries (scaled after the sums)
    template <bool Grad>
    double sums(std::size_t j, const double* r, double& L) const {
        const std::size_t b = ptr[j], e = ptr[j + 1];
        full[j] = every_row(j);
        const double sc = col_scale(j);
        if (full[j]) {
            // the sums of the stored values, then scaled as below
            double mean = 0.0;
            const double g = centred_sums<Grad>(val + b, w, r, n, inv_wsum, L, mean);
            means[j] = mean / sc;
            L /= sc * sc;
            if constexpr (!Grad) return 0.0;
            return g / sc - pending * means[j] / inv_wsum / static_cast<double>(n);
        }
        double g = 0.0, s = 0.0, a = 0.0;
        for (std::size_t k = b; k < e; ++k) {
            const double wx = w[idx[k]] * val[k];
            s += wx * val[k];
            a += wx;
            if constexpr (Grad) g += wx * r[idx[k]];
        }
        a /= sc;
        means[j] = a * inv_wsum;
        L = centred_constant(s / (sc * sc), a, inv_wsum, n);
        if constexpr (!Grad) return 0.0;
        return (g / sc - pending * a) / static_cast<double>(n);
    }
};

}  // namespace dunmo::solver::detail
