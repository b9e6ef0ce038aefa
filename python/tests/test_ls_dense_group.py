"""Dense least-squares group, sparse-group and bridge paths: optimality (KKT) of the returned
convex paths on the centred data, agreement with scikit-learn's lasso, lambda_max and the
mapping back to the caller's scale, the parallel solver, and fork safety."""
import os
import subprocess
import sys

import numpy as np
import pytest
from sklearn.linear_model import Lasso

from helpers import regression_data
from ls_group_common import (GROUP_FUNCS, LLA_FUNCS, centred, group_data, group_kkt)


@pytest.fixture
def data():
    return group_data()


# ---- results ------------------------------------------------------------------------------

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
