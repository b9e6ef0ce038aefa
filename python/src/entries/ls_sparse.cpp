// Least-squares paths on compressed-sparse-column arrays: the scalar MCP, SCAD and elastic-net
// paths, the bridge path and the seven group and sparse-group paths. The matrix is never
// densified or centred: the intercept is a stored column of ones with penalty weight 0 (a group
// of its own under group penalties), and standardize_x divides the columns on the fly through
// the Standardized adapter. Each family keeps its own order of checks.
#include <cmath>
#include <optional>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/sparse_csc.hpp"
#include "dunmo/design/standardized.hpp"
#include "dunmo/intake.hpp"
#include "dunmo/intercept.hpp"
#include "dunmo/scales.hpp"
#include "dunmo/solver/block_path.hpp"
#include "dunmo/solver/block_path_lla.hpp"
#include "dunmo/solver/path.hpp"
#include "dunmo/solver/path_lla.hpp"
#include "entries/families.hpp"
#include "lib/intake.hpp"
#include "lib/path_results.hpp"
#include "lib/penalties.hpp"
#include "lib/solver_args.hpp"

namespace dunmo::py {
namespace {

using datafit::LeastSquares;
using design::DesignPtr;
using design::SparseCSC;
using design::Standardized;

Vector copy_y(const Args& args) {
    Vector y = args.array1("y").to_vector();
    const std::size_t n_rows = args.count("n_rows");
    if (y.size() != n_rows)
        throw ValueError(format("y length {} does not match n_rows {}", y.size(), n_rows));
    return y;
}

std::optional<Vector> copy_feature_weights(const Args& args, std::string_view name,
                                           std::size_t n_cols) {
    const std::optional<VecView> w = args.opt_array1(name);
    if (!w) return std::nullopt;
    Vector out = w->to_vector();
    if (out.size() != n_cols)
        throw ValueError(format("{} length {} does not match n_features {}", name, out.size(),
                                n_cols));
    return out;
}

std::optional<Vector> copy_group_weights(const Args& args, std::size_t n_groups) {
    const std::optional<VecView> w = args.opt_array1("weights");
    if (!w) return std::nullopt;
    Vector out = w->to_vector();
    if (out.size() != n_groups)
        throw ValueError(format("weights length {} does not match n_groups {}", out.size(),
                                n_groups));
    return out;
}

std::vector<std::int64_t> copy_labels(const Args& args) {
    const StridedView<std::int64_t> g = args.index_array("groups");
    return g.to_vector();
}

void check_labels_length(const std::vector<std::int64_t>& labels, std::size_t n_cols) {
    if (labels.size() != n_cols)
        throw ValueError(format("groups length {} does not match n_features {}", labels.size(),
                                n_cols));
}

std::optional<VecView> opt_view(const std::optional<Vector>& v) {
    if (!v) return std::nullopt;
    return VecView(*v);
}

SparseCSC read_matrix(const Args& args) {
    return read_csc_arrays(args.count("n_rows"), args.count("n_cols"), args.array1("x_data"),
                           args.index_array("x_indices"), args.index_array("x_indptr"));
}

// The sparse matrix after the shared intake steps: column scales (under standardize_x, before
// the intercept column exists), then the intercept column (under fit_intercept).
struct SparseDesign {
    SparseCSC matrix;
    std::optional<Vector> scales;
};

SparseDesign prepare_matrix(SparseCSC matrix, bool fit_intercept, bool standardize_x) {
    std::optional<Vector> scales;
    if (standardize_x) scales = compute_csc_glmnet_scales(matrix);
    if (fit_intercept) matrix = append_intercept_to_csc(std::move(matrix));
    return {std::move(matrix), std::move(scales)};
}

// The design the solver sees: the matrix, or Standardized over it with x_scale = the column
// scales followed by 1.0 for the intercept column.
DesignPtr solver_design(SparseDesign& d, bool fit_intercept) {
    DesignPtr design = std::make_unique<SparseCSC>(std::move(d.matrix));
    if (d.scales)
        design = std::make_unique<Standardized>(std::move(design),
                                                scales_with_intercept(*d.scales, fit_intercept));
    return design;
}

// Per-feature penalty weights: the caller's (or ones), 0.0 for the intercept column, the data
// entries divided by the column scales.
Vector feature_weights(const std::optional<Vector>& weights, std::size_t n_cols,
                       bool fit_intercept, const std::optional<Vector>& scales) {
    Vector w = build_sparse_coord_weights(opt_view(weights), n_cols, fit_intercept);
    if (scales)
        for (std::size_t j = 0; j < n_cols; ++j) w[j] /= (*scales)[j];
    return w;
}

// ---- scalar paths ---------------------------------------------------------------------------

Ref scalar_path(const Args& args, ScalarPenalty form, double shape) {
    const std::size_t n_cols = args.count("n_cols");
    const bool fit_intercept = args.flag("fit_intercept");
    const bool standardize_x = args.flag("standardize_x");

    Vector y = copy_y(args);
    const std::optional<Vector> weights = copy_feature_weights(args, "weights", n_cols);
    SparseDesign data = prepare_matrix(read_matrix(args), fit_intercept, standardize_x);
    Vector w = feature_weights(weights, n_cols, fit_intercept, data.scales);
    const solver::ScreeningRule screening = parse_screening(args.text("screening"));

    const solver::PathConfig config = path_config(args, screening);
    const LeastSquares loss(std::move(y));
    const DesignPtr design = solver_design(data, fit_intercept);
    solver::PathResult fit =
        solver::solve_path(*design, loss, scalar_penalty(form, std::move(w), shape), config);

    return intercept_column_result(std::move(fit), fit_intercept, data.scales);
}

Ref solve_mcp_ls_path_sparse(const Args& args) {
    return scalar_path(args, ScalarPenalty::Mcp, args.real("gamma"));
}

Ref solve_scad_ls_path_sparse(const Args& args) {
    return scalar_path(args, ScalarPenalty::Scad, args.real("a"));
}

Ref solve_elastic_net_ls_path_sparse(const Args& args) {
    const double alpha = args.real("alpha");
    check_alpha(alpha);
    return scalar_path(args, ScalarPenalty::ElasticNet, alpha);
}

// ---- bridge path ----------------------------------------------------------------------------

Ref solve_bridge_ls_path_sparse(const Args& args) {
    const double q = args.real("q");
    const double eps = args.real("eps");
    check_bridge(q, eps);
    const std::size_t n_cols = args.count("n_cols");
    const bool fit_intercept = args.flag("fit_intercept");
    const bool standardize_x = args.flag("standardize_x");

    Vector y = copy_y(args);
    const std::optional<Vector> weights = copy_feature_weights(args, "weights", n_cols);
    SparseDesign data = prepare_matrix(read_matrix(args), fit_intercept, standardize_x);
    Vector base = feature_weights(weights, n_cols, fit_intercept, data.scales);
    const LeastSquares loss(std::move(y));
    const DesignPtr design = solver_design(data, fit_intercept);
    solver::LlaPathResult fit = solver::solve_path_lla(
        *design, loss, std::move(base), args.count("n_lambdas"), opt_lambdas(args), cd_config(args),
        args.count("max_outer"), q, eps, args.real("lambda_min_ratio"), args.real("outer_tol"));

    return intercept_column_result(std::move(fit), fit_intercept, data.scales);
}

// ---- group paths ----------------------------------------------------------------------------

// The groups of the fit: the caller's labels, plus a group of its own (label G) for the
// intercept column.
Groups fit_groups(const std::vector<std::int64_t>& labels, std::size_t n_groups,
                  bool fit_intercept) {
    if (!fit_intercept) return groups_from_labels(labels);
    const auto intercept_label = static_cast<std::int64_t>(n_groups);
    return groups_from_labels(append_intercept_group(labels, intercept_label));
}

Ref convex_group_path(const Args& args, ConvexGroupPenalty form) {
    const std::size_t n_cols = args.count("n_cols");
    const bool fit_intercept = args.flag("fit_intercept");
    const bool standardize_x = args.flag("standardize_x");
    const double alpha = form == ConvexGroupPenalty::GroupLasso ? 1.0 : args.real("alpha");
    if (form == ConvexGroupPenalty::GroupElasticNet) check_alpha(alpha);

    Vector y = copy_y(args);
    const std::vector<std::int64_t> labels = copy_labels(args);
    check_labels_length(labels, n_cols);
    const std::size_t n_groups = groups_from_labels(labels).n_groups();
    const std::optional<Vector> weights = copy_group_weights(args, n_groups);
    SparseDesign data = prepare_matrix(read_matrix(args), fit_intercept, standardize_x);
    const Groups groups = fit_groups(labels, n_groups, fit_intercept);
    Vector gw = build_sparse_coord_weights(opt_view(weights), n_groups, fit_intercept);
    const solver::ScreeningRule screening = parse_screening(args.text("screening"));

    const solver::BlockPathConfig config = block_config(args, screening);
    const LeastSquares loss(std::move(y));
    const DesignPtr design = solver_design(data, fit_intercept);
    const penalty::GroupPenaltyBuilder builder =
        convex_group_penalty(form, std::move(gw), alpha, groups, fit_intercept);
    solver::PathResult fit = solver::solve_block_path(*design, loss, builder, groups, config);

    return intercept_column_result(std::move(fit), fit_intercept, data.scales);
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
    if (is_scad(kind)) check_scad_a(shape);
    const std::size_t n_cols = args.count("n_cols");
    const bool fit_intercept = args.flag("fit_intercept");
    const bool standardize_x = args.flag("standardize_x");

    // labels first, whatever their number
    const std::vector<std::int64_t> labels = copy_labels(args);
    const Groups label_groups = groups_from_labels(labels);
    const std::size_t n_groups = label_groups.n_groups();
    std::optional<Vector> coord_weights;
    if (sparse_group) coord_weights = copy_feature_weights(args, "coord_weights", n_cols);
    Vector y = copy_y(args);
    check_labels_length(labels, n_cols);
    const std::optional<Vector> weights = copy_group_weights(args, n_groups);
    SparseDesign data = prepare_matrix(read_matrix(args), fit_intercept, standardize_x);
    const Groups groups = fit_intercept ? fit_groups(labels, n_groups, true) : label_groups;

    solver::ReweightParams params{
        .kind = kind,
        .group_weights = build_sparse_coord_weights(opt_view(weights), n_groups, fit_intercept),
        .coord_weights = sparse_group ? build_sparse_coord_weights(opt_view(coord_weights),
                                                                   n_cols, fit_intercept)
                                      : Vector{},
        .shape = shape,
        .alpha = sparse_group ? args.real("alpha") : 0.5,
    };
    const Vector lambda_max_weights = params.group_weights;
    const solver::ScreeningRule screening = parse_screening(args.text("screening"));

    const solver::BlockPathConfig config = block_config(args, screening);
    const LeastSquares loss(std::move(y));
    const DesignPtr design = solver_design(data, fit_intercept);
    solver::BlockLlaPathResult fit = solver::solve_block_path_lla(
        *design, loss, lambda_max_weights, params, groups, config, args.count("max_outer"),
        args.real("outer_tol"));

    return intercept_column_result(std::move(fit), fit_intercept, data.scales);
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

std::span<const EntryBody> ls_sparse_bodies() { return kBodies; }

}  // namespace dunmo::py
