"""The text signatures of the module's functions, derived from their names by the naming rules.

Used by the tests to check the registered signatures; `expected_signatures()` gives all 97 in
registration order.
"""

REGISTRATION_ORDER = """
solve_mcp_ls solve_scad_ls solve_mcp_ls_path solve_scad_ls_path solve_elastic_net_ls_path
solve_bridge_ls_path solve_bridge_ls_path_sparse solve_group_lasso_ls_path
solve_group_elastic_net_ls_path solve_group_mcp_ls_path solve_group_scad_ls_path
solve_sparse_group_lasso_ls_path solve_sparse_group_mcp_ls_path solve_sparse_group_scad_ls_path
solve_multitask_lasso_ls_path solve_multitask_mcp_ls_path solve_multitask_scad_ls_path
solve_multitask_elastic_net_ls_path solve_logistic_mcp_path solve_logistic_scad_path
solve_huber_mcp_path solve_huber_scad_path solve_logistic_group_lasso_path
solve_logistic_group_mcp_path solve_logistic_sparse_group_lasso_path
solve_logistic_sparse_group_mcp_path solve_logistic_sparse_group_scad_path
solve_poisson_mcp_path solve_poisson_scad_path solve_poisson_group_lasso_path
solve_poisson_group_mcp_path solve_poisson_sparse_group_lasso_path
solve_poisson_sparse_group_mcp_path solve_poisson_sparse_group_scad_path solve_cox_mcp_path
solve_cox_scad_path solve_cox_group_lasso_path solve_cox_group_mcp_path
solve_cox_sparse_group_lasso_path solve_cox_sparse_group_mcp_path
solve_cox_sparse_group_scad_path solve_mcp_ls_path_sparse solve_scad_ls_path_sparse
solve_elastic_net_ls_path_sparse solve_group_lasso_ls_path_sparse
solve_group_elastic_net_ls_path_sparse solve_group_mcp_ls_path_sparse
solve_group_scad_ls_path_sparse solve_sparse_group_lasso_ls_path_sparse
solve_sparse_group_mcp_ls_path_sparse solve_sparse_group_scad_ls_path_sparse
solve_multinomial_lasso_path solve_multinomial_mcp_path solve_multinomial_scad_path
solve_multinomial_elastic_net_path solve_multinomial_lasso_path_sparse
solve_multinomial_mcp_path_sparse solve_multinomial_scad_path_sparse
solve_multinomial_elastic_net_path_sparse solve_multitask_lasso_ls_path_sparse
solve_multitask_mcp_ls_path_sparse solve_multitask_scad_ls_path_sparse
solve_multitask_elastic_net_ls_path_sparse solve_logistic_mcp_path_sparse
solve_logistic_scad_path_sparse solve_logistic_group_lasso_path_sparse
solve_logistic_group_mcp_path_sparse solve_logistic_sparse_group_lasso_path_sparse
solve_logistic_sparse_group_mcp_path_sparse solve_logistic_sparse_group_scad_path_sparse
solve_poisson_mcp_path_sparse solve_poisson_scad_path_sparse solve_poisson_group_lasso_path_sparse
solve_poisson_group_mcp_path_sparse solve_poisson_sparse_group_lasso_path_sparse
solve_poisson_sparse_group_mcp_path_sparse solve_poisson_sparse_group_scad_path_sparse
solve_cox_mcp_path_sparse solve_cox_scad_path_sparse solve_cox_group_lasso_path_sparse
solve_cox_group_mcp_path_sparse solve_cox_sparse_group_lasso_path_sparse
solve_cox_sparse_group_mcp_path_sparse solve_cox_sparse_group_scad_path_sparse
solve_mcp_ls_path_mmap solve_logistic_mcp_path_mmap solve_mcp_ls_path_mmap_f32
solve_logistic_mcp_path_mmap_f32 solve_mcp_ls_path_chunked solve_mcp_ls_path_chunked_f32
solve_logistic_mcp_path_chunked solve_logistic_mcp_path_chunked_f32 solve_glasso_lasso
solve_glasso_mcp solve_glasso_scad solve_joint_glasso_lasso solve_joint_glasso_mcp
""".split()

