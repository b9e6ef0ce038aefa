"""Logistic path functions: optimality conditions of the mean logistic loss + lambda * penalty at
every lambda on the caller's scale, the lasso limit against scikit-learn, and agreement of the
dense, CSC, memory-mapped and chunked intakes, on raw columns too (the default grid and edge
cases: test_logistic_grid.py; the checks: test_logistic_checks.py)."""
import numpy as np
import pytest

from dunmo_glm import _core
from glm_reference import l1_logistic_regression
from helpers import FLAGS, FLAG_IDS, csc_args, penalty_slope, solved_problem, write_matrix
from logistic_common import GROUPS, logistic_data

TIGHT = dict(tol=1e-12, max_iter=100000, outer_tol=1e-12, max_outer=200)


def logistic_gradient(z, y, b, sw=None):
    mu = 1.0 / (1.0 + np.exp(-(z @ b)))
    r = mu - y if sw is None else sw * (mu - y)
    return z.T @ r / len(y)


def scalar_kkt(kind, shape, g, b, lam_w):
    worst = 0.0
    for gj, bj, lj in zip(g, b, lam_w):
        if lj == 0.0 or bj != 0.0:
            worst = max(worst, abs(gj + (penalty_slope(kind, bj, lj, shape) if lj else 0.0)))
        else:
            worst = max(worst, abs(gj) - lj)
    return worst


def sparse_group_kkt(g, b, members, lam, alpha, gw, cw):
    """KKT of lam * (alpha sum_j cw_j |b_j| + (1 - alpha) sum_g gw_g ||b_g||) (group lasso:
    alpha 0) with gradient g."""
    worst = 0.0
    for k, idx in enumerate(members):
        gg, bg, c = g[idx], b[idx], lam * alpha * cw[idx]
        if not bg.any():
            soft = np.sign(gg) * np.maximum(np.abs(gg) - c, 0.0)
            worst = max(worst, np.linalg.norm(soft) - lam * (1 - alpha) * gw[k])
            continue
        nrm = np.linalg.norm(bg)
        for gj, bj, cj in zip(gg, bg, c):
            if bj == 0.0:
                worst = max(worst, abs(gj) - cj)
            else:
                slope = cj * np.sign(bj) + lam * (1 - alpha) * gw[k] * bj / nrm
                worst = max(worst, abs(gj + slope))
    return worst


def scad_factor(u, tau, a):
    """1 up to tau, (a - u / tau) / (a - 1) up to a * tau, 0 above."""
    safe = np.where(tau > 0, tau, 1.0)
    return np.where(u <= tau, 1.0, np.where(u <= a * tau, (a - u / safe) / (a - 1), 0.0))


def surrogate_weights(kind, b, members, lam, alpha, gw, cw, shape):
    """The re-weighted (group, coordinate) weights of the local linear approximation at b."""
    norms = np.array([np.linalg.norm(b[idx]) for idx in members])
    if kind == "group_mcp":
        return np.maximum(gw - norms / (lam * shape), 0.0), cw
    if kind == "sparse_group_mcp":
        return (np.maximum(gw - norms / (shape * lam * (1 - alpha)), 0.0),
                np.maximum(cw - np.abs(b) / (shape * lam * alpha), 0.0))
    return (gw * scad_factor(norms, lam * (1 - alpha) * gw, shape) * (gw > 0),
            cw * scad_factor(np.abs(b), lam * alpha * cw, shape) * (cw > 0))


# ---- optimality at every lambda ---------------------------------------------------------------

