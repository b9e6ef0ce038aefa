"""Least-squares paths on CSC arrays: optimality, agreement with an independent solver and
across storage variants, the intercept column and standardize_x, and each family's checks."""
import re

import numpy as np
import pytest
from sklearn.linear_model import ElasticNet

from dunmo_glm import _core
from helpers import (FLAG_IDS, FLAGS, csc_args, glmnet_scales, intercept_column_kkt,
                     internal_error, sparse_data)

SCALAR = {"mcp": (_core.solve_mcp_ls_path_sparse, "gamma", 3.0),
          "scad": (_core.solve_scad_ls_path_sparse, "a", 3.7),
          "enet": (_core.solve_elastic_net_ls_path_sparse, "alpha", 0.6)}


@pytest.mark.parametrize("kind", list(SCALAR))
@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_scalar_paths_satisfy_kkt_at_every_lambda(kind, flags):
    x, y = sparse_data(n=50, p=10, seed=3)
    weights = np.linspace(0.5, 1.5, 10)
    weights[7] = 0.0  # an unpenalized feature
    func, shape_name, shape = SCALAR[kind]
    coefs, intercepts, lambdas, info = func(
        *csc_args(x), y, **{shape_name: shape}, weights=weights, n_lambdas=12,
        lambda_min_ratio=1e-2, tol=1e-11, max_iter=10000, **flags)
    assert coefs.shape == (12, 10) and intercepts.shape == (12,) and lambdas.shape == (12,)
    assert list(info) == ["iters", "converged", "final_objs", "working_set_sizes", "kkt_passes"]
    assert all(info["converged"])
    if not flags["fit_intercept"]:
        assert np.all(intercepts == 0.0)
    for k, lam in enumerate(lambdas):
        viol = intercept_column_kkt(kind, shape, x, y, coefs[k], intercepts[k], lam, weights,
                                    flags["standardize_x"], flags["fit_intercept"])
        assert viol < 1e-6, (k, lam, viol)


@pytest.mark.parametrize("alpha", [1.0, 0.5])
@pytest.mark.parametrize("fit_intercept", [True, False])
def test_elastic_net_matches_scikit_learn_on_sparse_input(alpha, fit_intercept):
    import scipy.sparse as sp
    x, y = sparse_data(n=60, p=9, seed=5)
    lambdas = np.array([0.5, 0.2, 0.05, 0.01])
    coefs, intercepts, _, _ = _core.solve_elastic_net_ls_path_sparse(
        *csc_args(x), y, alpha=alpha, lambdas=lambdas, tol=1e-13, max_iter=100000,
        fit_intercept=fit_intercept)
    for k, lam in enumerate(lambdas):
        ref = ElasticNet(alpha=lam, l1_ratio=alpha, fit_intercept=fit_intercept, tol=1e-14,
                         max_iter=1000000).fit(sp.csc_matrix(x), y)
        np.testing.assert_allclose(coefs[k], ref.coef_, atol=1e-7)
        np.testing.assert_allclose(intercepts[k], ref.intercept_, atol=1e-7)


def test_unsorted_and_repeated_row_indices_give_the_canonical_fit():
    x, y = sparse_data(seed=7)
    data, indices, indptr, n, p = csc_args(x)
    # every column reversed, and each stored value split into two stored halves
    d2, i2, ptr2 = [], [], [0]
    for j in range(p):
        lo, hi = indptr[j], indptr[j + 1]
        for v, r in zip(data[lo:hi][::-1], indices[lo:hi][::-1]):
            d2 += [0.25 * v, 0.75 * v]
            i2 += [r, r]
        ptr2.append(len(d2))
    lambdas = np.array([0.3, 0.1, 0.02])
    for func, shape_name, shape in SCALAR.values():
        a = func(data, indices, indptr, n, p, y, **{shape_name: shape}, lambdas=lambdas,
                 standardize_x=True, tol=1e-12)
        b = func(np.array(d2), np.array(i2, dtype=np.int64), np.array(ptr2, dtype=np.int64), n,
                 p, y, **{shape_name: shape}, lambdas=lambdas, standardize_x=True, tol=1e-12)
        np.testing.assert_allclose(a[0], b[0], atol=1e-10)
        np.testing.assert_allclose(a[1], b[1], atol=1e-10)


