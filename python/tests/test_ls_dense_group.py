"""Dense least-squares group, sparse-group, re-weighted group and bridge paths: each function's
checks in its own order with the exact texts, optimality (KKT) of the returned paths on the
centred data, agreement with scikit-learn's lasso, the parallel solver, and fork safety."""
import math
import os
import subprocess
import sys

import numpy as np
import pytest
from sklearn.linear_model import Lasso

from helpers import internal_error, regression_data

GROUP_FUNCS = ["solve_group_lasso_ls_path", "solve_group_elastic_net_ls_path",
               "solve_sparse_group_lasso_ls_path"]
LLA_FUNCS = ["solve_group_mcp_ls_path", "solve_group_scad_ls_path",
             "solve_sparse_group_mcp_ls_path", "solve_sparse_group_scad_ls_path"]
SPARSE_LLA = LLA_FUNCS[2:]
SCAD_LLA = ["solve_group_scad_ls_path", "solve_sparse_group_scad_ls_path"]


@pytest.fixture
def data():
    x, y = regression_data(n=40, p=9, seed=3)
    groups = np.array([0, 0, 1, 1, 1, 2, 2, 3, 3], dtype=np.int64)
    return x, y, groups


# ---- checks, in each function's own order ------------------------------------------------

def test_group_elastic_net_checks_alpha_first(core, data):
    x, y, _ = data
    bad_labels = np.array([0, -1], dtype=np.int64)
    for alpha, text in [(float("nan"), "NaN"), (1.5, "1.5"), (-0.1, "-0.1")]:
        with pytest.raises(ValueError, match=rf"^alpha must be in \[0, 1\]; got {text}$"):
            core.solve_group_elastic_net_ls_path(x, y, bad_labels, alpha=alpha)
    for alpha in (-0.0, 1.0):
        core.solve_group_elastic_net_ls_path(x, y, data[2], alpha=alpha, n_lambdas=2)


@pytest.mark.parametrize("name", GROUP_FUNCS + ["solve_group_mcp_ls_path",
                                                "solve_group_scad_ls_path"])
def test_convex_and_group_kinds_check_data_in_order(core, data, name):
    x, y, groups = data
    call = getattr(core, name)
    x3 = x[:, :3]
    lla = name in LLA_FUNCS
    # labels count is compared before any label is read (convex kinds); the re-weighted kinds
    # read the labels first
    if not lla:
        with pytest.raises(ValueError, match=r"^groups length 3 does not match n_features 4$"):
            call(x[:, :4], y, np.array([0, -1, 1], dtype=np.int64))
    else:
        with pytest.raises(ValueError, match=r"^groups labels must be non-negative$"):
            call(x[:, :4], y, np.array([0, -1, 1], dtype=np.int64))
        with pytest.raises(ValueError, match=r"^groups length 3 does not match n_features 4$"):
            call(x[:, :4], y, np.array([0, 0, 1], dtype=np.int64))
    with pytest.raises(ValueError, match=r"^groups labels must form 0\.\.n_groups \(no empty groups\)$"):
        call(x3, y, np.array([0, 0, 2], dtype=np.int64))
    with pytest.raises(ValueError, match=r"^groups labels must be non-negative$"):
        call(x3, y, np.array([0, -1, 1], dtype=np.int64))
    # a label far above the number of features is refused without sizing a table by it
    with pytest.raises(ValueError, match=r"no empty groups"):
        call(x3, y, np.array([0, 1, 2**62], dtype=np.int64))
    # weights before screening
    with pytest.raises(ValueError, match=r"^weights length 2 does not match n_groups 4$"):
        call(x, y, groups, weights=np.ones(2), screening="bogus")
    with pytest.raises(ValueError, match=r"^screening must be one of 'off', 'strong', 'gap_safe' \(got 'Strong'\)$"):
        call(x, y, groups, screening="Strong")
    with pytest.raises(TypeError, match=r"^argument 'groups': "):
        call(x, y, groups.astype(np.float64))
    with pytest.raises(TypeError, match=r"^argument 'x': "):
        call(x.tolist(), y, groups)
    with pytest.raises(TypeError):
        call(x, y, groups, None)


@pytest.mark.parametrize("name", SCAD_LLA)
def test_scad_kinds_check_a_before_labels(core, data, name):
    x, y, _ = data
    bad = np.array([0, -1], dtype=np.int64)
    for a, text in [(2.0, "2"), (float("nan"), "NaN"), (1.5, "1.5")]:
        with pytest.raises(ValueError, match=rf"^SCAD shape parameter `a` must be > 2; got {text}$"):
            getattr(core, name)(x, y, bad, a=a)
    getattr(core, name)(x, y, data[2], a=2.0000001, n_lambdas=2)


