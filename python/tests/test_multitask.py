"""Multitask least-squares paths, dense and CSC: the optimality conditions of the row-sparse
penalty at every lambda, one task against the scalar elastic-net path, dense against CSC, the
parallel solver against the sequential one, the result layout and the checks of each form."""
import re

import numpy as np
import pytest

from dunmo_glm import _core
from helpers import (FLAG_IDS, FLAGS, GROUP_FORMS, csc_args, glmnet_scales, group_shape_kw,
                     group_slope, group_zero_threshold)

TIGHT = dict(tol=1e-12, max_iter=100000)


def dense(form):
    return getattr(_core, f"solve_multitask_{form}_ls_path")


def sparse(form):
    return getattr(_core, f"solve_multitask_{form}_ls_path_sparse")


def task_data(n=40, p=7, T=3, seed=0, density=1.0):
    """Non-centred columns with a row-sparse truth (features 0 and 2) and task offsets."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, p)) * rng.uniform(0.5, 3.0, p) + rng.uniform(-1, 1, p)
    if density < 1.0:
        x[rng.uniform(size=(n, p)) > density] = 0.0
        x[:, p - 1] = 0.0  # a column without stored values
    b = np.zeros((p, T))
    b[0] = rng.uniform(-2, 2, T)
    b[2] = rng.uniform(-2, 2, T)
    y = x @ b + np.arange(T) + 0.1 * rng.standard_normal((n, T))
    return x, y


def kkt_violation(form, shape, x, y, coefs, intercepts, lam, weights, standardize_x,
                  fit_intercept=True):
    """Largest violation of the optimality conditions of
    sum ||Y - X B - 1 c^T||^2 / (2 n T) + sum_j pen(||b_j||; lambda w_j / s_j), b_j = s_j B_j."""
    n, p = x.shape
    T = y.shape[1]
    # the elastic net under standardize_x fits the caller's-scale model: check it there
    s = glmnet_scales(x) if standardize_x and form != "elastic_net" else np.ones(p)
    B = coefs.reshape(p, T)
    R = y - x @ B - intercepts
    # the intercepts' own condition: residuals summing to zero in every task
    worst = np.abs(R.sum(axis=0)).max() / (n * T) if fit_intercept else 0.0
    for j in range(p):
        g = -(x[:, j] / s[j]) @ R / (n * T)
        b = B[j] * s[j]
        u = np.linalg.norm(b)
        lam_w = lam * weights[j] / s[j]
        if u == 0.0:
            v = np.linalg.norm(g) - group_zero_threshold(form, shape, lam_w)
        else:
            v = np.linalg.norm(g + group_slope(form, shape, u, lam_w) * b / u)
        worst = max(worst, v)
    return worst


@pytest.mark.parametrize("form", list(GROUP_FORMS))
@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_paths_satisfy_the_row_sparse_kkt_conditions(form, flags):
    x, y = task_data(n=45, p=7, T=3, seed=2, density=0.7)
    weights = np.linspace(0.5, 1.5, 7)
    weights[5] = 0.0  # unpenalized feature
    kw = dict(group_shape_kw(form), weights=weights, n_lambdas=10, lambda_min_ratio=0.02, **TIGHT,
              **flags)
    if form in ("mcp", "scad"):
        kw.update(max_outer=200, outer_tol=1e-10)
    shape = GROUP_FORMS[form][1]
    for fit in (dense(form)(x, y, **kw), sparse(form)(*csc_args(x), y, **kw)):
        coefs, intercepts, lambdas, info = fit
        assert coefs.shape == (10, 21) and intercepts.shape == (10, 3)
        assert list(info)[-2:] == ["n_tasks", "n_features"]
        assert info["n_tasks"] == 3 and info["n_features"] == 7
        if not flags["fit_intercept"]:
            assert np.all(intercepts == 0.0)
        flags_key = "outer_converged" if form in ("mcp", "scad") else "converged"
        # a nonconvex re-weighting may cycle at a lambda: those report not converged
        assert sum(info[flags_key]) >= 8
        for k, lam in enumerate(lambdas):
            if not info[flags_key][k]:
                continue
            rows = coefs[k].reshape(7, 3)
            # a feature is out of every task or of none
            assert all(np.all(r == 0.0) or np.all(r != 0.0) for r in rows)
            viol = kkt_violation(form, shape, x, y, coefs[k], intercepts[k], lam, weights,
                                 flags["standardize_x"], flags["fit_intercept"])
            assert viol < 1e-6, (k, lam, viol)


def test_kkt_helper_rejects_a_perturbed_solution():
    x, y = task_data(seed=4)
    coefs, intercepts, lambdas, _ = dense("lasso")(x, y, n_lambdas=5, **TIGHT)
    w = np.ones(x.shape[1])
    assert kkt_violation("lasso", None, x, y, coefs[3], intercepts[3], lambdas[3], w, False) < 1e-8
    bad = coefs[3].copy()
    bad[0] += 1e-3
    assert kkt_violation("lasso", None, x, y, bad, intercepts[3], lambdas[3], w, False) > 1e-5


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_one_task_is_the_scalar_elastic_net_path(flags):
    x, y = task_data(n=50, p=6, T=1, seed=6)
    lambdas = np.array([0.8, 0.3, 0.1, 0.02])
    for alpha in (1.0, 0.4):
        mt = dense("elastic_net")(x, y, alpha=alpha, lambdas=lambdas, **TIGHT, **flags)
        sc = _core.solve_elastic_net_ls_path(x, y[:, 0], alpha=alpha, lambdas=lambdas, **TIGHT,
                                             **flags)
        np.testing.assert_allclose(mt[0], sc[0], atol=1e-8)
        np.testing.assert_allclose(mt[1][:, 0], sc[1], atol=1e-8)


@pytest.mark.parametrize("form", list(GROUP_FORMS))
@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_dense_and_csc_give_the_same_path(form, flags):
    x, y = task_data(n=40, p=8, T=2, seed=9, density=0.6)
    kw = dict(group_shape_kw(form), n_lambdas=8, **TIGHT, **flags)
    d = dense(form)(x, y, **kw)
    s = sparse(form)(*csc_args(x), y, **kw)
    # the generated grids agree: lambda_max at the null model on both sides
    np.testing.assert_allclose(d[2], s[2], rtol=1e-12)
    np.testing.assert_allclose(d[0], s[0], atol=1e-7)
    np.testing.assert_allclose(d[1], s[1], atol=1e-7)


@pytest.mark.parametrize("form", list(GROUP_FORMS))
def test_first_lambda_keeps_every_feature_out(form):
    x, y = task_data(n=40, p=6, T=3, seed=1, density=0.8)
    for func, args in ((dense(form), (x, y)), (sparse(form), (*csc_args(x), y))):
        coefs, intercepts, _, _ = func(*args, **group_shape_kw(form), n_lambdas=3, **TIGHT)
        np.testing.assert_allclose(coefs[0], 0.0, atol=1e-12)
        np.testing.assert_allclose(intercepts[0], y.mean(axis=0), atol=1e-10)
        assert np.any(coefs[1] != 0.0)


@pytest.mark.parametrize("form", list(GROUP_FORMS))
def test_parallel_equals_sequential(form):
    x, y = task_data(n=60, p=12, T=3, seed=11)
    # re-weighted forms to a tight outer tolerance: the routes' rounding differs, and a point
    # that settled to outer_tol is only that close to the other route's
    kw = dict(group_shape_kw(form), n_lambdas=8, **TIGHT)
    if form in ("mcp", "scad"):
        kw.update(max_outer=200, outer_tol=1e-11)
    seq = dense(form)(x, y, **kw)
    par = dense(form)(x, y, parallel=True, **kw)
    np.testing.assert_array_equal(par[0], seq[0])
    seq_s = sparse(form)(*csc_args(x), y, **kw)
    par_s = sparse(form)(*csc_args(x), y, parallel=True, **kw)
    np.testing.assert_array_equal(par_s[0], seq_s[0])
    np.testing.assert_allclose(par_s[0], seq[0], atol=1e-7)


def test_layout_scales_and_given_lambdas():
    x, y = task_data(n=30, p=4, T=2, seed=3)
    x[:, 3] = 2.0  # constant column: scale 1, centred to zeros, never enters
    lambdas = np.array([0.05, 0.5, 0.2])  # any order, returned as given
    coefs, intercepts, lams, info = dense("lasso")(x, y, lambdas=lambdas, standardize_x=True,
                                                    **TIGHT)
    np.testing.assert_array_equal(lams, lambdas)
    assert np.all(coefs[:, 6:] == 0.0)
    # feature-major: entries 2j, 2j + 1 are feature j for tasks 0 and 1
    ref = dense("lasso")(x[:, :3], y, lambdas=lambdas, standardize_x=True, **TIGHT)
    np.testing.assert_allclose(coefs[:, :6], ref[0], atol=1e-9)
    # intercepts from the means: ybar_t - sum_j xbar_j beta_jt
    B = coefs[0].reshape(4, 2)
    np.testing.assert_allclose(intercepts[0], y.mean(0) - x.mean(0) @ B, atol=1e-12)


@pytest.mark.parametrize("form", list(GROUP_FORMS))
def test_empty_paths_and_acceleration(form):
    x, y = task_data(n=20, p=3, T=2, seed=5)
    for func, args in ((dense(form), (x, y)), (sparse(form), (*csc_args(x), y))):
        for kw in (dict(n_lambdas=0), dict(lambdas=np.array([]))):
            coefs, intercepts, lams, info = func(*args, **group_shape_kw(form), **kw)
            assert coefs.shape == (0, 6) and intercepts.shape == (0, 2) and lams.shape == (0,)
            assert info["n_tasks"] == 2 and info["n_features"] == 3
            assert all(v == [] for k, v in info.items() if k not in ("n_tasks", "n_features"))
        base = func(*args, **group_shape_kw(form), n_lambdas=4)
        for acc in (None, 0, 7):
            again = func(*args, **group_shape_kw(form), n_lambdas=4, acceleration=acc)
            np.testing.assert_array_equal(again[0], base[0])


def test_inputs_are_not_written():
    x, y = task_data(n=20, p=3, T=2, seed=5)
    xs, ys = x.copy(), y.copy()
    dense("mcp")(x, y, n_lambdas=3, standardize_x=True)
    sparse("scad")(*csc_args(x), y, n_lambdas=3, standardize_x=True)
    np.testing.assert_array_equal(x, xs)
    np.testing.assert_array_equal(y, ys)


# (form, kwargs, data change, exact message); data: x (4 x 3), y (4 x 2)
DENSE_ERRORS = [
    ("elastic_net", dict(alpha=1.5), {}, "alpha must be in [0, 1]; got 1.5"),
    ("elastic_net", dict(alpha=float("nan")), {}, "alpha must be in [0, 1]; got NaN"),
    ("scad", dict(a=2.0), {}, "SCAD shape parameter `a` must be > 2; got 2"),
    ("scad", dict(a=float("nan")), dict(y=np.ones((3, 2))),
     "SCAD shape parameter `a` must be > 2; got NaN"),
    ("lasso", {}, dict(y=np.ones((3, 2))), "Y must have 4 rows (matching X), got 3"),
    ("mcp", {}, dict(y=np.ones((4, 0))), "Y must have at least one task"),
    ("lasso", dict(weights=np.ones(4)), {}, "weights length 4 does not match n_features 3"),
    ("mcp", dict(weights=np.ones(2), standardize_x=True), {},
     "weights length 2 does not match n_features 3"),
    ("lasso", dict(screening="Strong"), {},
     "screening must be one of 'off', 'strong', 'gap_safe' (got 'Strong')"),
    ("scad", dict(screening=""), dict(y=np.ones((3, 2))), "Y must have 4 rows (matching X), got 3"),
]


@pytest.mark.parametrize("form,kw,change,message", DENSE_ERRORS)
def test_dense_checks_in_order(form, kw, change, message):
    args = dict(x=np.arange(12.0).reshape(4, 3), y=np.ones((4, 2)))
    args.update(change)
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        dense(form)(args["x"], args["y"], **kw)


def bad_indptr():
    return dict(x_indptr=np.array([0, 1], dtype=np.int64))


SPARSE_ERRORS = [
    ("elastic_net", dict(alpha=-0.1), {}, "alpha must be in [0, 1]; got -0.1"),
    ("scad", dict(a=1.5), bad_indptr(), "SCAD shape parameter `a` must be > 2; got 1.5"),
    # the re-weighted forms read the matrix first under standardize_x
    ("mcp", dict(standardize_x=True), dict(bad_indptr(), y=np.ones((3, 2))),
     "indptr length 2 does not match n_cols + 1 = 4"),
    ("mcp", {}, dict(bad_indptr(), y=np.ones((3, 2))), "Y must have 4 rows (matching X), got 3"),
    ("lasso", dict(standardize_x=True), dict(bad_indptr(), y=np.ones((3, 2))),
     "Y must have 4 rows (matching X), got 3"),
    ("lasso", {}, dict(y=np.ones((4, 0))), "Y must have at least one task"),
    ("elastic_net", dict(weights=np.ones(4)), bad_indptr(),
     "weights length 4 does not match n_features 3"),
    ("lasso", dict(screening="x"), bad_indptr(), "indptr length 2 does not match n_cols + 1 = 4"),
    ("scad", dict(screening="x"), {},
     "screening must be one of 'off', 'strong', 'gap_safe' (got 'x')"),
]


@pytest.mark.parametrize("form,kw,change,message", SPARSE_ERRORS)
def test_sparse_checks_in_order(form, kw, change, message):
    data, indices, indptr, n, p = csc_args(np.arange(12.0).reshape(4, 3))
    args = dict(x_data=data, x_indices=indices, x_indptr=indptr, y=np.ones((4, 2)))
    args.update(change)
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        sparse(form)(args["x_data"], args["x_indices"], args["x_indptr"], 4, 3, args["y"], **kw)


def test_counts_that_overflow_are_refused_cleanly():
    # no rows, 2**30 features, 2**40 tasks: p * T does not fit, refused before any allocation
    with pytest.raises(ValueError, match=re.escape("n_features * n_tasks overflows")):
        dense("lasso")(np.empty((0, 2**30)), np.empty((0, 2**40)))
    # 2**40 tasks fit the counts but not the memory: a clean MemoryError, no crash
    for call in (lambda y: dense("lasso")(np.empty((0, 3)), y),
                 lambda y: sparse("mcp")(np.empty(0), np.empty(0, dtype=np.int64),
                                         np.zeros(4, dtype=np.int64), 0, 3, y)):
        with pytest.raises(MemoryError):
            call(np.empty((0, 2**40)))