def test_strided_inputs_are_read_in_logical_order_and_left_untouched():
    x, y = sparse_data(seed=2)
    data, indices, indptr, n, p = csc_args(x)
    y_rev = y[::-1].copy()[::-1]  # same values, negative stride
    data_sp = np.repeat(data, 2)[::2]
    copies = [a.copy() for a in (data, indices, indptr, y)]
    lambdas = np.array([0.2, 0.05])
    a = _core.solve_mcp_ls_path_sparse(data, indices, indptr, n, p, y, lambdas=lambdas)
    b = _core.solve_mcp_ls_path_sparse(data_sp, indices, indptr, n, p, y_rev,
                                       lambdas=lambdas[::-1].copy()[::-1])
    for u, v in zip(a[:3], b[:3]):
        np.testing.assert_array_equal(u, v)
    for before, after in zip(copies, (data, indices, indptr, y)):
        np.testing.assert_array_equal(before, after)


GROUPS = np.array([0, 0, 1, 1, 1, 2, 3, 3, 2], dtype=np.int64)
GROUP_FUNCS = {
    "group_lasso": (_core.solve_group_lasso_ls_path_sparse, {}),
    "group_elastic_net": (_core.solve_group_elastic_net_ls_path_sparse, {"alpha": 0.7}),
    "sparse_group_lasso": (_core.solve_sparse_group_lasso_ls_path_sparse, {"alpha": 0.4}),
    "group_mcp": (_core.solve_group_mcp_ls_path_sparse, {}),
    "group_scad": (_core.solve_group_scad_ls_path_sparse, {}),
    "sparse_group_mcp": (_core.solve_sparse_group_mcp_ls_path_sparse, {}),
    "sparse_group_scad": (_core.solve_sparse_group_scad_ls_path_sparse, {}),
}


@pytest.mark.parametrize("name", list(GROUP_FUNCS))
def test_group_paths_with_a_constant_response_fit_only_the_intercept(name):
    x, _ = sparse_data(seed=1)
    y = np.full(x.shape[0], 2.5)
    func, extra = GROUP_FUNCS[name]
    coefs, intercepts, lambdas, info = func(*csc_args(x), y, GROUPS, n_lambdas=5, tol=1e-10,
                                            **extra)
    assert coefs.shape == (5, 9)
    # lambda_max is 0 up to rounding (the null model fits y): the rows are fits at lambda ~ 0,
    # zero to the solver's tolerance
    np.testing.assert_array_equal(coefs[0], 0.0)
    np.testing.assert_allclose(coefs, 0.0, atol=1e-8)
    np.testing.assert_allclose(intercepts, 2.5, atol=1e-9)
    assert min(info["working_set_sizes"]) >= 1  # the intercept group stays in


@pytest.mark.parametrize("name", list(GROUP_FUNCS))
@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_group_paths_keep_the_intercept_stationary_and_unscale(name, flags):
    x, y = sparse_data(seed=4)
    func, extra = GROUP_FUNCS[name]
    lambdas = np.array([0.4, 0.1, 0.02])
    coefs, intercepts, out_lambdas, info = func(*csc_args(x), y, GROUPS, lambdas=lambdas,
                                                tol=1e-11, max_iter=5000, **extra, **flags)
    np.testing.assert_array_equal(out_lambdas, lambdas)
    assert coefs.shape == (3, 9)
    resid = y[:, None] - x @ coefs.T - intercepts
    if flags["fit_intercept"]:
        # the unpenalized intercept column: its gradient vanishes at every lambda
        np.testing.assert_allclose(resid.mean(axis=0), 0.0, atol=1e-8)
    else:
        assert np.all(intercepts == 0.0)
    assert np.all(np.isfinite(coefs))