@pytest.mark.parametrize("name", SPARSE_LLA)
def test_sparse_group_kinds_check_weights_in_the_wrapper(core, data, name):
    x, y, groups = data
    call = getattr(core, name)
    wrong_labels = np.array([0, 0, 1], dtype=np.int64)  # wrong count, valid labels
    with pytest.raises(ValueError, match=r"^weights length 3 does not match n_groups 2$"):
        call(x, y, wrong_labels, weights=np.ones(3), coord_weights=np.ones(2))
    with pytest.raises(ValueError, match=r"^coord_weights length 2 does not match n_features 9$"):
        call(x, y, groups, coord_weights=np.ones(2))
    with pytest.raises(ValueError, match=r"^groups length 3 does not match n_features 9$"):
        call(x, y, wrong_labels, coord_weights=np.ones(9))
    # a bad alpha fails at the first re-weighting only
    with pytest.raises(BaseException, match=r"^alpha must be in \[0, 1\] \(got 1\.5\)$") as info:
        call(x, y, groups, alpha=1.5)
    assert internal_error(info)
    assert call(x, y, groups, alpha=1.5, max_outer=0, n_lambdas=3)[0].shape == (3, 9)
    assert call(x, y, groups, alpha=1.5, lambdas=np.array([]))[0].shape == (0, 9)


def test_sparse_group_lasso_alpha_fails_at_the_first_penalty(core, data):
    x, y, groups = data
    for kwargs in ({}, {"n_lambdas": 0}, {"lambdas": np.array([0.1])}):
        with pytest.raises(BaseException, match=r"^alpha must be in \[0, 1\] \(got 1\.5\)$") as info:
            core.solve_sparse_group_lasso_ls_path(x, y, groups, alpha=1.5, **kwargs)
        assert internal_error(info)
    out = core.solve_sparse_group_lasso_ls_path(x, y, groups, alpha=1.5, lambdas=np.array([]))
    assert out[0].shape == (0, 9) and out[3]["iters"] == []


def test_bridge_checks_in_order(core, data):
    x, y, _ = data
    for q, text in [(0.0, "0"), (1.5, "1.5"), (float("nan"), "NaN")]:
        with pytest.raises(ValueError, match=rf"^bridge q must be in \(0, 1\]; got {text}$"):
            core.solve_bridge_ls_path(x, y, q=q, eps=-1.0, weights=np.ones(2))
    for eps, text in [(0.0, "0"), (-1.0, "-1"), (float("nan"), "NaN")]:
        with pytest.raises(ValueError, match=rf"^bridge eps must be > 0; got {text}$"):
            core.solve_bridge_ls_path(x, y, eps=eps, weights=np.ones(2))
    with pytest.raises(ValueError, match=r"^weights length 2 does not match n_features 9$"):
        core.solve_bridge_ls_path(x, y, weights=np.ones(2))
    core.solve_bridge_ls_path(x, y, q=1.0, n_lambdas=2)


@pytest.mark.parametrize("name", GROUP_FUNCS + LLA_FUNCS + ["solve_bridge_ls_path"])
def test_response_length_is_checked(core, data, name):
    x, y, groups = data
    args = (x, y[:-1]) if name == "solve_bridge_ls_path" else (x, y[:-1], groups)
    with pytest.raises(ValueError, match=r"^y length 39 does not match n_samples 40$"):
        getattr(core, name)(*args)


# ---- results ------------------------------------------------------------------------------

def centred(x, y):
    return x - x.mean(axis=0), y - y.mean()


def group_kkt(xc, yc, beta, groups, lam, kind, alpha, gw):
    """Largest violation of the optimality conditions of ||xc b - yc||^2/(2n) + pen, pen the
    group lasso, group elastic net (alpha) or sparse-group lasso (alpha, unit coordinate
    weights)."""
    if kind == "sparse":
        return sparse_group_kkt(xc, yc, beta, groups, lam, alpha, gw, np.ones(len(beta)))
    n = xc.shape[0]
    g = xc.T @ (xc @ beta - yc) / n
    a = 1.0 if kind == "lasso" else alpha
    worst = 0.0
    for k in range(groups.max() + 1):
        m = groups == k
        b, gk, w = beta[m], g[m], gw[k]
        nb = np.linalg.norm(b)
        if nb == 0:
            v = max(0.0, np.linalg.norm(gk) - lam * a * w)
        else:
            v = np.linalg.norm(gk + lam * w * (a * b / nb + (1 - a) * b))
        worst = max(worst, v)
    return worst


def sparse_group_kkt(xc, yc, beta, groups, lam, alpha, gw, cw):
    """Largest violation of the optimality conditions of ||xc b - yc||^2/(2n) +
    lam * sum_g (alpha sum_j cw_j |b_j| + (1 - alpha) gw_g ||b_g||), per-feature cw."""
    n = xc.shape[0]
    grad = xc.T @ (xc @ beta - yc) / n
    worst = 0.0
    for g in range(groups.max() + 1):
        m = groups == g
        b, gr, l1 = beta[m], grad[m], lam * alpha * cw[m]
        l2, nb = lam * (1 - alpha) * gw[g], np.linalg.norm(beta[m])
        if nb == 0:
            soft = np.maximum(np.abs(gr) - l1, 0.0)
            worst = max(worst, np.linalg.norm(soft) - l2)
        else:
            stat = np.where(b == 0, np.maximum(np.abs(gr) - l1, 0.0),
                            np.abs(gr + l1 * np.sign(b) + l2 * b / nb))
            worst = max(worst, stat.max())
    return worst


def converged_lambdas(info, lambdas):
    """(k, lambda) of every lambda whose re-weighting converged."""
    return [(k, lam) for k, lam in enumerate(lambdas) if info["outer_converged"][k]]


@pytest.mark.parametrize("name,kind", [("solve_group_lasso_ls_path", "lasso"),
                                       ("solve_group_elastic_net_ls_path", "enet"),
                                       ("solve_sparse_group_lasso_ls_path", "sparse")])
