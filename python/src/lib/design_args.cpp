// Designs and checked arrays from the arguments.
#include "lib/design_args.hpp"

#include <memory>

#include "dunmo/design/chunked.hpp"
#include "dunmo/design/mmap.hpp"
#include "dunmo/intake.hpp"
#include "lib/intake.hpp"

namespace dunmo::py {

design::SparseCSC read_csc(const Args& args) {
    // The shape comes from n_rows and n_cols, and the three arrays from x_data, x_indices and
    // x_indptr; read_csc_arrays does the checks.
    return read_csc_arrays(args.count("n_rows"), args.count("n_cols"), args.array1("x_data"),
                           args.index_array("x_indices"), args.index_array("x_indptr"));
}

design::DesignPtr open_mmap(const Args& args, Precision precision) {
    const std::string& path = args.text("path");
    const std::size_t n_rows = args.count("n_rows");
    const std::size_t n_cols = args.count("n_cols");
    // The precision chooses a float64 or float32 mapping; both are returned behind the same design
    // pointer type.
    if (precision == Precision::F64)
        return std::make_unique<design::MmapMatrix>(open_mmap_f64(path, n_rows, n_cols));
    return std::make_unique<design::MmapMatrixF32>(open_mmap_f32(path, n_rows, n_cols));
}

design::DesignPtr open_chunked(const Args& args, Precision precision) {
    const std::size_t n_cols = args.count("n_cols");
    // Every chunk is mapped with the same precision and column count n_cols.
    if (precision == Precision::F64)
        return std::make_unique<design::Chunked<design::MmapMatrix>>(
            open_chunked_f64(args.chunk_list("chunks"), n_cols));
    return std::make_unique<design::Chunked<design::MmapMatrixF32>>(
        open_chunked_f32(args.chunk_list("chunks"), n_cols));
}

Vector read_vector(const Args& args, std::string_view name, std::size_t expected,
                   std::string_view of) {
    const VecView v = args.array1(name);
    // The length is checked before copying, so a mismatch raises before any allocation.
    check_length(name, v.size(), of, expected);
    return v.to_vector();
}

std::optional<Vector> read_opt_vector(const Args& args, std::string_view name, std::size_t expected,
                                      std::string_view of) {
    const std::optional<VecView> v = args.opt_array1(name);
    // An absent optional array skips the length check.
    if (!v) return std::nullopt;
    check_length(name, v->size(), of, expected);
    return v->to_vector();
}

std::vector<std::int64_t> read_labels(const Args& args) {
    // The labels are copied out of the caller's buffer without any length or value check.
    return args.index_array("groups").to_vector();
}

}  // namespace dunmo::py
