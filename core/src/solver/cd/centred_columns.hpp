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
#include <cstring>

#include "dunmo/design/dense.hpp"
#include "dunmo/design/sparse_csc.hpp"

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

// One pass over a dense column x of n rows and the residual v: with Update, first
// v += d (c - c_mean) for another column c (written to out, which is v or null); then, at that
// v, the gradient sum sum_i x_i w_i v_i (Grad; else 0; returned, not divided by n) and with Sums
// the constant L of x and its weighted mean (returned in mean).
// Four partial sums (one per i mod 4) of each sum: their adds then pipeline (two partial sums
// left them waiting on the add latency, a quarter of the Cox lasso's time on tall data); in lane
// pairs under GCC and Clang (design::LanePair). The update is centred_axpy's and the gradient
// alone design::fused_wdot's, operation for operation (the same values to the bit).
template <bool Update, bool Sums, bool Grad>
double centred_pass(const double* c, double d, double c_mean, const double* v, double* out,
                    const double* x, const double* w, std::size_t n, double inv_wsum, double& L,
                    double& mean) {
    const double shift = d * c_mean;
    double g[4] = {0.0, 0.0, 0.0, 0.0}, s[4] = {0.0, 0.0, 0.0, 0.0}, a[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
#if defined(__GNUC__)
    using design::LanePair, design::load_pair;
    const LanePair dd = {d, d}, sh = {shift, shift};
    LanePair g01 = {0.0, 0.0}, g23 = {0.0, 0.0}, s01 = {0.0, 0.0}, s23 = {0.0, 0.0};
    LanePair a01 = {0.0, 0.0}, a23 = {0.0, 0.0};
    for (; i + 4 <= n; i += 4) {
        LanePair r01 = {0.0, 0.0}, r23 = {0.0, 0.0};
        if constexpr (Update || Grad) {
            r01 = load_pair(v + i);
            r23 = load_pair(v + i + 2);
        }
        if constexpr (Update) {
            r01 += dd * load_pair(c + i) - sh;
            r23 += dd * load_pair(c + i + 2) - sh;
            std::memcpy(out + i, &r01, sizeof r01);
            std::memcpy(out + i + 2, &r23, sizeof r23);
        }
        const LanePair x01 = load_pair(x + i), x23 = load_pair(x + i + 2);
        const LanePair wx01 = load_pair(w + i) * x01, wx23 = load_pair(w + i + 2) * x23;
        if constexpr (Sums) {
            s01 += wx01 * x01;
            s23 += wx23 * x23;
            a01 += wx01;
            a23 += wx23;
        }
        if constexpr (Grad) {
            g01 += wx01 * r01;
            g23 += wx23 * r23;
        }
    }
    const auto lanes = [](LanePair lo, LanePair hi, double* to) {
        to[0] = lo[0];
        to[1] = lo[1];
        to[2] = hi[0];
        to[3] = hi[1];
    };
    lanes(g01, g23, g);
    lanes(s01, s23, s);
    lanes(a01, a23, a);
#endif
    // (without lane pairs, the same sums a row at a time)
    for (; i < n; ++i) {
        if constexpr (Update) out[i] = v[i] + (d * c[i] - shift);
        const double wx = w[i] * x[i];
        const std::size_t l = i < n - n % 4 ? i % 4 : 0;  // (the tail into the first sum)
        if constexpr (Sums) {
            s[l] += wx * x[i];
            a[l] += wx;
        }
        if constexpr (Grad) g[l] += wx * v[i];
    }
    if constexpr (Sums) {
        const double a_sum = (a[0] + a[1]) + (a[2] + a[3]);
        mean = a_sum * inv_wsum;
        L = centred_constant((s[0] + s[1]) + (s[2] + s[3]), a_sum, inv_wsum, n);
    }
    return (g[0] + g[1]) + (g[2] + g[3]);
}

// The gradient sum_i c_i w_i r_i / n (0 without r) and the constant L of a dense column c of n
// rows, with its weighted mean (returned in mean), in one pass (centred_pass).
template <bool Grad>
double centred_sums(const double* c, const double* w, const double* r, std::size_t n,
                    double inv_wsum, double& L, double& mean) {
    return centred_pass<false, true, Grad>(nullptr, 0.0, 0.0, r, nullptr, c, w, n, inv_wsum, L,
                                           mean) /
           static_cast<double>(n);
}

// v += d (c - mean) over n rows
inline void centred_axpy(const double* c, double d, double mean, double* v, std::size_t n) {
    const double shift = d * mean;
    for (std::size_t i = 0; i < n; ++i) v[i] += d * c[i] - shift;
}

// centred_axpy(c, d, mean, v, n), then the sums of the next column `x` at the updated v: with
// First, those of centred_sums<true> (gradient, L and mean of x); else the gradient
// design::fused_wdot(x, w, v, n) / n; in one pass over v where the two calls took two (a sweep's
// update and its next gradient read and wrote the residual twice: the Cox lasso's sweeps, whose
// every coordinate moves, spent most of their time there).
template <bool First>
double centred_axpy_sums(const double* c, double d, double mean, double* v, const double* x,
                         const double* w, std::size_t n, double inv_wsum, double& L,
                         double& x_mean) {
    return centred_pass<true, First, true>(c, d, mean, v, v, x, w, n, inv_wsum, L, x_mean) /
           static_cast<double>(n);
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
    // axpy(j, d, r), then grad(next, r) (with `first`: grad_and_lipschitz(next, r, L)), in one
    // pass over r
    double axpy_then_grad(std::size_t j, double d, Vector& r, std::size_t next, bool first,
                          double& L) const {
        return first ? centred_axpy_sums<true>(col(j), d, means[j], r.data(), col(next), w, n,
                                               inv_wsum, L, means[next])
                     : centred_axpy_sums<false>(col(j), d, means[j], r.data(), col(next), w, n,
                                                inv_wsum, L, means[next]);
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
    // sweep_axpy(j, d, r), then grad(next, r) (with `first`: grad_and_lipschitz(next, r, L)): in
    // one pass over r where both columns store every row and the gradients read the weights (as
    // the dense form), else the two calls; the same numbers either way
    double axpy_then_grad(std::size_t j, double d, Vector& r, std::size_t next, bool first,
                          double& L) const {
        const auto every_row = [&](std::size_t k) { return ptr[k + 1] - ptr[k] == n; };
        if (unit_weights || !every_row(j) || !every_row(next)) {
            sweep_axpy(j, d, r);
            return first ? grad_and_lipschitz(next, r, L) : grad(next, r);
        }
        const double sj = col_scale(j), sn = col_scale(next), nf = static_cast<double>(n);
        const double *c = val + ptr[j], *x = val + ptr[next];
        if (!first) {
            double unused = 0.0;
            const double s = centred_pass<true, false, true>(c, d / sj, means[j] * sj, r.data(),
                                                             r.data(), x, w, n, inv_wsum, unused,
                                                             unused);
            return (s / sn - pending * means[next] / inv_wsum) / nf;
        }
        full[next] = 1;
        double mean = 0.0;
        const double g = centred_pass<true, true, true>(c, d / sj, means[j] * sj, r.data(),
                                                        r.data(), x, w, n, inv_wsum, L, mean) /
                         nf;
        means[next] = mean / sn;
        L /= sn * sn;
        return g / sn - pending * means[next] / inv_wsum / nf;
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
    void scatter(std::size_t j, double d, Vector& r) const {
        const std::size_t b = ptr[j];
        design::csc_axpy(d / col_scale(j), val + b, idx + b, ptr[j + 1] - b, r.data());
    }
    // as the dense form's sums, over the stored entries (scaled after the sums)
    template <bool Grad>
    double sums(std::size_t j, const double* r, double& L) const {
        const std::size_t b = ptr[j], e = ptr[j + 1];
        // (the rows of a column are sorted and distinct: n of them are 0 .. n - 1)
        full[j] = e - b == n;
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