@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("kind,shape", [("mcp", 3.0), ("scad", 3.7), ("mcp", 1.5)])
@pytest.mark.parametrize("weighted", [False, True])
def test_scalar_paths_meet_the_kkt_conditions(kind, shape, weighted, flags):
    x, y = logistic_data()
    n, p = x.shape
    weights = np.array([1.0, 0.5, 2.0, 0.0, 1.5, 1.0])
    kw = dict(weights=weights, n_lambdas=12, lambda_min_ratio=0.02, **TIGHT, **flags)
    sw = np.random.default_rng(5).uniform(0.0, 2.0, n) if weighted else None
    if weighted:
        kw["sample_weights"] = sw
    func = getattr(_core, f"solve_logistic_{kind}_path")
    coefs, intercepts, lambdas, info = func(x, y, **{"gamma" if kind == "mcp" else "a": shape},
                                            **kw)
    assert list(info) == ["outer_iters", "outer_converged", "inner_iters", "final_losses"]
    assert all(info["outer_converged"])
    if not flags["fit_intercept"]:
        np.testing.assert_array_equal(intercepts, 0.0)
    for k, lam in enumerate(lambdas):
        z, b, s = solved_problem(x, coefs[k], intercepts[k], **flags)
        lam_w = lam * weights / s
        if flags["fit_intercept"]:
            lam_w = np.append(lam_w, 0.0)
        g = logistic_gradient(z, y, b, sw)
        assert scalar_kkt(kind, shape, g, b, lam_w) < 1e-7, k
        mu = 1.0 / (1.0 + np.exp(-(z @ b)))
        losses = -(y * np.log(mu) + (1 - y) * np.log1p(-mu))
        assert info["final_losses"][k] == pytest.approx(
            np.mean(losses if sw is None else sw * losses), rel=1e-10)


GROUP_KINDS = {
    "group_lasso": (_core.solve_logistic_group_lasso_path, {}),
    "group_mcp": (_core.solve_logistic_group_mcp_path, dict(gamma=3.0)),
    "sparse_group_lasso": (_core.solve_logistic_sparse_group_lasso_path, dict(alpha=0.4)),
    "sparse_group_mcp": (_core.solve_logistic_sparse_group_mcp_path, dict(gamma=3.0, alpha=0.4)),
    "sparse_group_scad": (_core.solve_logistic_sparse_group_scad_path, dict(a=3.7, alpha=0.4)),
}


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("kind", list(GROUP_KINDS))
def test_group_paths_meet_the_kkt_conditions(kind, flags):
    x, y = logistic_data(seed=3)
    func, extra = GROUP_KINDS[kind]
    gw_caller = np.array([1.0, 0.5, 2.0])
    kw = dict(weights=gw_caller, n_lambdas=10, lambda_min_ratio=0.02, **TIGHT, **extra, **flags)
    cw_caller = np.ones(6)
    if kind.startswith("sparse_group_") and kind != "sparse_group_lasso":
        cw_caller = np.array([1.0, 2.0, 0.5, 1.0, 1.0, 0.0])
        kw["coord_weights"] = cw_caller
    coefs, intercepts, lambdas, info = func(x, y, GROUPS, **kw)
    assert all(info["outer_converged"])
    members = [np.flatnonzero(GROUPS == g) for g in range(3)]
    gw, cw = gw_caller, cw_caller
    if flags["fit_intercept"]:
        members.append(np.array([6]))
        gw, cw = np.append(gw, 0.0), np.append(cw, 0.0)
    alpha = extra.get("alpha", 0.0)
    for k, lam in enumerate(lambdas):
        z, b, _ = solved_problem(x, coefs[k], intercepts[k], **flags)
        g = logistic_gradient(z, y, b)
        gk, ck = gw, cw
        if kind in ("group_mcp", "sparse_group_mcp", "sparse_group_scad"):
            gk, ck = surrogate_weights(kind, b, members, lam, alpha, gw, cw,
                                       extra.get("gamma", extra.get("a")))
        assert sparse_group_kkt(g, b, members, lam, alpha, gk, ck) < 1e-7, k


