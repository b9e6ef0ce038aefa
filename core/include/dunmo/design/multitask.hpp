// Block-diagonal design of a problem with T outputs sharing one inner design X (n x q):
// M[t*n + i, j*T + t] = X[i, j]. Columns follow the feature-major coefficient layout (entry
// j*T + t is feature j, output t); rows follow task-major stacking (entry t*n + i is sample i,
// output t). M is never formed: every operation runs on X.
#pragma once

#include "dunmo/design/design_matrix.hpp"

namespace dunmo::design {

class MultiTaskDesign final : public DesignMatrix {
public:
    // n_tasks >= 1 (internal failure otherwise); n * T and q * T must fit (ValueError).
    MultiTaskDesign(DesignPtr inner, std::size_t n_tasks);

    const DesignMatrix& inner() const { return *inner_; }
    std::size_t n_tasks() const { return n_tasks_; }

private:
    std::size_t do_n_samples() const override;   // n * T
    std::size_t do_n_features() const override;  // q * T
    Vector do_matvec(VecView v) const override;
    Vector do_rmatvec(VecView r) const override;
    double do_col_dot(std::size_t c, VecView v) const override;
    double do_col_sq_norm(std::size_t c) const override;
    std::size_t do_col_entries(std::size_t c) const override;
    double do_col_wdot(std::size_t c, VecView w, VecView v) const override;
    double do_col_wsq_norm(std::size_t c, VecView w) const override;
    Matrix do_columns(std::span<const std::size_t> idx) const override;
    void do_col_axpy(std::size_t c, double alpha, std::span<double> y) const override;

    DesignPtr inner_;
    std::size_t n_tasks_;
    std::size_t n_ = 0;  // inner rows
    std::size_t q_ = 0;  // inner columns
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
};

}  // namespace dunmo::design
