// Compressed-sparse-column design. Every operation walks the stored entries of the columns it
// touches; work is proportional to the entries visited.
#include "dunmo/design/sparse_csc.hpp"

#include <algorithm>

namespace dunmo::design {

SparseCSC::SparseCSC(std::size_t n_samples, Arrays arrays)
    : data_(std::move(arrays.data)),
      rows_(std::move(arrays.indices)),
      indptr_(std::move(arrays.indptr)),
      n_samples_(n_samples) {
    std::visit([&](auto& rows) { check_and_merge(rows); }, rows_);
    const std::size_t p = n_features_;
    col_sq_norms_.assign(p, 0.0);
    for (std::size_t c = 0; c < p; ++c) {
        double ss = 0.0;
        for (std::size_t k = indptr_[c]; k < indptr_[c + 1]; ++k) ss += data_[k] * data_[k];
        col_sq_norms_[c] = ss;
    }
}

SparseCSC::Arrays SparseCSC::release() && {
    Arrays out{std::move(data_), std::move(rows_), std::move(indptr_)};
    data_.clear();
    rows_ = Rows32{};
    indptr_.assign(1, 0);
    col_sq_norms_.clear();
    n_samples_ = 0;
    n_features_ = 0;
    return out;
}

IndexVector SparseCSC::row_indices() const {
    return std::visit([](const auto& rows) { return IndexVector(rows.begin(), rows.end()); },
                      rows_);
}

// Validates the structure, then merges repeated rows: a row stored twice in one column means
// the sum of the stored values (as for any CSC reader). Merging them here keeps products, norms
// and column copies consistent. Columns without a repeat keep their stored order; a merged
// entry takes the place of the row's first entry and its value is summed in stored order.
template <class I>
void SparseCSC::check_and_merge(std::vector<I>& indices) {
    const std::size_t nnz = data_.size();
    DUNMO_CHECK_EQ(indices.size(), nnz,
                   format("indices length {} must equal data length {}", indices.size(), nnz));
    DUNMO_CHECK(!indptr_.empty(), "indptr must have length ≥ 1");
    DUNMO_CHECK_EQ(indptr_[0], std::size_t{0}, format("indptr[0] must be 0 (got {})", indptr_[0]));
    const std::size_t p = indptr_.size() - 1;
    DUNMO_CHECK_EQ(indptr_[p], nnz,
                   format("indptr[{}] must equal nnz={} (got {})", p, nnz, indptr_[p]));
    // With indptr[0] = 0, indptr[p] = nnz and no decrease, every column range lies inside the
    // arrays, so nothing below reads out of bounds.
    for (std::size_t c = 0; c < p; ++c)
        DUNMO_CHECK(indptr_[c] <= indptr_[c + 1],
                    "indptr must be non-decreasing (column {} violates)", c);
    for (std::size_t k = 0; k < nnz; ++k)
        DUNMO_CHECK(static_cast<std::size_t>(indices[k]) < n_samples_,
                    "row index {} at nnz={} exceeds n_samples={}",
                    static_cast<std::size_t>(indices[k]), k, n_samples_);
    n_features_ = p;
    // (32-bit rows number every row: an appended intercept column needs it)
    if constexpr (sizeof(I) < sizeof(std::size_t))
        DUNMO_CHECK(n_samples_ <= (std::size_t{1} << 32),
                    "32-bit row indices for n_samples={} rows", n_samples_);

    std::vector<std::size_t> order;  // positions of one column, sorted by (row, position)
    std::vector<double> merged;      // per local position: the row's sum, at its first entry
    std::vector<unsigned char> keep;
    std::size_t write = 0;
    std::size_t begin = 0;
    bool changed = false;
    for (std::size_t c = 0; c < p; ++c) {
        const std::size_t end = indptr_[c + 1];
        bool sorted_unique = true;
        for (std::size_t k = begin + 1; k < end && sorted_unique; ++k)
            sorted_unique = indices[k - 1] < indices[k];
        bool has_repeat = false;
        if (!sorted_unique) {
            order.resize(end - begin);
            for (std::size_t k = begin; k < end; ++k) order[k - begin] = k;
            std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                return indices[a] < indices[b] || (indices[a] == indices[b] && a < b);
            });
            for (std::size_t i = 1; i < order.size() && !has_repeat; ++i)
                has_repeat = indices[order[i - 1]] == indices[order[i]];
        }
        if (!has_repeat) {
            if (changed) {
                for (std::size_t k = begin; k < end; ++k, ++write) {
                    data_[write] = data_[k];
                    indices[write] = indices[k];
                }
            } else {
                write = end;
            }
        } else {
            changed = true;
            const std::size_t len = end - begin;
            merged.assign(len, 0.0);
            keep.assign(len, 0);
            for (std::size_t i = 0; i < len;) {
                const std::size_t first = order[i];
                double sum = data_[first];
                std::size_t m = i + 1;
                for (; m < len && indices[order[m]] == indices[first]; ++m) sum += data_[order[m]];
                merged[first - begin] = sum;
                keep[first - begin] = 1;
                i = m;
            }
            // write <= begin, and entries are emitted in stored order, so no unread entry of
            // this column is overwritten (the values come from `merged`).
            for (std::size_t k = begin; k < end; ++k) {
                if (!keep[k - begin]) continue;
                indices[write] = indices[k];
                data_[write] = merged[k - begin];
                ++write;
            }
        }
        indptr_[c + 1] = write;
        begin = end;
    }
    if (changed) {
        data_.resize(write);
        indices.resize(write);
        data_.shrink_to_fit();
        indices.shrink_to_fit();
    }
}