@pytest.mark.parametrize("screening", ["off", "strong", "gap_safe"])
@pytest.mark.parametrize("parallel", [False, True])
def test_convex_paths_are_optimal_at_every_lambda(core, data, name, kind, screening, parallel):
    x, y, groups = data
    gw = np.sqrt(np.bincount(groups)).astype(np.float64)
    x_in, y_in, g_in = x.copy(), y.copy(), groups.copy()
    kwargs = {} if kind == "lasso" else {"alpha": 0.6}
    coefs, intercepts, lambdas, info = getattr(core, name)(
        x, y, groups, weights=gw, n_lambdas=15, tol=1e-10, max_iter=5000,
        screening=screening, parallel=parallel, **kwargs)
    assert np.array_equal(x, x_in) and np.array_equal(y, y_in) and np.array_equal(groups, g_in)
    xc, yc = centred(x, y)
    for k, lam in enumerate(lambdas):
        assert info["converged"][k]
        assert group_kkt(xc, yc, coefs[k], groups, lam, kind, 0.6, gw) < 1e-7
    np.testing.assert_allclose(intercepts, y.mean() - coefs @ x.mean(axis=0), atol=1e-12)
    assert list(info) == ["iters", "converged", "final_objs", "working_set_sizes", "kkt_passes"]


def test_singleton_groups_and_bridge_q1_match_sklearn_lasso(core):
    x, y = regression_data(n=50, p=6, seed=5)
    lambdas = np.array([0.5, 0.2, 0.05, 0.01])
    groups = np.arange(6, dtype=np.int64)
    gl = core.solve_group_lasso_ls_path(x, y, groups, lambdas=lambdas, tol=1e-12, max_iter=10000)
    br = core.solve_bridge_ls_path(x, y, q=1.0, lambdas=lambdas, tol=1e-12, max_iter=10000)
    for k, lam in enumerate(lambdas):
        ref = Lasso(alpha=lam, tol=1e-14, max_iter=100000).fit(x, y)
        np.testing.assert_allclose(gl[0][k], ref.coef_, atol=1e-7)
        np.testing.assert_allclose(br[0][k], ref.coef_, atol=1e-7)
        np.testing.assert_allclose(gl[1][k], ref.intercept_, atol=1e-7)


def test_reweighted_paths_reach_fixed_points(core, data):
    """A converged re-weighted group MCP lambda solves the group lasso whose weights the MCP
    rule gives at the returned coefficients."""
    x, y, groups = data
    gamma = 3.0
    coefs, _, lambdas, info = core.solve_group_mcp_ls_path(
        x, y, groups, gamma=gamma, n_lambdas=12, tol=1e-11, max_iter=5000, max_outer=100,
        outer_tol=1e-10)
    xc, yc = centred(x, y)
    done = converged_lambdas(info, lambdas)
    for k, lam in done:
        norms = np.array([np.linalg.norm(coefs[k][groups == g]) for g in range(4)])
        w = np.maximum(1.0 - norms / (lam * gamma), 0.0)
        assert group_kkt(xc, yc, coefs[k], groups, lam, "lasso", 1.0, w) < 1e-8
    assert len(done) >= 10
    assert list(info) == ["inner_iters", "outer_iters", "outer_converged", "final_objs",
                          "working_set_sizes", "kkt_passes"]


@pytest.mark.parametrize("name", LLA_FUNCS)
def test_reweighted_edge_cases(core, data, name):
    x, y, groups = data
    call = getattr(core, name)
    coefs, intercepts, lambdas, info = call(x, y, groups, n_lambdas=4, max_outer=0)
    assert not coefs.any()
    np.testing.assert_allclose(intercepts, y.mean())
    assert info["outer_iters"] == [0] * 4 and info["inner_iters"] == [0] * 4
    assert info["outer_converged"] == [False] * 4 and info["final_objs"] == [0.0] * 4
    assert info["kkt_passes"] == [0] * 4 and info["working_set_sizes"] == [4] * 4
    coefs, intercepts, lambdas, info = call(x, y, groups, lambdas=np.array([]))
    assert coefs.shape == (0, 9) and intercepts.shape == (0,) and info["outer_iters"] == []
    given = np.array([0.01, 0.5, 0.1])
    out = call(x, y, groups, lambdas=given, fit_intercept=False)
    assert np.array_equal(out[2], given) and not out[1].any()
    strong = call(x, y, groups, n_lambdas=6)
    gap = call(x, y, groups, n_lambdas=6, screening="gap_safe")
    assert np.array_equal(strong[0], gap[0])


def test_bridge_edge_cases(core, data):
    x, y, _ = data
    coefs, intercepts, lambdas, info = core.solve_bridge_ls_path(x, y, n_lambdas=3, max_outer=0)
    assert not coefs.any()
    yc = y - y.mean()
    np.testing.assert_allclose(info["final_objs"], [0.5 * np.mean(yc**2)] * 3)
    assert info["outer_converged"] == [False] * 3
    assert list(info) == ["outer_iters", "outer_converged", "inner_iters", "final_objs"]
    empty = core.solve_bridge_ls_path(x, y, n_lambdas=0)
    assert empty[0].shape == (0, 9) and empty[3]["final_objs"] == []
    # standardize_x: weights divided by the scales, coefficients mapped back
    a = core.solve_bridge_ls_path(x, y, q=1.0, lambdas=np.array([0.05]), standardize_x=True,
                                  tol=1e-12, max_iter=10000)
    scale = x.std(axis=0)
    ref = Lasso(alpha=0.05, tol=1e-14, max_iter=100000).fit(x, y)  # weights 1/scale on x/scale
    np.testing.assert_allclose(a[0][0], ref.coef_, atol=1e-7)
    assert scale.min() > 0