def test_group_lasso_satisfies_group_kkt():
    x, y = sparse_data(n=60, seed=9)
    lambdas = np.array([0.3, 0.08, 0.02])
    w = np.array([1.0, 0.5, 2.0, 1.0])
    coefs, intercepts, _, _ = _core.solve_group_lasso_ls_path_sparse(
        *csc_args(x), y, GROUPS, lambdas=lambdas, weights=w, tol=1e-12, max_iter=20000)
    n = x.shape[0]
    for k, lam in enumerate(lambdas):
        grad = -(x.T @ (y - x @ coefs[k] - intercepts[k])) / n
        for g in range(4):
            m = GROUPS == g
            bg = coefs[k, m]
            if np.linalg.norm(bg) == 0.0:
                assert np.linalg.norm(grad[m]) <= lam * w[g] + 1e-7
            else:
                np.testing.assert_allclose(grad[m] + lam * w[g] * bg / np.linalg.norm(bg), 0.0,
                                           atol=1e-6)


def test_bridge_path_keys_and_intercept():
    x, y = sparse_data(seed=6)
    coefs, intercepts, lambdas, info = _core.solve_bridge_ls_path_sparse(
        *csc_args(x), y, n_lambdas=6, standardize_x=True, tol=1e-11)
    assert list(info) == ["outer_iters", "outer_converged", "inner_iters", "final_objs"]
    assert coefs.shape == (6, 9)
    resid = y[:, None] - x @ coefs.T - intercepts
    np.testing.assert_allclose(resid.mean(axis=0), 0.0, atol=1e-8)
    _, _, _, info_g = _core.solve_group_mcp_ls_path_sparse(*csc_args(x), y, GROUPS, n_lambdas=3)
    assert list(info_g) == ["inner_iters", "outer_iters", "outer_converged", "final_objs",
                            "working_set_sizes", "kkt_passes"]


def test_empty_lambdas_and_no_columns():
    x, y = sparse_data(seed=1)
    coefs, intercepts, lambdas, info = _core.solve_mcp_ls_path_sparse(
        *csc_args(x), y, lambdas=np.array([]))
    assert coefs.shape == (0, 9) and intercepts.shape == (0,) and lambdas.shape == (0,)
    assert all(v == [] for v in info.values())
    empty = (np.array([]), np.array([], dtype=np.int64), np.array([0], dtype=np.int64))
    coefs, intercepts, _, _ = _core.solve_group_lasso_ls_path_sparse(
        *empty, 40, 0, y, np.array([], dtype=np.int64), lambdas=np.array([0.1]))
    assert coefs.shape == (1, 0)
    np.testing.assert_allclose(intercepts, y.mean(), atol=1e-9)


# ---- the order of checks --------------------------------------------------------------------

def args_with(x_, y_, **over):
    """Keyword arguments of a call on (x_, y_), with some replaced."""
    data, indices, indptr, n, p = csc_args(x_)
    base = dict(x_data=data, x_indices=indices, x_indptr=indptr, n_rows=n, n_cols=p, y=y_)
    base.update(over)
    return base


def test_scalar_check_order():
    x, y = sparse_data(n=6, p=3, seed=0)
    f = _core.solve_elastic_net_ls_path_sparse
    bad_y = y[:5]
    cases = [
        (dict(alpha=1.5, y=bad_y), "alpha must be in [0, 1]; got 1.5"),
        (dict(alpha=float("nan")), "alpha must be in [0, 1]; got NaN"),
        (dict(y=bad_y, weights=np.ones(2)), "y length 5 does not match n_rows 6"),
        (dict(weights=np.ones(2), x_indptr=np.array([0], dtype=np.int64)),
         "weights length 2 does not match n_features 3"),
        (dict(x_indptr=np.array([0, 1], dtype=np.int64), screening="x"),
         "indptr length 2 does not match n_cols + 1 = 4"),
        (dict(x_indices=np.array([0], dtype=np.int64)),
         "indices length 1 does not match data length"),
        (dict(screening="Strong"),
         "screening must be one of 'off', 'strong', 'gap_safe' (got 'Strong')"),
    ]
    for over, text in cases:
        with pytest.raises(ValueError, match=re.escape(text)):
            f(**args_with(x, y, **over))
    data, indices, indptr, n, p = csc_args(x)
    neg = indices.copy()
    neg[1] = -1
    with pytest.raises(ValueError, match=r"indices\[1\] = -1 is negative"):
        f(data, neg, indptr, n, p, y)
    # structural faults reach the caller as the internal-error exception
    shifted = indptr.copy()
    shifted[0] = 1
    with pytest.raises(BaseException, match=r"indptr\[0\] must be 0 \(got 1\)") as e:
        f(data, indices, shifted, n, p, y, screening="bad")
    assert internal_error(e)
    too_far = indices.copy()
    too_far[0] = n
    with pytest.raises(BaseException, match="row index 6 at nnz=0 exceeds n_samples=6") as e:
        f(data, too_far, indptr, n, p, y)
    assert internal_error(e)
    with pytest.raises(OverflowError):
        f(data, indices, indptr, -1, p, y)
    with pytest.raises(TypeError, match="argument 'fit_intercept'"):
        f(data, indices, indptr, n, p, y, fit_intercept=1)


