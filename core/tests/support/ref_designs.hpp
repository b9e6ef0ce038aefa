// Plain reference designs for tests: a dense column-major design and the block-diagonal
// multi-output design over it, written element by element with no shortcuts.
#pragma once

#include <random>

#include "dunmo/design/design_matrix.hpp"

namespace dunmo::testref {

class RefDense final : public design::DesignMatrix {
public:
    explicit RefDense(Matrix x) : x_(MatrixView::of(x).copy(Layout::ColMajor)) {}
    const Matrix& x() const { return x_; }

private:
    std::size_t do_n_samples() const override { return x_.rows(); }
    std::size_t do_n_features() const override { return x_.cols(); }
    Vector do_matvec(VecView v) const override {
        Vector out(x_.rows(), 0.0);
        for (std::size_t j = 0; j < x_.cols(); ++j)
            for (std::size_t i = 0; i < x_.rows(); ++i) out[i] += x_(i, j) * v[j];
        return out;
    }
    Vector do_rmatvec(VecView r) const override {
        Vector out(x_.cols(), 0.0);
        for (std::size_t j = 0; j < x_.cols(); ++j)
            for (std::size_t i = 0; i < x_.rows(); ++i) out[j] += x_(i, j) * r[i];
        return out;
    }
    double do_col_dot(std::size_t j, VecView v) const override {
        double s = 0.0;
        for (std::size_t i = 0; i < x_.rows(); ++i) s += x_(i, j) * v[i];
        return s;
    }
    double do_col_sq_norm(std::size_t j) const override {
        double s = 0.0;
        for (std::size_t i = 0; i < x_.rows(); ++i) s += x_(i, j) * x_(i, j);
        return s;
    }
    Matrix do_columns(std::span<const std::size_t> idx) const override {
        Matrix out(x_.rows(), idx.size(), Layout::RowMajor);
        for (std::size_t c = 0; c < idx.size(); ++c)
            for (std::size_t i = 0; i < x_.rows(); ++i) out(i, c) = x_(i, idx[c]);
        return out;
    }
    void do_col_axpy(std::size_t j, double alpha, std::span<double> y) const override {
        for (std::size_t i = 0; i < x_.rows(); ++i) y[i] += alpha * x_(i, j);
    }
    Matrix x_;
};

// Block-diagonal design of T outputs: row t*n + i, column j*T + t holds x(i, j).
inline Matrix multitask_matrix(const Matrix& x, std::size_t T) {
    const std::size_t n = x.rows(), q = x.cols();
    Matrix m(n * T, q * T);
    for (std::size_t t = 0; t < T; ++t)
        for (std::size_t j = 0; j < q; ++j)
            for (std::size_t i = 0; i < n; ++i) m(t * n + i, j * T + t) = x(i, j);
    return m;
}

inline Matrix random_matrix(std::size_t n, std::size_t p, std::mt19937_64& rng,
                            double scale = 1.0) {
    std::normal_distribution<double> nd(0.0, scale);
    Matrix m(n, p);
    for (double& v : m.storage()) v = nd(rng);
    return m;
}

inline Vector random_vector(std::size_t n, std::mt19937_64& rng, double scale = 1.0) {
    std::normal_distribution<double> nd(0.0, scale);
    Vector v(n);
    for (double& x : v) x = nd(rng);
    return v;
}

inline Matrix identity(std::size_t n) {
    Matrix m(n, n);
    for (std::size_t i = 0; i < n; ++i) m(i, i) = 1.0;
    return m;
}

}  // namespace dunmo::testref