PARALLEL_CASES = r"""
import hashlib, sys
import numpy as np
import scipy.sparse as sp
from dunmo_glm import _core
parallel = sys.argv[1] == "1"
rng = np.random.default_rng(1)
def digest(out):
    h = hashlib.sha1()
    for a in (out[0], out[1], out[2], np.asarray(out[3]["iters"])):
        h.update(np.ascontiguousarray(a).tobytes())
    return h.hexdigest()
# tall dense data (X^T X by panels), groups of 4
f = rng.standard_normal((3000, 1))
x = 0.6 * f + 0.8 * rng.standard_normal((3000, 600))
y = x[:, 0] - x[:, 17] + 0.5 * x[:, 101] + rng.standard_normal(3000)
g = (np.arange(600) // 4).astype(np.int64)
kw = dict(n_lambdas=15, lambda_min_ratio=0.05, parallel=parallel)
outs = [_core.solve_group_lasso_ls_path(x, y, g, **kw),
        _core.solve_sparse_group_lasso_ls_path(x, y, g, alpha=0.6, **kw)]
# CSC data: KKT checks on the workers
xs = sp.random(20000, 90, density=0.3, format="csc", random_state=2)
ys = xs @ np.r_[1.0, -1.0, np.zeros(88)] + rng.standard_normal(20000)
csc = (xs.data, xs.indices.astype(np.int64), xs.indptr.astype(np.int64), 20000, 90)
outs.append(_core.solve_group_lasso_ls_path_sparse(*csc, ys, (np.arange(90) // 3).astype(np.int64),
                                                   **kw))
# multitask: rows in pieces, sweeps shared by teams
xt = rng.standard_normal((5000, 40))
yt = xt[:, :3] @ rng.standard_normal((3, 3)) + rng.standard_normal((5000, 3))
outs.append(_core.solve_multitask_lasso_ls_path(xt, yt, **kw))
xts = sp.csc_matrix(np.where(np.abs(xt) > 1.0, xt, 0.0))
outs.append(_core.solve_multitask_lasso_ls_path_sparse(
    xts.data, xts.indices.astype(np.int64), xts.indptr.astype(np.int64), 5000, 40, yt, **kw))
assert all(all(o[3]["converged"]) for o in outs)
sys.stdout.write(" ".join(digest(o) for o in outs))
"""


def test_parallel_paths_are_the_same_for_every_pool_size():
    """Dense, CSC and multitask paths with parallel=True, in processes whose pools have 1, 2, 3
    and 8 threads (DUNMO_NUM_THREADS), give the sequential paths bit for bit."""
    def run(parallel, threads):
        env = dict(os.environ, DUNMO_NUM_THREADS=str(threads))
        return subprocess.run([sys.executable, "-c", PARALLEL_CASES, "1" if parallel else "0"],
                              env=env, check=True, capture_output=True, text=True).stdout.split()

    seq = run(False, 1)
    assert len(seq) == 5
    for threads in (1, 2, 3, 8):
        assert run(True, threads) == seq, threads


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_forked_child_runs_parallel_fits(core):
    # rows x features large enough for the sweeps to run on the pool
    x, y = regression_data(n=3000, p=30, seed=4)
    groups = np.repeat(np.arange(10), 3).astype(np.int64)
    core.solve_group_lasso_ls_path(x, y, groups, parallel=True, n_lambdas=5)  # pool exists
    pid = os.fork()
    if pid == 0:  # child: must not deadlock on the parent's pool
        try:
            import signal
            signal.alarm(30)
            out = core.solve_group_lasso_ls_path(x, y, groups, parallel=True, n_lambdas=5)
            os._exit(0 if out[0].shape == (5, 30) else 1)
        except BaseException:
            os._exit(2)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0


@pytest.mark.parametrize("name", GROUP_FUNCS + LLA_FUNCS + ["solve_bridge_ls_path"])
def test_empty_and_nan_inputs_do_not_crash(core, name):
    call = getattr(core, name)

    def run(x, y, labels, **kw):
        args = (x, y) if name == "solve_bridge_ls_path" else (x, y, labels)
        return call(*args, **{"n_lambdas": 3, **kw})

    # no features: every lambda fits nothing
    coefs, intercepts, lambdas, _ = run(np.zeros((5, 0)), np.arange(5.0), np.zeros(0, np.int64))
    assert coefs.shape == (3, 0) and np.allclose(intercepts, 2.0)
    # no rows, and NaN data at given lambdas: never reported converged; NaN data makes no grid
    x = np.random.default_rng(0).standard_normal((10, 3))
    x[2, 1] = np.nan
    labels = np.array([0, 0, 1], dtype=np.int64)
    for xx, yy, kw in ((np.zeros((0, 3)), np.zeros(0), {}),
                       (x, np.arange(10.0), dict(lambdas=np.array([0.1, 0.01])))):
        info = run(xx, yy, labels, **kw)[3]
        flags = info.get("converged", info.get("outer_converged"))
        assert not any(flags)
    with pytest.raises(ValueError, match="^lambda_max is not finite: "):
        run(x, np.arange(10.0), labels)