def test_bridge_check_order():
    x, y = sparse_data(n=6, p=3, seed=0)
    f = _core.solve_bridge_ls_path_sparse
    cases = [
        (dict(q=2.0, y=y[:5]), "bridge q must be in (0, 1]; got 2"),
        (dict(q=float("nan")), "bridge q must be in (0, 1]; got NaN"),
        (dict(eps=0.0, y=y[:5]), "bridge eps must be > 0; got 0"),
        (dict(y=y[:5], weights=np.ones(2)), "y length 5 does not match n_rows 6"),
        (dict(weights=np.ones(2), x_indptr=np.array([0], dtype=np.int64)),
         "weights length 2 does not match n_features 3"),
    ]
    for over, text in cases:
        with pytest.raises(ValueError, match=re.escape(text)):
            f(**args_with(x, y, **over))


def test_group_check_orders():
    x, y = sparse_data(n=6, p=3, seed=0)
    g3 = np.array([0, 1, 1], dtype=np.int64)
    convex = _core.solve_group_elastic_net_ls_path_sparse
    cases = [
        (dict(alpha=float("nan"), y=y[:5]), "alpha must be in [0, 1]; got NaN"),
        (dict(y=y[:5], groups=g3[:2]), "y length 5 does not match n_rows 6"),
        (dict(groups=np.array([0, -1, 0, 1], dtype=np.int64)),
         "groups length 4 does not match n_features 3"),
        (dict(groups=np.array([0, 2, 2], dtype=np.int64)),
         "groups labels must form 0..n_groups (no empty groups)"),
        (dict(groups=np.array([0, -1, 0], dtype=np.int64)), "groups labels must be non-negative"),
        (dict(weights=np.ones(3), screening="no"), "weights length 3 does not match n_groups 2"),
        (dict(x_indptr=np.array([0], dtype=np.int64), screening="no"), "indptr length 1"),
        (dict(screening="no"), "screening must be one of"),
    ]
    for over, text in cases:
        with pytest.raises(ValueError, match=re.escape(text)):
            convex(**args_with(x, y, **{"groups": g3, "alpha": 0.5, **over}))
    # the sparse group lasso refuses a bad alpha only when it builds its first penalty
    with pytest.raises(BaseException, match=r"alpha must be in \[0, 1\] \(got 1.5\)") as e:
        _core.solve_sparse_group_lasso_ls_path_sparse(**args_with(x, y, groups=g3), alpha=1.5)
    assert internal_error(e)
    out = _core.solve_sparse_group_lasso_ls_path_sparse(**args_with(x, y, groups=g3), alpha=1.5,
                                                        lambdas=np.array([]))
    assert out[0].shape == (0, 3)

    # the re-weighted kinds read the labels before anything else (SCAD: after `a`)
    lla = _core.solve_sparse_group_scad_ls_path_sparse
    cases = [
        (dict(a=2.0, groups=np.array([0, -1, 0], dtype=np.int64)),
         "SCAD shape parameter `a` must be > 2; got 2"),
        (dict(groups=np.array([0, -1, 0], dtype=np.int64), y=y[:5]),
         "groups labels must be non-negative"),
        (dict(coord_weights=np.ones(2), y=y[:5]),
         "coord_weights length 2 does not match n_features 3"),
        (dict(y=y[:5], groups=g3[:2]), "y length 5 does not match n_rows 6"),
        (dict(groups=g3[:2]), "groups length 2 does not match n_features 3"),
        (dict(weights=np.ones(1)), "weights length 1 does not match n_groups 2"),
        (dict(screening="no"), "screening must be one of"),
    ]
    for over, text in cases:
        with pytest.raises(ValueError, match=re.escape(text)):
            lla(**args_with(x, y, **{"groups": g3, **over}))
    with pytest.raises(ValueError, match="groups labels must be non-negative"):
        _core.solve_group_mcp_ls_path_sparse(
            **args_with(x, y[:5], groups=np.array([-1, 0, 0], dtype=np.int64)))


