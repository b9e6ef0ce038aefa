// Compressed-sparse-column design. Every operation walks the stored entries of the columns it
// touches; work is proportional to the entries visited. A column that stores its leading rows
// 0 .. len - 1 is a dense column of len rows and is read as one (BLAS and the dense kernels:
// dense values stored as CSC read at the dense design's speed, and with its arithmetic).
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

bool SparseCSC::stores_every_row(std::size_t j) const {
    const std::size_t n = n_samples_, b = indptr_[j];
    return n > 0 && indptr_[j + 1] - b == n &&
           with_rows([&](const auto* idx) { return csc_leading_rows(idx + b, n); });
}

IndexVector SparseCSC::row_indices() const {
    return std::visit([](const auto& rows) { return IndexVector(rows.begin(), rows.end()); },
                      rows_);
}

// Validates the structure, then puts every column in row order and merges repeated rows: a row
// stored twice in one column means the sum of the stored values (as for any CSC reader), summed
// in stored order. Merging them here keeps products, norms and column copies consistent, and
// row order lets a column that stores rows 0 .. len - 1 be read in place (csc_leading_rows reads
// its last row only). A column already in strict row order is left as it is.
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
    std::vector<double> col_val;     // one column in row order, repeats summed
    std::vector<I> col_row;
    std::size_t write = 0;
    std::size_t begin = 0;
    bool changed = false;
    for (std::size_t c = 0; c < p; ++c) {
        const std::size_t end = indptr_[c + 1];
        bool sorted_unique = true;
        for (std::size_t k = begin + 1; k < end && sorted_unique; ++k)
            sorted_unique = indices[k - 1] < indices[k];
        if (sorted_unique) {
            if (changed)
                for (std::size_t k = begin; k < end; ++k, ++write) {
                    data_[write] = data_[k];
                    indices[write] = indices[k];
                }
            else
                write = end;
        } else {
            order.resize(end - begin);
            for (std::size_t k = begin; k < end; ++k) order[k - begin] = k;
            std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                return indices[a] < indices[b] || (indices[a] == indices[b] && a < b);
            });
            col_val.clear();
            col_row.clear();
            for (std::size_t i = 0; i < order.size();) {
                const I row = indices[order[i]];
                double sum = data_[order[i]];
                std::size_t m = i + 1;
                for (; m < order.size() && indices[order[m]] == row; ++m) sum += data_[order[m]];
                col_val.push_back(sum);
                col_row.push_back(row);
                i = m;
            }
            // (write <= begin: the column is read whole into col_val before it is written)
            std::copy(col_val.begin(), col_val.end(), data_.begin() + write);
            std::copy(col_row.begin(), col_row.end(), indices.begin() + write);
            write += col_val.size();
            changed = changed || write != end;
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
    for (std::size_t c = 0; c < n_features_;) {
        // a zero coefficient skips its column (its stored non-finite values included)
        if (v[c] == 0.0) {
            ++c;
            continue;
        }
        // the run of columns from c that store every row and have non-zero coefficients lies
        // back to back: one product with that n x k block
        std::size_t e = c;
        while (v.stride() == 1 && e < n_features_ && v[e] != 0.0 && stores_every_row(e)) ++e;
        if (e - c > 1) {
            blas::dgemv_colmajor(false, n_samples_, e - c, 1.0, data_.data() + indptr_[c],
                                 n_samples_, v.data() + c, 1.0, out.data());
            c = e;
            continue;
        }
        do_col_axpy(c, v[c], out);
        ++c;
    }
    return out;
}

Vector SparseCSC::do_rmatvec(VecView r) const {
    Vector out(n_features_, 0.0);
    for (std::size_t c = 0; c < n_features_;) {
        std::size_t e = c;
        while (r.stride() == 1 && e < n_features_ && stores_every_row(e)) ++e;
        if (e - c > 1) {
            blas::dgemv_colmajor(true, n_samples_, e - c, 1.0, data_.data() + indptr_[c],
                                 n_samples_, r.data(), 0.0, out.data() + c);
            c = e;
            continue;
        }
        out[c] = do_col_dot(c, r);
        ++c;
    }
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
        if (csc_leading_rows(idx + begin, end - begin))
            return kernel::wsq(data_.data() + begin, end - begin, w);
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