# ---- lambda_max and the mapping back to the caller's scale --------------------------------

def sparse_group_root(grad_g, cw_g, gw, alpha):
    """The lambda at which ||soft(grad_g, lambda alpha cw_g)|| = lambda (1 - alpha) gw."""
    def excess(lam):
        soft = np.maximum(np.abs(grad_g) - lam * alpha * cw_g, 0.0)
        return np.linalg.norm(soft) - lam * (1 - alpha) * gw
    lo, hi = 0.0, 1.0
    while excess(hi) > 0:
        hi *= 2
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if excess(mid) > 0 else (lo, mid)
    return hi


LMAX_CASES = [  # (function, extra keywords, lambda_max rule)
    ("solve_group_lasso_ls_path", {}, "group"),
    ("solve_group_elastic_net_ls_path", {"alpha": 0.4}, "group*alpha"),
    ("solve_sparse_group_lasso_ls_path", {"alpha": 0.6}, "sparse"),
    ("solve_group_mcp_ls_path", {"gamma": 2.5}, "group"),
    ("solve_group_scad_ls_path", {"a": 3.0}, "group"),
    # lambda_max of the re-weighted sparse-group paths is that of their first surrogate, the
    # sparse-group lasso with the base group and coordinate weights
    ("solve_sparse_group_mcp_ls_path", {"alpha": 0.6, "coord_weights": "cw"}, "sparse"),
    ("solve_sparse_group_scad_ls_path", {"alpha": 0.3, "coord_weights": "cw"}, "sparse"),
]


@pytest.mark.parametrize("name,extra,rule", LMAX_CASES)
@pytest.mark.parametrize("fit_intercept,standardize_x", [(True, False), (False, False),
                                                         (True, True), (False, True)])
def test_group_lambda_max_reads_the_unscaled_group_weights(core, data, name, extra, rule,
                                                           fit_intercept, standardize_x):
    x, y, groups = data
    n = len(y)
    gw = np.array([1.0, 2.0, 0.5, 1.5])
    cw = np.linspace(0.3, 1.2, x.shape[1])  # some below the group weights
    kw = {k: (cw if v == "cw" else v) for k, v in extra.items()}
    out = getattr(core, name)(x, y, groups, weights=gw, n_lambdas=3,
                              fit_intercept=fit_intercept, standardize_x=standardize_x, **kw)
    sd = x.std(axis=0)
    z = ((x - x.mean(axis=0)) if fit_intercept else x) / (sd if standardize_x else 1.0)
    grad = z.T @ ((y - y.mean()) if fit_intercept else y) / n
    per_group = []
    for g in range(4):
        m = groups == g
        if rule == "sparse":
            c = kw.get("coord_weights", np.ones(x.shape[1]))[m]
            per_group.append(sparse_group_root(grad[m], c, gw[g], kw["alpha"]))
        else:
            scale = kw["alpha"] if rule == "group*alpha" else 1.0
            per_group.append(np.linalg.norm(grad[m]) / (scale * gw[g]))
    assert out[2][0] == pytest.approx(max(per_group), rel=1e-9)


PATH_FUNCS = [(name, {}) for name in GROUP_FUNCS + LLA_FUNCS] + [
    ("solve_sparse_group_mcp_ls_path", {"alpha": 0.8, "gamma": 4.0}),
    ("solve_bridge_ls_path", {"q": 0.7})]


@pytest.mark.parametrize("name,extra", PATH_FUNCS)
@pytest.mark.parametrize("fit_intercept,standardize_x", [(False, False), (True, True),
                                                         (False, True)])
def test_paths_map_back_from_the_prepared_data(core, data, name, extra, fit_intercept,
                                               standardize_x):
    """A fit equals the fit of the centred (and scaled) data without intercept, with its
    coefficients divided by the column scales and the intercept y_mean - x_mean . beta. The
    group weights are not divided by the scales; the bridge's base weights are."""
    x, y, groups = data
    x = x.copy()
    x[:, 4] = 2.0  # a constant column: scale 0, left unscaled, coefficient not divided
    call = getattr(core, name)
    bridge = name == "solve_bridge_ls_path"
    lambdas = np.array([0.3, 0.1, 0.03, 0.01])
    kw = dict(lambdas=lambdas, tol=1e-12, max_iter=20000, **extra)
    if name in LLA_FUNCS or bridge:
        kw.update(max_outer=50, outer_tol=1e-11)
    sd = x.std(axis=0)
    scale = np.where(standardize_x & (sd > 0), sd, 1.0)
    z = ((x - x.mean(axis=0)) if fit_intercept else x) / scale
    yc = (y - y.mean()) if fit_intercept else y
    w = np.linspace(0.5, 1.5, x.shape[1]) if bridge else np.array([1.0, 2.0, 0.5, 1.5])
    lead = (x, y) if bridge else (x, y, groups)
    got = call(*lead, weights=w, fit_intercept=fit_intercept, standardize_x=standardize_x,
               **kw)
    lead = (z, yc) if bridge else (z, yc, groups)
    ref = call(*lead, weights=w / scale if bridge else w, fit_intercept=False, **kw)
    np.testing.assert_allclose(got[0], ref[0] / scale, atol=1e-7)
    expected = y.mean() - got[0] @ x.mean(axis=0) if fit_intercept else np.zeros(4)
    np.testing.assert_allclose(got[1], expected, atol=1e-10)
    assert np.array_equal(got[2], lambdas)


