// In-memory dense designs. Both forms keep their matrix column-major, so a column is one
// contiguous run of n values; whole-matrix products go through BLAS dgemv.
#include "dunmo/design/dense.hpp"

#include <algorithm>
#include <cstring>

#include "dunmo/blas.hpp"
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
// the partial sums of lanes 0-1 and 2-3 as sums 0-3
inline void lanes(LanePair lo, LanePair hi, double* to) {
    to[0] = lo[0];
    to[1] = lo[1];
    to[2] = hi[0];
    to[3] = hi[1];
}
#endif

// One pass over c, w and v in four partial sums per sum (one per i mod 4: the adds pipeline),
// in lane pairs under GCC and Clang (LanePair): with Dot, sum c*w*v; with Sq, sum c*(c*w), the
// order every dense form of the weighted norm takes (kernel::wsq: the solvers' fast paths give
// the interface's numbers bit for bit); with Sum, sum c*w. With Up, v first moves by the update
// (Up 1: v + d p; Up 2: v + (d p - shift)), each entry as it is read, written through `out`.
// With `ahead`, one cache line of it is asked for per 8 entries read (see fused_wdot); the sums
// are the same either way.
template <bool W, bool Dot, bool Sq, bool Sum, int Up>
double pass_kernel(const double* c, const double* w, const double* v, double* out, std::size_t n,
                   const ColumnUpdate& up, double* sq, double* sum, const double* ahead) {
    const double* p = up.p;
    const double d = up.d, shift = up.shift;
    // (an update is in place: reading v through out lets the compiler see one vector)
    if constexpr (Up != 0) v = out;
    double s[4] = {0.0, 0.0, 0.0, 0.0}, q[4] = {0.0, 0.0, 0.0, 0.0}, a[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
#if defined(__GNUC__)
    LanePair s01 = {0.0, 0.0}, s23 = {0.0, 0.0}, q01 = {0.0, 0.0}, q23 = {0.0, 0.0};
    LanePair a01 = {0.0, 0.0}, a23 = {0.0, 0.0};
    const LanePair dd = {d, d}, sh = {shift, shift};
    const auto four = [&](std::size_t at) {
        LanePair v01 = {0.0, 0.0}, v23 = {0.0, 0.0};
        if constexpr (Dot || Up != 0) {
            v01 = load_pair(v + at);
            v23 = load_pair(v + at + 2);
        }
        if constexpr (Up == 1) {
            v01 += dd * load_pair(p + at);
            v23 += dd * load_pair(p + at + 2);
        } else if constexpr (Up == 2) {
            v01 += dd * load_pair(p + at) - sh;
            v23 += dd * load_pair(p + at + 2) - sh;
        }
        if constexpr (Up != 0) {
            std::memcpy(out + at, &v01, sizeof v01);
            std::memcpy(out + at + 2, &v23, sizeof v23);
        }
        const LanePair c01 = load_pair(c + at), c23 = load_pair(c + at + 2);
        LanePair cw01 = c01, cw23 = c23;
        if constexpr (W) {
            cw01 *= load_pair(w + at);
            cw23 *= load_pair(w + at + 2);
        }
        if constexpr (Dot) {
            s01 += cw01 * v01;
            s23 += cw23 * v23;
        }
        if constexpr (Sq) {
            q01 += c01 * cw01;
            q23 += c23 * cw23;
        }
        if constexpr (Sum) {
            a01 += cw01;
            a23 += cw23;
        }
    };
    i = each_four(n, ahead, four);
    lanes(s01, s23, s);
    lanes(q01, q23, q);
    lanes(a01, a23, a);
#else
    (void)ahead;
#endif
    // (the rows past the lane pairs, or all of them a row at a time: the same sums)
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

// fused_pair_wdot's pass, laid out as pass_kernel's (the same partial sums in the same order):
// with P1, the first update; with Sq, the squared norm.
template <bool P1, bool Sq>
double pair_kernel(const double* p1, double d1, const double* p2, double d2, const double* c,
                   const double* w, double* v, std::size_t n, double& cross, double* sq,
                   const double* ahead) {
    double s[4] = {0.0, 0.0, 0.0, 0.0}, q[4] = {0.0, 0.0, 0.0, 0.0}, x[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
#if defined(__GNUC__)
    LanePair s01 = {0.0, 0.0}, s23 = {0.0, 0.0}, q01 = {0.0, 0.0}, q23 = {0.0, 0.0};
    LanePair x01 = {0.0, 0.0}, x23 = {0.0, 0.0};
    const LanePair dd1 = {d1, d1}, dd2 = {d2, d2};
    // (inlined: a call per four entries took half the pass's time)
    const auto four = [&](std::size_t at) __attribute__((always_inline)) {
        LanePair v01 = load_pair(v + at), v23 = load_pair(v + at + 2);
        if constexpr (P1) {
            v01 += dd1 * load_pair(p1 + at);
            v23 += dd1 * load_pair(p1 + at + 2);
        }
        const LanePair b01 = load_pair(p2 + at), b23 = load_pair(p2 + at + 2);
        v01 += dd2 * b01;
        v23 += dd2 * b23;
        std::memcpy(v + at, &v01, sizeof v01);
        std::memcpy(v + at + 2, &v23, sizeof v23);
        const LanePair c01 = load_pair(c + at), c23 = load_pair(c + at + 2);
        const LanePair cw01 = c01 * load_pair(w + at), cw23 = c23 * load_pair(w + at + 2);
        s01 += cw01 * v01;
        s23 += cw23 * v23;
        x01 += cw01 * b01;
        x23 += cw23 * b23;
        if constexpr (Sq) {
            q01 += c01 * cw01;
            q23 += c23 * cw23;
        }
    };
    i = each_four(n, ahead, four);
    lanes(s01, s23, s);
    lanes(q01, q23, q);
    lanes(x01, x23, x);
#else
    (void)ahead;
#endif
    for (; i < n; ++i) {
        double vi = v[i];
        if constexpr (P1) vi = vi + d1 * p1[i];
        v[i] = vi = vi + d2 * p2[i];
        const double cw = c[i] * w[i];
        const std::size_t l = i < n - n % 4 ? i % 4 : 0;  // (the tail into the first sum)
        s[l] += cw * vi;
        x[l] += cw * p2[i];
        if constexpr (Sq) q[l] += c[i] * cw;
    }
    if constexpr (Sq) *sq = (q[0] + q[1]) + (q[2] + q[3]);
    cross = (x[0] + x[1]) + (x[2] + x[3]);
    return (s[0] + s[1]) + (s[2] + s[3]);
}

// pass_kernel with its flags taken from which arguments are given
template <bool... F>
double dispatch_pass(const double* c, const double* w, const double* v, double* out, std::size_t n,
                     const ColumnUpdate* up, double* sq, double* sum, const double* ahead) {
    constexpr std::size_t k = sizeof...(F);
    if constexpr (k == 4) {
        const ColumnUpdate none{};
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
                       const double* ahead) {
    if (p1)
        return sq ? pair_kernel<true, true>(p1, d1, p2, d2, c, w, v, n, cross, sq, ahead)
                  : pair_kernel<true, false>(p1, d1, p2, d2, c, w, v, n, cross, sq, ahead);
    return sq ? pair_kernel<false, true>(p1, d1, p2, d2, c, w, v, n, cross, sq, ahead)
              : pair_kernel<false, false>(p1, d1, p2, d2, c, w, v, n, cross, sq, ahead);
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