@pytest.mark.parametrize("name", ["group_lasso", "sparse_group_mcp"])
def test_parallel_group_sweeps_are_deterministic_and_agree(name):
    x, y = sparse_data(n=120, p=30, seed=8)
    groups = np.repeat(np.arange(10), 3).astype(np.int64)
    func, extra = GROUP_FUNCS[name]
    kw = dict(n_lambdas=8, standardize_x=True, tol=1e-10, max_iter=10000, **extra)
    a = func(*csc_args(x), y, groups, parallel=True, **kw)
    b = func(*csc_args(x), y, groups, parallel=True, **kw)
    c = func(*csc_args(x), y, groups, parallel=False, **kw)
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(a[0], c[0])


# ---- scaling convention and lambda_max ------------------------------------------------------

ITER = dict(tol=1e-13, max_iter=100000)
LLA = dict(max_outer=50, outer_tol=1e-12)
# name: (takes groups, extra options)
EVERY = {
    "mcp": (False, {}), "scad": (False, {}), "elastic_net": (False, {"alpha": 1.0}),
    "bridge": (False, {"eps": 0.5, **LLA}),
    "group_lasso": (True, {}), "group_elastic_net": (True, {"alpha": 0.7}),
    "sparse_group_lasso": (True, {"alpha": 0.4}),
    "group_mcp": (True, LLA), "group_scad": (True, LLA),
    "sparse_group_mcp": (True, LLA), "sparse_group_scad": (True, LLA),
}


@pytest.mark.parametrize("name", list(EVERY))
@pytest.mark.parametrize("fit_intercept", [True, False])
def test_standardize_x_is_a_plain_fit_on_the_scaled_matrix(name, fit_intercept):
    # standardize_x fits on x / s and maps the coefficients back by / s; per-feature weights
    # are divided by the scales, group and coordinate weights are not, intercepts never scaled
    # (the elastic net's ridge term keeps the caller's scale: tested on its own)
    x, y = sparse_data(seed=10)
    s = glmnet_scales(x)
    grouped, extra = EVERY[name]
    func = getattr(_core, f"solve_{name}_ls_path_sparse")
    if grouped:
        lead, w, w_scaled = (GROUPS,), np.array([1.0, 0.5, 2.0, 1.5]), None
    else:
        lead, w = (), np.linspace(0.5, 2.0, 9)
        w_scaled = w / s
    kw = dict(n_lambdas=5, lambda_min_ratio=0.05, fit_intercept=fit_intercept, **ITER, **extra)
    a = func(*csc_args(x), y, *lead, weights=w, standardize_x=True, **kw)
    b = func(*csc_args(x / s), y, *lead, weights=w if grouped else w_scaled, **kw)
    assert np.count_nonzero(a[0]) > 0
    np.testing.assert_allclose(a[2], b[2], rtol=1e-14)  # the same lambda_max
    np.testing.assert_allclose(a[0], b[0] / s, atol=1e-12)
    np.testing.assert_allclose(a[1], b[1], atol=1e-12)