def scad_ratio(u, t, a):
    return 1.0 if u <= t else ((a - u / t) / (a - 1.0) if u <= a * t else 0.0)


@pytest.mark.parametrize("name,shape", [("solve_sparse_group_mcp_ls_path", 3.0),
                                        ("solve_sparse_group_scad_ls_path", 3.7)])
def test_sparse_group_reweighted_paths_reach_fixed_points(core, data, name, shape):
    """A converged lambda solves the sparse-group lasso whose group and coordinate weights the
    kind's rule gives at the returned coefficients."""
    x, y, groups = data
    alpha = 0.4
    gw0 = np.array([1.0, 1.7, 1.2, 1.4])
    cw0 = np.linspace(0.4, 1.3, x.shape[1])
    shape_kw = {"gamma": shape} if "mcp" in name else {"a": shape}
    coefs, _, lambdas, info = getattr(core, name)(
        x, y, groups, alpha=alpha, weights=gw0, coord_weights=cw0, n_lambdas=12, tol=1e-12,
        max_iter=10000, max_outer=200, outer_tol=1e-11, **shape_kw)
    xc, yc = centred(x, y)
    done = converged_lambdas(info, lambdas)
    for k, lam in done:
        b = coefs[k]
        gw, cw = np.empty(4), np.empty(len(b))
        lg, lc = lam * (1 - alpha), lam * alpha
        for g in range(4):
            u = np.linalg.norm(b[groups == g])
            gw[g] = (max(gw0[g] - u / (shape * lg), 0.0) if "mcp" in name
                     else gw0[g] * scad_ratio(u, lg * gw0[g], shape))
        for j in range(len(b)):
            u = abs(b[j])
            cw[j] = (max(cw0[j] - u / (shape * lc), 0.0) if "mcp" in name
                     else cw0[j] * scad_ratio(u, lc * cw0[j], shape))
        assert sparse_group_kkt(xc, yc, b, groups, lam, alpha, gw, cw) < 1e-8, (k, lam)
    assert len(done) >= 10


@pytest.mark.parametrize("name", GROUP_FUNCS + LLA_FUNCS)
def test_parallel_and_sequential_reach_the_same_path(core, name):
    # correlated groups, where a plain Jacobi sweep oscillates
    rng = np.random.default_rng(7)
    f = rng.standard_normal((50, 1))
    x = 0.9 * f + 0.4 * rng.standard_normal((50, 12))
    y = x[:, 0] - x[:, 4] + 0.5 * x[:, 9] + 0.1 * rng.standard_normal(50)
    g = np.repeat(np.arange(4), 3).astype(np.int64)
    kw = dict(n_lambdas=12, lambda_min_ratio=1e-2, tol=1e-11, max_iter=20000)
    if name in LLA_FUNCS:
        kw.update(max_outer=100, outer_tol=1e-10)
    seq = getattr(core, name)(x, y, g, **kw)
    par = getattr(core, name)(x, y, g, parallel=True, **kw)
    for a, b in zip(par[:3], seq[:3]):
        np.testing.assert_array_equal(a, b)
    flags = par[3].get("converged", par[3].get("outer_converged"))
    assert all(flags)


BAD_LABELS = np.array([0, -1], dtype=np.int64)
CONVERSION_FIRST = [  # (function, positional labels, keywords, exception, message start)
    ("solve_group_elastic_net_ls_path", None, dict(alpha=2.0, standardize_x=1), TypeError,
     "argument 'standardize_x': "),
    ("solve_group_lasso_ls_path", BAD_LABELS, dict(weights=np.ones(2), parallel=1), TypeError,
     "argument 'parallel': "),
    ("solve_sparse_group_lasso_ls_path", BAD_LABELS, dict(alpha=9.0, acceleration=-1),
     OverflowError, ""),
    ("solve_group_scad_ls_path", BAD_LABELS, dict(a=2.0, outer_tol="x"), TypeError,
     "argument 'outer_tol': "),
    ("solve_group_mcp_ls_path", BAD_LABELS, dict(max_outer=-1), OverflowError, ""),
    ("solve_sparse_group_scad_ls_path", BAD_LABELS, dict(a=1.0, coord_weights=[1.0]),
     TypeError, "argument 'coord_weights': "),
    ("solve_sparse_group_mcp_ls_path", None, dict(weights=np.ones(1), max_outer=None),
     TypeError, "argument 'max_outer': "),
    ("solve_bridge_ls_path", None, dict(q=0.0, eps=-1.0, outer_tol=None), TypeError,
     "argument 'outer_tol': "),
]


@pytest.mark.parametrize("name,labels,kw,exc,start", CONVERSION_FIRST)
def test_every_argument_is_converted_before_any_check(core, data, name, labels, kw, exc,
                                                      start):
    x, y, groups = data
    lead = (x, y) if name == "solve_bridge_ls_path" else (
        x, y, groups if labels is None else labels)
    with pytest.raises(exc) as info:
        getattr(core, name)(*lead, **kw)
    assert type(info.value) is exc and str(info.value).startswith(start)


