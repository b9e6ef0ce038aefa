// Adapter presenting its inner design with column j divided by x_scale[j] (positive, finite),
// X_tilde = X . diag(1 / s), without forming or rescaling any data. It never centres.
#pragma once

#include "dunmo/design/design_matrix.hpp"

namespace dunmo::design {

class Standardized final : public DesignMatrix {
public:
    // Internal failure unless len(x_scale) == inner.n_features() and 0 < x_scale[j] < inf.
    Standardized(DesignPtr inner, Vector x_scale);

    const DesignMatrix& inner() const { return *inner_; }
    const Vector& x_scale() const { return x_scale_; }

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
    Vector x_scale_;
};

}  // namespace dunmo::design
