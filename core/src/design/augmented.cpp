// Intercept-column adapter: the ones column is handled analytically (sums and shifts).
#include "dunmo/design/augmented.hpp"

#include <algorithm>

#include "column_kernels.hpp"

namespace dunmo::design {

using kernels::sum;

// Most methods below send an index j below the inner feature count to the inner design and answer
// for any larger j as the column of ones, placed at index p, one past the inner's last column.
Augmented::Augmented(DesignPtr inner) : inner_(std::move(inner)) {
    DUNMO_CHECK(inner_ != nullptr, "Augmented: inner design is null");
}

std::size_t Augmented::do_n_samples() const { return inner_->n_samples(); }
std::size_t Augmented::do_n_features() const { return inner_->n_features() + 1; }

Vector Augmented::do_matvec(VecView v) const {
    const std::size_t p = inner_->n_features();
    // X . v[:p] + v[p]
    Vector w = inner_->matvec(VecView(v.data(), p, v.stride()));
    const double c = v[p];
    // skipped for +-0.0 only; a NaN intercept reaches every entry
    if (c != 0.0)
        for (double& wi : w) wi += c;
    return w;
}

Vector Augmented::do_rmatvec(VecView r) const {
    const std::size_t p = inner_->n_features();
    const Vector g = inner_->rmatvec(r);
    // The inner gradient must have exactly p entries, since out copies g[0..p) and puts the ones
    // column's entry at p.
    DUNMO_CHECK_EQ(g.size(), p, "Augmented: inner gradient length");
    Vector out(p + 1, 0.0);
    for (std::size_t j = 0; j < p; ++j) out[j] = g[j];
    // The ones column's gradient entry is 1 . r, the plain sum of r.
    out[p] = sum(r);
    return out;
}

double Augmented::do_col_dot(std::size_t j, VecView v) const {
    return j < inner_->n_features() ? inner_->col_dot(j, v) : sum(v);
}

double Augmented::do_col_wdot(std::size_t j, VecView w, VecView v) const {
    if (j < inner_->n_features()) return inner_->col_wdot(j, w, v);
    // For the ones column, 1 . (w * v) reduces to sum(w * v).
    return kernels::wsum(w, v);
}

double Augmented::do_col_wsq_norm(std::size_t j, VecView w) const {
    // Weighting 1^2 by w leaves sum(w).
    return j < inner_->n_features() ? inner_->col_wsq_norm(j, w) : sum(w);
}

double Augmented::do_col_sq_norm(std::size_t j) const {
    // n ones square to n.
    return j < inner_->n_features() ? inner_->col_sq_norm(j)
                                    : static_cast<double>(inner_->n_samples());
}

std::size_t Augmented::do_col_entries(std::size_t j) const {
    // The ones column counts as n stored entries, one per row.
    return j < inner_->n_features() ? inner_->col_entries(j) : inner_->n_samples();
}

Matrix Augmented::do_columns(std::span<const std::size_t> idx) const {
    const std::size_t p = inner_->n_features();
    const std::size_t n = inner_->n_samples();
    const std::size_t k = idx.size();
    IndexVector inner_idx;
    // Only inner columns are fetched, in the order idx lists them, and the inner is called only if
    // there is one; c then walks fetched's columns. With idx = {2, p, 0}: inner_idx = {2, 0},
    // out's column 0 takes fetched column 0, column 1 is all ones, column 2 takes fetched column
    // 1.
    for (std::size_t j : idx)
        if (j < p) inner_idx.push_back(j);
    Matrix fetched;
    if (!inner_idx.empty()) fetched = inner_->columns(inner_idx);
    // Row-major n x k, so entry (r, i) sits at r * k + i.
    Matrix out(n, k, Layout::RowMajor);
    double* o = out.data();
    std::size_t c = 0;
    for (std::size_t i = 0; i < k; ++i) {
        if (idx[i] < p) {
            for (std::size_t r = 0; r < n; ++r) o[r * k + i] = fetched(r, c);
            ++c;
        } else {
            for (std::size_t r = 0; r < n; ++r) o[r * k + i] = 1.0;
        }
    }
    return out;
}

void Augmented::do_col_axpy(std::size_t j, double alpha, std::span<double> y) const {
    if (j < inner_->n_features()) {
        inner_->col_axpy(j, alpha, y);
        return;
    }
    // y += alpha * ones
    for (double& yi : y) yi += alpha;
}

bool Augmented::do_reads_row_blocks() const { return inner_->reads_row_blocks(); }

void Augmented::do_read_rows(std::size_t i0, std::size_t i1, std::span<const std::size_t> cols,
                             double* out, std::size_t ld) const {
    // the runs of inner columns between the ones columns
    const std::size_t q = inner_->n_features();
    // Each requested column t fills i1 - i0 entries at out + t * ld. With cols = {0, 1, q, 3}: one
    // inner read of {0, 1}, ones in slot 2, then an inner read of {3} at out + 3 ld.
    std::size_t t = 0;
    while (t < cols.size()) {
        if (cols[t] == q) {
            std::fill_n(out + t * ld, i1 - i0, 1.0);
            ++t;
            continue;
        }
        std::size_t e = t;
        while (e < cols.size() && cols[e] != q) ++e;
        inner_->read_rows(i0, i1, cols.subspan(t, e - t), out + t * ld, ld);
        t = e;
    }
}

bool Augmented::do_holds_in_memory(std::span<const std::size_t> cols) const {
    const std::size_t q = inner_->n_features();
    IndexVector inner_cols;
    for (std::size_t j : cols)
        if (j < q) inner_cols.push_back(j);
    // The ones column needs no storage, so only the inner columns are asked about.
    return inner_->holds_in_memory(inner_cols);
}

}  // namespace dunmo::design