def test_the_lasso_limit_matches_scikit_learn():
    x, y = logistic_data(n=60, p=5, seed=0)
    lambdas = np.array([0.08, 0.03, 0.01])
    coefs, intercepts, _, _ = _core.solve_logistic_mcp_path(x, y, gamma=1e12, lambdas=lambdas,
                                                            **TIGHT)
    for k, lam in enumerate(lambdas):
        ref = l1_logistic_regression(lam, len(y), solver="saga", tol=1e-12,
                                     max_iter=200000).fit(x, y)
        np.testing.assert_allclose(coefs[k], ref.coef_[0], atol=1e-6)
        assert intercepts[k] == pytest.approx(ref.intercept_[0], abs=1e-6)


# ---- one path, every intake -------------------------------------------------------------------

# the file forms hold working columns in memory within a budget: none, three of them (copies
# replaced as the working set moves), all
@pytest.mark.parametrize("budget", ["0", "1200", None], ids=["none", "three", "all"])
@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_every_intake_fits_the_same_path(tmp_path, monkeypatch, flags, budget):
    if budget is not None:
        monkeypatch.setenv("DUNMO_MEMORY_BUDGET", budget)
    x, y = logistic_data(n=50, p=5, seed=7)
    x[x < -0.5] = 0.0  # stored zeros for the CSC form
    n, p = x.shape
    weights = np.array([1.0, 2.0, 0.5, 1.0, 1.0])
    kw = dict(weights=weights, n_lambdas=8, lambda_min_ratio=0.05, tol=1e-11, outer_tol=1e-11,
              max_outer=100, **flags)
    ref = _core.solve_logistic_mcp_path(x, y, **kw)
    path = write_matrix(tmp_path / "x.bin", x)
    top, bottom = write_matrix(tmp_path / "a.bin", x[:20]), write_matrix(tmp_path / "b.bin", x[20:])
    fits = {
        "csc": _core.solve_logistic_mcp_path_sparse(*csc_args(x), y, **kw),
        "mmap": _core.solve_logistic_mcp_path_mmap(path, n, p, y, **kw),
        "chunked": _core.solve_logistic_mcp_path_chunked([(top, 20), (bottom, n - 20)], p, y,
                                                         **kw),
    }
    for name, fit in fits.items():
        for a, b in zip(ref[:3], fit[:3]):
            np.testing.assert_allclose(b, a, rtol=1e-8, atol=1e-9, err_msg=name)
    # binary32 files: the path of the rounded data
    x32 = x.astype(np.float32).astype(np.float64)
    ref32 = _core.solve_logistic_mcp_path(x32, y, **kw)
    f32 = write_matrix(tmp_path / "x32.bin", x, dtype="<f4")
    for fit in (_core.solve_logistic_mcp_path_mmap_f32(f32, n, p, y, **kw),
                _core.solve_logistic_mcp_path_chunked_f32([(f32, n)], p, y, **kw)):
        for a, b in zip(ref32[:3], fit[:3]):
            np.testing.assert_allclose(b, a, rtol=1e-8, atol=1e-9)


def raw_unit_data(n=300, seed=0):
    """Columns in their own units: a calendar year, an age in days, money near a million, a lab
    value stored for a third of the rows, a unit normal, a reading offset by 10 000 and a 0/1
    flag."""
    rng = np.random.default_rng(seed)
    x = np.column_stack([np.round(2000 + 12 * rng.standard_normal(n)),
                         np.round(15000 + 3000 * rng.standard_normal(n)),
                         np.round(1e6 + 2e5 * rng.standard_normal(n)),
                         np.where(rng.random(n) < 1 / 3, 8000 + 500 * rng.standard_normal(n), 0.0),
                         rng.standard_normal(n), 10000 + rng.standard_normal(n),
                         (rng.random(n) < 0.4).astype(float)])
    eta = ((x - x.mean(axis=0)) / x.std(axis=0)) @ np.array([0.6, -0.5, 0.4, 0.3, 0.5, 0.0, 0.4])
    return x, (rng.random(n) < 1 / (1 + np.exp(-eta))).astype(float)


