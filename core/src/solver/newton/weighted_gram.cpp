// The weighted Gram matrix of a Newton step's working columns, formed in one streamed pass,
// and the inner solve on the equivalent problem of k rows.
#include "solver/newton/weighted_gram.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "dunmo/blas.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/memory_budget.hpp"
#include "dunmo/solver/cd/coordinate_descent.hpp"

namespace dunmo::solver {

namespace {

// A streamed row block's copy: an eighth of the memory budget, at most 64 MB, at least 64 rows.
constexpr std::size_t kMaxBlockBytes = std::size_t{1} << 26;
constexpr std::size_t kMinBlockRows = 64;

// The penalty of the working columns, coordinate t standing for feature cols[t].
class SubsetPenalty final : public penalty::Penalty {
public:
    SubsetPenalty(const penalty::Penalty& inner, std::span<const std::size_t> cols, std::size_t p)
        : inner_(inner), cols_(cols), full_(p, 0.0) {
        const VecView w = inner.weights();
        weights_.reserve(cols.size());
        for (std::size_t j : cols) weights_.push_back(w[j]);
    }

    double value(VecView beta) const override {
        scatter(beta);
        const double v = inner_.value(full_);
        clear();
        return v;
    }
    std::optional<double> partial_value(std::span<const std::size_t> coords,
                                        VecView beta) const override {
        scatter(beta);
        mapped_.clear();
        for (std::size_t t : coords) mapped_.push_back(cols_[t]);
        const std::optional<double> v = inner_.partial_value(mapped_, full_);
        clear();
        return v;
    }
    double prox_coord(std::size_t t, double z, double step) const override {
        return inner_.prox_coord(cols_[t], z, step);
    }
    VecView weights() const override { return weights_; }
    bool convex_kinked() const override { return inner_.convex_kinked(); }

private:
    void scatter(VecView beta) const {
        for (std::size_t t = 0; t < cols_.size(); ++t) full_[cols_[t]] = beta[t];
    }
    void clear() const {
        for (std::size_t j : cols_) full_[j] = 0.0;
    }

    const penalty::Penalty& inner_;
    std::span<const std::size_t> cols_;
    Vector weights_;
    mutable Vector full_;  // zero outside the working columns between calls
    mutable IndexVector mapped_;
};

// Lower Cholesky factor of the symmetric k x k matrix whose lower triangle is in g (column-
// major), as a row-major lower triangle (zero above the diagonal); empty when a pivot falls
// below 1e-8 of its diagonal entry or is not finite.
Vector cholesky_rows(const Vector& g, std::size_t k) {
    Vector L(k * k, 0.0);
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j <= i; ++j) L[i * k + j] = g[i + j * k];
    for (std::size_t j = 0; j < k; ++j) {
        double* Lj = L.data() + j * k;
        const double gjj = Lj[j];
        const double d = gjj - blas::ddot(j, Lj, 1, Lj, 1);
        if (!(d > 1e-8 * gjj) || !std::isfinite(d)) return {};
        Lj[j] = std::sqrt(d);
        for (std::size_t i = j + 1; i < k; ++i) {
            double* Li = L.data() + i * k;
            Li[j] = (Li[j] - blas::ddot(j, Li, 1, Lj, 1)) / Lj[j];
        }
    }
    return L;
}

}  // namespace

std::optional<CdResult> weighted_gram_solve(const design::DesignMatrix& X,
                                            std::span<const std::size_t> working_set,
                                            const datafit::LeastSquares& model,
                                            const penalty::Penalty& penalty, const Vector& beta,
                                            const CdConfig& config) {
    const std::size_t n = X.n_samples(), p = X.n_features(), k = working_set.size();
    const std::optional<VecView> weights = model.sample_weights();
    if (k == 0 || !weights || model.tied_samples() != 0 || !X.reads_row_blocks() ||
        X.holds_in_memory(working_set) || n < 2 * k || beta.size() != p || model.y().size() != n ||
        weights->size() != n)
        return std::nullopt;
    const std::size_t budget = design::memory_budget();
    if (2 * k * k * sizeof(double) > budget) return std::nullopt;
    const Vector& z = model.y();
    for (std::size_t i = 0; i < n; ++i) {
        const double w = (*weights)[i];
        // (NaN or infinite entries stay on the sweeps, which report them unconverged)
        if (!(w >= 0.0) || !std::isfinite(w) || !std::isfinite(z[i])) return std::nullopt;
    }

    // G (lower) and c from row blocks of sqrt(w) X_W and sqrt(w) z
    const std::size_t block_bytes = std::min(budget / 8, kMaxBlockBytes);
    const std::size_t rows =
        std::min(n, std::max(kMinBlockRows, block_bytes / (sizeof(double) * k)));
    Vector block(rows * k), sz(rows), g(k * k, 0.0), c(k, 0.0);
    for (std::size_t i0 = 0; i0 < n; i0 += rows) {
        const std::size_t m = std::min(rows, n - i0);
        X.read_rows(i0, i0 + m, working_set, block.data(), m);
        for (std::size_t i = 0; i < m; ++i) {
            const double s = std::sqrt((*weights)[i0 + i]);
            sz[i] = s * z[i0 + i];
            for (std::size_t t = 0; t < k; ++t) block[t * m + i] *= s;
        }
        blas::dsyrk_lower_t(k, m, 1.0, block.data(), m, 1.0, g.data(), k);
        blas::dgemv_colmajor(true, m, k, 1.0, block.data(), m, sz.data(), 1.0, c.data());
    }

    Vector L = cholesky_rows(g, k);
    if (L.empty()) return std::nullopt;
    // z' = scale L^{-1} c; R' = scale L^T, column t of which is row t of L
    const double scale = std::sqrt(static_cast<double>(k) / static_cast<double>(n));
    Vector zr(k);
    for (std::size_t i = 0; i < k; ++i) {
        const double* Li = L.data() + i * k;
        zr[i] = (c[i] - blas::ddot(i, Li, 1, zr.data(), 1)) / Li[i];
        if (!std::isfinite(zr[i])) return std::nullopt;
    }
    for (double& v : zr) v *= scale;
    Matrix R(k, k);
    for (std::size_t t = 0; t < k * k; ++t) R.data()[t] = scale * L[t];
    std::vector<std::size_t> col_rows(k);
    std::iota(col_rows.begin(), col_rows.end(), std::size_t{1});
    const design::DenseMatrix reduced(std::move(R), std::move(col_rows));

    Vector b(k);
    for (std::size_t t = 0; t < k; ++t) b[t] = beta[working_set[t]];
    IndexVector local(k);
    std::iota(local.begin(), local.end(), std::size_t{0});
    const SubsetPenalty sub(penalty, working_set, p);
    CdResult cd = cd_solve_subset(std::move(b), local, reduced,
                                  datafit::LeastSquares(std::move(zr)), sub, config);
    CdResult out;
    out.beta = beta;
    for (std::size_t t = 0; t < k; ++t) out.beta[working_set[t]] = cd.beta[t];
    out.iters = cd.iters;
    out.converged = cd.converged;
    return out;
}

}  // namespace dunmo::solver
