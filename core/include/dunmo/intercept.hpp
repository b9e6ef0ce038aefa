// The intercept-column convention: the design gets one more column of ones, placed last; its
// coefficient gets penalty weight 0 (and, under group penalties, a group of its own); after the
// fit the last coefficient of every path row is split off as the intercept. Beside the ones, a
// column whose mean dominates its spread is taken centred (the one centring rule of the paths
// with an intercept column: a reparametrisation, the intercept being unpenalized), and the
// intercept reported is that of the caller's columns, less means . beta.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dunmo/array.hpp"
#include "dunmo/design/design_matrix.hpp"
#include "dunmo/design/sparse_csc.hpp"

namespace dunmo {

// [x, 1]: a new column-major n x (p + 1) matrix written in one pass; x (any layout) is read
// only.
Matrix append_intercept_column(const MatrixView& x);

// The design with a stored column of n ones appended (its squared norm is n).
design::SparseCSC append_intercept_to_csc(design::SparseCSC csc);

// labels followed by new_label (callers pass the number of groups of `labels`).
std::vector<std::int64_t> append_intercept_group(std::span<const std::int64_t> labels,
                                                 std::int64_t new_label);

// q weights (ones when absent, else weights[0 .. q-1]) followed, with fit_intercept, by 0.0.
// Callers check the length of weights first; a shorter vector is an internal failure.
Vector build_sparse_coord_weights(std::optional<VecView> weights, std::size_t q,
                                  bool fit_intercept);

struct SplitPath {
    Matrix coefs;  // n_path x (c - 1) with fit_intercept, else the input; row-major
    Vector intercepts;
};
// With fit_intercept the last column becomes the intercepts (c >= 1 required); without, the
// path is returned as is with zero intercepts.
SplitPath split_intercept(Matrix coefs, bool fit_intercept);

// x_scale of a standardized design: the column scales, then 1.0 for the intercept column.
Vector scales_with_intercept(const Vector& scales, bool fit_intercept);

// The design the solver sees and the column scales of the data matrix (under standardize_x,
// taken before the intercept column exists): the matrix, a column of ones last (under
// fit_intercept), Standardized over both with x_scale = scales_with_intercept.
struct InterceptDesign {
    design::DesignPtr design;
    std::optional<Vector> scales;
    Vector means = {};  // the means taken out of the columns (design::Centred), or empty
};
// The means taken out of the columns (empty without an intercept) in the design's (scaled)
// units: the solvers judge their optimality conditions in the caller's columns, each a design
// column plus its mean times the intercept's.
Vector design_unit_means(const Vector& means, const std::optional<Vector>& scales);
// The dense matrix is copied once, column-major, with its column of ones written in the same
// pass (the scales are read from x itself). Under fit_intercept the copy's columns are centred
// in place by the one rule of design::centring_column_means (every column with no zero entry,
// and the sparse ones whose mean dominates their spread; the means in the result): a
// reparametrisation, since the intercept is unpenalized.
InterceptDesign intercept_design(const MatrixView& x, bool fit_intercept, bool standardize_x);
// The CSC matrix stores its column of ones. Under fit_intercept the columns of that rule are
// centred by the Centred adapter (the means in the result): beside the ones a column far from
// zero would make the sweeps crawl, and a route through partly centred columns reaches other
// stationary points of a nonconvex penalty than the dense form. The intercept of the caller's
// columns is then the fitted one less means . beta.
InterceptDesign intercept_design(design::SparseCSC matrix, bool fit_intercept, bool standardize_x);
// The CSC matrix with its column of ones implicit (Augmented adapter), scales from the CSC
// arrays: nothing is densified or stored; centred as above.
InterceptDesign implicit_intercept_design(design::SparseCSC matrix, bool fit_intercept,
                                          bool standardize_x);
// The design of a loss that ignores a common shift of eta (Cox), with its columns centred: a
// column's mean then changes no fit, and far from zero (calendar years, ages in days) it would
// cost digits in every sum of the solves over the column (a curvature x'Hx loses mean^2 / var
// of them to cancellation). The dense copy is centred in full; a CSC column only where it
// stores every row (implicit zeros stay zeros). Scales under standardize_x are taken after.
InterceptDesign shift_free_design(const MatrixView& x, bool standardize_x);
InterceptDesign shift_free_design(design::SparseCSC matrix, bool standardize_x);
// A file-backed design (mmap or chunked) gets the Augmented adapter; centred as above, through
// the Centred adapter under it (the file is never copied).
InterceptDesign intercept_design(design::DesignPtr file_design, bool fit_intercept,
                                 bool standardize_x);

}  // namespace dunmo
