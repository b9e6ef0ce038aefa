// Least-squares paths on compressed-sparse-column arrays: the scalar MCP, SCAD and elastic-net
// paths, the bridge path and the seven group and sparse-group paths. The matrix is never
// densified or centred in memory: the scalar and bridge paths fit the intercept as a free shift
// (their sweeps centre the columns implicitly: a column far from zero beside a column of ones
// is nearly collinear with it, and its coordinate steps then crawl), the group paths as a
// stored column of ones with penalty weight 0 (a group of its own), and standardize_x divides
// the columns on the fly through the Standardized adapter. Each family keeps its own order of
// checks.
#include <optional>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/solver/block_path.hpp"
#include "dunmo/solver/block_lla_path.hpp"
#include "dunmo/solver/cd_path.hpp"
#include "dunmo/solver/bridge_path.hpp"
#include "entries/families.hpp"
#include "lib/design_args.hpp"
#include "lib/intake.hpp"
#include "lib/path_results.hpp"
#include "lib/penalties.hpp"
#include "lib/solver_args.hpp"

namespace dunmo::py {
namespace {

using datafit::LeastSquares;

// ---- scalar paths ---------------------------------------------------------------------------

Ref scalar_path(const Args& args, ScalarPenalty form, double shape) {
    // Shared body of the MCP, SCAD and elastic-net entries; `shape` carries gamma, a or alpha
    // depending on `form`.
    const std::size_t n_cols = args.count("n_cols");
    const bool fit_intercept = args.flag("fit_intercept");
    const bool standardize_x = args.flag("standardize_x");

    // The response is read and length-checked against n_rows before the weights and the matrix, so
    // its errors come first.
    Vector y = read_vector(args, "y", args.count("n_rows"), "n_rows");
    const std::optional<Vector> weights = read_opt_vector(args, "weights", n_cols, "n_features");
    // No stored intercept column is added here (false): the intercept is carried by the loss as a
    // free shift instead.
    const InterceptDesign data = intercept_design(read_csc(args), false, standardize_x);
    // One weight per data column, with no intercept slot, built with the column scales so the
    // penalty follows the standardized columns.
    Vector w = penalty_weights(weights, n_cols, false, data.scales);
    Vector rw = ridge_weights(w, data.scales);
    const solver::ScreeningRule screening = parse_screening(args.text("screening"));

    // With an intercept the loss fits a free shift; without one it is plain least squares on y as
    // given.
    const LeastSquares loss =
        fit_intercept ? LeastSquares::free_shift(std::move(y)) : LeastSquares(std::move(y));
    solver::CdPathResult fit = solver::solve_cd_path(
        *data.design, loss, scalar_penalty(form, std::move(w), shape, std::move(rw)),
        path_config(args, screening));
    // The shift is not a coefficient of the design, so a shift column is rebuilt from the fitted
    // coefficients, the design and the response, giving intercept_column_result the same layout as
    // the group paths.
    if (fit_intercept) fit.coefs = with_shift_column(fit.coefs, *data.design, loss.y());
    // No means are passed: this design was built without an intercept column.
    return intercept_column_result(std::move(fit), fit_intercept, data.scales);
}

Ref solve_mcp_ls_path_sparse(const Args& args) {
    // MCP takes its shape from "gamma".
    return scalar_path(args, ScalarPenalty::Mcp, args.real("gamma"));
}

Ref solve_scad_ls_path_sparse(const Args& args) {
    // SCAD takes its shape from "a".
    return scalar_path(args, ScalarPenalty::Scad, args.real("a"));
}

Ref solve_elastic_net_ls_path_sparse(const Args& args) {
    // Alpha is checked before anything else is read, so an invalid alpha is reported ahead of any
    // y, weights or matrix error.
    const double alpha = args.real("alpha");
    check_alpha(alpha);
    return scalar_path(args, ScalarPenalty::ElasticNet, alpha);
}

// ---- bridge path ----------------------------------------------------------------------------

Ref solve_bridge_ls_path_sparse(const Args& args) {
    // q and eps are checked first, before the response and the matrix are read.
    const double q = args.real("q");
    const double eps = args.real("eps");
    check_bridge(q, eps);
    const std::size_t n_cols = args.count("n_cols");
    const bool fit_intercept = args.flag("fit_intercept");
    const bool standardize_x = args.flag("standardize_x");

    Vector y = read_vector(args, "y", args.count("n_rows"), "n_rows");
    const std::optional<Vector> weights = read_opt_vector(args, "weights", n_cols, "n_features");
    const InterceptDesign data = intercept_design(read_csc(args), false, standardize_x);
    // Base penalty weights per data column, scaled as in the scalar paths; the bridge driver takes
    // them by value.
    Vector base = penalty_weights(weights, n_cols, false, data.scales);

    const LeastSquares loss =
        fit_intercept ? LeastSquares::free_shift(std::move(y)) : LeastSquares(std::move(y));
    // The driver gets either the caller's lambdas or a grid of n_lambdas values bounded by
    // lambda_min_ratio, plus max_outer and outer_tol for its outer loop.
    solver::BridgePathResult fit =
        solver::solve_bridge_path(*data.design, loss, std::move(base), args.count("n_lambdas"),
                                  opt_lambdas(args), cd_config(args), args.count("max_outer"), q,
                                  eps, args.real("lambda_min_ratio"), args.real("outer_tol"));
    if (fit_intercept) fit.coefs = with_shift_column(fit.coefs, *data.design, loss.y());
    return intercept_column_result(std::move(fit), fit_intercept, data.scales);
}

// ---- group paths ----------------------------------------------------------------------------

Ref convex_group_path(const Args& args, ConvexGroupPenalty form) {
    const std::size_t n_cols = args.count("n_cols");
    const bool fit_intercept = args.flag("fit_intercept");
    const bool standardize_x = args.flag("standardize_x");
    // Group lasso never reads "alpha" and uses 1.0; only the group elastic net validates the value
    // it reads.
    const double alpha = form == ConvexGroupPenalty::GroupLasso ? 1.0 : args.real("alpha");
    if (form == ConvexGroupPenalty::GroupElasticNet) check_alpha(alpha);

    Vector y = read_vector(args, "y", args.count("n_rows"), "n_rows");
    const std::vector<std::int64_t> labels = read_labels(args);
    // Labels must give one group per feature; the intercept column, if any, is not labelled by the
    // caller.
    check_length("groups", labels.size(), "n_features", n_cols);
    Groups label_groups = groups_from_labels(labels);
    const std::size_t n_groups = label_groups.n_groups();
    // Weights are per group, sized from the number of distinct labels.
    const std::optional<Vector> weights = read_opt_vector(args, "weights", n_groups, "n_groups");
    // With an intercept this design stores a column of ones, so the intercept is fitted as an
    // ordinary coordinate.
    const InterceptDesign data = intercept_design(read_csc(args), fit_intercept, standardize_x);
    // The intercept column gets a group of its own, added to the label groups.
    const Groups groups = intercept_groups(labels, std::move(label_groups), fit_intercept);
    // The intercept group gets an entry here too, with weight 0 so it is never penalised.
    Vector gw = penalty_weights(weights, n_groups, fit_intercept);
    const solver::ScreeningRule screening = parse_screening(args.text("screening"));

    // Plain loss: the intercept is already a design column, so no free shift is needed.
    const LeastSquares loss(std::move(y));
    const penalty::GroupPenaltyBuilder builder =
        convex_group_penalty(form, std::move(gw), alpha, groups, fit_intercept);
    solver::CdPathResult fit = solver::solve_block_path(*data.design, loss, builder, groups,
                                                        block_config(args, screening));
    // The design means are passed so the intercepts can be mapped back to the caller's uncentred
    // columns.
    return intercept_column_result(std::move(fit), fit_intercept, data.scales, data.means);
}

Ref solve_group_lasso_ls_path_sparse(const Args& args) {
    return convex_group_path(args, ConvexGroupPenalty::GroupLasso);
}
Ref solve_group_elastic_net_ls_path_sparse(const Args& args) {
    return convex_group_path(args, ConvexGroupPenalty::GroupElasticNet);
}
Ref solve_sparse_group_lasso_ls_path_sparse(const Args& args) {
    return convex_group_path(args, ConvexGroupPenalty::SparseGroupLasso);
}

// ---- re-weighted group paths ----------------------------------------------------------------

Ref reweighted_group_path(const Args& args, ReweightKind kind) {
    const bool sparse_group = is_sparse_group(kind);
    const double shape = args.real(shape_name(kind));
    // Only the SCAD kinds validate their shape here; MCP reads its shape unchecked at this point.
    if (is_scad(kind)) check_scad_a(shape);
    const std::size_t n_cols = args.count("n_cols");
    const bool fit_intercept = args.flag("fit_intercept");
    const bool standardize_x = args.flag("standardize_x");

    // labels first, whatever their number
    const std::vector<std::int64_t> labels = read_labels(args);
    Groups label_groups = groups_from_labels(labels);
    const std::size_t n_groups = label_groups.n_groups();
    std::optional<Vector> coord_weights;
    // Per-coordinate weights exist only for the sparse-group kinds and are sized per feature, not
    // per group.
    if (sparse_group) coord_weights = read_opt_vector(args, "coord_weights", n_cols, "n_features");
    Vector y = read_vector(args, "y", args.count("n_rows"), "n_rows");
    // In this family the labels length is checked only after the coordinate weights and y, unlike
    // the convex group paths.
    check_length("groups", labels.size(), "n_features", n_cols);
    const std::optional<Vector> weights = read_opt_vector(args, "weights", n_groups, "n_groups");
    const InterceptDesign data = intercept_design(read_csc(args), fit_intercept, standardize_x);
    const Groups groups = intercept_groups(labels, std::move(label_groups), fit_intercept);

    // The pure group kinds read no "alpha" and carry 0.5; their coord_weights stay empty.
    solver::ReweightParams params{
        .kind = kind,
        .group_weights = penalty_weights(weights, n_groups, fit_intercept),
        .coord_weights =
            sparse_group ? penalty_weights(coord_weights, n_cols, fit_intercept) : Vector{},
        .shape = shape,
        .alpha = sparse_group ? args.real("alpha") : 0.5,
    };
    // The group weights are copied because the driver takes them separately from params.
    const Vector lambda_max_weights = params.group_weights;
    const solver::ScreeningRule screening = parse_screening(args.text("screening"));

    const LeastSquares loss(std::move(y));
    // max_outer and outer_tol bound the driver's re-weighting loop around the block path.
    solver::BlockLlaPathResult fit = solver::solve_block_lla_path(
        *data.design, loss, lambda_max_weights, params, groups, block_config(args, screening),
        args.count("max_outer"), args.real("outer_tol"));
    return intercept_column_result(std::move(fit), fit_intercept, data.scales, data.means);
}

Ref solve_group_mcp_ls_path_sparse(const Args& args) {
    return reweighted_group_path(args, ReweightKind::GroupMcp);
}
Ref solve_group_scad_ls_path_sparse(const Args& args) {
    return reweighted_group_path(args, ReweightKind::GroupScad);
}
Ref solve_sparse_group_mcp_ls_path_sparse(const Args& args) {
    return reweighted_group_path(args, ReweightKind::SparseGroupMcp);
}
Ref solve_sparse_group_scad_ls_path_sparse(const Args& args) {
    return reweighted_group_path(args, ReweightKind::SparseGroupScad);
}

// Each entry name maps to its body; the sparse suffix marks these as the CSC-design variants.
constexpr EntryBody kBodies[] = {
    {"solve_mcp_ls_path_sparse", solve_mcp_ls_path_sparse},
    {"solve_scad_ls_path_sparse", solve_scad_ls_path_sparse},
    {"solve_elastic_net_ls_path_sparse", solve_elastic_net_ls_path_sparse},
    {"solve_bridge_ls_path_sparse", solve_bridge_ls_path_sparse},
    {"solve_group_lasso_ls_path_sparse", solve_group_lasso_ls_path_sparse},
    {"solve_group_elastic_net_ls_path_sparse", solve_group_elastic_net_ls_path_sparse},
    {"solve_sparse_group_lasso_ls_path_sparse", solve_sparse_group_lasso_ls_path_sparse},
    {"solve_group_mcp_ls_path_sparse", solve_group_mcp_ls_path_sparse},
    {"solve_group_scad_ls_path_sparse", solve_group_scad_ls_path_sparse},
    {"solve_sparse_group_mcp_ls_path_sparse", solve_sparse_group_mcp_ls_path_sparse},
    {"solve_sparse_group_scad_ls_path_sparse", solve_sparse_group_scad_ls_path_sparse},
};

}  // namespace

// Exposes the table to the entry registry; the array has static storage, so the span stays valid.
std::span<const EntryBody> ls_sparse_bodies() { return kBodies; }

}  // namespace dunmo::py
