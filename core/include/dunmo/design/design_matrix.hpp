// The interface through which every solver reaches the data X (n rows, p columns).
// Operations are per column or per whole matrix, never per element, so one virtual call costs
// O(1) against O(n) work. Public non-virtual methods check shapes and indices once, then call
// the private virtual hooks (`do_*`) that each storage form implements.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "dunmo/array.hpp"

namespace dunmo::design {

class DesignMatrix {
public:
    virtual ~DesignMatrix() = default;

    // n: number of rows (samples).
    std::size_t n_samples() const { return do_n_samples(); }
    // p: number of columns (features).
    std::size_t n_features() const { return do_n_features(); }
    // returns X . v (v has p entries, any stride)
    Vector matvec(VecView v) const;
    // returns X^T . r (r has n entries, any stride)
    Vector rmatvec(VecView r) const;
    // returns X[:, j] . v (v has n entries)
    double col_dot(std::size_t j, VecView v) const;
    // returns sum_i X[i, j] * w[i] * v[i] (w and v have n entries): the weighted least-squares
    // gradient without a temporary w * v
    double col_wdot(std::size_t j, VecView w, VecView v) const;
    // returns ||X[:, j]||^2
    double col_sq_norm(std::size_t j) const;
    // The entries a read of column j touches: n for the stored-dense forms, the stored entries
    // of a sparse column (the unit in which work is sized before it is shared out).
    std::size_t col_entries(std::size_t j) const;
    // returns sum_i w[i] * X[i, j]^2 (w has n entries): the weighted squared column norm, the
    // coordinate curvature of a weighted least-squares loss
    double col_wsq_norm(std::size_t j, VecView w) const;
    // returns an n x k row-major copy whose column i is X[:, idx[i]]
    Matrix columns(std::span<const std::size_t> idx) const;
    // y += alpha * X[:, j]   (y has n entries)
    void col_axpy(std::size_t j, double alpha, std::span<double> y) const;
    // Whether read_rows is served: forms read from files, whose products over many columns go
    // best as one streamed pass of row blocks (every column's part of the block at once).
    bool reads_row_blocks() const { return do_reads_row_blocks(); }
    // Writes rows i0 .. i1 - 1 of every column: X[i0 + i, j] to out[j * ld + i] (ld >= i1 - i0).
    void read_rows(std::size_t i0, std::size_t i1, double* out, std::size_t ld) const;
    // The same for the listed columns only: X[i0 + i, cols[t]] to out[t * ld + i].
    void read_rows(std::size_t i0, std::size_t i1, std::span<const std::size_t> cols, double* out,
                   std::size_t ld) const;
    // Whether products with these columns read no file: always for the forms in memory; for a
    // form read from files, while the columns fit what it keeps in memory.
    bool holds_in_memory(std::span<const std::size_t> cols) const {
        return do_holds_in_memory(cols);
    }

private:
    virtual std::size_t do_n_samples() const = 0;
    virtual std::size_t do_n_features() const = 0;
    virtual Vector do_matvec(VecView v) const = 0;
    virtual Vector do_rmatvec(VecView r) const = 0;
    virtual double do_col_dot(std::size_t j, VecView v) const = 0;
    virtual double do_col_sq_norm(std::size_t j) const = 0;
    // Default: n_samples().
    virtual std::size_t do_col_entries(std::size_t /*j*/) const { return do_n_samples(); }
    // Default: forms w * v in a temporary and calls do_col_dot; in-memory forms fuse the loop.
    virtual double do_col_wdot(std::size_t j, VecView w, VecView v) const;
    // Default: sums over a dense copy of the column (O(n)); forms that store columns
    // contiguously or sparsely read them in place.
    virtual double do_col_wsq_norm(std::size_t j, VecView w) const;
    // Default: one column at a time through do_col_axpy on zero vectors is wasteful, so every
    // form implements its own copy.
    virtual Matrix do_columns(std::span<const std::size_t> idx) const = 0;
    virtual void do_col_axpy(std::size_t j, double alpha, std::span<double> y) const = 0;
    // Defaults: not served (read_rows is then an internal failure).
    virtual bool do_reads_row_blocks() const { return false; }
    virtual void do_read_rows(std::size_t i0, std::size_t i1, std::span<const std::size_t> cols,
                              double* out, std::size_t ld) const;
    virtual bool do_holds_in_memory(std::span<const std::size_t> /*cols*/) const { return true; }
};

using DesignPtr = std::unique_ptr<const DesignMatrix>;

}  // namespace dunmo::design
