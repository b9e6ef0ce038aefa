// In-memory dense designs: DenseMatrix (column-major storage, cached column norms) and
// GramDesign (a square Gram matrix; the graphical lasso's per-column lasso problems).
#pragma once

#include <cstring>

#include "dunmo/design/design_matrix.hpp"
#include "dunmo/lanes.hpp"

namespace dunmo::design {

// Entries of the next column a weighted pass brings into cache (128 kB): on longer columns the
// two whole columns with the weights and the residual no longer fit in a core's cache, and the
// next one pushed out what the current read needs (100 000 rows: 5 % slower than a head start).
inline constexpr std::size_t kAheadEntries = 16384;

// returns sum_i c[i] * w[i] * v[i] over n contiguous entries (the weighted column dot of the
// in-memory designs, shared with the solvers' dense fast path so both give the same numbers).
// `ahead`: where not null, the head of the column the caller reads next (up to n values, at
// most 128 kB) brought into cache while c is read, a line at a time. A column read from memory is a
// stream whose speed is bounded by the misses one core has in flight; the second stream keeps twice
// as many in flight (a sweep's weighted dot and update of a 10 000-row column: 13 -> 8 us).
double fused_wdot(const double* c, const double* w, const double* v, std::size_t n,
                  const double* ahead = nullptr);
// sum_i c_i w_i v_i, and sum_i c_i^2 w_i in `sq`: a weighted gradient and the weighted squared
// norm of its column in one read of the column (`ahead` as for fused_wdot).
double fused_wdot_sq(const double* c, const double* w, const double* v, std::size_t n, double& sq,
                     const double* ahead = nullptr);
// v_i += d p_i, then fused_wdot(c, w, v, n, ahead) at the updated v (and with `sq`, the squared
// norm of fused_wdot_sq), in one pass over v and w: a sweep's update of one column and its read
// of the next, where the update would otherwise read v again (the same dot and norm sums;
// the update v_i + d p_i rounds d p_i before the add). Without weights (w null, no `sq`): the
// plain dot sum_i c_i v_i, summed alike.
double fused_axpy_wdot(const double* p, double d, const double* c, const double* w, double* v,
                       std::size_t n, double* sq = nullptr, const double* ahead = nullptr);

// v_i += d1 p1_i + d2 p2_i (p1 may be null: no first update), then fused_wdot(c, w, v, n, ahead)
// at the updated v, with sum_i p2_i w_i c_i in `cross` (and with `sq`, the squared norm of
// fused_wdot_sq), in one pass: a pair sweep's updates of the last two columns and its read of
// the next one with that column's weighted product with the last (p2, in cache after its own
// read). The dot and norm are summed as fused_wdot sums them. With `shift`, each entry moves by
// d1 p1_i + d2 p2_i - shift (the updates by columns less their weighted means), and with `sum`
// (beside `sq`) the weighted sum sum_i c_i w_i, summed alike.
double fused_pair_wdot(const double* p1, double d1, const double* p2, double d2, const double* c,
                       const double* w, double* v, std::size_t n, double& cross, double* sq,
                       const double* ahead, double shift = 0.0, double* sum = nullptr);

// The update of a weighted pass (weighted_pass): v_i + d p_i, or with `centred`
// v_i + (d p_i - shift), the update by a column less its weighted mean (shift: d times it).
struct ColumnUpdate {
    const double* p = nullptr;
    double d = 0.0;
    bool centred = false;
    double shift = 0.0;
};
// The one pass over a dense column c of n rows and weights w behind the fused column kernels
// above: with `update`, v first moves by it in place (out is v), each entry as it is read; then
// the weighted dot sum_i c_i w_i v_i at that v (returned; 0 where v is null), and where given
// the weighted squared norm sum_i c_i^2 w_i in `sq` and the weighted sum sum_i c_i w_i in `sum`
// (`ahead` as for fused_wdot). Every sum is summed as fused_wdot sums its dot: a caller's sums
// are the same numbers whichever of them it asks for in the same pass.
double weighted_pass(const double* c, const double* w, const double* v, double* out, std::size_t n,
                     const ColumnUpdate* update, double* sq, double* sum, const double* ahead);

// weighted_pass of two columns c0 and c1 at the same weights w and vector v, without update:
// their weighted dots, weighted squared norms and weighted sums in out0[0..2] and out1[0..2],
// the same numbers as two calls, from one pass over w and v (`ahead` as for fused_wdot).
void weighted_sums_two(const double* c0, const double* c1, const double* w, const double* v,
                       std::size_t n, double* out0, double* out1, const double* ahead);

// Per column x, from one read: x . u1, x . u2, x . w and x^2 . w in out[0..3] (the model's and
// the loss's gradients beside the weighted sums of a tied model's centring), with `ahead` (null:
// none) brought into cache meanwhile as fused_wdot does; with `acc`, acc += b x in the same read
// (a product X beta summed column by column beside the sums).
void dots_beside(const double* x, const double* u1, const double* u2, const double* w,
                 std::size_t n, double* out, const double* ahead, double* acc = nullptr,
                 double b = 0.0);
// dots_beside of two columns x0 and x1 in one pass over u1, u2, w (and acc): their sums in out0
// and out1, the same numbers as two calls; with `acc`, acc += b0 x0 + b1 x1 added in that order
// for each of b0 and b1 that is not zero, as the two calls would add them.
void dots_beside_two(const double* x0, const double* x1, const double* u1, const double* u2,
                     const double* w, std::size_t n, double* out0, double* out1,
                     const double* ahead, double* acc = nullptr, double b0 = 0.0, double b1 = 0.0);

// A dense design's values: n x p, column-major with leading dimension n.
struct ColumnMajorValues {
    const double* ptr = nullptr;
    std::size_t n_rows = 0;
    std::size_t n_cols = 0;
    const double* data() const { return ptr; }
    std::size_t rows() const { return n_rows; }
    std::size_t cols() const { return n_cols; }
    Layout layout() const { return Layout::ColMajor; }
    std::span<const double> col(std::size_t j) const { return {ptr + j * n_rows, n_rows}; }
};

class DenseMatrix final : public DesignMatrix {
public:
    // Takes ownership of x; a row-major input is copied into column-major storage.
    explicit DenseMatrix(Matrix x);
    // The same for an x whose column j is zero below its first col_rows[j] rows (checked):
    // column operations then touch only those rows (the triangular factors of tall data).
    DenseMatrix(Matrix x, std::vector<std::size_t> col_rows);
    // Copies a caller view into column-major storage.
    static DenseMatrix from_view(const MatrixView& x);
    // Reads a caller's column-major array of n rows (leading dimension n) in place, without a
    // copy: the array must outlive the design and stay unchanged while it is read.
    static DenseMatrix borrowing(const ColumnMajorValues& x);
    DenseMatrix(DenseMatrix&&) = default;
    DenseMatrix& operator=(DenseMatrix&&) = default;
    DenseMatrix(const DenseMatrix&) = delete;
    DenseMatrix& operator=(const DenseMatrix&) = delete;

