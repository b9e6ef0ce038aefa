// In-memory dense designs. Both forms keep their matrix column-major, so a column is one
// contiguous run of n values; whole-matrix products go through BLAS dgemv.
#include "dunmo/design/dense.hpp"

#include <algorithm>
#include <cstring>

#include "dunmo/blas.hpp"
#include "dunmo/cpu_features.hpp"
#include "dunmo/design/weighted_norm.hpp"

namespace dunmo::design {
namespace {

// Column-major copy of any owned matrix (a column-major input is moved, not copied).
Matrix to_colmajor(Matrix x) {
    if (x.layout() == Layout::ColMajor) return x;
    return MatrixView::of(x).copy(Layout::ColMajor);
}

// Contiguous copy of a strided view; contiguous views are used in place through `buf`.
const double* contiguous(VecView v, Vector& buf) {
    if (v.stride() == 1 || v.size() <= 1) return v.data();
    buf = v.to_vector();
    return buf.data();
}

std::size_t lda(const auto& x) { return std::max<std::size_t>(x.rows(), 1); }

// returns x . v
Vector cm_matvec(const auto& x, VecView v) {
    Vector buf;
    Vector out(x.rows(), 0.0);
    const double* vp = v.empty() ? nullptr : contiguous(v, buf);
    blas::dgemv_colmajor(false, x.rows(), x.cols(), 1.0, x.data(), lda(x), vp, 0.0, out.data());
    return out;
}

// returns x^T . r
Vector cm_rmatvec(const auto& x, VecView r) {
    Vector buf;
    Vector out(x.cols(), 0.0);
    const double* rp = r.empty() ? nullptr : contiguous(r, buf);
    blas::dgemv_colmajor(true, x.rows(), x.cols(), 1.0, x.data(), lda(x), rp, 0.0, out.data());
    return out;
}

double cm_col_dot(const auto& x, std::size_t j, VecView v) {
    const std::span<const double> c = x.col(j);
    return blas::ddot(c.size(), c.data(), 1, v.data(), v.stride());
}

// returns sum_i x[i, j] * w[i] * v[i]
double cm_col_wdot(const auto& x, std::size_t j, VecView w, VecView v) {
    const std::span<const double> c = x.col(j);
    if (w.contiguous() && v.contiguous()) return fused_wdot(c.data(), w.data(), v.data(), c.size());
    double s = 0.0;
    for (std::size_t i = 0; i < c.size(); ++i) s += c[i] * w[i] * v[i];
    return s;
}

Matrix cm_columns(const auto& x, std::span<const std::size_t> idx) {
    const std::size_t n = x.rows();
    const std::size_t k = idx.size();
    Matrix out = Matrix::uninitialized(n, k, Layout::RowMajor);  // every entry written below
    double* o = out.data();
    // (by tiles of rows, so that the tile's rows stay in cache while each column is written)
    constexpr std::size_t kTile = 64;
    for (std::size_t i0 = 0; i0 < n; i0 += kTile) {
        const std::size_t i1 = std::min(n, i0 + kTile);
        for (std::size_t c = 0; c < k; ++c) {
            const double* src = x.col(idx[c]).data();
            for (std::size_t i = i0; i < i1; ++i) o[i * k + c] = src[i];
        }
    }
    return out;
}

void cm_col_axpy(const auto& x, std::size_t j, double alpha, std::span<double> y) {
    // y += alpha * x[:, j]
    const std::span<const double> c = x.col(j);
    blas::daxpy(c.size(), alpha, c.data(), y.data());
}

}  // namespace

namespace {

#if defined(__GNUC__)
// Calls four(i) for the blocks of 4 entries of a pass over n rows, one cache line of `ahead`
// asked for per 8 entries over its head (see fused_wdot); returns the entries done.
template <class Four>
__attribute__((always_inline)) inline std::size_t each_four(std::size_t n, const double* ahead,
                                                            const Four& four) {
    std::size_t i = 0;
    if (ahead)
        for (const std::size_t head = std::min(n, kAheadEntries); i + 8 <= head; i += 8) {
            __builtin_prefetch(ahead + i, 0, 2);
            four(i);
            four(i + 4);
        }
    for (; i + 4 <= n; i += 4) four(i);
    return i;
}
// The four partial sums of a pass (one per i mod 4) as H vectors of 4 / H lanes each: two lane
// pairs in the baseline build, one vector of four where the processor has AVX2 (the same sums
// in the same order, so the same numbers either way). A vector read or written where it lies
// (8-byte aligned; it may alias the doubles there):
template <class V>
struct LanesOf;
template <>
struct LanesOf<LanePair> {
    using At = double __attribute__((vector_size(16), aligned(8)));
};
#if defined(__x86_64__)
template <>
struct LanesOf<Quad> {
    using At = QuadAt;
};
#endif
#define DUNMO_VIN(V, ptr) (*reinterpret_cast<const typename LanesOf<V>::At*>(ptr))
#define DUNMO_VAT(V, ptr) (*reinterpret_cast<typename LanesOf<V>::At*>(ptr))
// (vectors by reference: one passed by value changes the ABI without AVX)
template <class V>
[[gnu::always_inline]] inline void broadcast(double x, V& to) {
    for (std::size_t l = 0; l < sizeof(V) / sizeof(double); ++l) to[l] = x;
}
template <class V, std::size_t H>
[[gnu::always_inline]] inline void lanes(const V (&acc)[H], double* to) {
    static_assert(sizeof acc == 4 * sizeof(double));
    std::memcpy(to, acc, sizeof acc);
}
#endif

// One pass over c, w and v in four partial sums per sum (one per i mod 4: the adds pipeline),
// in vectors of lanes under GCC and Clang (LanesOf): with Dot, sum c*w*v; with Sq, sum c*(c*w),
// the order every dense form of the weighted norm takes (kernel::wsq: the solvers' fast paths
// give the interface's numbers bit for bit); with Sum, sum c*w. With Up, v first moves by the
// update (Up 1: v + d p; Up 2: v + (d p - shift)), each entry as it is read, written through
// `out`. With `ahead`, one cache line of it is asked for per 8 entries read (see fused_wdot);
// the sums are the same either way.
template <class V, bool W, bool Dot, bool Sq, bool Sum, int Up>
[[gnu::always_inline]] inline double pass_body(const double* c, const double* w, const double* v,
                                               double* out, std::size_t n, const ColumnUpdate& up,
                                               double* sq, double* sum, const double* ahead) {
    const double* p = up.p;
    const double d = up.d, shift = up.shift;
    // (an update is in place: reading v through out lets the compiler see one vector)
    if constexpr (Up != 0) v = out;
    double s[4] = {0.0, 0.0, 0.0, 0.0}, q[4] = {0.0, 0.0, 0.0, 0.0}, a[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
#if defined(__GNUC__)
    constexpr std::size_t kL = sizeof(V) / sizeof(double), H = 4 / kL;
    V vs[H] = {}, vq[H] = {}, va[H] = {};
    V dd, sh;
    broadcast(d, dd);
    broadcast(shift, sh);
    const auto four = [&](std::size_t at) __attribute__((always_inline)) {
        for (std::size_t h = 0; h < H; ++h) {
            const std::size_t o = at + h * kL;
            V vv = {};
            if constexpr (Dot || Up != 0) vv = DUNMO_VIN(V, v + o);
            if constexpr (Up == 1) vv += dd * DUNMO_VIN(V, p + o);
            if constexpr (Up == 2) vv += dd * DUNMO_VIN(V, p + o) - sh;
            if constexpr (Up != 0) DUNMO_VAT(V, out + o) = vv;
            const V cc = DUNMO_VIN(V, c + o);
            V cw = cc;
            if constexpr (W) cw *= DUNMO_VIN(V, w + o);
            if constexpr (Dot) vs[h] += cw * vv;
            if constexpr (Sq) vq[h] += cc * cw;
            if constexpr (Sum) va[h] += cw;
        }
    };
    i = each_four(n, ahead, four);
    lanes(vs, s);
    lanes(vq, q);
    lanes(va, a);
#else
    (void)ahead;
#endif
    // (the rows past the vectors, or all of them a row at a time: the same sums)
    for (; i < n; ++i) {
        double vi = Dot || Up != 0 ? v[i] : 0.0;
        if constexpr (Up == 1) out[i] = vi = vi + d * p[i];
        if constexpr (Up == 2) out[i] = vi = vi + (d * p[i] - shift);
        const double cw = W ? c[i] * w[i] : c[i];
        const std::size_t l = i < n - n % 4 ? i % 4 : 0;  // (the tail into the first sum)
        if constexpr (Dot) s[l] += cw * vi;
        if constexpr (Sq) q[l] += c[i] * cw;
        if constexpr (Sum) a[l] += cw;
    }
    if constexpr (Sq) *sq = (q[0] + q[1]) + (q[2] + q[3]);
    if constexpr (Sum) *sum = (a[0] + a[1]) + (a[2] + a[3]);
    return (s[0] + s[1]) + (s[2] + s[3]);
}

// fused_pair_wdot's pass, laid out as pass_body's (the same partial sums in the same order):
// with P1, the first update; with Sq, the squared norm (and with Cen the weighted sum beside
// it); with Cen, the updates' shift taken off each entry.
template <class V, bool P1, bool Sq, bool Cen>
[[gnu::always_inline]] inline double pair_body(const double* p1, double d1, const double* p2,
                                               double d2, const double* c, const double* w,
                                               double* v, std::size_t n, double& cross, double* sq,
                                               const double* ahead, double shift, double* sum) {
    double s[4] = {0.0, 0.0, 0.0, 0.0}, q[4] = {0.0, 0.0, 0.0, 0.0}, x[4] = {0.0, 0.0, 0.0, 0.0};
    double a[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
#if defined(__GNUC__)
    constexpr std::size_t kL = sizeof(V) / sizeof(double), H = 4 / kL;
    V vs[H] = {}, vq[H] = {}, vx[H] = {}, va[H] = {};
    V dd1, dd2, sh;
    broadcast(d1, dd1);
    broadcast(d2, dd2);
    broadcast(shift, sh);
    // (inlined: a call per four entries took half the pass's time)
    const auto four = [&](std::size_t at) __attribute__((always_inline)) {
        for (std::size_t h = 0; h < H; ++h) {
            const std::size_t o = at + h * kL;
            V vv = DUNMO_VIN(V, v + o);
            if constexpr (P1) vv += dd1 * DUNMO_VIN(V, p1 + o);
            const V bb = DUNMO_VIN(V, p2 + o);
            vv += dd2 * bb;
            if constexpr (Cen) vv -= sh;
            DUNMO_VAT(V, v + o) = vv;
            const V cc = DUNMO_VIN(V, c + o);
            const V cw = cc * DUNMO_VIN(V, w + o);
            vs[h] += cw * vv;
            vx[h] += cw * bb;
            if constexpr (Sq) vq[h] += cc * cw;
            if constexpr (Sq && Cen) va[h] += cw;
        }
    };
    i = each_four(n, ahead, four);
    lanes(vs, s);
    lanes(vq, q);
    lanes(vx, x);
    lanes(va, a);
#else
    (void)ahead;
#endif
    for (; i < n; ++i) {
        double vi = v[i];
        if constexpr (P1) vi = vi + d1 * p1[i];
        vi = vi + d2 * p2[i];
        if constexpr (Cen) vi = vi - shift;
        v[i] = vi;
        const double cw = c[i] * w[i];
        const std::size_t l = i < n - n % 4 ? i % 4 : 0;  // (the tail into the first sum)
        s[l] += cw * vi;
        x[l] += cw * p2[i];
        if constexpr (Sq) q[l] += c[i] * cw;
        if constexpr (Sq && Cen) a[l] += cw;
    }
    if constexpr (Sq) *sq = (q[0] + q[1]) + (q[2] + q[3]);
    if constexpr (Sq && Cen) *sum = (a[0] + a[1]) + (a[2] + a[3]);
    cross = (x[0] + x[1]) + (x[2] + x[3]);
    return (s[0] + s[1]) + (s[2] + s[3]);
}
#undef DUNMO_VIN
#undef DUNMO_VAT

#if defined(__GNUC__)
using BaseLanes = LanePair;
#else
using BaseLanes = double;
#endif

template <bool W, bool Dot, bool Sq, bool Sum, int Up>
double pass_kernel(const double* c, const double* w, const double* v, double* out, std::size_t n,
                   const ColumnUpdate& up, double* sq, double* sum, const double* ahead) {
    return pass_body<BaseLanes, W, Dot, Sq, Sum, Up>(c, w, v, out, n, up, sq, sum, ahead);
}
template <bool P1, bool Sq, bool Cen>
double pair_kernel(const double* p1, double d1, const double* p2, double d2, const double* c,
                   const double* w, double* v, std::size_t n, double& cross, double* sq,
                   const double* ahead, double shift, double* sum) {
    return pair_body<BaseLanes, P1, Sq, Cen>(p1, d1, p2, d2, c, w, v, n, cross, sq, ahead, shift,
                                             sum);
}
#if defined(__GNUC__) && defined(__x86_64__)
#define DUNMO_WIDE_PASSES 1
template <bool W, bool Dot, bool Sq, bool Sum, int Up>
__attribute__((target("avx2"))) double pass_kernel_avx2(const double* c, const double* w,
                                                        const double* v, double* out, std::size_t n,
                                                        const ColumnUpdate& up, double* sq,
                                                        double* sum, const double* ahead) {
    return pass_body<Quad, W, Dot, Sq, Sum, Up>(c, w, v, out, n, up, sq, sum, ahead);
}
template <bool P1, bool Sq, bool Cen>
__attribute__((target("avx2"))) double pair_kernel_avx2(const double* p1, double d1,
                                                        const double* p2, double d2,
                                                        const double* c, const double* w, double* v,
                                                        std::size_t n, double& cross, double* sq,
                                                        const double* ahead, double shift,
                                                        double* sum) {
    return pair_body<Quad, P1, Sq, Cen>(p1, d1, p2, d2, c, w, v, n, cross, sq, ahead, shift, sum);
}
#endif

// pass_kernel with its flags taken from which arguments are given
template <bool... F>
double dispatch_pass(const double* c, const double* w, const double* v, double* out, std::size_t n,
                     const ColumnUpdate* up, double* sq, double* sum, const double* ahead) {
    constexpr std::size_t k = sizeof...(F);
    if constexpr (k == 4) {
        const ColumnUpdate none{};
#if defined(DUNMO_WIDE_PASSES)
        if (has_avx2()) {
            if (!up) return pass_kernel_avx2<F..., 0>(c, w, v, out, n, none, sq, sum, ahead);
            if (!up->centred)
                return pass_kernel_avx2<F..., 1>(c, w, v, out, n, *up, sq, sum, ahead);
            return pass_kernel_avx2<F..., 2>(c, w, v, out, n, *up, sq, sum, ahead);
        }
#endif
        if (!up) return pass_kernel<F..., 0>(c, w, v, out, n, none, sq, sum, ahead);
        if (!up->centred) return pass_kernel<F..., 1>(c, w, v, out, n, *up, sq, sum, ahead);
        return pass_kernel<F..., 2>(c, w, v, out, n, *up, sq, sum, ahead);
    } else {
        const bool flag = k == 0   ? w != nullptr
                          : k == 1 ? v != nullptr
                          : k == 2 ? sq != nullptr
                                   : sum != nullptr;
        if (flag) return dispatch_pass<F..., true>(c, w, v, out, n, up, sq, sum, ahead);
        return dispatch_pass<F..., false>(c, w, v, out, n, up, sq, sum, ahead);
    }
}

}  // namespace

double weighted_pass(const double* c, const double* w, const double* v, double* out, std::size_t n,
                     const ColumnUpdate* update, double* sq, double* sum, const double* ahead) {
    return dispatch_pass<>(c, w, v, out, n, update, sq, sum, ahead);
}

double fused_wdot(const double* c, const double* w, const double* v, std::size_t n,
                  const double* ahead) {
    return weighted_pass(c, w, v, nullptr, n, nullptr, nullptr, nullptr, ahead);
}

double fused_wdot_sq(const double* c, const double* w, const double* v, std::size_t n, double& sq,
                     const double* ahead) {
    return weighted_pass(c, w, v, nullptr, n, nullptr, &sq, nullptr, ahead);
}

double fused_axpy_wdot(const double* p, double d, const double* c, const double* w, double* v,
                       std::size_t n, double* sq, const double* ahead) {
    const ColumnUpdate up{p, d};
    return weighted_pass(c, w, v, v, n, &up, sq, nullptr, ahead);
}

double fused_pair_wdot(const double* p1, double d1, const double* p2, double d2, const double* c,
                       const double* w, double* v, std::size_t n, double& cross, double* sq,
                       const double* ahead, double shift, double* sum) {
    const auto run = [&]<bool P1, bool Sq>() {
        const bool cen = sum || shift != 0.0;
#if defined(DUNMO_WIDE_PASSES)
        if (has_avx2()) {
            if (cen)
                return pair_kernel_avx2<P1, Sq, true>(p1, d1, p2, d2, c, w, v, n, cross, sq, ahead,
                                                      shift, sum);
            return pair_kernel_avx2<P1, Sq, false>(p1, d1, p2, d2, c, w, v, n, cross, sq, ahead,
                                                   0.0, nullptr);
        }
#endif
        if (cen)
            return pair_kernel<P1, Sq, true>(p1, d1, p2, d2, c, w, v, n, cross, sq, ahead, shift,
                                             sum);
        return pair_kernel<P1, Sq, false>(p1, d1, p2, d2, c, w, v, n, cross, sq, ahead, 0.0,
                                          nullptr);
    };
    if (p1)
        return sq ? run.template operator()<true, true>() : run.template operator()<true, false>();
    return sq ? run.template operator()<false, true>() : run.template operator()<false, false>();
}

DenseMatrix::DenseMatrix(Matrix x) : own_(to_colmajor(std::move(x))) {
    x_ = {own_.data(), own_.rows(), own_.cols()};
    set_norms();
}

DenseMatrix DenseMatrix::borrowing(const ColumnMajorValues& x) {
    DenseMatrix out;
    out.x_ = x;
    out.set_norms();
    return out;
}

void DenseMatrix::set_norms() {
    col_sq_norms_.resize(x_.cols());
    for (std::size_t j = 0; j < x_.cols(); ++j) col_sq_norms_[j] = sq_norm(x_.col(j));
}

const Matrix& DenseMatrix::x() const {
    DUNMO_CHECK(own_.data() == x_.data(), "DenseMatrix::x: the design reads a caller's array");
    return own_;
}

DenseMatrix::DenseMatrix(Matrix x, std::vector<std::size_t> col_rows) : DenseMatrix(std::move(x)) {
    DUNMO_CHECK_EQ(col_rows.size(), x_.cols(),
                   "DenseMatrix: col_rows length must equal n_features");
    for (std::size_t j = 0; j < x_.cols(); ++j) {
        DUNMO_CHECK(col_rows[j] <= x_.rows(), "DenseMatrix: col_rows {} beyond {} rows",
                    col_rows[j], x_.rows());
        const std::span<const double> c = x_.col(j);
        for (std::size_t i = col_rows[j]; i < c.size(); ++i)
            DUNMO_CHECK(c[i] == 0.0, "DenseMatrix: column {} is not zero below row {}", j,
                        col_rows[j]);
    }
    col_rows_ = std::move(col_rows);
}

DenseMatrix DenseMatrix::from_view(const MatrixView& x) {
    return DenseMatrix(x.copy(Layout::ColMajor));
}

std::size_t DenseMatrix::do_n_samples() const { return x_.rows(); }
std::size_t DenseMatrix::do_n_features() const { return x_.cols(); }
Vector DenseMatrix::do_matvec(VecView v) const { return cm_matvec(x_, v); }
Vector DenseMatrix::do_rmatvec(VecView r) const {
    if (col_rows_.empty()) return cm_rmatvec(x_, r);
    // X^T r over the leading rows of each column only (a triangular factor: half the reads of
    // a product over the whole storage; its zero columns none)
    Vector out(x_.cols(), 0.0);
    for (std::size_t j = 0; j < x_.cols(); ++j)
        out[j] = blas::ddot(col_rows_[j], x_.col(j).data(), 1, r.data(), r.stride());
    return out;
}
double DenseMatrix::do_col_dot(std::size_t j, VecView v) const {
    if (col_rows_.empty()) return cm_col_dot(x_, j, v);
    return blas::ddot(col_rows_[j], x_.col(j).data(), 1, v.data(), v.stride());
}
double DenseMatrix::do_col_sq_norm(std::size_t j) const { return col_sq_norms_[j]; }
double DenseMatrix::do_col_wdot(std::size_t j, VecView w, VecView v) const {
    if (col_rows_.empty()) return cm_col_wdot(x_, j, w, v);
    const double* c = x_.col(j).data();
    double s = 0.0;
    for (std::size_t i = 0; i < col_rows_[j]; ++i) s += c[i] * w[i] * v[i];
    return s;
}
double DenseMatrix::do_col_wsq_norm(std::size_t j, VecView w) const {
    // sum_i x_ij (x_ij w_i) as kernel::wsq sums it, over the rows that may be non-zero
    return kernel::wsq(x_.col(j).data(), col_rows(j), w);
}
Matrix DenseMatrix::do_columns(std::span<const std::size_t> idx) const {
    return cm_columns(x_, idx);
}
void DenseMatrix::do_col_axpy(std::size_t j, double alpha, std::span<double> y) const {
    if (col_rows_.empty()) return cm_col_axpy(x_, j, alpha, y);
    blas::daxpy(col_rows_[j], alpha, x_.col(j).data(), y.data());
}

GramDesign::GramDesign(Matrix gram) : gram_(to_colmajor(std::move(gram))) {
    DUNMO_CHECK_EQ(gram_.rows(), gram_.cols(), "GramDesign: the Gram matrix must be square");
}

std::size_t GramDesign::do_n_samples() const { return gram_.rows(); }
std::size_t GramDesign::do_n_features() const { return gram_.cols(); }
Vector GramDesign::do_matvec(VecView v) const { return cm_matvec(gram_, v); }
Vector GramDesign::do_rmatvec(VecView r) const { return cm_rmatvec(gram_, r); }
double GramDesign::do_col_dot(std::size_t j, VecView v) const { return cm_col_dot(gram_, j, v); }
double GramDesign::do_col_sq_norm(std::size_t j) const { return sq_norm(gram_.col(j)); }
double GramDesign::do_col_wdot(std::size_t j, VecView w, VecView v) const {
    return cm_col_wdot(gram_, j, w, v);
}
Matrix GramDesign::do_columns(std::span<const std::size_t> idx) const {
    return cm_columns(gram_, idx);
}
void GramDesign::do_col_axpy(std::size_t j, double alpha, std::span<double> y) const {
    cm_col_axpy(gram_, j, alpha, y);
}

}  // namespace dunmo::design