# ---- re-weighting: stationary points, and the same ones as plain re-weighting ------------

def nonconvex_slopes(name, b, groups, lam, shape, alpha):
    """(group slopes, coordinate slopes) of the nonconvex penalty at b: the derivative of each
    MCP / SCAD term at ||b_g|| (level lam, times 1 - alpha for the sparse-group kinds) and at
    |b_j| (level lam alpha; zeros for the group kinds)."""
    def slope(u, t):
        if "mcp" in name:
            return np.maximum(t - u / shape, 0.0)
        return np.where(u <= t, t, np.where(u <= shape * t, (shape * t - u) / (shape - 1), 0.0))
    norms = np.array([np.linalg.norm(b[groups == g]) for g in range(groups.max() + 1)])
    if name in SPARSE_LLA:
        return slope(norms, lam * (1 - alpha)), slope(np.abs(b), lam * alpha)
    return slope(norms, lam), np.zeros_like(b)


def stationarity(name, xc, yc, b, groups, lam, shape, alpha):
    """Largest violation of the optimality conditions of the nonconvex problem at b."""
    tg, tc = nonconvex_slopes(name, b, groups, lam, shape, alpha)
    grad = xc.T @ (xc @ b - yc) / len(yc)
    worst = 0.0
    for g in range(groups.max() + 1):
        m = groups == g
        bg, gr, c = b[m], grad[m], tc[m]
        nb = np.linalg.norm(bg)
        if nb == 0:
            soft = np.sign(gr) * np.maximum(np.abs(gr) - c, 0.0)
            worst = max(worst, np.linalg.norm(soft) - tg[g])
            continue
        nz = bg != 0
        r = gr[nz] + c[nz] * np.sign(bg[nz]) + tg[g] * bg[nz] / nb
        worst = max(worst, np.abs(r).max(), np.max(np.abs(gr[~nz]) - c[~nz], initial=0.0))
    return worst


def plain_reweighting_path(name, xc, yc, groups, lambdas, shape, alpha):
    """Plain local linear approximation, written from the rules: from the previous lambda's
    point, re-weight and solve the weighted (sparse-)group lasso by accelerated proximal
    gradient to 1e-13, until the coefficients stop moving."""
    n, p = xc.shape
    step = n / np.linalg.norm(xc, 2) ** 2
    b, out = np.zeros(p), []
    for lam in lambdas:
        for _ in range(2000):
            tg, tc = nonconvex_slopes(name, b, groups, lam, shape, alpha)
            old, z, v, t = b.copy(), b.copy(), b.copy(), 1.0
            for _ in range(100000):
                u = v - step * (xc.T @ (xc @ v - yc) / n)
                u = np.sign(u) * np.maximum(np.abs(u) - step * tc, 0.0)
                for g in range(groups.max() + 1):
                    m = groups == g
                    nu = np.linalg.norm(u[m])
                    u[m] *= max(0.0, 1 - step * tg[g] / nu) if nu > 0 else 0.0
                t_next = (1 + np.sqrt(1 + 4 * t * t)) / 2
                v = u + (t - 1) / t_next * (u - z)
                done, z, t = np.abs(u - z).max() < 1e-13, u, t_next
                if done:
                    break
            b = z
            if np.abs(b - old).max() < 1e-12:
                break
        out.append(b.copy())
    return np.array(out)


@pytest.mark.parametrize("name,shape", [("solve_group_mcp_ls_path", 3.0),
                                        ("solve_group_scad_ls_path", 3.7),
                                        ("solve_sparse_group_mcp_ls_path", 3.0),
                                        ("solve_sparse_group_scad_ls_path", 3.7)])
