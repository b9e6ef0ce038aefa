// Compressed-sparse-column design: stored values, their row indices and the column starts,
// with the column squared norms computed once. The constructor validates the structure before
// any index is used and sums entries that repeat a row within a column, so every operation
// sees the same matrix.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "dunmo/blas.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/design_matrix.hpp"
#include "dunmo/design/weighted_norm.hpp"

namespace dunmo::design {

// Column kernels over the len stored entries (val, idx) of one column, for 64-bit or 32-bit row
// indices; shared by SparseCSC and the solvers' sparse fast path so both give the same numbers.
// The rows of a column are sorted and distinct (as SparseCSC holds them). The gathers are
// independent, so four partial sums keep the accumulation from serialising on the add latency.
// A column whose rows are exactly 0 .. len - 1 (one that stores every leading row, as a dense
// matrix copied to CSC does) is read in place as a dense column, with the dense design's
// arithmetic (BLAS, fused_wdot, kernel::wsq): the numbers of its dense form, at its speed.

// whether the sorted, distinct rows idx[0 .. len) are 0 .. len - 1
template <class I>
inline bool csc_leading_rows(const I* idx, std::size_t len) {
    return len > 0 && static_cast<std::size_t>(idx[len - 1]) == len - 1;
}

namespace kernel {
struct InPlace {
    std::size_t operator()(std::size_t k) const { return k; }
};
template <class I>
struct Gathered {
    const I* idx;
    std::size_t operator()(std::size_t k) const { return static_cast<std::size_t>(idx[k]); }
};

template <class Row>
inline double dot(const double* val, Row row, std::size_t len, const double* v) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t k = 0;
    for (; k + 4 <= len; k += 4) {
        s0 += val[k] * v[row(k)];
        s1 += val[k + 1] * v[row(k + 1)];
        s2 += val[k + 2] * v[row(k + 2)];
        s3 += val[k + 3] * v[row(k + 3)];
    }
    for (; k < len; ++k) s0 += val[k] * v[row(k)];
    return (s0 + s1) + (s2 + s3);
}

template <class Row>
inline double wdot(const double* val, Row row, std::size_t len, const double* w, const double* v) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t k = 0;
    for (; k + 4 <= len; k += 4) {
        s0 += val[k] * (w[row(k)] * v[row(k)]);
        s1 += val[k + 1] * (w[row(k + 1)] * v[row(k + 1)]);
        s2 += val[k + 2] * (w[row(k + 2)] * v[row(k + 2)]);
        s3 += val[k + 3] * (w[row(k + 3)] * v[row(k + 3)]);
    }
    for (; k < len; ++k) s0 += val[k] * (w[row(k)] * v[row(k)]);
    return (s0 + s1) + (s2 + s3);
}

template <class Row>
inline void axpy(double a, const double* val, Row row, std::size_t len, double* y) {
    for (std::size_t k = 0; k < len; ++k) y[row(k)] = a * val[k] + y[row(k)];
}
}  // namespace kernel

// returns sum_k val[k] * v[idx[k]]
template <class I>
inline double csc_dot(const double* val, const I* idx, std::size_t len, const double* v) {
    if (csc_leading_rows(idx, len)) return blas::ddot(len, val, 1, v, 1);
    return kernel::dot(val, kernel::Gathered<I>{idx}, len, v);
}

// returns sum_k val[k] * (w * v)[idx[k]]
template <class I>
inline double csc_wdot(const double* val, const I* idx, std::size_t len, const double* w,
                       const double* v) {
    if (csc_leading_rows(idx, len)) return fused_wdot(val, w, v, len);
    return kernel::wdot(val, kernel::Gathered<I>{idx}, len, w, v);
}

// returns sum_k val[k] * (val[k] * w[idx[k]]): gathered in stored order (one sum, as the fused
// gradient-and-constant pass of the solvers takes it), in place as kernel::wsq
template <class I>
inline double csc_wsq_norm(const double* val, const I* idx, std::size_t len, const double* w) {
    if (csc_leading_rows(idx, len)) return kernel::wsq(val, len, w);
    double s = 0.0;
    for (std::size_t k = 0; k < len; ++k) s += val[k] * (val[k] * w[idx[k]]);
    return s;
}

