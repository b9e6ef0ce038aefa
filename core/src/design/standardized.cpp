// Column-scaling adapter: one division per column involved on top of the inner operation.
#include "dunmo/design/standardized.hpp"

#include <cmath>

namespace dunmo::design {

Standardized::Standardized(DesignPtr inner, Vector x_scale)
    : inner_(std::move(inner)), x_scale_(std::move(x_scale)) {
    DUNMO_CHECK(inner_ != nullptr, "Standardized: inner design is null");
    const std::size_t p = inner_->n_features();
    DUNMO_CHECK_EQ(x_scale_.size(), p,
                   format("x_scale length {} does not match n_features {}", x_scale_.size(), p));
    for (std::size_t j = 0; j < p; ++j) {
        const double s = x_scale_[j];
        DUNMO_CHECK(s > 0.0 && std::isfinite(s), "x_scale[{}] = {} must be > 0 and finite", j, s);
    }
}

std::size_t Standardized::do_n_samples() const { return inner_->n_samples(); }
std::size_t Standardized::do_n_features() const { return inner_->n_features(); }

// Scaling the coefficients before the inner product equals multiplying by X with column j divided
// by s_j. For example, s = (2, 4) and v = (1, 1) give w = (0.5, 0.25).
Vector Standardized::do_matvec(VecView v) const {
    // X . (v / s)
    Vector w(x_scale_.size());
    for (std::size_t j = 0; j < w.size(); ++j) w[j] = v[j] / x_scale_[j];
    return inner_->matvec(w);
}

// The inner transpose product gives one dot product per column, and each is then divided by that
// column's scale.
Vector Standardized::do_rmatvec(VecView r) const {
    // (X^T . r) / s
    Vector g = inner_->rmatvec(r);
    for (std::size_t j = 0; j < g.size(); ++j) g[j] /= x_scale_[j];
    return g;
}

double Standardized::do_col_dot(std::size_t j, VecView v) const {
    return inner_->col_dot(j, v) / x_scale_[j];
}

double Standardized::do_col_wdot(std::size_t j, VecView w, VecView v) const {
    return inner_->col_wdot(j, w, v) / x_scale_[j];
}

// The squared norm divides by s_j squared: a column with squared norm 8 and s_j = 2 gives 2.
double Standardized::do_col_sq_norm(std::size_t j) const {
    return inner_->col_sq_norm(j) / (x_scale_[j] * x_scale_[j]);
}

// Dividing by a positive finite scale does not change which entries are stored, so the count
// passes through unchanged.
std::size_t Standardized::do_col_entries(std::size_t j) const { return inner_->col_entries(j); }

double Standardized::do_col_wsq_norm(std::size_t j, VecView w) const {
    return inner_->col_wsq_norm(j, w) / (x_scale_[j] * x_scale_[j]);
}

// Column m of the returned matrix is column idx[m], so its scale is looked up through idx. Walking
// the matrix by its own row and column strides handles either layout.
Matrix Standardized::do_columns(std::span<const std::size_t> idx) const {
    Matrix c = inner_->columns(idx);
    double* v = c.data();
    const std::size_t rs = c.row_stride(), cs = c.col_stride(), rows = c.rows();
    for (std::size_t m = 0; m < idx.size(); ++m) {
        const double s = x_scale_[idx[m]];
        double* col = v + m * cs;
        for (std::size_t i = 0; i < rows; ++i) col[i * rs] /= s;
    }
    return c;
}

void Standardized::do_col_axpy(std::size_t j, double alpha, std::span<double> y) const {
    // Passing alpha / s_j makes the inner call add alpha * x_j / s_j to y.
    inner_->col_axpy(j, alpha / x_scale_[j], y);
}

bool Standardized::do_reads_row_blocks() const { return inner_->reads_row_blocks(); }

// The inner design writes column t of rows i0..i1 at out + t * ld, and each of those i1 - i0
// values is then divided by that column's scale.
void Standardized::do_read_rows(std::size_t i0, std::size_t i1, std::span<const std::size_t> cols,
                                double* out, std::size_t ld) const {
    inner_->read_rows(i0, i1, cols, out, ld);
    for (std::size_t t = 0; t < cols.size(); ++t)
        for (std::size_t i = 0; i < i1 - i0; ++i) out[t * ld + i] /= x_scale_[cols[t]];
}

bool Standardized::do_holds_in_memory(std::span<const std::size_t> cols) const {
    return inner_->holds_in_memory(cols);
}

}  // namespace dunmo::design
