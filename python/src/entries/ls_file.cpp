// Least-squares MCP paths on designs read in place from matrix files: one column-major file
// (binary64 or binary32) or a chunk list of row blocks. The file data is never copied into
// memory; the intercept column (Augmented) and the column scaling (Standardized) are adapters.
// The single-file paths check y and weights before touching the file; the chunked ones open
// every chunk first and check y against the total row count.
#include <optional>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/augmented.hpp"
#include "dunmo/design/chunked.hpp"
#include "dunmo/design/mmap.hpp"
#include "dunmo/design/standardized.hpp"
#include "dunmo/intake.hpp"
#include "dunmo/intercept.hpp"
#include "dunmo/penalty/separable.hpp"
#include "dunmo/scales.hpp"
#include "dunmo/solver/path.hpp"
#include "entries/families.hpp"
#include "lib/intake.hpp"
#include "lib/path_results.hpp"
#include "lib/solver_args.hpp"

namespace dunmo::py {
namespace {

using design::DesignPtr;

// The fit on an opened file design, shared by the four intakes.
Ref fit_file_design(const Args& args, DesignPtr file_design, FileInputs inputs) {
    const std::size_t n_cols = args.count("n_cols");
    const bool fit_intercept = args.flag("fit_intercept");
    const bool standardize_x = args.flag("standardize_x");

    std::optional<Vector> scales;
    if (standardize_x) scales = compute_design_glmnet_scales(*file_design);
    // per-feature weights: the caller's (or ones), 0.0 for the intercept column, divided by the
    // column scales
    std::optional<VecView> weights_view;
    if (inputs.weights) weights_view = VecView(*inputs.weights);
    Vector w = build_sparse_coord_weights(weights_view, n_cols, fit_intercept);
    if (scales)
        for (std::size_t j = 0; j < n_cols; ++j) w[j] /= (*scales)[j];
    // after the open: a bad file is reported before a bad screening text
    const solver::ScreeningRule screening = parse_screening(args.text("screening"));

    const solver::PathConfig config = path_config(args, screening);
    const datafit::LeastSquares loss(std::move(inputs.y));
    DesignPtr design = std::move(file_design);
    if (fit_intercept) design = std::make_unique<design::Augmented>(std::move(design));
    if (scales)
        design = std::make_unique<design::Standardized>(
            std::move(design), scales_with_intercept(*scales, fit_intercept));
    solver::PathResult fit = solver::solve_path(
        *design, loss, penalty::make_mcp(std::move(w), args.real("gamma")), config);
    design.reset();  // unmap before building the result

    return intercept_column_result(std::move(fit), fit_intercept, scales);
}

template <class T>
Ref mmap_path(const Args& args) {
    const std::size_t n_rows = args.count("n_rows");
    const std::size_t n_cols = args.count("n_cols");
    FileInputs inputs =
        mmap_validate_inputs(n_rows, n_cols, args.array1("y"), args.opt_array1("weights"));
    DesignPtr design;
    if constexpr (std::is_same_v<T, double>)
        design = std::make_unique<design::MmapMatrix>(
            open_mmap_f64(args.text("path"), n_rows, n_cols));
    else
        design = std::make_unique<design::MmapMatrixF32>(
            open_mmap_f32(args.text("path"), n_rows, n_cols));
    return fit_file_design(args, std::move(design), std::move(inputs));
}

template <class T>
Ref chunked_path(const Args& args) {
    const std::size_t n_cols = args.count("n_cols");
    DesignPtr design;
    if constexpr (std::is_same_v<T, double>)
        design = std::make_unique<design::Chunked<design::MmapMatrix>>(
            open_chunked_f64(args.chunk_list("chunks"), n_cols));
    else
        design = std::make_unique<design::Chunked<design::MmapMatrixF32>>(
            open_chunked_f32(args.chunk_list("chunks"), n_cols));
    FileInputs inputs = mmap_validate_inputs(design->n_samples(), n_cols, args.array1("y"),
                                             args.opt_array1("weights"));
    return fit_file_design(args, std::move(design), std::move(inputs));
}

Ref solve_mcp_ls_path_mmap(const Args& args) { return mmap_path<double>(args); }
Ref solve_mcp_ls_path_mmap_f32(const Args& args) { return mmap_path<float>(args); }
Ref solve_mcp_ls_path_chunked(const Args& args) { return chunked_path<double>(args); }
Ref solve_mcp_ls_path_chunked_f32(const Args& args) { return chunked_path<float>(args); }

constexpr EntryBody kBodies[] = {
    {"solve_mcp_ls_path_mmap", solve_mcp_ls_path_mmap},
    {"solve_mcp_ls_path_mmap_f32", solve_mcp_ls_path_mmap_f32},
    {"solve_mcp_ls_path_chunked", solve_mcp_ls_path_chunked},
    {"solve_mcp_ls_path_chunked_f32", solve_mcp_ls_path_chunked_f32},
};

}  // namespace

std::span<const EntryBody> ls_file_bodies() { return kBodies; }

}  // namespace dunmo::py
