"""Dense least-squares re-weighted group and sparse-group paths (MCP, SCAD): fixed points of the
re-weighting, edge cases, stationary points of the nonconvex problem, the same path as plain
re-weighting, and singleton groups as the scalar paths on raw data."""
import numpy as np
import pytest

from ls_group_common import (LLA_FUNCS, SPARSE_LLA, centred, converged_lambdas, group_data,
                             group_kkt, sparse_group_kkt)


@pytest.fixture
def data():
    return group_data()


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