# On raw columns the file forms fit the intercept as the dense and CSC forms do (beside a column
# far from zero their sweeps crawled along the pair: 0.76-0.91 of lambda converged at the
# defaults); with every working column read from the file or held in memory.
@pytest.mark.parametrize("money", [False, True], ids=["clinical", "money"])
@pytest.mark.parametrize("budget", ["0", None], ids=["none", "all"])
@pytest.mark.parametrize("form", ["mmap", "mmap_f32", "chunked", "chunked_f32"])
def test_file_forms_fit_raw_columns_as_the_dense_form(tmp_path, monkeypatch, form, budget, money):
    if budget is not None:
        monkeypatch.setenv("DUNMO_MEMORY_BUDGET", budget)
    x, y = raw_unit_data()
    if not money:
        x = np.delete(x, 2, axis=1)
    n, p = x.shape
    f32 = form.endswith("f32")
    dtype = "<f4" if f32 else "<f8"
    if f32:
        x = x.astype(np.float32).astype(np.float64)
    ref, ref_b0, lams, ref_info = _core.solve_logistic_mcp_path(x, y)
    assert all(ref_info["outer_converged"])
    if form.startswith("mmap"):
        fn = getattr(_core, "solve_logistic_mcp_path_" + form)
        coefs, b0, _, info = fn(write_matrix(tmp_path / "x.bin", x, dtype=dtype), n, p, y,
                                lambdas=lams)
    else:
        chunks = [(write_matrix(tmp_path / "a.bin", x[:120], dtype=dtype), 120),
                  (write_matrix(tmp_path / "b.bin", x[120:], dtype=dtype), n - 120)]
        coefs, b0, _, info = getattr(_core, "solve_logistic_mcp_path_" + form)(chunks, p, y,
                                                                               lambdas=lams)
    assert all(info["outer_converged"])
    sd = x.std(axis=0)
    scale = np.max(np.abs(ref) * sd)
    assert np.max(np.abs(coefs - ref) * sd) <= 1e-4 * scale
    # the intercepts on the caller's columns: one eta on the mean row
    np.testing.assert_allclose(b0 + coefs @ x.mean(axis=0), ref_b0 + ref @ x.mean(axis=0),
                               atol=1e-4)
    z = np.column_stack([x, np.ones(n)])
    for k, lam in enumerate(lams):
        b = np.append(coefs[k], b0[k])
        g = logistic_gradient(z, y, b)
        assert scalar_kkt("mcp", 3.0, g, b, lam * np.append(np.ones(p), 0.0)) <= 1e-3 * lam, k


