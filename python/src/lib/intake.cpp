// Shared intake helpers of the entry families.
#include "lib/intake.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "dunmo/design/augmented.hpp"
#include "dunmo/design/centred.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/design/held_columns.hpp"
#include "dunmo/design/memory_budget.hpp"
#include "dunmo/design/standardized.hpp"
#include "dunmo/error.hpp"
#include "dunmo/intercept.hpp"
#include "dunmo/scales.hpp"
#include "dunmo/parallel/thread_pool.hpp"

namespace dunmo::py {

solver::ScreeningRule parse_screening(std::string_view screening) {
    if (screening == "off") return solver::ScreeningRule::Off;
    if (screening == "strong") return solver::ScreeningRule::Strong;
    if (screening == "gap_safe") return solver::ScreeningRule::GapSafe;
    throw ValueError(
        format("screening must be one of 'off', 'strong', 'gap_safe' (got '{}')", screening));
}

std::vector<double> array_to_vector(VecView v) { return v.to_vector(); }

void check_length(std::string_view name, std::size_t length, std::string_view of,
                  std::size_t expected) {
    if (length != expected)
        throw ValueError(format("{} length {} does not match {} {}", name, length, of, expected));
}

Vector scales_with_intercept(const Vector& scales, bool fit_intercept) {
    Vector out = scales;
    if (fit_intercept) out.push_back(1.0);
    return out;
}

void divide_by_scales(std::span<double> weights, const Vector& scales) {
    DUNMO_CHECK(scales.size() <= weights.size(), "{} scales for {} weights", scales.size(),
                weights.size());
    for (std::size_t j = 0; j < scales.size(); ++j)
        if (scales[j] > 0.0) weights[j] /= scales[j];
}

Vector ridge_weights(const Vector& divided_weights, const std::optional<Vector>& scales) {
    if (!scales) return {};
    Vector rw = divided_weights;
    divide_by_scales(rw, *scales);
    return rw;
}

Groups groups_from_labels(std::span<const std::int64_t> labels) {
    if (labels.empty()) return Groups{};
    const std::int64_t largest = *std::max_element(labels.begin(), labels.end());
    if (std::any_of(labels.begin(), labels.end(), [](std::int64_t l) { return l < 0; }))
        throw ValueError("groups labels must be non-negative");
    // A largest label at or above the number of features always leaves a group empty; say so
    // before sizing a count table by it.
    if (static_cast<std::uint64_t>(largest) >= labels.size())
        throw ValueError("groups labels must form 0..n_groups (no empty groups)");
    const auto n_groups = static_cast<std::size_t>(largest) + 1;
    std::vector<std::size_t> ptr(n_groups + 1, 0);
    for (std::int64_t l : labels) ++ptr[static_cast<std::size_t>(l) + 1];
    for (std::size_t g = 0; g < n_groups; ++g)
        if (ptr[g + 1] == 0)
            throw ValueError("groups labels must form 0..n_groups (no empty groups)");
    for (std::size_t g = 0; g < n_groups; ++g) ptr[g + 1] += ptr[g];
    // counting sort: members in increasing feature order, groups in label order
    std::vector<std::size_t> next(ptr.begin(), ptr.end() - 1);
    std::vector<std::size_t> idx(labels.size());
    for (std::size_t j = 0; j < labels.size(); ++j)
        idx[next[static_cast<std::size_t>(labels[j])]++] = j;
    try {
        return Groups::from_csr(std::move(ptr), std::move(idx));
    } catch (const DunmoError& e) {
        throw ValueError(e.what());
    }
}

StandardizedData centre(const MatrixView& x, VecView y, bool fit_intercept, bool standardize_x,
                        bool parallel) {
    return standardize(
        x, y, {.center_x = fit_intercept, .scale_x = standardize_x, .center_y = fit_intercept},
        parallel ? &parallel::global_pool() : nullptr);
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

InterceptDesign intercept_design(const MatrixView& x, bool fit_intercept, bool standardize_x,
                                 bool centre) {
    std::optional<Vector> scales;
    if (standardize_x) scales = compute_dense_glmnet_scales(x);
    Matrix copy = fit_intercept ? append_intercept_column(x) : x.copy(Layout::ColMajor);
    Vector means;
    if (fit_intercept && centre) {
        const std::size_t n = copy.rows();
        means.assign(x.cols, 0.0);
        for (std::size_t j = 0; j < x.cols; ++j) {
            // copy[:, j] -= m_j where the mean dominates
            double* col = copy.data() + j * n;
            means[j] = design::dominant_mean({col, n});
            if (means[j] != 0.0)
                for (std::size_t i = 0; i < n; ++i) col[i] -= means[j];
        }
        if (std::none_of(means.begin(), means.end(), [](double m) { return m != 0.0; }))
            means.clear();
    }
    InterceptDesign out = standardized_over(std::make_unique<design::DenseMatrix>(std::move(copy)),
                                            std::move(scales), fit_intercept);
    out.means = std::move(means);
    return out;
}

namespace {
// The means worth taking out of the data columns (design::dominant_column_means), or empty
// where there are none.
Vector centring_means(const design::DesignMatrix& X) {
    Vector means = design::dominant_column_means(X);
    if (std::none_of(means.begin(), means.end(), [](double m) { return m != 0.0; })) means.clear();
    return means;
}
}  // namespace

InterceptDesign intercept_design(design::SparseCSC matrix, bool fit_intercept, bool standardize_x,
                                 bool centre) {
    std::optional<Vector> scales;
    if (standardize_x) scales = compute_csc_glmnet_scales(matrix);
    const Vector means = fit_intercept && centre ? centring_means(matrix) : Vector{};
    if (fit_intercept) matrix = append_intercept_to_csc(std::move(matrix));
    design::DesignPtr design = std::make_unique<design::SparseCSC>(std::move(matrix));
    if (!means.empty()) {
        // (the column of ones stays as it is)
        Vector with_ones = means;
        with_ones.push_back(0.0);
        design = std::make_unique<design::Centred>(std::move(design), std::move(with_ones));
    }
    InterceptDesign out = standardized_over(std::move(design), std::move(scales), fit_intercept);
    out.means = means;
    return out;
}

InterceptDesign implicit_intercept_design(design::SparseCSC matrix, bool fit_intercept,
                                          bool standardize_x, bool centre) {
    std::optional<Vector> scales;
    if (standardize_x) scales = compute_csc_glmnet_scales(matrix);
    design::DesignPtr design = std::make_unique<design::SparseCSC>(std::move(matrix));
    Vector means = fit_intercept && centre ? centring_means(*design) : Vector{};
    if (!means.empty()) design = std::make_unique<design::Centred>(std::move(design), means);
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
}  // namespace

InterceptDesign shift_free_design(const MatrixView& x, bool standardize_x) {
    Matrix copy = x.copy(Layout::ColMajor);
    for (std::size_t j = 0; j < copy.cols(); ++j)
        centre_values(copy.data() + j * copy.rows(), copy.rows());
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
                                 bool standardize_x, bool centre) {
    // the working columns of the fit in memory while they fit the budget
    file_design =
        std::make_unique<design::HeldColumns>(std::move(file_design), design::memory_budget());
    std::optional<Vector> scales;
    if (standardize_x) scales = compute_design_glmnet_scales(*file_design);
    Vector means = fit_intercept && centre ? centring_means(*file_design) : Vector{};
    if (!means.empty())
        file_design = std::make_unique<design::Centred>(std::move(file_design), means);
    if (fit_intercept) file_design = std::make_unique<design::Augmented>(std::move(file_design));
    InterceptDesign out = standardized_over(std::move(file_design), std::move(scales), fit_intercept);
    out.means = std::move(means);
    return out;
}

Vector penalty_weights(const std::optional<Vector>& weights, std::size_t q, bool fit_intercept,
                       const std::optional<Vector>& scales) {
    std::optional<VecView> view;
    if (weights) view = VecView(*weights);
    Vector w = build_sparse_coord_weights(view, q, fit_intercept);
    if (scales) divide_by_scales(w, *scales);
    return w;
}

Groups intercept_groups(std::span<const std::int64_t> labels, Groups label_groups,
                        bool fit_intercept) {
    if (!fit_intercept) return label_groups;
    const auto intercept_label = static_cast<std::int64_t>(label_groups.n_groups());
    return groups_from_labels(append_intercept_group(labels, intercept_label));
}

}  // namespace dunmo::py
