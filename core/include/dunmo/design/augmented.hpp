// Adapter appending an implicit intercept column of ones as the last column (index p) of its
// inner design. The ones are never stored: every operation answers for that column from the
// row count and the vectors it is given.
#pragma once

#include "dunmo/design/design_matrix.hpp"

namespace dunmo::design {

class Augmented final : public DesignMatrix {
public:
    explicit Augmented(DesignPtr inner);

    const DesignMatrix& inner() const { return *inner_; }

private:
    std::size_t do_n_samples() const override;
    std::size_t do_n_features() const override;  // inner p + 1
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
};

}  // namespace dunmo::design
