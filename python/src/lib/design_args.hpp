// The intake axis read from the arguments by name: the design (CSC arrays, a matrix file, a
// chunk list) and length-checked copies of the per-sample, per-feature and per-group arrays.
// Each family calls them in its own order of checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "dunmo/design/design_matrix.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "lib/convert.hpp"

namespace dunmo::py {

// x_data, x_indices, x_indptr, n_rows, n_cols (read_csc_arrays' checks and texts).
design::SparseCSC read_csc(const Args& args);

enum class Precision { F64, F32 };
// The matrix file `path` of n_rows x n_cols values, mapped in place.
design::DesignPtr open_mmap(const Args& args, Precision precision);
// The chunk list `chunks` of row blocks with n_cols columns, each mapped in place.
design::DesignPtr open_chunked(const Args& args, Precision precision);

// A copy of the 1-D array `name`; its length checked against `expected` (check_length).
Vector read_vector(const Args& args, std::string_view name, std::size_t expected,
                   std::string_view of);
// The same for an optional array; absent stays absent.
std::optional<Vector> read_opt_vector(const Args& args, std::string_view name, std::size_t expected,
                                      std::string_view of);

// The group labels `groups`, copied.
std::vector<std::int64_t> read_labels(const Args& args);

}  // namespace dunmo::py
