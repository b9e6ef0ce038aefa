// Intercept-column helpers shared by the entry families.
#include "dunmo/intercept.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace dunmo {

Matrix append_intercept_column(const MatrixView& x) {
    const std::size_t n = x.rows;
    const std::size_t q = checked_add(x.cols, 1, "n_features + 1");
    Matrix out(n, q, Layout::ColMajor);
    x.copy_into(out);
    std::fill_n(out.col(x.cols).data(), n, 1.0);
    return out;
}

design::SparseCSC append_intercept_to_csc(design::SparseCSC csc) {
    const std::size_t n = csc.n_samples();
    const std::size_t total = checked_add(csc.nnz(), n, "nnz + n_samples");
    // extended in place: with the room read_csc_arrays reserves, the arrays are never copied
    design::SparseCSC::Arrays a = std::move(csc).release();
    a.data.resize(total, 1.0);
    std::visit(
        [&](auto& rows) {
            using I = typename std::decay_t<decltype(rows)>::value_type;
            rows.reserve(total);
            for (std::size_t i = 0; i < n; ++i) rows.push_back(static_cast<I>(i));
        },
        a.indices);
    a.indptr.push_back(total);
    return design::SparseCSC(n, std::move(a));
}

std::vector<std::int64_t> append_intercept_group(std::span<const std::int64_t> labels,
                                                 std::int64_t new_label) {
    std::vector<std::int64_t> out;
    out.reserve(labels.size() + 1);
    out.assign(labels.begin(), labels.end());
    out.push_back(new_label);
    return out;
}

Vector build_sparse_coord_weights(std::optional<VecView> weights, std::size_t q,
                                  bool fit_intercept) {
    Vector out(fit_intercept ? checked_add(q, 1, "weights length + 1") : q, 1.0);
    if (weights) {
        DUNMO_CHECK(weights->size() >= q, "weights length {} is shorter than {}", weights->size(),
                    q);
        for (std::size_t j = 0; j < q; ++j) out[j] = (*weights)[j];
    }
    if (fit_intercept) out[q] = 0.0;
    return out;
}

SplitPath split_intercept(Matrix coefs, bool fit_intercept) {
    const std::size_t rows = coefs.rows();
    if (!fit_intercept) {
        if (coefs.layout() != Layout::RowMajor)
            coefs = MatrixView::of(coefs).copy(Layout::RowMajor);
        return {std::move(coefs), Vector(rows, 0.0)};
    }
    const std::size_t c = coefs.cols();
    DUNMO_CHECK(c >= 1, "split_intercept: the path has no intercept column");
    Matrix out(rows, c - 1, Layout::RowMajor);
    Vector intercepts(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j + 1 < c; ++j) out(i, j) = coefs(i, j);
        intercepts[i] = coefs(i, c - 1);
    }
    return {std::move(out), std::move(intercepts)};
}

}  // namespace dunmo
