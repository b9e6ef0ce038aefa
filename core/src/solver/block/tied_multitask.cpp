// The tied multitask route of the block solvers' group steps (tied_multitask.hpp).
#include "solver/block/tied_multitask.hpp"

#include <algorithm>
#include <type_traits>

#include "dunmo/design/augmented.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/multitask.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "dunmo/design/standardized.hpp"

namespace dunmo::solver::detail {

namespace {

// Tasks of one column whose gradients a dense column's single pass sums (tasks_wdot).
constexpr std::size_t kFusedTasks = 8;

// Row access of a column's entries: dense (entry e is row e) or through a row index.
struct DenseRows {
    std::size_t operator[](std::size_t e) const { return e; }
};
template <class I>
struct IndexedRows {
    const I* idx;
    std::size_t operator[](std::size_t e) const { return static_cast<std::size_t>(idx[e]); }
};

// sum_e val[e] * w[rows[e]] * v[rows[e]]
template <class Rows>
double entries_wdot(const double* val, Rows rows, std::size_t len, const double* w,
                    const double* v) {
    double s0 = 0.0, s1 = 0.0;
    std::size_t e = 0;
    for (; e + 2 <= len; e += 2) {
        s0 += val[e] * (w[rows[e]] * v[rows[e]]);
        s1 += val[e + 1] * (w[rows[e + 1]] * v[rows[e + 1]]);
    }
    for (; e < len; ++e) s0 += val[e] * (w[rows[e]] * v[rows[e]]);
    return s0 + s1;
}

// out[c] = design::fused_wdot(x, w[c], v[c], len) for c < k, each summed as fused_wdot sums it
// (four interleaved partial sums), bit for bit, from one pass over x.
void tasks_wdot(const double* x, const double* const* w, const double* const* v, std::size_t k,
                std::size_t len, double* out) {
    double acc[kFusedTasks][4] = {};
    std::size_t e = 0;
    for (; e + 4 <= len; e += 4)
        for (std::size_t c = 0; c < k; ++c)
            for (std::size_t l = 0; l < 4; ++l) acc[c][l] += x[e + l] * w[c][e + l] * v[c][e + l];
    for (; e < len; ++e)
        for (std::size_t c = 0; c < k; ++c) acc[c][0] += x[e] * w[c][e] * v[c][e];
    for (std::size_t c = 0; c < k; ++c) out[c] = (acc[c][0] + acc[c][1]) + (acc[c][2] + acc[c][3]);
}

}  // namespace

std::optional<TiedMultitask> TiedMultitask::make(const design::DesignMatrix& X,
                                                 const datafit::LeastSquares& model,
                                                 std::span<const std::size_t> ws,
                                                 const Groups& groups) {
    const auto* mt = dynamic_cast<const design::MultiTaskDesign*>(&X);
    const std::optional<VecView> w = model.sample_weights();
    const std::size_t m = model.tied_samples();
    if (!mt || !w || m == 0 || mt->inner().n_samples() != m) return std::nullopt;
    const std::size_t N = X.n_samples();
    if (w->size() != N || !w->contiguous() || N != m * mt->n_tasks()) return std::nullopt;
    TiedMultitask out;
    out.T_ = mt->n_tasks();
    out.m_ = m;
    out.nf_ = static_cast<double>(N);
    out.w_ = w->data();
    out.shares_.resize(N);
    for (std::size_t i = 0; i < m; ++i) {
        const double inv = model.inv_tie_weight(i);
        for (std::size_t t = 0; t < out.T_; ++t) out.shares_[t * m + i] = out.w_[t * m + i] * inv;
    }
    out.task_change_.assign(out.T_, 0.0);
    out.cols_.assign(ws.size(), Column{});
    for (std::size_t item = 0; item < ws.size(); ++item) {
        const auto members = groups.members(ws[item]);
        if (members.empty()) continue;
        const std::size_t j = members[0] / out.T_;
        bool one_column = true;
        for (std::size_t c : members) one_column = one_column && c / out.T_ == j;
        if (!one_column) continue;
        if (std::optional<Column> col = out.resolve(mt->inner(), j)) out.cols_[item] = *col;
    }
    return out;
}

std::optional<TiedMultitask::Column> TiedMultitask::resolve(const design::DesignMatrix& inner,
                                                            std::size_t j) {
    if (const auto* st = dynamic_cast<const design::Standardized*>(&inner)) {
        std::optional<Column> col = resolve(st->inner(), j);
        if (col) col->scale /= st->x_scale()[j];
        return col;
    }
    if (const auto* aug = dynamic_cast<const design::Augmented*>(&inner)) {
        if (j < aug->inner().n_features()) return resolve(aug->inner(), j);
        if (ones_.empty()) ones_.assign(m_, 1.0);  // the implicit intercept column
        return Column{ones_.data(), nullptr, nullptr, m_, 1.0};
    }
    if (const auto* d = dynamic_cast<const design::DenseMatrix*>(&inner)) {
        if (d->values().layout() != Layout::ColMajor) return std::nullopt;
        return Column{d->values().data() + j * d->values().rows(), nullptr, nullptr, d->col_rows(j), 1.0};
    }
    if (const auto* csc = dynamic_cast<const design::SparseCSC*>(&inner)) {
        const std::size_t b = csc->indptr()[j], len = csc->indptr()[j + 1] - b;
        Column col{csc->data().data() + b, nullptr, nullptr, len, 1.0};
        csc->with_rows([&](const auto* rows) {
            if constexpr (std::is_same_v<std::decay_t<decltype(*rows)>, std::uint32_t>)
                col.idx32 = rows + b;
            else
                col.idx = rows + b;
        });
        return col;
    }
    return std::nullopt;
}

void TiedMultitask::grad(std::size_t item, std::span<const std::size_t> members, const double* r,
                         double* out) const {
    const Column& col = cols_[item];
    const double f = col.scale / nf_;
    if (!col.idx32 && !col.idx && members.size() <= kFusedTasks) {
        // a dense column: its tasks' sums from one pass over it
        const double* wt[kFusedTasks];
        const double* rt[kFusedTasks];
        for (std::size_t c = 0; c < members.size(); ++c) {
            const std::size_t off = (members[c] % T_) * m_;
            wt[c] = w_ + off;
            rt[c] = r + off;
        }
        tasks_wdot(col.val, wt, rt, members.size(), col.len, out);
        for (std::size_t c = 0; c < members.size(); ++c) out[c] *= f;
        return;
    }
    for (std::size_t c = 0; c < members.size(); ++c) {
        const std::size_t off = (members[c] % T_) * m_;
        // X[:, j] . (w * r) over task t's rows, read in place
        double s;
        if (col.idx32)
            s = entries_wdot(col.val, IndexedRows<std::uint32_t>{col.idx32}, col.len, w_ + off,
                             r + off);
        else if (col.idx)
            s = entries_wdot(col.val, IndexedRows<std::size_t>{col.idx}, col.len, w_ + off,
                             r + off);
        else
            s = design::fused_wdot(col.val, w_ + off, r + off, col.len);
        out[c] = s * f;
    }
}

void TiedMultitask::apply(std::size_t item, std::span<const std::size_t> members, const double* d,
                          double* r) const {
    const Column& col = cols_[item];
    std::fill(task_change_.begin(), task_change_.end(), 0.0);
    bool any = false;
    for (std::size_t c = 0; c < members.size(); ++c) {
        task_change_[members[c] % T_] += d[c];
        any = any || d[c] != 0.0;
    }
    if (!any) return;
    if (col.idx32)
        apply_rows(col, IndexedRows<std::uint32_t>{col.idx32}, r);
    else if (col.idx)
        apply_rows(col, IndexedRows<std::size_t>{col.idx}, r);
    else
        apply_rows(col, DenseRows{}, r);
}

// With D_t the change of task t's coefficient and x the column: omega_e = sum_t w_ti D_t / s_i
// at entry e (row i), summed over the moved tasks in task order, then r_ti += x_e (D_t -
// omega_e) for every task. Over blocks of entries whose omega stays in the first-level cache
// (each pass over the rows of the tasks a vector loop).
template <class Rows>
void TiedMultitask::apply_rows(const Column& col, Rows rows, double* r) const {
    constexpr std::size_t kBlock = 256;
    double om[kBlock], xa[kBlock];
    const double* x = col.val;
    const double a = col.scale;
    for (std::size_t e0 = 0; e0 < col.len; e0 += kBlock) {
        const std::size_t b = std::min(kBlock, col.len - e0);
        bool first = true;
        for (std::size_t t = 0; t < T_; ++t) {
            const double D = task_change_[t];
            if (D == 0.0) continue;
            const double* st = shares_.data() + t * m_;
            if (first)
                for (std::size_t e = 0; e < b; ++e) om[e] = st[rows[e0 + e]] * D;
            else
                for (std::size_t e = 0; e < b; ++e) om[e] += st[rows[e0 + e]] * D;
            first = false;
        }
        for (std::size_t e = 0; e < b; ++e) xa[e] = a * x[e0 + e];
        for (std::size_t t = 0; t < T_; ++t) {
            const double D = task_change_[t];
            double* rt = r + t * m_;
            for (std::size_t e = 0; e < b; ++e) rt[rows[e0 + e]] += xa[e] * (D - om[e]);
        }
    }
}

}  // namespace dunmo::solver::detail
