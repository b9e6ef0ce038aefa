// Intercept-column helpers shared by the entry families, and the designs with an intercept.
#include "dunmo/intercept.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <type_traits>
#include <variant>

#include "dunmo/design/augmented.hpp"
#include "dunmo/design/centred.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/held_columns.hpp"
#include "dunmo/design/memory_budget.hpp"
#include "dunmo/design/standardized.hpp"
#include "dunmo/error.hpp"
#include "dunmo/scales.hpp"

namespace dunmo {

namespace {
// x copied column-major into the first columns of an n x (cols + extra) matrix (the extra
// columns left unwritten), finish(j, column) called on each copied column: a column of x stored
// contiguously is finished as soon as it is copied, while it is in cache, and no entry is
// written twice (a zero fill first was one more pass over every fresh page).
template <class Finish>
Matrix copy_columns(const MatrixView& x, std::size_t extra, const Finish& finish) {
    const std::size_t n = x.rows;
    Matrix out = Matrix::uninitialized(n, checked_add(x.cols, extra, "n_features + 1"),
                                       Layout::ColMajor);
    const bool by_column = x.rs == 1;
    if (!by_column && n > 0) x.copy_into(out);
    for (std::size_t j = 0; j < x.cols; ++j) {
        const std::span<double> col = out.col(j);
        if (by_column) std::copy_n(x.data + static_cast<std::ptrdiff_t>(j) * x.cs, n, col.data());
        finish(j, col);
    }
    return out;
}

Matrix with_intercept_column(const MatrixView& x, const auto& finish) {
    Matrix out = copy_columns(x, 1, finish);
    std::fill_n(out.col(x.cols).data(), x.rows, 1.0);
    return out;
}
}  // namespace

Matrix append_intercept_column(const MatrixView& x) {
    return with_intercept_column(x, [](std::size_t, std::span<double>) {});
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

Vector design_unit_means(const Vector& means, const std::optional<Vector>& scales) {
    Vector out = means;
    if (scales)
        for (std::size_t j = 0; j < out.size(); ++j) out[j] /= (*scales)[j];
    return out;
}

Vector scales_with_intercept(const Vector& scales, bool fit_intercept) {
    Vector out = scales;
    if (fit_intercept) out.push_back(1.0);
    return out;
}

namespace {
InterceptDesign standardized_over(design::DesignPtr design, std::optional<Vector> scales,
                                  bool fit_intercept) {
    if (scales)
        design = std::make_unique<design::Standardized>(
            std::move(design), scales_with_intercept(*scales, fit_intercept));
    return {std::move(design), std::move(scales)};
}
}  // namespace

namespace {
bool any_nonzero(const Vector& v) {
    return std::any_of(v.begin(), v.end(), [](double m) { return m != 0.0; });
}
}  // namespace

InterceptDesign intercept_design(const MatrixView& x, bool fit_intercept, bool standardize_x) {
    std::optional<Vector> scales;
    if (standardize_x) scales = compute_dense_glmnet_scales(x);
    Vector means;
    Matrix copy;
    if (fit_intercept) {
        means.assign(x.cols, 0.0);
        // copy[:, j] -= m_j where the centring rule takes the mean out
        copy = with_intercept_column(x, [&](std::size_t j, std::span<double> col) {
            means[j] = design::centring_mean(col);
            if (means[j] != 0.0)
                for (double& v : col) v -= means[j];
        });
        if (!any_nonzero(means)) means.clear();
    } else {
        copy = x.copy(Layout::ColMajor);
    }
    InterceptDesign out = standardized_over(std::make_unique<design::DenseMatrix>(std::move(copy)),
                                            std::move(scales), fit_intercept);
    out.means = std::move(means);
    return out;
}

namespace {
// The means worth taking out of the data columns (design::centring_column_means), or empty
// where there are none.
Vector centring_means(const design::DesignMatrix& X) {
    Vector means = design::centring_column_means(X);
    if (!any_nonzero(means)) means.clear();
    return means;
}

// Takes the means of the columns that store every row out of their stored values (the same
// work as the raw column, where the Centred adapter would add a sum and a shift of n values to
// each of its operations) and returns the means left to the adapter: the sparse columns'.
Vector centre_full_columns(design::SparseCSC& matrix, const Vector& means) {
    const std::size_t n = matrix.n_samples();
    design::SparseCSC::Arrays arrays = std::move(matrix).release();
    Vector left = means;
    for (std::size_t j = 0; j < means.size(); ++j) {
        if (means[j] == 0.0 || arrays.indptr[j + 1] - arrays.indptr[j] != n) continue;
        for (std::size_t e = arrays.indptr[j]; e < arrays.indptr[j + 1]; ++e)
            arrays.data[e] -= means[j];
        left[j] = 0.0;
    }
    matrix = design::SparseCSC(n, std::move(arrays));
    return left;
}
}  // namespace

InterceptDesign intercept_design(design::SparseCSC matrix, bool fit_intercept, bool standardize_x) {
    std::optional<Vector> scales;
    if (standardize_x) scales = compute_csc_glmnet_scales(matrix);
    const Vector means = fit_intercept ? centring_means(matrix) : Vector{};
    const Vector sparse_means = means.empty() ? Vector{} : centre_full_columns(matrix, means);
    if (fit_intercept) matrix = append_intercept_to_csc(std::move(matrix));
    design::DesignPtr design = std::make_unique<design::SparseCSC>(std::move(matrix));
    if (any_nonzero(sparse_means)) {
        // (the column of ones stays as it is)
        Vector with_ones = sparse_means;
        with_ones.push_back(0.0);
        design = std::make_unique<design::Centred>(std::move(design), std::move(with_ones));
    }
    InterceptDesign out = standardized_over(std::move(design), std::move(scales), fit_intercept);
    out.means = means;
    return out;
}

InterceptDesign implicit_intercept_design(design::SparseCSC matrix, bool fit_intercept,
                                          bool standardize_x) {
    std::optional<Vector> scales;
    if (standardize_x) scales = compute_csc_glmnet_scales(matrix);
    Vector means = fit_intercept ? centring_means(matrix) : Vector{};
    const Vector sparse_means = means.empty() ? Vector{} : centre_full_columns(matrix, means);
    design::DesignPtr design = std::make_unique<design::SparseCSC>(std::move(matrix));
    if (any_nonzero(sparse_means))
        design = std::make_unique<design::Centred>(std::move(design), sparse_means);
    if (fit_intercept) design = std::make_unique<design::Augmented>(std::move(design));
    InterceptDesign out = standardized_over(std::move(design), std::move(scales), fit_intercept);
    out.means = std::move(means);
    return out;
}

namespace {
// Subtracts the mean of v[0..n) from every entry: the mean is corrected once by the mean
// deviation from it, exact to the rounding of the deviations also far from zero. A column
// whose mean is not finite (NaN or infinite entries) is left as it is.
void centre_values(double* v, std::size_t n) {
    if (n == 0) return;
    const auto nf = static_cast<double>(n);
    double mean = 0.0;
    for (std::size_t i = 0; i < n; ++i) mean += v[i];
    mean /= nf;
    if (!std::isfinite(mean)) return;
    double dev = 0.0;
    for (std::size_t i = 0; i < n; ++i) dev += v[i] - mean;
    mean += dev / nf;
    for (std::size_t i = 0; i < n; ++i) v[i] -= mean;
}

// Whether every column of x (column-major, leading dimension n) has a mean within
// kReadInPlaceShare of its root-mean-square, so that the caller's array is read in place rather
// than copied and centred (a copy is the cost of its fresh pages: at 100 000 x 100 half of a
// tall path's setup, at 5 000 x 500 a tenth of a lasso path). The loss ignores a column's mean,
// so centring only moves rounding: the sweeps centre every column at the working weights' mean,
// not at its plain one, and a plain mean below a quarter of the spread adds about a sixteenth
// at most to the cancellation of those sums (a mean that dominates the spread, a calendar
// year, is taken out). One pass, in four
// sums per total that do not wait on each other; a non-finite entry or square fails the test.
constexpr double kReadInPlaceShare = 0.25;

bool centred_as_given(const MatrixView& x) {
    const std::size_t n = x.rows;
    if (n == 0 || x.rs != 1 || x.cs != static_cast<std::ptrdiff_t>(n)) return false;
    for (std::size_t j = 0; j < x.cols; ++j) {
        const double* c = x.data + j * n;
        double s[4] = {0.0, 0.0, 0.0, 0.0}, ss[4] = {0.0, 0.0, 0.0, 0.0};
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4)
            for (std::size_t l = 0; l < 4; ++l) {
                s[l] += c[i + l];
                ss[l] += c[i + l] * c[i + l];
            }
        for (; i < n; ++i) {
            s[0] += c[i];
            ss[0] += c[i] * c[i];
        }
        const double sum = (s[0] + s[1]) + (s[2] + s[3]);
        const double sq = (ss[0] + ss[1]) + (ss[2] + ss[3]);
        if (!std::isfinite(sq) ||
            !(std::fabs(sum) <= kReadInPlaceShare * std::sqrt(static_cast<double>(n) * sq)))
            return false;
    }
    return true;
}
}  // namespace

InterceptDesign shift_free_design(const MatrixView& x, bool standardize_x) {
    if (centred_as_given(x)) {
        std::optional<Vector> scales;
        if (standardize_x) scales = compute_dense_glmnet_scales(x);
        return standardized_over(std::make_unique<design::DenseMatrix>(
                                     design::DenseMatrix::borrowing({x.data, x.rows, x.cols})),
                                 std::move(scales), false);
    }
    Matrix copy = copy_columns(x, 0, [](std::size_t, std::span<double> col) {
        centre_values(col.data(), col.size());
    });
    std::optional<Vector> scales;
    if (standardize_x) scales = compute_dense_glmnet_scales(MatrixView::of(copy));
    return standardized_over(std::make_unique<design::DenseMatrix>(std::move(copy)),
                             std::move(scales), false);
}

InterceptDesign shift_free_design(design::SparseCSC matrix, bool standardize_x) {
    const std::size_t n = matrix.n_samples();
    design::SparseCSC::Arrays arrays = std::move(matrix).release();
    for (std::size_t j = 0; j + 1 < arrays.indptr.size(); ++j)
        if (arrays.indptr[j + 1] - arrays.indptr[j] == n)
            centre_values(arrays.data.data() + arrays.indptr[j], n);
    return intercept_design(design::SparseCSC(n, std::move(arrays)), false, standardize_x);
}

InterceptDesign intercept_design(design::DesignPtr file_design, bool fit_intercept,
                                 bool standardize_x) {
    // the working columns of the fit in memory while they fit the budget
    file_design =
        std::make_unique<design::HeldColumns>(std::move(file_design), design::memory_budget());
    std::optional<Vector> scales;
    if (standardize_x) scales = compute_design_glmnet_scales(*file_design);
    Vector means = fit_intercept ? centring_means(*file_design) : Vector{};
    if (!means.empty())
        file_design = std::make_unique<design::Centred>(std::move(file_design), means);
    if (fit_intercept) file_design = std::make_unique<design::Augmented>(std::move(file_design));
    InterceptDesign out =
        standardized_over(std::move(file_design), std::move(scales), fit_intercept);
    out.means = std::move(means);
    return out;
}

}  // namespace dunmo
