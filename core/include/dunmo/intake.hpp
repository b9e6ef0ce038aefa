// Turning a caller's arrays and files into designs, with the checks and texts the entry points
// report as ValueError: compressed-sparse-column arrays (read_csc_arrays), one matrix file
// (open_mmap_f64 / open_mmap_f32), a chunk list of matrix files (open_chunked_f64 / _f32), and
// the response and weights of the file-backed paths (mmap_validate_inputs).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dunmo/array.hpp"
#include "dunmo/design/chunked.hpp"
#include "dunmo/design/mmap.hpp"
#include "dunmo/design/sparse_csc.hpp"

namespace dunmo {

using Int64View = StridedView<std::int64_t>;

// Copies the CSC arrays and builds the design, with 32-bit row indices when n_rows <= 2^32.
// ValueError for a wrong indptr or indices length and for negative entries; structural faults
// are the design's internal failures. n_cols serves only the indptr length check.
design::SparseCSC read_csc_arrays(std::size_t n_rows, std::size_t n_cols, VecView x_data,
                                  Int64View x_indices, Int64View x_indptr);

// MmapMatrix::open / MmapMatrixF32::open with a failure turned into ValueError
// "MmapMatrix::open failed: {}" / "MmapMatrixF32::open failed: {}".
design::MmapMatrix open_mmap_f64(const std::string& path, std::size_t n_rows, std::size_t n_cols);
design::MmapMatrixF32 open_mmap_f32(const std::string& path, std::size_t n_rows,
                                    std::size_t n_cols);

// One entry of a chunk list: a matrix file and the number of rows it holds.
struct ChunkSpec {
    std::string path;
    std::size_t n_rows = 0;
};

// Opens every chunk in list order with n_features columns and stacks them. ValueError for an
// empty list and for the first chunk that fails to open ("MmapMatrix::open failed for chunk
// {k} ({path}): {text}"); the chunks opened before are released.
design::Chunked<design::MmapMatrix> open_chunked_f64(std::vector<ChunkSpec> chunks,
                                                     std::size_t n_features);
design::Chunked<design::MmapMatrixF32> open_chunked_f32(std::vector<ChunkSpec> chunks,
                                                        std::size_t n_features);

struct FileInputs {
    Vector y;
    std::optional<Vector> weights;  // absent stays absent
};
// Copies y (length n_rows) and the optional weights (length n_features), else ValueError.
FileInputs mmap_validate_inputs(std::size_t n_rows, std::size_t n_features, VecView y,
                                std::optional<VecView> weights);

}  // namespace dunmo
