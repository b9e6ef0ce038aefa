// Compressed-sparse-column design: stored values, their row indices and the column starts,
// with the column squared norms computed once. The constructor validates the structure before
// any index is used and sums entries that repeat a row within a column, so every operation
// sees the same matrix.
#pragma once

#include "dunmo/design/design_matrix.hpp"

namespace dunmo::design {

class SparseCSC final : public DesignMatrix {
public:
    // Takes ownership of the arrays. Column c holds positions indptr[c] .. indptr[c+1] - 1 of
    // data and indices. Structural faults are internal failures, checked in this order:
    // lengths of indices and data, indptr non-empty, indptr[0] == 0, indptr[p] == nnz,
    // indptr non-decreasing, every row index below n_samples.
    SparseCSC(std::size_t n_samples, Vector data, IndexVector indices, IndexVector indptr);

    const Vector& data() const { return data_; }
    const IndexVector& indices() const { return indices_; }
    const IndexVector& indptr() const { return indptr_; }
    const Vector& col_sq_norms() const { return col_sq_norms_; }
    std::size_t nnz() const { return data_.size(); }

private:
    std::size_t do_n_samples() const override;
    std::size_t do_n_features() const override;
    Vector do_matvec(VecView v) const override;
    Vector do_rmatvec(VecView r) const override;
    double do_col_dot(std::size_t j, VecView v) const override;
    double do_col_sq_norm(std::size_t j) const override;
    double do_col_wdot(std::size_t j, VecView w, VecView v) const override;
    Matrix do_columns(std::span<const std::size_t> idx) const override;
    void do_col_axpy(std::size_t j, double alpha, std::span<double> y) const override;

    void sum_duplicate_rows();

    Vector data_;
    IndexVector indices_;
    IndexVector indptr_;
    Vector col_sq_norms_;
    std::size_t n_samples_ = 0;
    std::size_t n_features_ = 0;
};

}  // namespace dunmo::design
