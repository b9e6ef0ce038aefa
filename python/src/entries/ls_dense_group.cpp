// Dense least-squares group, sparse-group, re-weighted group and bridge paths: each function's
// own checks in its own order, then one of three builders (convex group path, re-weighted
// group path, bridge path) that copy and centre the data, run the core driver and build the
// path result tuple.
#include <optional>
#include <vector>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/error.hpp"
#include "dunmo/solver/block_path.hpp"
#include "dunmo/solver/block_path_lla.hpp"
#include "dunmo/solver/path_lla.hpp"
#include "dunmo/standardize.hpp"
#include "entries/families.hpp"
#include "lib/intake.hpp"
#include "lib/path_results.hpp"
#include "lib/penalties.hpp"
#include "lib/solver_args.hpp"

namespace dunmo::py {
namespace {

using solver::ReweightParams;

// The data common to both group builders, copied, checked and centred.
struct GroupData {
    std::vector<std::int64_t> labels;
    Groups groups;
    Vector weights;  // one per group: the caller's or ones
    StandardizedData std;
    solver::ScreeningRule screening = solver::ScreeningRule::Strong;
};

// The checks of the group builders, in order: label count, labels, weights length, screening;
// then the response length, which no other check covers.
GroupData prepare_group_data(const Args& a) {
    GroupData d;
    const MatrixView x = a.array2("x");
    const VecView y = a.array1("y");
    d.labels = a.index_array("groups").to_vector();
    if (d.labels.size() != x.cols)
        throw ValueError(format("groups length {} does not match n_features {}", d.labels.size(),
                                x.cols));
    d.groups = groups_from_labels(d.labels);
    const std::size_t G = d.groups.n_groups();
    if (const auto w = a.opt_array1("weights")) {
        d.weights = w->to_vector();
        if (d.weights.size() != G)
            throw ValueError(
                format("weights length {} does not match n_groups {}", d.weights.size(), G));
    } else {
        d.weights.assign(G, 1.0);
    }
    d.screening = parse_screening(a.text("screening"));
    if (y.size() != x.rows)
        throw ValueError(format("y length {} does not match n_samples {}", y.size(), x.rows));
    const bool fit_intercept = a.flag("fit_intercept");
    d.std = standardize(x, y,
                        StandardizeOptions{.center_x = fit_intercept,
                                           .scale_x = a.flag("standardize_x"),
                                           .center_y = fit_intercept});
    return d;
}

Ref build_block_path_outputs(const Args& a, ConvexGroupPenalty kind) {
    GroupData d = prepare_group_data(a);
    const design::DenseMatrix X(std::move(d.std.x));
    const datafit::LeastSquares ls(std::move(d.std.y));
    const solver::BlockPathConfig cfg = block_config(a, d.screening);
    const double alpha = kind == ConvexGroupPenalty::GroupLasso ? 1.0 : a.real("alpha");
    const penalty::GroupPenaltyBuilder builder =
        convex_group_penalty(kind, d.weights, alpha, d.groups, false);
    return centred_result(solver::solve_block_path(X, ls, builder, d.groups, cfg), d.std.stats);
}

Ref build_block_path_lla_outputs(const Args& a, ReweightParams params) {
    GroupData d = prepare_group_data(a);
    const design::DenseMatrix X(std::move(d.std.x));
    const datafit::LeastSquares ls(std::move(d.std.y));
    const solver::BlockPathConfig cfg = block_config(a, d.screening);
    return centred_result(solver::solve_block_path_lla(X, ls, d.weights, params, d.groups, cfg,
                                                       a.count("max_outer"), a.real("outer_tol")),
                          d.std.stats);
}

// The re-weighted wrappers' own part: the labels (only to learn n_groups), the base weights
// and, for the sparse-group kinds, their lengths.
Ref reweighted_group_path(const Args& a, ReweightKind kind) {
    const double shape = a.real(shape_name(kind));
    if (is_scad(kind)) check_scad_a(shape);
    ReweightParams params;
    params.kind = kind;
    params.shape = shape;
    const std::vector<std::int64_t> labels = a.index_array("groups").to_vector();
    const std::size_t G = groups_from_labels(labels).n_groups();
    const auto w = a.opt_array1("weights");
    params.group_weights = w ? w->to_vector() : Vector(G, 1.0);
    if (params.sparse()) {
        const std::size_t p = a.array2("x").cols;
        params.alpha = a.real("alpha");
        const auto cw = a.opt_array1("coord_weights");
        params.coord_weights = cw ? cw->to_vector() : Vector(p, 1.0);
        if (params.group_weights.size() != G)
            throw ValueError(format("weights length {} does not match n_groups {}",
                                    params.group_weights.size(), G));
        if (params.coord_weights.size() != p)
            throw ValueError(format("coord_weights length {} does not match n_features {}",
                                    params.coord_weights.size(), p));
    }
    return build_block_path_lla_outputs(a, std::move(params));
}

Ref group_lasso_body(const Args& a) {
    return build_block_path_outputs(a, ConvexGroupPenalty::GroupLasso);
}

Ref group_elastic_net_body(const Args& a) {
    check_alpha(a.real("alpha"));
    return build_block_path_outputs(a, ConvexGroupPenalty::GroupElasticNet);
}

Ref sparse_group_lasso_body(const Args& a) {
    return build_block_path_outputs(a, ConvexGroupPenalty::SparseGroupLasso);
}

Ref group_mcp_body(const Args& a) { return reweighted_group_path(a, ReweightKind::GroupMcp); }

Ref group_scad_body(const Args& a) { return reweighted_group_path(a, ReweightKind::GroupScad); }

Ref sparse_group_mcp_body(const Args& a) {
    return reweighted_group_path(a, ReweightKind::SparseGroupMcp);
}

Ref sparse_group_scad_body(const Args& a) {
    return reweighted_group_path(a, ReweightKind::SparseGroupScad);
}

Ref bridge_body(const Args& a) {
    const double q = a.real("q"), eps = a.real("eps");
    check_bridge(q, eps);
    const MatrixView x = a.array2("x");
    const VecView y = a.array1("y");
    const std::size_t p = x.cols;
    Vector base;
    if (const auto w = a.opt_array1("weights")) {
        base = w->to_vector();
        if (base.size() != p)
            throw ValueError(
                format("weights length {} does not match n_features {}", base.size(), p));
    } else {
        base.assign(p, 1.0);
    }
    if (y.size() != x.rows)
        throw ValueError(format("y length {} does not match n_samples {}", y.size(), x.rows));
    const bool fit_intercept = a.flag("fit_intercept");
    StandardizedData s = standardize(x, y,
                                     StandardizeOptions{.center_x = fit_intercept,
                                                        .scale_x = a.flag("standardize_x"),
                                                        .center_y = fit_intercept});
    // the penalty lives on the scaled coefficients: weight_j / scale_j keeps it on the
    // caller's scale
    if (s.stats.x_scale)
        for (std::size_t j = 0; j < p; ++j)
            if ((*s.stats.x_scale)[j] > 0.0) base[j] /= (*s.stats.x_scale)[j];
    const design::DenseMatrix X(std::move(s.x));
    const datafit::LeastSquares ls(std::move(s.y));
    solver::LlaPathResult r = solver::solve_path_lla(
        X, ls, std::move(base), a.count("n_lambdas"), opt_lambdas(a), cd_config(a),
        a.count("max_outer"), q, eps, a.real("lambda_min_ratio"), a.real("outer_tol"));
    return centred_result(std::move(r), s.stats);
}

const EntryBody kBodies[] = {
    {"solve_bridge_ls_path", &bridge_body},
    {"solve_group_lasso_ls_path", &group_lasso_body},
    {"solve_group_elastic_net_ls_path", &group_elastic_net_body},
    {"solve_group_mcp_ls_path", &group_mcp_body},
    {"solve_group_scad_ls_path", &group_scad_body},
    {"solve_sparse_group_lasso_ls_path", &sparse_group_lasso_body},
    {"solve_sparse_group_mcp_ls_path", &sparse_group_mcp_body},
    {"solve_sparse_group_scad_ls_path", &sparse_group_scad_body},
};

}  // namespace

std::span<const EntryBody> ls_dense_group_bodies() { return kBodies; }

}  // namespace dunmo::py
