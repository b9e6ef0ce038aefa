// Small seeded reference fixtures shared by the core tests: a plain dense design and a plain
// least-squares loss written element by element with no shortcuts, random and correlated data,
// responses, groups from labels, and builders of reference matrices.
#pragma once

#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "dunmo/array.hpp"
#include "dunmo/datafit/datafit.hpp"
#include "dunmo/design/design_matrix.hpp"
#include "dunmo/groups.hpp"

namespace dunmo::testref {

// The obvious dense design: naive loops over a column-major copy of x, no caches.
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

// f(beta) = ||X beta - y||^2 / (2n), residual r = X beta - y.
class RefLeastSquares final : public datafit::Datafit {
public:
    explicit RefLeastSquares(Vector y) : y_(std::move(y)) {}
    double value(VecView r) const override {
        double s = 0.0;
        for (std::size_t i = 0; i < r.size(); ++i) s += r[i] * r[i];
        return s / (2.0 * static_cast<double>(r.size()));
    }
    Vector init_residual(const design::DesignMatrix& X, VecView beta) const override {
        Vector r = X.matvec(beta);
        for (std::size_t i = 0; i < r.size(); ++i) r[i] -= y_.at(i);
        return r;
    }
    double coord_grad(const design::DesignMatrix& X, std::size_t j, VecView r) const override {
        return X.col_dot(j, r) / static_cast<double>(X.n_samples());
    }
    Vector full_grad(const design::DesignMatrix& X, VecView r) const override {
        Vector g = X.rmatvec(r);
        for (double& v : g) v /= static_cast<double>(X.n_samples());
        return g;
    }
    double coord_lipschitz(const design::DesignMatrix& X, std::size_t j) const override {
        return X.col_sq_norm(j) / static_cast<double>(X.n_samples());
    }
    std::optional<VecView> sample_weights() const override { return std::nullopt; }

private:
    Vector y_;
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

// x with a column of ones appended (an intercept column).
inline Matrix with_ones_column(const Matrix& x) {
    Matrix out(x.rows(), x.cols() + 1);
    for (std::size_t j = 0; j < x.cols(); ++j)
        for (std::size_t i = 0; i < x.rows(); ++i) out(i, j) = x(i, j);
    for (std::size_t i = 0; i < x.rows(); ++i) out(i, x.cols()) = 1.0;
    return out;
}

// The indices 0 .. n-1 (a working set of every coordinate or group).
inline IndexVector all_indices(std::size_t n) {
    IndexVector v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = i;
    return v;
}

inline Matrix identity(std::size_t n) {
    Matrix m(n, n);
    for (std::size_t i = 0; i < n; ++i) m(i, i) = 1.0;
    return m;
}

// Seeded n x p matrix with standard normal entries (filled row by row), in the given layout.
inline Matrix random_matrix(std::size_t n, std::size_t p, std::uint64_t seed,
                            Layout layout = Layout::ColMajor) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> N(0.0, 1.0);
    Matrix x(n, p, layout);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < p; ++j) x(i, j) = N(gen);
    return x;
}

inline Vector random_vector(std::size_t n, std::uint64_t seed, double scale = 1.0) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> N(0.0, scale);
    Vector v(n);
    for (double& e : v) e = N(gen);
    return v;
}

// y = X . beta_true + noise with a few non-zero true coefficients.
inline Vector sparse_response(const Matrix& x, std::size_t n_active, std::uint64_t seed,
                              double noise = 0.1) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> N(0.0, 1.0);
    Vector y(x.rows(), 0.0);
    for (std::size_t j = 0; j < n_active && j < x.cols(); ++j) {
        const double b = (j % 2 ? -1.0 : 1.0) * (1.0 + 0.5 * static_cast<double>(j));
        for (std::size_t i = 0; i < x.rows(); ++i) y[i] += b * x(i, j);
    }
    for (double& v : y) v += noise * N(gen);
    return y;
}

