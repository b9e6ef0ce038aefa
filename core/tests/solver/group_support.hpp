// Fixtures of the group solver tests: a plain dense design and least-squares loss written
// element by element, seeded random data, groups from labels, and the KKT measures of the
// group penalties computed independently of the solvers.
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include "dunmo/datafit/datafit.hpp"
#include "dunmo/design/design_matrix.hpp"
#include "dunmo/groups.hpp"

namespace dunmo::grouptest {

// A design matrix that keeps its own column-major copy and answers every product with explicit
// loops over the stored entries, with no sparsity or scaling shortcuts. The tests can therefore
// check the solvers against a design whose arithmetic is plain to read.
class PlainDense final : public design::DesignMatrix {
public:
    // The copy is column-major, so the loops below that walk down the rows of one column read
    // contiguous memory.
    explicit PlainDense(Matrix x) : x_(MatrixView::of(x).copy(Layout::ColMajor)) {}
    const Matrix& x() const { return x_; }

private:
    std::size_t do_n_samples() const override { return x_.rows(); }
    std::size_t do_n_features() const override { return x_.cols(); }
    // Builds X v by adding column j scaled by v[j] into the output, one column at a time; v needs
    // one entry per column.
    Vector do_matvec(VecView v) const override {
        Vector out(x_.rows(), 0.0);
        for (std::size_t j = 0; j < x_.cols(); ++j)
            for (std::size_t i = 0; i < x_.rows(); ++i) out[i] += x_(i, j) * v[j];
        return out;
    }
    Vector do_rmatvec(VecView r) const override {
        Vector out(x_.cols(), 0.0);
        // Each entry of X^T r comes from do_col_dot, so the full product and the single-column dot
        // always agree bit for bit.
        for (std::size_t j = 0; j < x_.cols(); ++j) out[j] = do_col_dot(j, r);
        return out;
    }
    double do_col_dot(std::size_t j, VecView v) const override {
        double s = 0.0;
        for (std::size_t i = 0; i < x_.rows(); ++i) s += x_(i, j) * v[i];
        return s;
    }
    // This is the raw squared norm ||x_j||^2, not divided by n; PlainLs::coord_lipschitz does the
    // division.
    double do_col_sq_norm(std::size_t j) const override {
        double s = 0.0;
        for (std::size_t i = 0; i < x_.rows(); ++i) s += x_(i, j) * x_(i, j);
        return s;
    }
    Matrix do_columns(std::span<const std::size_t> idx) const override {
        // The gathered block is row-major, n rows by idx.size() columns; a repeated index gives a
        // repeated column.
        Matrix out(x_.rows(), idx.size(), Layout::RowMajor);
        for (std::size_t c = 0; c < idx.size(); ++c)
            for (std::size_t i = 0; i < x_.rows(); ++i) out(i, c) = x_(i, idx[c]);
        return out;
    }
    // Adds alpha x_j into y in place; y must hold at least n entries.
    void do_col_axpy(std::size_t j, double alpha, std::span<double> y) const override {
        for (std::size_t i = 0; i < x_.rows(); ++i) y[i] += alpha * x_(i, j);
    }
    Matrix x_;
};

// f(beta) = ||X beta - y||^2 / (2n), residual r = X beta - y.
class PlainLs final : public datafit::Datafit {
public:
    // The residual is X beta - y, not y - X beta, so the gradient is +X^T r / n.
    explicit PlainLs(Vector y) : y_(std::move(y)) {}
    double value(VecView r) const override {
        double s = 0.0;
        for (std::size_t i = 0; i < r.size(); ++i) s += r[i] * r[i];
        // n is taken from the residual's length, so value needs no design.
        return s / (2.0 * static_cast<double>(r.size()));
    }
    Vector init_residual(const design::DesignMatrix& X, VecView beta) const override {
        Vector r = X.matvec(beta);
        // at() throws if y is shorter than the residual, so a mismatched response fails loudly.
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
    // ||x_j||^2 / n is the exact second derivative of the loss along coordinate j.
    double coord_lipschitz(const design::DesignMatrix& X, std::size_t j) const override {
        return X.col_sq_norm(j) / static_cast<double>(X.n_samples());
    }
    // No sample weights, so consumers treat every sample with weight one.
    std::optional<VecView> sample_weights() const override { return std::nullopt; }

private:
    Vector y_;
};

inline Matrix random_matrix(std::size_t n, std::size_t p, std::mt19937_64& rng) {
    std::normal_distribution<double> nd(0.0, 1.0);
    Matrix m(n, p);
    // Draws fill the storage in its own order, so the seed fixes the matrix only for a given
    // layout.
    for (double& v : m.storage()) v = nd(rng);
    return m;
}

// Columns with pairwise correlation rho inside each consecutive block of `block` columns
// (a shared factor per block), standardized to mean 0 and ||x_j||^2 = n.
inline Matrix correlated_matrix(std::size_t n, std::size_t p, std::size_t block, double rho,
                                std::mt19937_64& rng) {
    std::normal_distribution<double> nd(0.0, 1.0);
    Matrix m(n, p);
    std::vector<double> factor(n);
    for (std::size_t j = 0; j < p; ++j) {
        // A new shared factor is drawn at the first column of each block, so all columns of a
        // block share it. Each column's variance is |rho| + (1 - |rho|) = 1, and two columns in a
        // block correlate at sgn_j sgn_k |rho|; with rho = -0.5, columns 0 and 1 correlate at
        // -0.5. |rho| must be at most 1 for the square roots.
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
        // Divides by the population spread sqrt(ss / n), so each column ends with mean 0 and sum
        // of squares exactly n.
        const double scale = std::sqrt(ss / static_cast<double>(n));
        for (std::size_t i = 0; i < n; ++i) m(i, j) = (m(i, j) - mean) / scale;
    }
    return m;
}

// Returns y = X beta plus independent N(0, noise) terms, drawn one per row in row order.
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
    // A counting sort into CSR form. For labels {1, 0, 1} with G = 2: the counts give ptr {0, 1,
    // 2}, the prefix sums give {0, 1, 3}, and the fill places features 1, then 0 and 2, so idx is
    // {1, 0, 2}. Because j rises, members keep feature order; every label must be below G.
    std::vector<std::size_t> ptr(G + 1, 0), idx;
    for (std::size_t l : labels) ++ptr[l + 1];
    for (std::size_t g = 0; g < G; ++g) ptr[g + 1] += ptr[g];
    idx.resize(labels.size());
    std::vector<std::size_t> fill(ptr.begin(), ptr.end() - 1);
    for (std::size_t j = 0; j < labels.size(); ++j) idx[fill[labels[j]]++] = j;
    return Groups::from_csr(std::move(ptr), std::move(idx));
}

// Gradient of ||X beta - y||^2 / (2n): X^T (X beta - y) / n, computed from scratch.
inline Vector ls_gradient(const Matrix& x, const Vector& y, std::span<const double> beta) {
    // Forms the residual from raw entries and never calls a design class, so it stays independent
    // of the code under test.
    const std::size_t n = x.rows(), p = x.cols();
    Vector r(n, 0.0), g(p, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < p; ++j) r[i] += x(i, j) * beta[j];
        r[i] -= y[i];
    }
    for (std::size_t j = 0; j < p; ++j) {
        for (std::size_t i = 0; i < n; ++i) g[j] += x(i, j) * r[i];
        g[j] /= static_cast<double>(n);
    }
    return g;
}