std::size_t SparseCSC::do_n_samples() const { return n_samples_; }
std::size_t SparseCSC::do_n_features() const { return n_features_; }

Vector SparseCSC::do_matvec(VecView v) const {
    Vector out(n_samples_, 0.0);
    with_rows([&](const auto* idx) {
        for (std::size_t c = 0; c < n_features_; ++c) {
            const double a = v[c];
            // a zero coefficient skips its column (its stored non-finite values included)
            if (a == 0.0) continue;
            const std::size_t b = indptr_[c];
            csc_axpy(a, data_.data() + b, idx + b, indptr_[c + 1] - b, out.data());
        }
    });
    return out;
}

Vector SparseCSC::do_rmatvec(VecView r) const {
    Vector out(n_features_, 0.0);
    if (r.stride() != 1) {
        for (std::size_t c = 0; c < n_features_; ++c) out[c] = do_col_dot(c, r);
        return out;
    }
    const double* val = data_.data();
    with_rows([&](const auto* idx) {
        for (std::size_t c = 0; c < n_features_; ++c)
            out[c] =
                csc_dot(val + indptr_[c], idx + indptr_[c], indptr_[c + 1] - indptr_[c], r.data());
    });
    return out;
}

double SparseCSC::do_col_dot(std::size_t j, VecView v) const {
    // X[:, j] . v over the stored entries of column j
    const std::size_t begin = indptr_[j], end = indptr_[j + 1];
    if (v.stride() == 1)
        return with_rows([&](const auto* idx) {
            return csc_dot(data_.data() + begin, idx + begin, end - begin, v.data());
        });
    return with_rows([&](const auto* idx) {
        double s = 0.0;
        for (std::size_t k = begin; k < end; ++k) s += data_[k] * v[idx[k]];
        return s;
    });
}

double SparseCSC::do_col_wdot(std::size_t j, VecView w, VecView v) const {
    // sum_k data[k] * (w * v)[indices[k]] over column j
    const std::size_t begin = indptr_[j], end = indptr_[j + 1];
    return with_rows([&](const auto* idx) {
        if (w.stride() == 1 && v.stride() == 1)
            return csc_wdot(data_.data() + begin, idx + begin, end - begin, w.data(), v.data());
        double s = 0.0;
        for (std::size_t k = begin; k < end; ++k) {
            const std::size_t i = idx[k];
            s += data_[k] * (w[i] * v[i]);
        }
        return s;
    });
}

double SparseCSC::do_col_sq_norm(std::size_t j) const { return col_sq_norms_[j]; }
std::size_t SparseCSC::do_col_entries(std::size_t j) const { return indptr_[j + 1] - indptr_[j]; }

double SparseCSC::do_col_wsq_norm(std::size_t j, VecView w) const {
    // sum_k data[k]^2 * w[indices[k]] over the stored entries of column j only
    const std::size_t begin = indptr_[j], end = indptr_[j + 1];
    return with_rows([&](const auto* idx) {
        if (w.stride() == 1)
            return csc_wsq_norm(data_.data() + begin, idx + begin, end - begin, w.data());
        double s = 0.0;
        for (std::size_t k = begin; k < end; ++k) s += data_[k] * (data_[k] * w[idx[k]]);
        return s;
    });
}

Matrix SparseCSC::do_columns(std::span<const std::size_t> idx) const {
    const std::size_t k = idx.size();
    Matrix out(n_samples_, k, Layout::RowMajor);
    double* o = out.data();
    with_rows([&](const auto* rows) {
        for (std::size_t i = 0; i < k; ++i) {
            const std::size_t c = idx[i];
            for (std::size_t e = indptr_[c]; e < indptr_[c + 1]; ++e) o[rows[e] * k + i] = data_[e];
        }
    });
    return out;
}

void SparseCSC::do_col_axpy(std::size_t j, double alpha, std::span<double> y) const {
    // y[indices[k]] += alpha * data[k] over column j
    const std::size_t begin = indptr_[j];
    with_rows([&](const auto* idx) {
        csc_axpy(alpha, data_.data() + begin, idx + begin, indptr_[j + 1] - begin, y.data());
    });
}

}  // namespace dunmo::design
