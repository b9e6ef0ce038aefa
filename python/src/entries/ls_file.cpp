// Least-squares MCP paths on designs read in place from matrix files: one column-major file
// (binary64 or binary32) or a chunk list of row blocks. The file data is never copied into
// memory; the intercept is a free shift of the fit (the sweeps centre the columns implicitly)
// and the column scaling (Standardized) an adapter.
// The single-file paths check y and weights before touching the file; the chunked ones open
// every chunk first and check y against the total row count.
#include <optional>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/intake.hpp"
#include "dunmo/solver/cd_path.hpp"
#include "entries/families.hpp"
#include "lib/design_args.hpp"
#include "lib/intake.hpp"
#include "lib/path_results.hpp"
#include "lib/penalties.hpp"
#include "lib/solver_args.hpp"

namespace dunmo::py {
namespace {

// The fit on an opened file design, shared by the four intakes.
Ref fit_file_design(const Args& args, design::DesignPtr file_design, FileInputs inputs) {
    const std::size_t n_cols = args.count("n_cols");
    const bool fit_intercept = args.flag("fit_intercept");

    InterceptDesign data =
        intercept_design(std::move(file_design), false, args.flag("standardize_x"));
    Vector w = penalty_weights(inputs.weights, n_cols, false, data.scales);
    // after the open: a bad file is reported before a bad screening text
    const solver::ScreeningRule screening = parse_screening(args.text("screening"));

    const datafit::LeastSquares loss = fit_intercept
                                           ? datafit::LeastSquares::free_shift(std::move(inputs.y))
                                           : datafit::LeastSquares(std::move(inputs.y));
    solver::CdPathResult fit = solver::solve_cd_path(
        *data.design, loss, scalar_penalty(ScalarPenalty::Mcp, std::move(w), args.real("gamma")),
        path_config(args, screening));
    if (fit_intercept) fit.coefs = with_shift_column(fit.coefs, *data.design, loss.y());
    data.design.reset();  // unmap before building the result
    return intercept_column_result(std::move(fit), fit_intercept, data.scales);
}

// y and weights are checked before the file is opened.
Ref mmap_path(const Args& args, Precision precision) {
    FileInputs inputs = mmap_validate_inputs(args.count("n_rows"), args.count("n_cols"),
                                             args.array1("y"), args.opt_array1("weights"));
    return fit_file_design(args, open_mmap(args, precision), std::move(inputs));
}

// Every chunk is opened first; y is checked against their total row count.
Ref chunked_path(const Args& args, Precision precision) {
    design::DesignPtr design = open_chunked(args, precision);
    FileInputs inputs = mmap_validate_inputs(design->n_samples(), args.count("n_cols"),
                                             args.array1("y"), args.opt_array1("weights"));
    return fit_file_design(args, std::move(design), std::move(inputs));
}

Ref solve_mcp_ls_path_mmap(const Args& args) { return mmap_path(args, Precision::F64); }
Ref solve_mcp_ls_path_mmap_f32(const Args& args) { return mmap_path(args, Precision::F32); }
Ref solve_mcp_ls_path_chunked(const Args& args) { return chunked_path(args, Precision::F64); }
Ref solve_mcp_ls_path_chunked_f32(const Args& args) { return chunked_path(args, Precision::F32); }

constexpr EntryBody kBodies[] = {
    {"solve_mcp_ls_path_mmap", solve_mcp_ls_path_mmap},
    {"solve_mcp_ls_path_mmap_f32", solve_mcp_ls_path_mmap_f32},
    {"solve_mcp_ls_path_chunked", solve_mcp_ls_path_chunked},
    {"solve_mcp_ls_path_chunked_f32", solve_mcp_ls_path_chunked_f32},
};

}  // namespace

std::span<const EntryBody> ls_file_bodies() { return kBodies; }

}  // namespace dunmo::py