// y[idx[k]] += a * val[k]; the rows of a column are distinct, so the updates are independent
template <class I>
inline void csc_axpy(double a, const double* val, const I* idx, std::size_t len, double* y) {
    if (csc_leading_rows(idx, len))
        blas::daxpy(len, a, val, y);
    else
        kernel::axpy(a, val, kernel::Gathered<I>{idx}, len, y);
}

// The row indices of a CSC design, one type per design: 32-bit values (a third less memory
// than the 16 bytes per stored entry of 64-bit indices and values, and fewer bytes per sweep)
// or 64-bit ones (more than 2^32 rows).
using Rows32 = std::vector<std::uint32_t>;
using RowIndices = std::variant<Rows32, IndexVector>;

class SparseCSC final : public DesignMatrix {
public:
    // The three arrays of a design: stored values, their row indices (in either type) and the
    // column starts.
    struct Arrays {
        Vector data;
        RowIndices indices;
        IndexVector indptr;
    };

    // Takes ownership of the arrays and keeps the row indices in the type given. Column c holds
    // positions indptr[c] .. indptr[c+1] - 1 of data and indices. Structural faults are
    // internal failures, checked in this order: lengths of indices and data, indptr non-empty,
    // indptr[0] == 0, indptr[p] == nnz, indptr non-decreasing, every row index below n_samples.
    SparseCSC(std::size_t n_samples, Arrays arrays);
    // (64-bit row indices)
    SparseCSC(std::size_t n_samples, Vector data, IndexVector indices, IndexVector indptr)
        : SparseCSC(n_samples, Arrays{std::move(data), std::move(indices), std::move(indptr)}) {}

    const Vector& data() const { return data_; }
    const IndexVector& indptr() const { return indptr_; }
    const Vector& col_sq_norms() const { return col_sq_norms_; }
    std::size_t nnz() const { return data_.size(); }
    // The 32-bit row indices, or null when the design holds 64-bit ones.
    const std::uint32_t* rows32() const {
        const Rows32* r = std::get_if<Rows32>(&rows_);
        return r ? r->data() : nullptr;
    }
    // The row indices as 64-bit values (a copy).
    IndexVector row_indices() const;
    // Whether column j stores rows 0 .. n - 1: a dense column, read in place as one (and one
    // that lies back to back with the next such column: an n x k column-major block).
    bool stores_every_row(std::size_t j) const;
    // f(rows): rows points at the held row indices, const std::uint32_t* or const
    // std::size_t*; both instantiations must return the same type. Kernels dispatch here once,
    // outside their loops over the entries.
    template <class F>
    decltype(auto) with_rows(F&& f) const {
        if (const Rows32* r = std::get_if<Rows32>(&rows_))
            return f(static_cast<const std::uint32_t*>(r->data()));
        return f(static_cast<const std::size_t*>(std::get<IndexVector>(rows_).data()));
    }

    // The three arrays, moved out; the object is left with no entry and no column.
    Arrays release() &&;

private:
    std::size_t do_n_samples() const override;
    std::size_t do_n_features() const override;
    Vector do_matvec(VecView v) const override;
    Vector do_rmatvec(VecView r) const override;
    double do_col_dot(std::size_t j, VecView v) const override;
    double do_col_sq_norm(std::size_t j) const override;
    std::size_t do_col_entries(std::size_t j) const override;
    double do_col_wdot(std::size_t j, VecView w, VecView v) const override;
    double do_col_wsq_norm(std::size_t j, VecView w) const override;
    Matrix do_columns(std::span<const std::size_t> idx) const override;
    void do_col_axpy(std::size_t j, double alpha, std::span<double> y) const override;

    template <class I>
    void check_and_merge(std::vector<I>& rows);

    Vector data_;
    RowIndices rows_;
    IndexVector indptr_;
    Vector col_sq_norms_;
    std::size_t n_samples_ = 0;
    std::size_t n_features_ = 0;
};

}  // namespace dunmo::design
