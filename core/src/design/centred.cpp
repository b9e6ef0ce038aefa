// Centring adapter: the means of the centred columns enter through one sum of the vector read
// and one shift of the vector written, on top of the inner operation.
#include "dunmo/design/centred.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "column_kernels.hpp"
#include "dunmo/design/sparse_csc.hpp"

namespace dunmo::design {

using kernels::sum;
using kernels::wsum;

Centred::Centred(DesignPtr inner, Vector means)
    : inner_(std::move(inner)), means_(std::move(means)) {
    DUNMO_CHECK(inner_ != nullptr, "Centred: inner design is null");
    const std::size_t p = inner_->n_features();
    DUNMO_CHECK_EQ(means_.size(), p,
                   format("means length {} does not match n_features {}", means_.size(), p));
    sq_norms_.assign(p, 0.0);
    for (std::size_t j = 0; j < p; ++j) {
        const double m = means_[j];
        DUNMO_CHECK(std::isfinite(m), "means[{}] = {} must be finite", j, m);
        if (m == 0.0) continue;
        const std::size_t idx[1] = {j};
        const Matrix col = inner_->columns(idx);
        double s = 0.0;
        for (std::size_t i = 0; i < col.rows(); ++i) s += (col(i, 0) - m) * (col(i, 0) - m);
        sq_norms_[j] = s;
    }
}

std::size_t Centred::do_n_samples() const { return inner_->n_samples(); }
std::size_t Centred::do_n_features() const { return inner_->n_features(); }

Vector Centred::do_matvec(VecView v) const {
    // X . v - (m . v)
    Vector w = inner_->matvec(v);
    double mv = 0.0;
    for (std::size_t j = 0; j < means_.size(); ++j)
        if (means_[j] != 0.0) mv += means_[j] * v[j];
    if (mv != 0.0 || std::isnan(mv))
        for (double& wi : w) wi -= mv;
    return w;
}

Vector Centred::do_rmatvec(VecView r) const {
    // X^T r - m sum(r)
    Vector g = inner_->rmatvec(r);
    const double s = sum(r);
    for (std::size_t j = 0; j < g.size(); ++j)
        if (means_[j] != 0.0) g[j] -= means_[j] * s;
    return g;
}

double Centred::do_col_dot(std::size_t j, VecView v) const {
    const double d = inner_->col_dot(j, v);
    return means_[j] == 0.0 ? d : d - means_[j] * sum(v);
}

double Centred::do_col_wdot(std::size_t j, VecView w, VecView v) const {
    const double d = inner_->col_wdot(j, w, v);
    return means_[j] == 0.0 ? d : d - means_[j] * wsum(w, v);
}

double Centred::do_col_sq_norm(std::size_t j) const {
    return means_[j] == 0.0 ? inner_->col_sq_norm(j) : sq_norms_[j];
}

std::size_t Centred::do_col_entries(std::size_t j) const {
    return means_[j] == 0.0 ? inner_->col_entries(j) : inner_->n_samples();
}

double Centred::do_col_wsq_norm(std::size_t j, VecView w) const {
    if (means_[j] == 0.0) return inner_->col_wsq_norm(j, w);
    // sum(w * (x - m)^2) from the values
    const std::size_t idx[1] = {j};
    const Matrix col = inner_->columns(idx);
    double s = 0.0;
    for (std::size_t i = 0; i < col.rows(); ++i) {
        const double d = col(i, 0) - means_[j];
        s += w[i] * d * d;
    }
    return s;
}

Matrix Centred::do_columns(std::span<const std::size_t> idx) const {
    Matrix c = inner_->columns(idx);
    for (std::size_t m = 0; m < idx.size(); ++m) {
        const double mean = means_[idx[m]];
        if (mean == 0.0) continue;
        for (std::size_t i = 0; i < c.rows(); ++i) c(i, m) -= mean;
    }
    return c;
}

void Centred::do_col_axpy(std::size_t j, double alpha, std::span<double> y) const {
    // y += alpha (X[:, j] - m_j)
    inner_->col_axpy(j, alpha, y);
    if (means_[j] == 0.0) return;
    const double shift = alpha * means_[j];
    for (double& v : y) v -= shift;
}

bool Centred::do_reads_row_blocks() const { return inner_->reads_row_blocks(); }

void Centred::do_read_rows(std::size_t i0, std::size_t i1, std::span<const std::size_t> cols,
                           double* out, std::size_t ld) const {
    inner_->read_rows(i0, i1, cols, out, ld);
    for (std::size_t t = 0; t < cols.size(); ++t) {
        const double mean = means_[cols[t]];
        if (mean == 0.0) continue;
        for (std::size_t i = 0; i < i1 - i0; ++i) out[t * ld + i] -= mean;
    }
}

bool Centred::do_holds_in_memory(std::span<const std::size_t> cols) const {
    return inner_->holds_in_memory(cols);
}

namespace {
// Whether each of the columns `cols` of X has a zero entry: CSC from its stored values (an
// entry not stored is a zero), other forms from their values read in blocks of columns.
std::vector<char> has_zero(const DesignMatrix& X, std::span<const std::size_t> cols) {
    std::vector<char> out(cols.size(), 0);
    const std::size_t n = X.n_samples();
    if (const auto* csc = dynamic_cast<const SparseCSC*>(&X)) {
        const IndexVector& ptr = csc->indptr();
        const Vector& val = csc->data();
        for (std::size_t k = 0; k < cols.size(); ++k) {
            const std::size_t j = cols[k];
            std::size_t stored = 0;
            for (std::size_t e = ptr[j]; e < ptr[j + 1]; ++e) stored += val[e] != 0.0;
            out[k] = stored < n;
        }
        return out;
    }
    const std::size_t block =
        std::max<std::size_t>(1, (std::size_t{1} << 22) / std::max<std::size_t>(n, 1));
    for (std::size_t s = 0; s < cols.size(); s += block) {
        const std::size_t k = std::min(block, cols.size() - s);
        const Matrix B = X.columns(cols.subspan(s, k));  // n x k, row-major
        const double* b = B.data();
        for (std::size_t i = 0; i < n * k; ++i)
            if (b[i] == 0.0) out[s + i % k] = 1;
    }
    return out;
}
}  // namespace

Vector centring_column_means(const DesignMatrix& X) {
    const std::size_t n = X.n_samples(), p = X.n_features();
    Vector m(p, 0.0);
    if (n == 0) return m;
    const auto nf = static_cast<double>(n);
    // column sums: X^T 1
    const Vector sums = X.rmatvec(Vector(n, 1.0));
    IndexVector near;  // finite means not far from zero: centred where they have no zero entry
    for (std::size_t j = 0; j < p; ++j) {
        const double mean = sums[j] / nf;
        if (!std::isfinite(mean)) continue;
        if (far_from_zero(mean, X.col_sq_norm(j) / nf - mean * mean))
            m[j] = mean;
        else
            near.push_back(j);
    }
    const std::vector<char> zero = has_zero(X, near);
    for (std::size_t k = 0; k < near.size(); ++k)
        if (!zero[k]) m[near[k]] = sums[near[k]] / nf;
    return m;
}

double centring_mean(std::span<const double> column) {
    if (column.empty()) return 0.0;
    const auto nf = static_cast<double>(column.size());
    double mean = 0.0;
    for (double v : column) mean += v;
    mean /= nf;
    if (!std::isfinite(mean)) return 0.0;
    // the variance about the mean (no cancellation far from zero), in four sums that do not wait
    // on each other, and whether an entry is zero, in one pass
    double var[4] = {0.0, 0.0, 0.0, 0.0};
    bool zero = false;
    for (std::size_t i = 0; i < column.size(); ++i) {
        const double d = column[i] - mean;
        var[i % 4] += d * d;
        zero |= column[i] == 0.0;
    }
    if (far_from_zero(mean, ((var[0] + var[1]) + (var[2] + var[3])) / nf)) return mean;
    return zero ? 0.0 : mean;
}

}  // namespace dunmo::design