// Columns with pairwise correlation rho inside each consecutive block of `block` columns
// (a shared factor per block), standardized to mean 0 and ||x_j||^2 = n.
inline Matrix correlated_matrix(std::size_t n, std::size_t p, std::size_t block, double rho,
                                std::mt19937_64& rng) {
    std::normal_distribution<double> nd(0.0, 1.0);
    Matrix m(n, p);
    std::vector<double> factor(n);
    for (std::size_t j = 0; j < p; ++j) {
        if (j % block == 0)
            for (double& f : factor) f = nd(rng);
        // alternate signs give negatively correlated neighbours when rho < 0
        const double sgn = (rho < 0.0 && (j % 2 == 1)) ? -1.0 : 1.0;
        const double a = std::sqrt(std::fabs(rho));
        for (std::size_t i = 0; i < n; ++i)
            m(i, j) = sgn * a * factor[i] + std::sqrt(1.0 - std::fabs(rho)) * nd(rng);
    }
    for (std::size_t j = 0; j < p; ++j) {
        double mean = 0.0, ss = 0.0;
        for (std::size_t i = 0; i < n; ++i) mean += m(i, j);
        mean /= static_cast<double>(n);
        for (std::size_t i = 0; i < n; ++i) ss += (m(i, j) - mean) * (m(i, j) - mean);
        const double scale = std::sqrt(ss / static_cast<double>(n));
        for (std::size_t i = 0; i < n; ++i) m(i, j) = (m(i, j) - mean) / scale;
    }
    return m;
}

inline Vector response(const Matrix& x, const Vector& beta, double noise, std::mt19937_64& rng) {
    std::normal_distribution<double> nd(0.0, noise);
    Vector y(x.rows(), 0.0);
    for (std::size_t i = 0; i < x.rows(); ++i) {
        for (std::size_t j = 0; j < x.cols(); ++j) y[i] += x(i, j) * beta[j];
        y[i] += nd(rng);
    }
    return y;
}

// Groups from per-feature labels 0 .. G-1, members in feature order.
inline Groups groups_of(const std::vector<std::size_t>& labels, std::size_t G) {
    std::vector<std::size_t> ptr(G + 1, 0), idx;
    for (std::size_t l : labels) ++ptr[l + 1];
    for (std::size_t g = 0; g < G; ++g) ptr[g + 1] += ptr[g];
    idx.resize(labels.size());
    std::vector<std::size_t> fill(ptr.begin(), ptr.end() - 1);
    for (std::size_t j = 0; j < labels.size(); ++j) idx[fill[labels[j]]++] = j;
    return Groups::from_csr(std::move(ptr), std::move(idx));
}

// Sample-weighted least squares whose first group holds a column in the millions, a unit one
// and one of spread 1e-2 (groups {0, 1, 2} and {3, 4}; weights in [0.5, 2]): no exact group
// step under weights, and a proximal step with the group's top curvature moves the small
// columns by about grad / 1e12.
struct DisparateSpreads {
    Matrix x;
    Vector y, w;
    Groups groups;
};
inline DisparateSpreads disparate_spread_problem(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const std::size_t n = 60, p = 5;
    Matrix x = correlated_matrix(n, p, 1, 0.0, rng);
    const double spread[p] = {1e6, 1.0, 1e-2, 1.0, 1.0};
    for (std::size_t j = 0; j < p; ++j)
        for (std::size_t i = 0; i < n; ++i) x(i, j) *= spread[j];
    std::uniform_real_distribution<double> wd(0.5, 2.0);
    Vector w(n), y(n);
    std::normal_distribution<double> nd(0.0, 0.5);
    for (std::size_t i = 0; i < n; ++i) {
        w[i] = wd(rng);
        y[i] = x(i, 0) / spread[0] - x(i, 2) / spread[2] + 0.5 * x(i, 3) + nd(rng);
    }
    return {std::move(x), std::move(y), std::move(w), groups_of({0, 0, 0, 1, 1}, 2)};
}

}  // namespace dunmo::testref