// Soft-thresholding: soft(0.5, 0.2) = 0.3, and soft(-0.1, 0.2) = 0.
inline double soft(double z, double s) {
    return z > s ? z - s : (z < -s ? z + s : 0.0);
}

}  // namespace dunmo::grouptest

namespace dunmo::grouptest {

// The convex group penalty whose optimality conditions kkt_violation measures.
struct GroupKkt {
    enum class Kind { Lasso, ElasticNet, SparseGroup } kind = Kind::Lasso;
    Vector gw;            // group weights
    // Indexed by feature, while gw is indexed by group.
    Vector cw;            // per-feature coordinate weights (sparse-group; empty = ones)
    double alpha = 1.0;   // elastic-net / sparse-group mixing
};

// Largest violation of the optimality conditions of ||X beta - y||^2/(2n) + pen at lambda:
// zero groups must have their gradient inside the subdifferential at 0, non-zero groups must
// be stationary. Computed from scratch, independently of the solvers' tests.
inline double kkt_violation(const Matrix& x, const Vector& y, std::span<const double> beta,
                            const Groups& groups, const GroupKkt& k, double lam) {
    const Vector g = ls_gradient(x, y, beta);
    double worst = 0.0;
    for (std::size_t gi = 0; gi < groups.n_groups(); ++gi) {
        const auto members = groups.members(gi);
        double nb = 0.0;
        for (std::size_t j : members) nb += beta[j] * beta[j];
        nb = std::sqrt(nb);
        const double w = k.gw[gi];
        auto cwj = [&](std::size_t j) { return k.cw.empty() ? 1.0 : k.cw[j]; };
        double v = 0.0;
        if (k.kind == GroupKkt::Kind::SparseGroup) {
            // The l1 threshold applies per coordinate (lam alpha cw_j); the group threshold lam (1
            // - alpha) w applies to the whole group.
            const double l1 = lam * k.alpha, l2 = lam * (1.0 - k.alpha) * w;
            // A zero group is optimal when the soft-thresholded gradient's norm is at most l2.
            // With g = (0.3, 0.05) and l1 = l2 = 0.1, the thresholded vector is (0.2, 0), so the
            // violation is 0.1.
            if (nb == 0.0) {
                double s = 0.0;
                for (std::size_t j : members) {
                    const double t = soft(g[j], l1 * cwj(j));
                    s += t * t;
                }
                v = std::max(0.0, std::sqrt(s) - l2);
            } else {
                // For a nonzero group, a zero member only needs |g_j| <= l1 cw_j, and a nonzero
                // member needs its full stationarity residual to vanish. The group's violation is
                // the largest member error, whereas the other kinds below use a Euclidean norm.
                for (std::size_t j : members) {
                    const double e =
                        beta[j] == 0.0
                            ? std::max(0.0, std::fabs(g[j] + 0.0) - l1 * cwj(j))
                            : std::fabs(g[j] + l1 * cwj(j) * (beta[j] > 0 ? 1.0 : -1.0) +
                                        l2 * beta[j] / nb);
                    v = std::max(v, e);
                }
            }
        } else {
            // Lasso ignores k.alpha and uses a = 1; for the elastic net both the group and the
            // ridge parts scale with the group weight w.
            const double a = k.kind == GroupKkt::Kind::Lasso ? 1.0 : k.alpha;
            if (nb == 0.0) {
                double s = 0.0;
                for (std::size_t j : members) s += g[j] * g[j];
                v = std::max(0.0, std::sqrt(s) - lam * a * w);
            } else {
                double s = 0.0;
                for (std::size_t j : members) {
                    // The ridge part's derivative lam w (1 - a) beta_j joins the group norm's lam
                    // w a beta_j / nb.
                    const double e = g[j] + lam * w * (a * beta[j] / nb + (1.0 - a) * beta[j]);
                    s += e * e;
                }
                v = std::sqrt(s);
            }
        }
        // A NaN is returned at once, because std::max(worst, NaN) would keep worst and hide it.
        if (std::isnan(v)) return v;
        worst = std::max(worst, v);
    }
    return worst;
}

}  // namespace dunmo::grouptest