# The ten signatures written out in full, exactly as registered.
VERBATIM = {
    "solve_mcp_ls": "solve_mcp_ls(x, y, lambda_, gamma, *, weights=None, max_iter=100, tol=1e-6)",
    "solve_mcp_ls_path": (
        "solve_mcp_ls_path(x, y, *, gamma=3.0, lambdas=None, n_lambdas=100, lambda_min_ratio=1e-3, "
        "weights=None, sample_weights=None, max_iter=100, tol=1e-6, screening=\"strong\", "
        "acceleration=..., fit_intercept=True, standardize_x=False)"
    ),
    "solve_sparse_group_mcp_ls_path_sparse": (
        "solve_sparse_group_mcp_ls_path_sparse(x_data, x_indices, x_indptr, n_rows, n_cols, y, "
        "groups, *, gamma=3.0, alpha=0.5, lambdas=None, n_lambdas=100, lambda_min_ratio=1e-3, "
        "weights=None, coord_weights=None, max_iter=100, tol=1e-6, screening=\"strong\", "
        "acceleration=..., parallel=False, fit_intercept=True, standardize_x=False, max_outer=10, "
        "outer_tol=1e-6)"
    ),
    "solve_huber_scad_path": (
        "solve_huber_scad_path(x, y, *, delta, a=3.7, lambdas=None, n_lambdas=100, "
        "lambda_min_ratio=1e-3, weights=None, sample_weights=None, max_iter=100, tol=1e-6, "
        "acceleration=..., fit_intercept=True, standardize_x=False, max_outer=10, outer_tol=1e-6)"
    ),
    "solve_cox_sparse_group_scad_path": (
        "solve_cox_sparse_group_scad_path(x, time, event, groups, *, a=3.7, alpha=0.5, "
        "ties=\"breslow\", lambdas=None, n_lambdas=100, lambda_min_ratio=1e-3, weights=None, "
        "coord_weights=None, max_iter=100, tol=1e-6, acceleration=..., standardize_x=False, "
        "max_outer=10, outer_tol=1e-6)"
    ),
    "solve_poisson_mcp_path": (
        "solve_poisson_mcp_path(x, y, *, gamma=3.0, offset=None, lambdas=None, n_lambdas=100, "
        "lambda_min_ratio=1e-3, weights=None, sample_weights=None, max_iter=100, tol=1e-6, "
        "acceleration=..., fit_intercept=True, standardize_x=False, max_outer=10, outer_tol=1e-6)"
    ),
    "solve_multinomial_scad_path_sparse": (
        "solve_multinomial_scad_path_sparse(n_rows, n_cols, x_data, x_indices, x_indptr, labels, "
        "n_classes, *, a=3.7, lambdas=None, n_lambdas=100, lambda_min_ratio=1e-3, weights=None, "
        "max_iter=100, tol=1e-6, acceleration=..., fit_intercept=True, standardize_x=False, "
        "max_outer=10, outer_tol=1e-6)"
    ),
    "solve_logistic_mcp_path_chunked_f32": (
        "solve_logistic_mcp_path_chunked_f32(chunks, n_cols, y, *, gamma=3.0, lambdas=None, "
        "n_lambdas=100, lambda_min_ratio=1e-3, weights=None, max_iter=100, tol=1e-6, "
        "acceleration=..., fit_intercept=True, standardize_x=False, max_outer=10, outer_tol=1e-6)"
    ),
    "solve_glasso_scad": (
        "solve_glasso_scad(sample_cov, lambda_, a, *, edge_weights=None, diag_offset=0.0, "
        "max_outer_iter=100, outer_tol=1e-4, inner_max_iter=200, inner_tol=1e-6)"
    ),
    "solve_joint_glasso_mcp": (
        "solve_joint_glasso_mcp(sample_covs, n_samples, lambda_, gamma, *, edge_weights=None, "
        "rho=1.0, diag_offset=0.0, max_iter=200, primal_tol=1e-5, dual_tol=1e-5)"
    ),
}

INTAKES = ("_mmap_f32", "_chunked_f32", "_sparse", "_mmap", "_chunked")
DESIGN_ARGS = {
    "": ["x"],
    "_sparse": ["x_data", "x_indices", "x_indptr", "n_rows", "n_cols"],
    "_mmap": ["path", "n_rows", "n_cols"],
    "_mmap_f32": ["path", "n_rows", "n_cols"],
    "_chunked": ["chunks", "n_cols"],
    "_chunked_f32": ["chunks", "n_cols"],
}