def test_lambda_max_is_taken_at_the_null_model():
    # the unpenalized coefficients (the intercept, feature 2 of weight 0) are fitted there, the
    # others are zero: a shift of y leaves the grid unchanged
    x, y = sparse_data(seed=3)
    n = x.shape[0]
    w = np.linspace(0.5, 2.0, 9)
    w[2] = 0.0  # unpenalized: fitted in the null model, no part in lambda_max
    gw = np.array([1.0, 0.5, 2.0, 1.5])

    def null_gradient(free, yy):
        fitted = free @ np.linalg.lstsq(free, yy, rcond=None)[0]
        return np.abs(x.T @ (yy - fitted)) / n

    for shift in (0.0, 5.0):
        yy = y + shift
        grad = null_gradient(np.column_stack([x[:, 2], np.ones(n)]), yy)
        feature_max = max(grad[j] / w[j] for j in range(9) if w[j] > 0)
        grad = null_gradient(np.ones((n, 1)), yy)
        group_max = max(np.linalg.norm(grad[GROUPS == g]) / gw[g] for g in range(4))
        cases = [
            (_core.solve_mcp_ls_path_sparse, (), dict(weights=w), feature_max),
            (_core.solve_scad_ls_path_sparse, (), dict(weights=w), feature_max),
            (_core.solve_bridge_ls_path_sparse, (), dict(weights=w), feature_max),
            (_core.solve_elastic_net_ls_path_sparse, (), dict(weights=w, alpha=0.25),
             feature_max / 0.25),
            (_core.solve_group_lasso_ls_path_sparse, (GROUPS,), dict(weights=gw), group_max),
            (_core.solve_group_elastic_net_ls_path_sparse, (GROUPS,), dict(weights=gw, alpha=0.5),
             group_max / 0.5),
            (_core.solve_group_mcp_ls_path_sparse, (GROUPS,), dict(weights=gw), group_max),
            (_core.solve_group_scad_ls_path_sparse, (GROUPS,), dict(weights=gw), group_max),
        ]
        for func, lead, kw, want in cases:
            lambdas = func(*csc_args(x), yy, *lead, n_lambdas=3, lambda_min_ratio=0.1, **kw)[2]
            np.testing.assert_allclose(lambdas, want * np.array([1.0, 0.1 ** 0.5, 0.1]),
                                       rtol=1e-10, err_msg=func.__name__)


# ---- the re-weighted group paths ------------------------------------------------------------

LLA_FUNCS = {"group_mcp": {}, "group_scad": {}, "sparse_group_mcp": {"alpha": 1.5},
             "sparse_group_scad": {"alpha": float("nan")}}


@pytest.mark.parametrize("name", list(LLA_FUNCS))
@pytest.mark.parametrize("fit_intercept", [True, False])
def test_no_reweighting_records_every_lambda_unsolved(name, fit_intercept):
    # max_outer = 0 never runs the weight rule, so even an alpha outside [0, 1] is not refused
    x, y = sparse_data(seed=5)
    func = getattr(_core, f"solve_{name}_ls_path_sparse")
    coefs, intercepts, lambdas, info = func(*csc_args(x), y, GROUPS, max_outer=0, n_lambdas=3,
                                            fit_intercept=fit_intercept, **LLA_FUNCS[name])
    assert coefs.shape == (3, 9) and np.all(coefs == 0.0) and np.all(intercepts == 0.0)
    assert info == {"inner_iters": [0] * 3, "outer_iters": [0] * 3,
                    "outer_converged": [False] * 3, "final_objs": [0.0] * 3,
                    "working_set_sizes": [4 + fit_intercept] * 3, "kkt_passes": [0] * 3}
    assert lambdas[0] > 0.0
    if LLA_FUNCS[name]:  # with a re-weighting the weight rule refuses that alpha
        with pytest.raises(BaseException, match=r"alpha must be in \[0, 1\] \(got (1.5|NaN)\)"):
            func(*csc_args(x), y, GROUPS, n_lambdas=3, **LLA_FUNCS[name])


