// Adapter presenting its inner design with the given means taken out of some columns,
// X_tilde[:, j] = X[:, j] - m_j, without storing the centred values: a sparse column keeps its
// stored entries and its mean is applied through sums and shifts. Beside an intercept column a
// column whose mean dominates its spread is nearly collinear with the ones; centred, it is
// orthogonal to them and the sweeps no longer crawl along the pair.
#pragma once

#include <span>

#include "dunmo/design/design_matrix.hpp"

namespace dunmo::design {

class Centred final : public DesignMatrix {
public:
    // Internal failure unless len(means) == inner.n_features() and every mean is finite; a
    // zero mean leaves its column as it is (at the inner design's cost).
    Centred(DesignPtr inner, Vector means);

    const DesignMatrix& inner() const { return *inner_; }
    const Vector& means() const { return means_; }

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
    bool do_reads_row_blocks() const override;
    void do_read_rows(std::size_t i0, std::size_t i1, std::span<const std::size_t> cols,
                      double* out, std::size_t ld) const override;
    bool do_holds_in_memory(std::span<const std::size_t> cols) const override;

    DesignPtr inner_;
    Vector means_;
    Vector sq_norms_;  // ||X[:, j] - m_j||^2, from the values (no cancellation), for m_j != 0
};

// Whether a column of mean `mean` and variance `var` is far from zero beside an intercept
// column: its mean dominates its spread (mean^2 above the variance, its cosine with the ones
// above 1 / sqrt(2)), so sweeps over the pair crawl along their shared direction unless it is
// centred. The one rule for every centring of such a column: at intake (below) and in the
// solvers' steps on a caller's own uncentred design.
inline bool far_from_zero(double mean, double var) { return mean * mean > var; }

// The means taken out beside an intercept column: m_j = mean(X[:, j]) for a column with no
// zero entry (centring costs it no sparsity) and for one whose mean dominates its spread (m_j^2
// above its variance: cosine with the ones above 1 / sqrt(2)); 0 elsewhere and for a column
// whose mean is not finite. A sparse column keeps its sparse work unless it is that far from
// zero. The rule reads values, not storage, so a matrix gets the same means in every form
// (dense, CSC, matrix files). One product with X, and for the columns not far from zero a
// count of their zeros (CSC: from the stored values; other forms: a read of those columns).
Vector centring_column_means(const DesignMatrix& X);
// The same rule on one column held in memory (n values): its mean where it is taken out, else 0.
double centring_mean(std::span<const double> column);

}  // namespace dunmo::design
