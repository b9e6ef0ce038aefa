// Group gradients and residual updates of the block solvers, route by route (group_kernel.hpp).
#include "solver/block/group_kernel.hpp"

#include "dunmo/datafit/few_columns.hpp"
#include "dunmo/blas.hpp"
#include "dunmo/datafit/glm.hpp"
#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/multitask.hpp"

namespace dunmo::solver::detail {

GroupKernel::GroupKernel(const design::DesignMatrix& X, const datafit::Datafit& datafit,
                         std::span<const std::size_t> ws, const Groups& groups)
    : X_(X), datafit_(datafit), n_(X.n_samples()) {
    divide_ = false;  // the interface route: coord_grad is the gradient itself
    curved_ = dynamic_cast<const datafit::CurvatureModel*>(&datafit);
    const auto* ls = dynamic_cast<const datafit::LeastSquares*>(&datafit);
    if (!ls) return;
    if (ls->tied_samples() != 0 && (tied_ = TiedMultitask::make(X, *ls, ws, groups))) return;
    const std::optional<VecView> w = ls->sample_weights();
    if (w && (w->size() != n_ || !w->contiguous())) return;
    if (ls->tied_samples() == 0 && use_csc(w, ws, groups)) return;
    const design::DenseMatrix* d = nullptr;
    std::size_t tasks = 1;
    if (const auto* mt = dynamic_cast<const design::MultiTaskDesign*>(&X)) {
        if (w) return;  // (no weighted multitask fits)
        d = dynamic_cast<const design::DenseMatrix*>(&mt->inner());
        tasks = mt->n_tasks();
    } else {
        d = dynamic_cast<const design::DenseMatrix*>(&X);
    }
    if (!d || d->values().layout() != Layout::ColMajor || d->values().rows() * tasks != n_) return;
    dense_ = d;
    divide_ = true;
    x_ = d->values().data();
    w_ = w ? w->data() : nullptr;
    tasks_ = tasks;
    inner_rows_ = d->values().rows();
    if (!w)
        make_pieces(inner_rows_, tasks_);
    else
        bounds_ = {0, inner_rows_};
    first_.assign(ws.size(), kNotAdjacent);
    rows_.assign(ws.size(), 0);
    blocks_.assign(ws.size(), Block{});
    if (tasks_ > 1) return;  // a multitask group holds one column of each task
    for (std::size_t i = 0; i < ws.size(); ++i) {
        const auto members = groups.members(ws[i]);
        if (members.empty()) continue;
        bool adjacent = true;
        std::size_t rows = 0;
        for (std::size_t k = 0; k < members.size(); ++k) {
            adjacent = adjacent && members[k] == members[0] + k;
            rows = std::max(rows, d->col_rows(members[k]));
        }
        // columns are zero below their leading rows, so the block needs only the longest;
        // under sample weights the gradient reads w * r formed for the group anyway, and one
        // product per group beats a dot per member at any length (its updates stay per member
        // below kGroupBlockMinRows rows: apply_pieces)
        if (adjacent && (w_ || rows >= kGroupBlockMinRows)) first_[i] = members[0];
        rows_[i] = rows;
        if (adjacent && w_ && rows < kGroupBlockMinRows)
            blocks_[i] = {x_ + members[0] * inner_rows_, rows, inner_rows_};
    }
}

// The CSC route: least squares on a CSC design, gradients and updates over the stored
// entries without the interface's calls per column. Members are checked by the solve. Under
// sample weights, a group of adjacent columns that each store the same leading rows in full
// holds its values as a column-major block (each column's run right after the last one's), read
// as the dense route reads its blocks.
bool GroupKernel::use_csc(std::optional<VecView> w, std::span<const std::size_t> ws,
                          const Groups& groups) {
    const auto* c = dynamic_cast<const design::SparseCSC*>(&X_);
    if (!c) return false;
    csc_ = c;
    divide_ = true;
    w_ = w ? w->data() : nullptr;
    blocks_.assign(ws.size(), Block{});
    if (!w_) return true;
    const std::size_t* ptr = c->indptr().data();
    c->with_rows([&](const auto* idx) {
        for (std::size_t i = 0; i < ws.size(); ++i) {
            const auto members = groups.members(ws[i]);
            if (members.empty() || members[0] >= c->n_features()) continue;
            const std::size_t rows = ptr[members[0] + 1] - ptr[members[0]];
            bool block = rows > 0 && rows < kGroupBlockMinRows;
            for (std::size_t k = 0; block && k < members.size(); ++k) {
                const std::size_t j = members[k];
                block = j == members[0] + k && j < c->n_features() && ptr[j + 1] - ptr[j] == rows &&
                        design::csc_leading_rows(idx + ptr[j], rows);
            }
            if (block) blocks_[i] = {c->data().data() + ptr[members[0]], rows, rows};
        }
    });
    return true;
}

void GroupKernel::make_pieces(std::size_t inner_rows, std::size_t tasks) {
    std::size_t tp = std::clamp<std::size_t>(inner_rows / kPieceRows, 1, kMaxTaskPieces);
    tp = std::min(tp, std::max<std::size_t>(1, kMaxPieces / tasks));
    // whole cache lines per piece
    const std::size_t chunk = ((inner_rows + tp - 1) / tp + 7) / 8 * 8;
    bounds_.assign(tp + 1, 0);
    for (std::size_t l = 1; l <= tp; ++l) bounds_[l] = std::min(inner_rows, l * chunk);
    task_pieces_ = tp;
    n_pieces_ = tasks * tp;
}

std::vector<std::pair<std::size_t, std::size_t>> GroupKernel::member_pieces(
    std::size_t member, std::size_t size) const {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    if (tasks_ > 1 && size <= task_pieces_) {
        const std::size_t a = task_pieces_ * member / size, b = task_pieces_ * (member + 1) / size;
        for (std::size_t t = 0; t < tasks_; ++t)
            out.emplace_back(t * task_pieces_ + a, t * task_pieces_ + b);
    } else {
        out.emplace_back(n_pieces_ * member / size, n_pieces_ * (member + 1) / size);
    }
    return out;
}

const double* GroupKernel::grad_input(std::size_t item, const double* r,
                                      std::span<double> scratch) const {
    if (!w_ || csc_ || block(item)) return r;
    for (std::size_t i = 0; i < n_; ++i) scratch[i] = w_[i] * r[i];
    return scratch.data();
}

bool GroupKernel::block_grad(std::size_t item, std::size_t k, const double* v, double* out) const {
    const Block* b = block(item);
    if (!b) return false;
    // X_g^T (w * r), w * r formed as the rows are read
    for (std::size_t c = 0; c < k; c += datafit::detail::kFewColumns)
        datafit::detail::columns_wdots(b->x + c * b->ld,
                                       std::min(k - c, datafit::detail::kFewColumns), b->rows,
                                       b->ld, w_, v, 1.0, out + c);
    return true;
}

bool GroupKernel::block_update(std::size_t item, std::size_t k, const double* d, double* r) const {
    const Block* b = block(item);
    if (!b) return false;
    // r += X_g d, kFewColumns columns per pass over r
    for (std::size_t c = 0; c < k; c += datafit::detail::kFewColumns)
        datafit::detail::columns_update(b->x + c * b->ld, nullptr, d + c,
                                        std::min(k - c, datafit::detail::kFewColumns), b->rows,
                                        b->ld, r, nullptr);
    return true;
}

void GroupKernel::grad_pieces(std::size_t item, std::span<const std::size_t> members,
                              const double* v, std::size_t q0, std::size_t q1, double* part,
                              std::size_t stride) const {
    const std::size_t k = members.size();
    if (tied_ && tied_->handles(item)) {
        tied_->grad(item, members, v, part);
        return;
    }
    if (csc_) {
        if (block_grad(item, k, v, part)) return;
        // X[:, j] . (w * r) over the stored entries (the loss's own arithmetic)
        const std::size_t* ptr = csc_->indptr().data();
        const double* val = csc_->data().data();
        csc_->with_rows([&](const auto* idx) {
            for (std::size_t c = 0; c < k; ++c) {
                const std::size_t b = ptr[members[c]], len = ptr[members[c] + 1] - b;
                part[c] = w_ ? design::csc_wdot(val + b, idx + b, len, w_, v)
                             : design::csc_dot(val + b, idx + b, len, v);
            }
        });
        return;
    }
    if (curved_) return curved_->group_grad(X_, members, VecView(v, n_), part);
    if (!dense_) {
        for (std::size_t c = 0; c < k; ++c)
            part[c] = datafit_.coord_grad(X_, members[c], VecView(v, n_));
        return;
    }
    if (block_grad(item, k, v, part)) return;
    const std::size_t ld = inner_rows_;
    for (std::size_t q = q0; q < q1; ++q) {
        const std::size_t t = piece_task(q), a = piece_begin(q);
        double* out = part + q * stride;
        if (first_[item] != kNotAdjacent) {
            // X_g[a:b]^T v[a:b] over the block's leading rows
            const std::size_t len = piece_len(q, rows_[item]);
            if (len == 0)
                std::fill(out, out + k, 0.0);
            else
                blas::dgemv_colmajor(true, len, k, 1.0, x_ + first_[item] * ld + a, ld, v + a, 0.0,
                                     out);
            continue;
        }
        for (std::size_t c = 0; c < k; ++c) {
            if (task_of(members[c]) != t) continue;
            const std::size_t j = column_of(members[c]);
            const std::size_t len = piece_len(q, dense_->col_rows(j));
            // X[a:b, j] . v[t n + a : t n + b]
            out[c] = len == 0 ? 0.0 : blas::ddot(len, x_ + j * ld + a, 1, v + t * ld + a, 1);
        }
    }
}

void GroupKernel::apply_pieces(std::size_t item, std::span<const std::size_t> members,
                               const double* d, double* r, std::size_t q0, std::size_t q1) const {
    const std::size_t k = members.size();
    if (tied_ && tied_->handles(item)) {
        tied_->apply(item, members, d, r);
        return;
    }
    // (the curvature model's updates settle themselves)
    if (curved_) return curved_->group_update(X_, members, d, std::span<double>(r, n_));
    if (block_update(item, k, d, r)) return;
    if (!dense_) {
        for (std::size_t c = 0; c < k; ++c) {
            if (d[c] == 0.0) continue;
            const std::size_t j = members[c];
            if (csc_) {
                // r[idx] += d * X[idx, j]
                const std::size_t b = csc_->indptr()[j];
                csc_->with_rows([&](const auto* idx) {
                    design::csc_axpy(d[c], csc_->data().data() + b, idx + b,
                                     csc_->indptr()[j + 1] - b, r);
                });
            } else {
                X_.col_axpy(j, d[c], std::span<double>(r, n_));
            }
        }
        return;
    }
    const std::size_t ld = inner_rows_;
    if (first_[item] != kNotAdjacent && rows_[item] >= kGroupBlockMinRows) {
        // one product over the columns from the first to the last non-zero change
        std::size_t lo = 0, hi = k;
        while (lo < k && d[lo] == 0.0) ++lo;
        while (hi > lo && d[hi - 1] == 0.0) --hi;
        if (lo == hi) return;
        const std::size_t j = first_[item] + lo;
        for (std::size_t q = q0; q < q1; ++q) {
            const std::size_t a = piece_begin(q);
            if (hi - lo == 1) {
                // r[a:b] += d * X[a:b, j]
                const std::size_t len = piece_len(q, dense_->col_rows(j));
                if (len > 0) blas::daxpy(len, d[lo], x_ + j * ld + a, r + a);
                continue;
            }
            // r[a:b] += X[a:b, lo:hi] @ d[lo:hi]
            const std::size_t len = piece_len(q, rows_[item]);
            if (len > 0)
                blas::dgemv_colmajor(false, len, hi - lo, 1.0, x_ + j * ld + a, ld, d + lo, 1.0,
                                     r + a);
        }
        return;
    }
    for (std::size_t q = q0; q < q1; ++q) {
        const std::size_t t = piece_task(q), a = piece_begin(q);
        for (std::size_t c = 0; c < k; ++c) {
            if (d[c] == 0.0 || task_of(members[c]) != t) continue;
            const std::size_t j = column_of(members[c]);
            const std::size_t len = piece_len(q, dense_->col_rows(j));
            // r[t n + a : t n + b] += d * X[a:b, j]
            if (len > 0) blas::daxpy(len, d[c], x_ + j * ld + a, r + t * ld + a);
        }
    }
}

void GroupKernel::apply(std::size_t item, std::span<const std::size_t> members, const double* d,
                        double* r) const {
    apply_pieces(item, members, d, r, 0, n_pieces_);
    // (the tied multitask route's updates are settled already)
    if (!curved_ && !(tied_ && tied_->handles(item))) datafit_.settle(std::span<double>(r, n_));
}

}  // namespace dunmo::solver::detail
