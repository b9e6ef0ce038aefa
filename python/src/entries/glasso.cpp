// Graphical-lasso functions: one sparse precision matrix from a sample covariance (lasso, MCP or
// SCAD on the column regressions), or K of them from K populations tied by a group lasso or
// group MCP on each edge. One lambda per call; no intercept, no standardization. The single
// population checks nothing at the entry: the solver's own checks are the only ones.
#include "dunmo/penalty/factory.hpp"
#include "dunmo/solver/glasso.hpp"
#include "dunmo/solver/joint_glasso.hpp"
#include "entries/families.hpp"
#include "lib/results.hpp"

namespace dunmo::py {
namespace {

// ---- one population -----------------------------------------------------------------------

Ref fit_glasso(const Args& args, const penalty::ScalarPenaltyFactory& factory) {
    // Only the options named here come from the arguments: no acceleration and no warm start, so
    // each call starts from nothing.
    const solver::GlassoOptions options{
        .cd = {.acceleration = std::nullopt,
               .max_iter = args.count("inner_max_iter"),
               .tol = args.real("inner_tol")},
        .max_outer_iter = args.count("max_outer_iter"),
        .outer_tol = args.real("outer_tol"),
        .diag_offset = args.real("diag_offset"),
        .warm_start = std::nullopt,
    };
    // Passes the arrays and the optional edge weights straight through. Any error raised by the
    // solver propagates to the caller unchanged.
    solver::GlassoResult fit = solver::solve_glasso(
        args.array2("sample_cov"), args.opt_array2("edge_weights"), factory, options);
    Dict info;
    info.set("outer_iter", to_python(std::uint64_t{fit.outer_iter}));
    info.set("converged", to_python_bool(fit.converged));
    info.set("max_w_delta", to_python(fit.max_w_delta));
    // The matrices are moved out of fit, which is not read again except for its scalars, already
    // copied.
    Ref precision = to_numpy(std::move(fit.precision));
    Ref covariance = to_numpy(std::move(fit.covariance));
    Ref info_obj = info.take();
    // The caller receives the tuple in this order: precision, covariance, info.
    return make_tuple({&precision, &covariance, &info_obj});
}

// The factory is a temporary and stays alive until fit_glasso returns.
Ref solve_glasso_lasso(const Args& args) {
    return fit_glasso(args, penalty::LassoFactory(args.real("lambda_")));
}
Ref solve_glasso_mcp(const Args& args) {
    return fit_glasso(args, penalty::McpFactory(args.real("lambda_"), args.real("gamma")));
}
Ref solve_glasso_scad(const Args& args) {
    return fit_glasso(args, penalty::ScadFactory(args.real("lambda_"), args.real("a")));
}

// ---- several populations ------------------------------------------------------------------

Ref fit_joint_glasso(const Args& args, const penalty::GroupPenaltyFactory& factory) {
    const std::vector<MatrixView> covs = args.matrix_list("sample_covs");
    // A reference into the converted arguments, valid as long as args is.
    const std::vector<double>& n_samples = args.float_list("n_samples");
    // Checked here before the solver runs, empty first. For example, no covariances and no sample
    // counts raise the first message, not the length mismatch.
    if (covs.empty()) throw ValueError("sample_covs must contain at least one population");
    if (n_samples.size() != covs.size())
        throw ValueError("sample_covs and n_samples must have the same length");
    const solver::JointGlassoOptions options{
        .max_iter = args.count("max_iter"),
        .primal_tol = args.real("primal_tol"),
        .dual_tol = args.real("dual_tol"),
        .rho = args.real("rho"),
        .diag_offset = args.real("diag_offset"),
    };
    // Uses the same edge-weight argument name as the single-population fit.
    solver::JointGlassoResult fit = solver::solve_joint_glasso(
        covs, n_samples, args.opt_array2("edge_weights"), factory, options);
    Dict info;
    info.set("iter", to_python(std::uint64_t{fit.iter}));
    info.set("converged", to_python_bool(fit.converged));
    info.set("primal_residual", to_python(fit.primal_residual));
    info.set("dual_residual", to_python(fit.dual_residual));
    // Only the precision list is returned, with no covariances, unlike the single-population fit.
    Ref precisions = to_numpy_list(std::move(fit.precisions));
    Ref info_obj = info.take();
    return make_tuple({&precisions, &info_obj});
}

Ref solve_joint_glasso_lasso(const Args& args) {
    return fit_joint_glasso(args, penalty::GroupLassoFactory(args.real("lambda_")));
}
Ref solve_joint_glasso_mcp(const Args& args) {
    return fit_joint_glasso(args,
                            penalty::GroupMcpFactory(args.real("lambda_"), args.real("gamma")));
}

// Each name must match a row of the registration table, or that row is never registered.
constexpr EntryBody kBodies[] = {
    {"solve_glasso_lasso", solve_glasso_lasso},
    {"solve_glasso_mcp", solve_glasso_mcp},
    {"solve_glasso_scad", solve_glasso_scad},
    {"solve_joint_glasso_lasso", solve_joint_glasso_lasso},
    {"solve_joint_glasso_mcp", solve_joint_glasso_mcp},
};

}  // namespace

// A span over a static array, valid for the whole run of the module.
std::span<const EntryBody> glasso_bodies() { return kBodies; }

}  // namespace dunmo::py