def parse_path_name(name):
    """(loss, penalty, intake) of a path function; loss 'ls' or 'multitask' for least squares."""
    rest = name[len("solve_"):]
    intake = next((s for s in INTAKES if rest.endswith(s)), "")
    rest = rest[: len(rest) - len(intake)]
    if rest.endswith("_ls_path"):
        rest = rest[: -len("_ls_path")]
        if rest.startswith("multitask_"):
            return "multitask", rest[len("multitask_"):], intake
        return "ls", rest, intake
    assert rest.endswith("_path"), name
    loss, penalty = rest[: -len("_path")].split("_", 1)
    return loss, penalty, intake


def _path_params(name):
    loss, pen, intake = parse_path_name(name)
    is_group = pen.startswith("group_") or pen.startswith("sparse_group_")
    ls_like = loss in ("ls", "multitask")
    pos = list(DESIGN_ARGS[intake])
    if loss == "cox":
        pos += ["time", "event"]
    elif loss == "multinomial":
        pos += ["labels", "n_classes"]
        if intake == "_sparse":
            pos = ["n_rows", "n_cols", "x_data", "x_indices", "x_indptr", "labels", "n_classes"]
    else:
        pos += ["y"]
    if is_group:
        pos += ["groups"]
    kw = []
    if loss == "huber":
        kw.append("delta")
    if pen in ("mcp", "group_mcp", "sparse_group_mcp"):
        kw.append("gamma=3.0")
    elif pen in ("scad", "group_scad", "sparse_group_scad"):
        kw.append("a=3.7")
    elif pen == "bridge":
        kw += ["q=0.5", "eps=1e-6"]
    if pen in ("elastic_net", "group_elastic_net") or pen.startswith("sparse_group_"):
        kw.append("alpha=0.5")
    if loss == "poisson":
        kw.append("offset=None")
    if loss == "cox":
        kw.append('ties="breslow"')
    kw += ["lambdas=None", "n_lambdas=100", "lambda_min_ratio=1e-3", "weights=None"]
    if pen in ("sparse_group_mcp", "sparse_group_scad"):
        kw.append("coord_weights=None")
    if intake == "" and (
        (loss == "ls" and pen in ("mcp", "scad", "elastic_net"))
        or (loss in ("logistic", "poisson") and pen in ("mcp", "scad"))
        or loss == "huber"
    ):
        kw.append("sample_weights=None")
    kw += ["max_iter=100", "tol=1e-6"]
    if ls_like and pen != "bridge":
        kw.append('screening="strong"')
    kw.append("acceleration=...")
    if intake in ("", "_sparse") and ((loss == "ls" and is_group) or loss == "multitask"):
        kw.append("parallel=False")
    if loss != "cox":
        kw.append("fit_intercept=True")
    kw.append("standardize_x=False")
    no_outer = (loss == "ls" and pen in (
        "mcp", "scad", "elastic_net", "group_lasso", "group_elastic_net", "sparse_group_lasso"
    )) or (loss == "multitask" and pen in ("lasso", "elastic_net"))
    if not no_outer:
        kw += ["max_outer=10", "outer_tol=1e-6"]
    return pos, kw


def params_of(name):
    """(positional names, keyword items as written in the signature) of one function."""
    if name in ("solve_mcp_ls", "solve_scad_ls"):
        shape = "gamma" if name == "solve_mcp_ls" else "a"
        return ["x", "y", "lambda_", shape], ["weights=None", "max_iter=100", "tol=1e-6"]
    if name.startswith("solve_glasso_"):
        pen = name[len("solve_glasso_"):]
        pos = ["sample_cov", "lambda_"] + {"lasso": [], "mcp": ["gamma"], "scad": ["a"]}[pen]
        return pos, ["edge_weights=None", "diag_offset=0.0", "max_outer_iter=100",
                     "outer_tol=1e-4", "inner_max_iter=200", "inner_tol=1e-6"]
    if name.startswith("solve_joint_glasso_"):
        pen = name[len("solve_joint_glasso_"):]
        pos = ["sample_covs", "n_samples", "lambda_"] + (["gamma"] if pen == "mcp" else [])
        return pos, ["edge_weights=None", "rho=1.0", "diag_offset=0.0", "max_iter=200",
                     "primal_tol=1e-5", "dual_tol=1e-5"]
    return _path_params(name)


def expected_signature(name):
    pos, kw = params_of(name)
    return f"{name}({', '.join(pos)}, *, {', '.join(kw)})"


def expected_signatures():
    return {name: expected_signature(name) for name in REGISTRATION_ORDER}
