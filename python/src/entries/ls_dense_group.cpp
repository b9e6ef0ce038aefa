// Dense least-squares group, sparse-group, re-weighted group and bridge paths: each function's
// own checks in its own order, then one of three builders (convex group path, re-weighted
// group path, bridge path) that copy and centre the data, run the core driver and build the
// path result tuple.
#include <optional>
#include <vector>

#include "dunmo/datafit/least_squares.hpp"
#include "dunmo/design/dense.hpp"
#include "dunmo/solver/block_path.hpp"
#include "dunmo/solver/block_lla_path.hpp"
#include "dunmo/solver/bridge_path.hpp"
#include "dunmo/standardize.hpp"
#include "entries/families.hpp"
#include "lib/design_args.hpp"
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
    // One weight per group, read before centring; for the re-weighted kinds the builder also
    // receives the params' own group_weights.
    Vector weights;  // one per group: the caller's or ones
    // The copied, centred (and, under standardize_x, scaled) x and y, with the statistics that
    // centred_result uses to map the path back to the caller's scale.
    StandardizedData std;
    // Always replaced by the parsed screening text in prepare_group_data.
    solver::ScreeningRule screening = solver::ScreeningRule::Strong;
};

// The checks of the group builders, in order: label count, labels, weights length, screening;
// then the response length, which no other check covers.
GroupData prepare_group_data(const Args& a) {
    GroupData d;
    const MatrixView x = a.array2("x");
    const VecView y = a.array1("y");
    // Labels come first: the group count G that sizes the weights check depends on them.
    d.labels = read_labels(a);
    check_length("groups", d.labels.size(), "n_features", x.cols);
    d.groups = groups_from_labels(d.labels);
    const std::size_t G = d.groups.n_groups();
    d.weights = read_opt_vector(a, "weights", G, "n_groups").value_or(Vector(G, 1.0));
    d.screening = parse_screening(a.text("screening"));
    // All argument checks run before centre, so a bad argument is reported before x and y are
    // copied.
    check_length("y", y.size(), "n_samples", x.rows);
    // Only this builder passes the parallel flag to centre; bridge_body centres without it.
    d.std = centre(x, y, a.flag("fit_intercept"), a.flag("standardize_x"), a.flag("parallel"));
    return d;
}

// Shared tail of the three convex group kinds: the penalty builder is made once here and driven
// along the whole lambda path.
Ref build_block_path_outputs(const Args& a, ConvexGroupPenalty kind) {
    GroupData d = prepare_group_data(a);
    const design::DenseMatrix X(std::move(d.std.x));
    const datafit::LeastSquares ls(std::move(d.std.y));
    const solver::BlockPathConfig cfg = block_config(a, d.screening);
    // Group lasso never reads "alpha" and fixes it at 1.0; the other two kinds read it, and only
    // group_elastic_net_body checks it beforehand.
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
    // The outer re-weighting loop is bounded by max_outer and stops early at outer_tol; the inner
    // block sweeps follow cfg.
    return centred_result(solver::solve_block_lla_path(X, ls, d.weights, params, d.groups, cfg,
                                                       a.count("max_outer"), a.real("outer_tol")),
                          d.std.stats);
}

// The re-weighted wrappers' own part: the labels (only to learn n_groups), the base weights
// and, for the sparse-group kinds, their lengths.
Ref reweighted_group_path(const Args& a, ReweightKind kind) {
    // The shape name depends on the kind, and only the SCAD kinds check it, before any label is
    // read.
    const double shape = a.real(shape_name(kind));
    if (is_scad(kind)) check_scad_a(shape);
    ReweightParams params;
    params.kind = kind;
    params.shape = shape;
    // Labels are parsed here only to learn G; prepare_group_data parses and checks them again.
    const std::size_t G = groups_from_labels(read_labels(a)).n_groups();
    const auto w = a.opt_array1("weights");
    // For the plain group kinds this length goes unchecked here; prepare_group_data later rejects
    // d.weights if its length is not G.
    params.group_weights = w ? w->to_vector() : Vector(G, 1.0);
    if (params.sparse()) {
        const std::size_t p = a.array2("x").cols;
        params.alpha = a.real("alpha");
        // For the sparse kinds a wrong weights length is reported here, before coord_weights is
        // read.
        check_length("weights", params.group_weights.size(), "n_groups", G);
        params.coord_weights =
            read_opt_vector(a, "coord_weights", p, "n_features").value_or(Vector(p, 1.0));
    }
    return build_block_path_lla_outputs(a, std::move(params));
}

Ref group_lasso_body(const Args& a) {
    return build_block_path_outputs(a, ConvexGroupPenalty::GroupLasso);
}

Ref group_elastic_net_body(const Args& a) {
    // Alpha is checked before any label, weight or data is read.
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
    // q and eps are checked first, so bad bridge options are reported before any array is read.
    check_bridge(q, eps);
    const MatrixView x = a.array2("x");
    const VecView y = a.array1("y");
    const std::size_t p = x.cols;
    Vector base = read_opt_vector(a, "weights", p, "n_features").value_or(Vector(p, 1.0));
    check_length("y", y.size(), "n_samples", x.rows);
    StandardizedData s = centre(x, y, a.flag("fit_intercept"), a.flag("standardize_x"));
    // With standardize_x, the per-feature weights are divided by the column scales, so they line
    // up with the scaled columns the path is fitted on.
    if (s.stats.x_scale) divide_by_scales(base, *s.stats.x_scale);
    const design::DenseMatrix X(std::move(s.x));
    const datafit::LeastSquares ls(std::move(s.y));
    // The lambda grid comes from the explicit lambdas if given, otherwise from n_lambdas and
    // lambda_min_ratio; each lambda runs up to max_outer re-weighting rounds.
    solver::BridgePathResult r = solver::solve_bridge_path(
        X, ls, std::move(base), a.count("n_lambdas"), opt_lambdas(a), cd_config(a),
        a.count("max_outer"), q, eps, a.real("lambda_min_ratio"), a.real("outer_tol"));
    return centred_result(std::move(r), s.stats);
}

// Maps each Python-visible entry name to its body; the names carry the _ls_path suffix, the bodies
// do not.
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
