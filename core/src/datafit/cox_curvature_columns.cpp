// The Cox exact model's columns: the time-ordered and dense copies it keeps of the design's
// columns, their products H x_j, and the updates and gradients of single columns and groups
// that read them.
#include "dunmo/datafit/cox_curvature.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "dunmo/blas.hpp"
#include "dunmo/datafit/few_columns.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/sparse_csc.hpp"

namespace dunmo::datafit {

namespace {
// rows of a tile of the row-major products copied to their columns
constexpr std::size_t kTileRows = 32;

// to[c][i] = rows[i * k + c] for the k columns (by tiles of kTileRows rows, held in cache
// while each column takes its run of them)
void scatter_columns(const double* rows, std::size_t n, std::size_t k, double* const* to) {
    for (std::size_t i0 = 0; i0 < n; i0 += kTileRows) {
        const std::size_t i1 = std::min(n, i0 + kTileRows);
        for (std::size_t c = 0; c < k; ++c)
            for (std::size_t i = i0; i < i1; ++i) to[c][i] = rows[i * k + c];
    }
}
}  // namespace

double CoxCurvatureModel::coord_grad(const DesignMatrix& X, std::size_t j, VecView r) const {
    DUNMO_CHECK(r.size() == n_ && r.contiguous(), "Cox curvature: residual of n entries expected");
    // a residual the model has not seen (a new buffer) is taken in first
    if (r.data() != q_of_) refresh(r.data());
    const auto nf = static_cast<double>(n_);
    // x_j . (g + H r) / n, from the dense copy when there is one
    if (j < cols_.size() && cols_[j].x) return blas::ddot(n_, cols_[j].x, 1, q_.data(), 1) / nf;
    return X.col_dot(j, q_) / nf;
}

std::vector<CoxCurvatureModel::Column>& CoxCurvatureModel::columns_of(const DesignMatrix& X) const {
    if (cols_.size() != X.n_features()) {
        cols_.assign(X.n_features(), Column());
        slabs_.clear();
    }
    return cols_;
}

double* CoxCurvatureModel::take_slab(std::vector<Slab>& to, std::size_t size,
                                     std::vector<Slab>* spare) {
    // (on a cache line's boundary, as the design's own buffers: the kernels that read the
    // columns then sum them in the same order)
    constexpr std::size_t kAlign = 64 / sizeof(double);
    const std::size_t want = size + kAlign;
    // the smallest spare that holds it (a fresh buffer costs its pages' first touch)
    Slab* fit = nullptr;
    if (spare)
        for (Slab& s : *spare)
            if (s.data && s.size >= want && (!fit || s.size < fit->size)) fit = &s;
    if (fit) {
        to.push_back(std::move(*fit));
        *fit = Slab();
    } else {
        to.push_back({std::make_unique_for_overwrite<double[]>(want), want});
    }
    void* at = to.back().data.get();
    std::size_t room = to.back().size * sizeof(double);
    return static_cast<double*>(std::align(64, size * sizeof(double), at, room));
}

double* CoxCurvatureModel::new_slab(std::size_t size) const {
    return take_slab(slabs_, size, copies_ ? &copies_->spare : nullptr);
}

CoxCurvatureModel::~CoxCurvatureModel() {
    if (copies_) copies_->spare = std::move(slabs_);
}

CoxCurvatureModel::ColumnCopies& CoxCurvatureModel::copies_of(const DesignMatrix& X) const {
    const std::size_t p = X.n_features();
    if (copies_ && copies_->design == &X && copies_->x.size() == p) return *copies_;
    copies_ = std::make_shared<ColumnCopies>();
    copies_->design = &X;
    copies_->x.assign(p, nullptr);
    copies_->sorted.assign(p, nullptr);
    // (a dense design's columns of n rows are read in place, and so are a CSC design's columns
    // that store every row: one copy of the values in memory, which the design's own reads
    // share in cache)
    const auto* d = dynamic_cast<const design::DenseMatrix*>(&X);
    if (d && d->values().layout() == Layout::ColMajor && d->values().rows() == n_)
        for (std::size_t j = 0; j < p; ++j)
            if (d->col_rows(j) == n_) copies_->x[j] = d->col(j).data();
    const auto* s = dynamic_cast<const design::SparseCSC*>(&X);
    if (s && s->n_samples() == n_)
        for (std::size_t j = 0; j < p; ++j)
            if (s->stores_every_row(j)) copies_->x[j] = s->data().data() + s->indptr()[j];
    return *copies_;
}

void CoxCurvatureModel::continue_from(const CurvatureModel& previous) const {
    const auto* prev = dynamic_cast<const CoxCurvatureModel*>(&previous);
    if (prev && prev != this && &prev->order_ == &order_ && prev->copies_) copies_ = prev->copies_;
}

void CoxCurvatureModel::prepare_columns(const DesignMatrix& X,
                                        std::span<const std::size_t> cols) const {
    DUNMO_CHECK_EQ(X.n_samples(), n_, "Cox curvature: design rows must equal the sample count");
    std::vector<Column>& kept = columns_of(X);
    ColumnCopies& cc = copies_of(X);
    IndexVector missing;
    for (std::size_t j : cols)
        if (!kept.at(j).hx) missing.push_back(j);
    std::sort(missing.begin(), missing.end());
    missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
    const std::size_t m = missing.size();
    if (m == 0) return;
    // the copies not made yet, within the budget, in one slab: the time-ordered ones side by
    // side in column order and then those in input order, so that a group's members prepared
    // together lie side by side
    const std::size_t col_bytes = n_ * sizeof(double);
    std::size_t room =
        cc.copied_bytes < kColumnCopyBytes ? (kColumnCopyBytes - cc.copied_bytes) / col_bytes : 0;
    std::size_t new_sorted = 0, new_x = 0;
    for (std::size_t j : missing)
        if (!cc.sorted[j] && new_sorted < room) ++new_sorted;
    room -= new_sorted;
    for (std::size_t j : missing)
        if (!cc.x[j] && new_x < room) ++new_x;
    double* at =
        new_sorted + new_x > 0 ? take_slab(cc.slabs, (new_sorted + new_x) * n_, nullptr) : nullptr;
    cc.copied_bytes += (new_sorted + new_x) * col_bytes;
    double* x_at = at + new_sorted * n_;
    // the columns past the budget are sorted into one block's scratch
    Vector spill;
    double* hs = new_slab(m * n_);
    const double* sorted[kPrepareBlock];
    double* out[kPrepareBlock];
    for (std::size_t s = 0; s < m; s += kPrepareBlock) {
        const std::size_t k = std::min(kPrepareBlock, m - s);
        for (std::size_t c = 0; c < k; ++c) {
            const std::size_t j = missing[s + c];
            const double* src = cc.x[j];
            if (!src && (!cc.sorted[j] || new_x > 0)) {
                std::fill(scratch_.begin(), scratch_.end(), 0.0);
                X.col_axpy(j, 1.0, scratch_);
                src = scratch_.data();
                if (new_x > 0) {
                    std::copy_n(src, n_, x_at);
                    cc.x[j] = x_at;
                    x_at += n_;
                    --new_x;
                }
            }
            if (!cc.sorted[j]) {
                double* to = nullptr;
                if (new_sorted > 0) {
                    to = at;
                    cc.sorted[j] = at;
                    at += n_;
                    --new_sorted;
                } else {
                    spill.resize(n_ * kPrepareBlock);
                    to = spill.data() + c * n_;
                }
                for (std::size_t p = 0; p < n_; ++p) to[p] = src[order_[p]];
                sorted[c] = to;
            } else {
                sorted[c] = cc.sorted[j];
            }
            out[c] = hs + (s + c) * n_;
            kept[j].hx = out[c];
            kept[j].x = cc.x[j];
        }
        panel_hx_.resize(n_ * kPrepareBlock);
        hessian_rows(sorted, k, panel_hx_.data());
        scatter_columns(panel_hx_.data(), n_, k, out);
    }
}

const CoxCurvatureModel::Column& CoxCurvatureModel::column(const DesignMatrix& X,
                                                           std::size_t j) const {
    Column& c = columns_of(X).at(j);
    if (!c.hx) {
        ColumnCopies& cc = copies_of(X);
        const double* src = cc.x[j];
        if (!src) {
            std::fill(scratch_.begin(), scratch_.end(), 0.0);
            X.col_axpy(j, 1.0, scratch_);
            src = scratch_.data();
            // (the copies stay within the budget; past it the design's reads serve)
            if (cc.copied_bytes + n_ * sizeof(double) <= kColumnCopyBytes) {
                double* copy = take_slab(cc.slabs, n_, nullptr);
                std::copy_n(src, n_, copy);
                cc.x[j] = src = copy;
                cc.copied_bytes += n_ * sizeof(double);
            }
        }
        double* hx = new_slab(n_);
        hessian_times(src, hx);
        c.hx = hx;
        c.x = cc.x[j];
    }
    return c;
}

void CoxCurvatureModel::update(const DesignMatrix& X, std::size_t j, double d,
                               std::span<double> r) const {
    const Column& c = column(X, j);
    // r += d * x_j
    if (c.x && r.size() == n_)
        blas::daxpy(n_, d, c.x, r.data());
    else
        X.col_axpy(j, d, r);
    if (r.data() != q_of_) return;
    blas::daxpy(n_, d, c.hx, q_.data());  // q += d * H x_j
}

const CoxCurvatureModel::Column* CoxCurvatureModel::side_by_side(
    std::span<const std::size_t> members) const {
    if (members.empty()) return nullptr;
    for (std::size_t j : members)
        if (j >= cols_.size() || !cols_[j].x || !cols_[j].hx) return nullptr;
    const Column& first = cols_[members[0]];
    for (std::size_t c = 1; c < members.size(); ++c)
        if (cols_[members[c]].x != first.x + c * n_ || cols_[members[c]].hx != first.hx + c * n_)
            return nullptr;
    return &first;
}

const double* CoxCurvatureModel::columns_in_run(const DesignMatrix& X,
                                                std::span<const std::size_t> members) const {
    if (members.empty() || X.n_samples() != n_) return nullptr;
    ColumnCopies& cc = copies_of(X);
    const std::size_t k = members.size();
    const bool none = std::none_of(members.begin(), members.end(),
                                   [&](std::size_t j) { return cc.x.at(j) != nullptr; });
    if (none && cc.copied_bytes + k * n_ * sizeof(double) <= kColumnCopyBytes) {
        double* at = take_slab(cc.slabs, k * n_, nullptr);
        cc.copied_bytes += k * n_ * sizeof(double);
        for (std::size_t j : members) {
            std::fill_n(at, n_, 0.0);
            X.col_axpy(j, 1.0, std::span<double>(at, n_));
            cc.x[j] = at;
            at += n_;
        }
    }
    const double* first = cc.x.at(members[0]);
    for (std::size_t c = 1; first && c < k; ++c)
        if (cc.x.at(members[c]) != first + c * n_) return nullptr;
    return first;
}

void CoxCurvatureModel::group_grad(const DesignMatrix& X, std::span<const std::size_t> members,
                                   VecView r, double* out) const {
    const double* x = columns_in_run(X, members);
    if (!x || r.size() != n_ || !r.contiguous())
        return CurvatureModel::group_grad(X, members, r, out);
    if (r.data() != q_of_) refresh(r.data());
    // X_g^T (g + H r) / n
    detail::columns_dots(x, members.size(), n_, q_.data(), 1.0 / static_cast<double>(n_), out);
}

void CoxCurvatureModel::group_update(const DesignMatrix& X, std::span<const std::size_t> members,
                                     const double* d, std::span<double> r) const {
    if (members.size() >= refreshed_group_size() && r.size() == n_) {
        // r += X_g d; q is formed again when next read
        const double* x = columns_in_run(X, members);
        const ColumnCopies& cc = copies_of(X);
        bool moved = false;
        for (std::size_t c = 0; c < members.size(); ++c) {
            if (d[c] == 0.0) continue;
            moved = true;
            if (x) continue;
            const double* xc = cc.x[members[c]];
            if (xc)
                blas::daxpy(n_, d[c], xc, r.data());
            else
                X.col_axpy(members[c], d[c], r);
        }
        if (moved && x)
            detail::columns_update(x, nullptr, d, members.size(), n_, r.data(), nullptr);
        if (moved && r.data() == q_of_) q_of_ = nullptr;
        return;
    }
    const Column* first = cols_.size() == X.n_features() ? side_by_side(members) : nullptr;
    if (!first || r.size() != n_) return CurvatureModel::group_update(X, members, d, r);
    // over the members from the first to the last non-zero change: r += X_g d, q += H X_g d
    std::size_t lo = 0, hi = members.size();
    while (lo < hi && d[lo] == 0.0) ++lo;
    while (hi > lo && d[hi - 1] == 0.0) --hi;
    if (lo == hi) return;
    const std::size_t off = lo * n_;
    detail::columns_update(first->x + off, first->hx + off, d + lo, hi - lo, n_, r.data(),
                           r.data() == q_of_ ? q_.data() : nullptr);
}

double CoxCurvatureModel::coord_lipschitz(const DesignMatrix& X, std::size_t j) const {
    // x_j . H x_j / n; the product is kept for the column's updates
    const Column& c = column(X, j);
    const double q = c.x ? blas::ddot(n_, c.x, 1, c.hx, 1) : X.col_dot(j, VecView(c.hx, n_));
    // (H is positive semi-definite: a negative value is rounding)
    return std::fmax(q, 0.0) / static_cast<double>(n_);
}

}  // namespace dunmo::datafit
