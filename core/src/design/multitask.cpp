// Multi-output adapter: one inner product per output for matvec / rmatvec (one matrix product
// for all outputs over a dense column-major design), one inner call on one block of n rows for
// the column operations.
#include "dunmo/design/multitask.hpp"

#include <algorithm>

#include "dunmo/blas.hpp"
#include "dunmo/design/dense.hpp"

namespace dunmo::design {
namespace {

// The view of m entries of v starting at entry `first`, every `step`-th one.
VecView sub_view(VecView v, std::size_t first, std::size_t m, std::ptrdiff_t step) {
    if (m == 0) return VecView(v.data(), 0, step);
    return VecView(v.data() + static_cast<std::ptrdiff_t>(first) * v.stride(), m, step);
}

// The inner design's column-major storage when a product over all tasks can read it once: a
// dense design with rows and columns (its storage is zero below any leading rows), else null.
const double* dense_storage(const DesignMatrix& inner) {
    const auto* d = dynamic_cast<const DenseMatrix*>(&inner);
    if (!d || d->values().layout() != Layout::ColMajor || d->values().rows() == 0 || d->values().cols() == 0)
        return nullptr;
    return d->values().data();
}

}  // namespace

MultiTaskDesign::MultiTaskDesign(DesignPtr inner, std::size_t n_tasks)
    : inner_(std::move(inner)), n_tasks_(n_tasks) {
    DUNMO_CHECK(inner_ != nullptr, "MultiTaskDesign: inner design is null");
    // the column operations divide by T
    DUNMO_CHECK(n_tasks_ >= 1, "MultiTaskDesign: n_tasks must be >= 1");
    n_ = inner_->n_samples();
    q_ = inner_->n_features();
    rows_ = checked_mul(n_, n_tasks_, "n_samples * n_tasks");
    cols_ = checked_mul(q_, n_tasks_, "n_features * n_tasks");
}

std::size_t MultiTaskDesign::do_n_samples() const { return rows_; }
std::size_t MultiTaskDesign::do_n_features() const { return cols_; }

Vector MultiTaskDesign::do_matvec(VecView v) const {
    Vector out(rows_, 0.0);
    if (const double* x = dense_storage(*inner_); x && v.contiguous()) {
        // out (n x T, task by task) = X V, V[j, t] = v[j T + t] (T x q column-major: V^T)
        blas::dgemm_colmajor(false, true, n_, n_tasks_, q_, 1.0, x, n_, v.data(), n_tasks_, 0.0,
                             out.data(), n_);
        return out;
    }
    const std::ptrdiff_t step = v.stride() * static_cast<std::ptrdiff_t>(n_tasks_);
    for (std::size_t t = 0; t < n_tasks_; ++t) {
        // block t = X . v[t::T]  (a strided view, no copy)
        const Vector block = inner_->matvec(sub_view(v, t, q_, step));
        std::copy(block.begin(), block.end(), out.begin() + static_cast<std::ptrdiff_t>(t * n_));
    }
    return out;
}

Vector MultiTaskDesign::do_rmatvec(VecView r) const {
    Vector out(cols_, 0.0);
    if (const double* x = dense_storage(*inner_); x && r.contiguous()) {
        // out[j T + t] = X[:, j] . r_t: R^T X (T x q column-major), R = r as n x T
        blas::dgemm_colmajor(true, false, n_tasks_, q_, n_, 1.0, r.data(), n_, x, n_, 0.0,
                             out.data(), n_tasks_);
        return out;
    }
    for (std::size_t t = 0; t < n_tasks_; ++t) {
        const Vector g = inner_->rmatvec(sub_view(r, t * n_, n_, r.stride()));
        // out[j*T + t] = X[:, j] . r_t
        for (std::size_t j = 0; j < q_; ++j) out[j * n_tasks_ + t] = g[j];
    }
    return out;
}

double MultiTaskDesign::do_col_dot(std::size_t c, VecView v) const {
    const std::size_t j = c / n_tasks_;
    const std::size_t t = c % n_tasks_;
    return inner_->col_dot(j, sub_view(v, t * n_, n_, v.stride()));
}

double MultiTaskDesign::do_col_wdot(std::size_t c, VecView w, VecView v) const {
    const std::size_t t = c % n_tasks_;
    return inner_->col_wdot(c / n_tasks_, sub_view(w, t * n_, n_, w.stride()),
                            sub_view(v, t * n_, n_, v.stride()));
}

double MultiTaskDesign::do_col_wsq_norm(std::size_t c, VecView w) const {
    // column c is inner column c / T on the rows of task c % T, zero elsewhere
    const std::size_t t = c % n_tasks_;
    return inner_->col_wsq_norm(c / n_tasks_, sub_view(w, t * n_, n_, w.stride()));
}

double MultiTaskDesign::do_col_sq_norm(std::size_t c) const {
    return inner_->col_sq_norm(c / n_tasks_);
}

// (member c reads inner column c / T against its task's block)
std::size_t MultiTaskDesign::do_col_entries(std::size_t c) const {
    return inner_->col_entries(c / n_tasks_);
}

Matrix MultiTaskDesign::do_columns(std::span<const std::size_t> idx) const {
    const std::size_t k = idx.size();
    // every inner column once, ascending
    IndexVector unique(idx.size());
    for (std::size_t i = 0; i < k; ++i) unique[i] = idx[i] / n_tasks_;
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    const Matrix fetched = inner_->columns(unique);

    Matrix out(rows_, k, Layout::RowMajor);
    double* o = out.data();
    for (std::size_t i = 0; i < k; ++i) {
        const std::size_t t = idx[i] % n_tasks_;
        const auto u = static_cast<std::size_t>(
            std::lower_bound(unique.begin(), unique.end(), idx[i] / n_tasks_) - unique.begin());
        for (std::size_t r = 0; r < n_; ++r) o[(t * n_ + r) * k + i] = fetched(r, u);
    }
    return out;
}

void MultiTaskDesign::do_col_axpy(std::size_t c, double alpha, std::span<double> y) const {
    const std::size_t t = c % n_tasks_;
    inner_->col_axpy(c / n_tasks_, alpha, y.subspan(t * n_, n_));
}

}  // namespace dunmo::design
