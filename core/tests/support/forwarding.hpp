// A design that hides its storage from the solvers (test fixture).
#pragma once

#include "dunmo/design/dense.hpp"

namespace dunmo::testref {

// A design that forwards every operation to an inner design (dense, sparse or an adapter): the
// solvers see an unknown design and take the interface route.
class Forwarding final : public design::DesignMatrix {
public:
    explicit Forwarding(const design::DesignMatrix& inner) : inner_(inner) {}

private:
    std::size_t do_n_samples() const override { return inner_.n_samples(); }
    std::size_t do_n_features() const override { return inner_.n_features(); }
    Vector do_matvec(VecView v) const override { return inner_.matvec(v); }
    Vector do_rmatvec(VecView r) const override { return inner_.rmatvec(r); }
    double do_col_dot(std::size_t j, VecView v) const override { return inner_.col_dot(j, v); }
    double do_col_sq_norm(std::size_t j) const override { return inner_.col_sq_norm(j); }
    double do_col_wdot(std::size_t j, VecView w, VecView v) const override {
        return inner_.col_wdot(j, w, v);
    }
    double do_col_wsq_norm(std::size_t j, VecView w) const override {
        return inner_.col_wsq_norm(j, w);
    }
    Matrix do_columns(std::span<const std::size_t> idx) const override {
        return inner_.columns(idx);
    }
    void do_col_axpy(std::size_t j, double alpha, std::span<double> y) const override {
        inner_.col_axpy(j, alpha, y);
    }
    const design::DesignMatrix& inner_;
};

}  // namespace dunmo::testref
