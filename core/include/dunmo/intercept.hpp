// The intercept-column convention: the design gets one more column of ones, placed last; its
// coefficient gets penalty weight 0 (and, under group penalties, a group of its own); after the
// fit the last coefficient of every path row is split off as the intercept.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dunmo/array.hpp"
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

}  // namespace dunmo