    // The values, owned or read in place.
    const ColumnMajorValues& values() const { return x_; }
    // The owned matrix (not for a design that reads a caller's array).
    const Matrix& x() const;
    const Vector& col_sq_norms() const { return col_sq_norms_; }
    // Contiguous column j (hot loops of the dense fast paths).
    std::span<const double> col(std::size_t j) const { return x_.col(j); }
    // Leading rows of column j that may be non-zero (n unless built with col_rows).
    std::size_t col_rows(std::size_t j) const {
        return col_rows_.empty() ? x_.rows() : col_rows_[j];
    }

private:
    std::size_t do_n_samples() const override;
    std::size_t do_n_features() const override;
    Vector do_matvec(VecView v) const override;
    Vector do_rmatvec(VecView r) const override;
    double do_col_dot(std::size_t j, VecView v) const override;
    double do_col_sq_norm(std::size_t j) const override;
    std::size_t do_col_entries(std::size_t j) const override { return col_rows(j); }
    double do_col_wdot(std::size_t j, VecView w, VecView v) const override;
    double do_col_wsq_norm(std::size_t j, VecView w) const override;
    Matrix do_columns(std::span<const std::size_t> idx) const override;
    void do_col_axpy(std::size_t j, double alpha, std::span<double> y) const override;

    DenseMatrix() = default;
    void set_norms();

    Matrix own_;           // n x p, column-major; empty where a caller's array is read
    ColumnMajorValues x_;  // own_'s values or the caller's (a moved vector keeps its buffer)
    Vector col_sq_norms_;
    std::vector<std::size_t> col_rows_;  // empty: every column spans all n rows
};

class GramDesign final : public DesignMatrix {
public:
    explicit GramDesign(Matrix gram);  // square (checked); stored column-major
    const Matrix& gram() const { return gram_; }
    std::span<const double> col(std::size_t j) const { return gram_.col(j); }

private:
    std::size_t do_n_samples() const override;
    std::size_t do_n_features() const override;
    Vector do_matvec(VecView v) const override;
    Vector do_rmatvec(VecView r) const override;
    double do_col_dot(std::size_t j, VecView v) const override;
    double do_col_sq_norm(std::size_t j) const override;  // recomputed on every call
    double do_col_wdot(std::size_t j, VecView w, VecView v) const override;
    Matrix do_columns(std::span<const std::size_t> idx) const override;
    void do_col_axpy(std::size_t j, double alpha, std::span<double> y) const override;

    Matrix gram_;
};

}  // namespace dunmo::design