@pytest.mark.parametrize("name", ["group_mcp", "sparse_group_scad"])
def test_reweighted_group_paths_ignore_acceleration_and_treat_gap_safe_as_strong(name):
    x, y = sparse_data(seed=6)
    func = getattr(_core, f"solve_{name}_ls_path_sparse")
    ref = func(*csc_args(x), y, GROUPS, n_lambdas=6)
    for kw in (dict(acceleration=None), dict(acceleration=0), dict(acceleration=100),
               dict(screening="gap_safe")):
        out = func(*csc_args(x), y, GROUPS, n_lambdas=6, **kw)
        np.testing.assert_array_equal(out[0], ref[0])
        np.testing.assert_array_equal(out[1], ref[1])
        assert out[3] == ref[3]


# ---- CSC faults and the last checks, through every body -------------------------------------

def i64(*v):
    return np.array(v, dtype=np.int64)


CSC_FAULTS = [
    # (data, indices, indptr, n_rows, n_cols, text, internal)
    (np.ones(3), i64(0, 1, 2), i64(0, 2), 3, 2, "indptr length 2 does not match n_cols + 1 = 3",
     False),
    (np.ones(3), i64(0, -1, -2), i64(0, -1, 3), 3, 2, "indices[1] = -1 is negative", False),
    (np.ones(3), i64(0, 1, 2), i64(0, -1, 3), 3, 2, "indptr[1] = -1 is negative", False),
    (np.ones(3), i64(0, 1, 2), i64(1, 2, 3), 3, 2, "indptr[0] must be 0 (got 1)", True),
    (np.ones(3), i64(0, 1, 2), i64(0, 1, 2), 3, 2, "indptr[2] must equal nnz=3 (got 2)", True),
    (np.ones(3), i64(0, 1, 2), i64(0, 2, 1, 3), 3, 3,
     "indptr must be non-decreasing (column 1 violates)", True),
    (np.ones(3), i64(0, 3, 2), i64(0, 1, 3), 3, 2, "row index 3 at nnz=1 exceeds n_samples=3",
     True),
]
# one function per body: scalar, bridge, convex group, re-weighted group
BODIES = [(_core.solve_scad_ls_path_sparse, False), (_core.solve_bridge_ls_path_sparse, False),
          (_core.solve_sparse_group_lasso_ls_path_sparse, True),
          (_core.solve_group_scad_ls_path_sparse, True)]


@pytest.mark.parametrize("func,grouped", BODIES, ids=lambda v: getattr(v, "__name__", ""))
def test_csc_faults_come_after_the_own_checks_and_before_screening(func, grouped):
    bad_screening = {} if func is _core.solve_bridge_ls_path_sparse else dict(screening="no")
    for data, indices, indptr, n, p, text, internal in CSC_FAULTS:
        lead = (np.zeros(p, dtype=np.int64),) if grouped else ()
        with pytest.raises(BaseException, match="^" + re.escape(text)) as e:
            func(data, indices, indptr, n, p, np.zeros(n), *lead, **bad_screening)
        assert internal_error(e) == internal, text
        if not internal:
            assert type(e.value) is ValueError
        # a weights length fault is reported before the CSC fault
        w = np.ones(2 if grouped else p + 1)
        with pytest.raises(ValueError, match="^weights length"):
            func(data, indices, indptr, n, p, np.zeros(n), *lead, weights=w)


def test_screening_is_the_last_check():
    x, y = sparse_data(n=6, p=3, seed=0)
    g3 = i64(0, 1, 1)
    text = "screening must be one of 'off', 'strong', 'gap_safe' (got 'Strong')"
    # the sparse group lasso refuses its alpha only when the driver builds a penalty
    with pytest.raises(ValueError, match=re.escape(text)):
        _core.solve_sparse_group_lasso_ls_path_sparse(*csc_args(x), y, g3, alpha=1.5,
                                                      screening="Strong")
    # the group SCAD shape parameter is checked before the labels
    with pytest.raises(ValueError, match=re.escape("SCAD shape parameter `a` must be > 2; got 2")):
        _core.solve_group_scad_ls_path_sparse(*csc_args(x), y[:5], i64(0, 2, 2), a=2.0,
                                              screening="Strong")