def test_reweighted_paths_converge_at_the_defaults_with_more_features_than_rows(core, name,
                                                                                 shape):
    """Three times more features than rows: the working groups outnumber the rows and the loss
    is flat along them, where re-weighting alone creeps past near-stationary points for
    hundreds of re-weightings. At the defaults nearly every lambda still converges, each at a
    stationary point."""
    rng = np.random.default_rng(1)
    n, p = 50, 150
    x = rng.standard_normal((n, p))
    x[:, 1:] = 0.5 * x[:, :-1] + 0.85 * x[:, 1:]
    y = x[:, 0] - 0.8 * x[:, 10] + 0.6 * x[:, 40] + 0.5 * x[:, 41] + 0.5 * rng.standard_normal(n)
    groups = np.repeat(np.arange(p // 3), 3).astype(np.int64)
    coefs, _, lambdas, info = getattr(core, name)(x, y, groups, n_lambdas=50)
    conv = np.array(info["outer_converged"])
    assert conv.mean() >= 0.95
    xc, yc = centred(x, y)
    for k in np.flatnonzero(conv):
        assert stationarity(name, xc, yc, coefs[k], groups, lambdas[k], shape, 0.5) \
            <= 1e-3 * lambdas[k], k


@pytest.mark.parametrize("name,shape", [("solve_group_mcp_ls_path", 3.0),
                                        ("solve_group_scad_ls_path", 3.7),
                                        ("solve_sparse_group_mcp_ls_path", 3.0),
                                        ("solve_sparse_group_scad_ls_path", 3.7)])
def test_reweighted_paths_are_stationary_where_converged(core, name, shape):
    """At the defaults every converged lambda is a stationary point of the nonconvex problem
    (violation <= 1e-3 lambda), nearly every lambda converges, and outer_iters stays within
    max_outer; at tight tolerances the path is the one plain re-weighting reaches."""
    rng = np.random.default_rng(4)
    n, p = 60, 12
    f = rng.standard_normal((n, 1))
    x = 0.6 * f + 0.8 * rng.standard_normal((n, p))  # correlated: slow re-weighting
    y = x[:, 0] - 0.8 * x[:, 3] + 0.6 * x[:, 7] + 0.5 * rng.standard_normal(n)
    groups = np.repeat(np.arange(4), 3).astype(np.int64)
    alpha = 0.5
    shape_kw = {"gamma": shape} if "mcp" in name else {"a": shape}
    call = getattr(core, name)
    xc, yc = centred(x, y)
    coefs, _, lambdas, info = call(x, y, groups, n_lambdas=30, **shape_kw)
    conv = np.array(info["outer_converged"])
    assert conv.mean() >= 0.5  # (the share at the defaults is measured in bench/)
    for k in np.flatnonzero(conv):
        assert stationarity(name, xc, yc, coefs[k], groups, lambdas[k], shape, alpha) \
            <= 1e-3 * lambdas[k], k
    for max_outer in (1, 3):
        short = call(x, y, groups, n_lambdas=30, max_outer=max_outer, **shape_kw)[3]
        assert max(short["outer_iters"]) <= max_outer
    grid = lambdas[::6]
    tight = call(x, y, groups, lambdas=grid, tol=1e-12, max_iter=100000, max_outer=500,
                 outer_tol=1e-12, **shape_kw)
    assert all(tight[3]["outer_converged"])
    ref = plain_reweighting_path(name, xc, yc, groups, grid, shape, alpha)
    np.testing.assert_allclose(tight[0], ref, atol=1e-7)


def raw_unit_data(n=150, seed=7):
    """Tall data in the columns' own units: age (years), income (money), tenure (days), a 0/1
    flag (spread 0.5: its coordinate problem under MCP is not convex, 1 / L_j = 4 > gamma) and
    two draws correlated with income; y in money."""
    rng = np.random.default_rng(seed)
    age = rng.uniform(20, 70, n)
    income = 2.0e4 + 800.0 * age + 1.5e4 * rng.standard_normal(n)
    days = rng.integers(0, 3650, n).astype(float)
    flag = (rng.random(n) < 0.5).astype(float)
    z1 = income / 1e4 + rng.standard_normal(n)
    z2 = 0.5 * z1 + rng.standard_normal(n)
    x = np.column_stack([age, income, days, flag, z1, z2])
    y = 120.0 * age + 0.05 * income + 900.0 * flag + 2e3 * rng.standard_normal(n)
    return x, y


@pytest.mark.parametrize("group_name,scalar_name,shape_kw", [
    ("solve_group_mcp_ls_path", "solve_mcp_ls_path", {"gamma": 3.0}),
    ("solve_group_scad_ls_path", "solve_scad_ls_path", {"a": 3.7})])
def test_singleton_group_paths_are_the_scalar_paths_on_tall_raw_data(core, group_name,
                                                                    scalar_name, shape_kw):
    """One feature per group is the scalar MCP / SCAD problem: on tall data in raw units (the
    group path then runs on the Cholesky factor of X^T X) the path is the scalar path's and the
    CSC path's (which runs on X itself, with the same objectives), and every lambda is a
    stationary point."""
    import scipy.sparse as sp
    x, y = raw_unit_data()
    n, p = x.shape
    groups = np.arange(p, dtype=np.int64)
    tight = dict(tol=1e-12, max_iter=100000)
    coefs, icpt, lambdas, info = getattr(core, group_name)(
        x, y, groups, n_lambdas=25, max_outer=200, outer_tol=1e-12, **tight, **shape_kw)
    assert all(info["outer_converged"])
    ref, ref_icpt, ref_lambdas, ref_info = getattr(core, scalar_name)(
        x, y, lambdas=lambdas, **tight, **shape_kw)
    assert all(ref_info["converged"])
    scale = x.std(axis=0)  # compared in units of each column's spread
    np.testing.assert_allclose(coefs * scale, ref * scale, atol=1e-6 * np.abs(y).std())
    np.testing.assert_allclose(icpt, ref_icpt, rtol=1e-9, atol=1e-6 * np.abs(y).std())
    c = sp.csc_matrix(x)
    csc = getattr(core, group_name + "_sparse")(
        c.data, c.indices.astype(np.int64), c.indptr.astype(np.int64), n, p, y, groups,
        lambdas=lambdas, max_outer=200, outer_tol=1e-12, **tight, **shape_kw)
    assert all(csc[3]["outer_converged"])
    np.testing.assert_allclose(coefs * scale, csc[0] * scale, atol=1e-6 * np.abs(y).std())
    np.testing.assert_allclose(info["final_objs"], csc[3]["final_objs"], rtol=1e-9)
    xc, yc = centred(x, y)
    shape = next(iter(shape_kw.values()))
    for k, lam in enumerate(lambdas):
        assert stationarity(group_name, xc, yc, coefs[k], groups, lam, shape, 0.5) <= 1e-8 * lam, k