def wide_raw_data(n=80, p=150, seed=1):
    """More raw columns than rows: calendar years, ages in days and money near a million."""
    rng = np.random.default_rng(seed)
    x = np.column_stack([np.round(2000 + 12 * rng.standard_normal((n, p // 3))),
                         np.round(15000 + 3000 * rng.standard_normal((n, p // 3))),
                         1e6 + 2e5 * rng.standard_normal((n, p - 2 * (p // 3)))])
    eta = ((x - x.mean(axis=0)) / x.std(axis=0))[:, :5] @ np.ones(5)
    return x, (rng.random(n) < 1 / (1 + np.exp(-eta))).astype(float)


# On a wide raw design the paths fit as though the columns were centred: the group lasso of
# single columns at tight settings converged at 0.75-0.84 of lambda (each first inner solve from
# lambda 81 on spent all of max_iter, a million sweeps over the path), MCP at the defaults 0.92;
# the same columns centred by hand 1.00 in a fortieth of the sweeps.
@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "csc"])
@pytest.mark.parametrize("name,kw", [
    ("group_lasso", dict(tol=1e-12, max_iter=20000, max_outer=300)), ("mcp", {})],
    ids=["group_lasso-tight", "mcp"])
def test_wide_raw_columns_fit_as_though_centred(name, kw, sparse):
    x, y = wide_raw_data()
    n, p = x.shape
    lead = (np.arange(p),) if name == "group_lasso" else ()
    fn = getattr(_core, f"solve_logistic_{name}_path" + ("_sparse" if sparse else ""))
    call = lambda a, **more: fn(*(csc_args(a) if sparse else (a,)), y, *lead, **kw, **more)
    coefs, b0, lams, info = call(x)
    mean = x.mean(axis=0)
    ref, ref_b0, _, ref_info = call(x - mean, lambdas=lams)
    assert all(ref_info["outer_converged"])
    assert all(info["outer_converged"])
    sd = x.std(axis=0)
    assert np.max(np.abs(coefs - ref) * sd) <= 1e-6 * np.max(np.abs(ref) * sd)
    np.testing.assert_allclose(b0 + coefs @ mean, ref_b0, atol=1e-6)
    z = np.column_stack([x, np.ones(n)])
    for k, lam in enumerate(lams):
        b = np.append(coefs[k], b0[k])
        g = logistic_gradient(z, y, b)
        assert scalar_kkt("mcp", 3.0 if name == "mcp" else 1e300, g, b,
                          lam * np.append(np.ones(p), 0.0)) <= 1e-3 * lam, k


@pytest.mark.parametrize("name", ["mcp", "scad", "group_lasso", "group_mcp",
                                  "sparse_group_lasso", "sparse_group_mcp",
                                  "sparse_group_scad"])
def test_dense_and_csc_forms_agree(name):
    x, y = logistic_data(n=40, p=6, seed=11)
    x[np.abs(x) < 0.4] = 0.0
    lead = () if name in ("mcp", "scad") else (GROUPS,)
    kw = dict(n_lambdas=6, lambda_min_ratio=0.05, standardize_x=True, tol=1e-11,
              outer_tol=1e-11, max_outer=100)
    dense = getattr(_core, f"solve_logistic_{name}_path")(x, y, *lead, **kw)
    sparse = getattr(_core, f"solve_logistic_{name}_path_sparse")(*csc_args(x), y, *lead, **kw)
    for a, b in zip(dense[:3], sparse[:3]):
        np.testing.assert_allclose(b, a, rtol=1e-8, atol=1e-9)
    # the forms differ by rounding, which an extrapolated inner step can magnify into one
    # outer iteration more or less, a stationarity read at the tolerance into one more, and an
    # extrapolated re-weighting (taken or refused on a comparison of objectives) into a few
    outer_d, outer_s = dense[3]["outer_iters"], sparse[3]["outer_iters"]
    slack = 3 if "mcp" in name or "scad" in name else 2
    assert all(abs(a - b) <= slack for a, b in zip(outer_d, outer_s)), (outer_d, outer_s)


@pytest.mark.parametrize("standardize_x", [False, True])
@pytest.mark.parametrize("groups", [np.arange(12), np.array([0, 0, 1, 2, 2, 2, 3, 4, 5, 5, 6, 7])],
                         ids=["one_per_feature", "mixed_sizes"])
def test_csc_group_lasso_matches_dense(standardize_x, groups):
    # mostly empty columns, one of them with no entry at all: gradients, updates and the
    # weighted curvature of each group are read from the stored entries only
    x, y = logistic_data(n=50, p=12, seed=12)
    x[np.random.default_rng(3).uniform(size=x.shape) < 0.75] = 0.0
    x[:, 5] = 0.0
    groups = groups.astype(np.int64)
    kw = dict(n_lambdas=8, lambda_min_ratio=0.02, standardize_x=standardize_x, tol=1e-11,
              outer_tol=1e-11, max_outer=100)
    dense = _core.solve_logistic_group_lasso_path(x, y, groups, **kw)
    sparse = _core.solve_logistic_group_lasso_path_sparse(*csc_args(x), y, groups, **kw)
    assert np.count_nonzero(dense[0][-1]) >= 4
    for a, b in zip(dense[:3], sparse[:3]):
        np.testing.assert_allclose(b, a, rtol=1e-8, atol=1e-9)
    if groups[5] not in np.delete(groups, 5):  # a group of the empty column alone
        assert np.all(sparse[0][:, 5] == 0.0)
