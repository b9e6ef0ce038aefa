// Helpers of the design intake tests: the text of a thrown error, a dense design that records
// what its adapters ask of it, and a small matrix with distinct columns.
#pragma once

#include <cstddef>
#include <exception>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dunmo/array.hpp"
#include "dunmo/design/design_matrix.hpp"
#include "support/ref_designs.hpp"

namespace dunmo::testref {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// The text of the exception thrown by f, checked to be of type E.
template <class E, class F>
std::string error_text(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("unexpected exception type: ") + e.what();
    }
    return "no exception";
}

// A dense design that records what its adapters ask of it.
class Spy final : public design::DesignMatrix {
public:
    explicit Spy(Matrix x) : ref_(std::move(x)) {}
    mutable std::vector<IndexVector> column_calls;
    mutable std::vector<std::ptrdiff_t> matvec_strides;

private:
    std::size_t do_n_samples() const override { return ref_.n_samples(); }
    std::size_t do_n_features() const override { return ref_.n_features(); }
    Vector do_matvec(VecView v) const override {
        matvec_strides.push_back(v.stride());
        return ref_.matvec(v);
    }
    Vector do_rmatvec(VecView r) const override { return ref_.rmatvec(r); }
    double do_col_dot(std::size_t j, VecView v) const override { return ref_.col_dot(j, v); }
    double do_col_sq_norm(std::size_t j) const override { return ref_.col_sq_norm(j); }
    Matrix do_columns(std::span<const std::size_t> idx) const override {
        column_calls.emplace_back(idx.begin(), idx.end());
        return ref_.columns(idx);
    }
    void do_col_axpy(std::size_t j, double alpha, std::span<double> y) const override {
        ref_.col_axpy(j, alpha, y);
    }
    RefDense ref_;
};

inline Matrix small_matrix(std::size_t n, std::size_t p) {
    Matrix x(n, p);
    for (std::size_t j = 0; j < p; ++j)
        for (std::size_t i = 0; i < n; ++i)
            x(i, j) =
                static_cast<double>(i + 1) * (j == 1 ? -1.0 : 1.0) + 0.5 * static_cast<double>(j);
    return x;
}

}  // namespace dunmo::testref
