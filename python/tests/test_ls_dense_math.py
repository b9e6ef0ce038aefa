"""The dense least-squares fits against their optimality conditions and independent solvers."""
import numpy as np
import pytest
from scipy.optimize import minimize
from sklearn.linear_model import lasso_path

from helpers import kkt_violation, regression_data
from dunmo_glm import _core

SHAPE = {"mcp": 3.0, "scad": 3.7, "enet": 0.6}
FUNC = {"mcp": _core.solve_mcp_ls_path, "scad": _core.solve_scad_ls_path,
        "enet": _core.solve_elastic_net_ls_path}
SHAPE_ARG = {"mcp": "gamma", "scad": "a", "enet": "alpha"}


def prepared(x, y, fit_intercept, standardize_x):
    """The centred (and scaled) data of the centering convention and the column scales that
    map its coefficients to the caller's."""
    sd = x.std(axis=0)
    scale = np.where(standardize_x & (sd > 0), sd, 1.0)
    z = ((x - x.mean(axis=0)) if fit_intercept else x) / scale
    return z, (y - y.mean()) if fit_intercept else y, scale


CASES = [
    dict(fit_intercept=True, standardize_x=False),
    dict(fit_intercept=False, standardize_x=False),
    dict(fit_intercept=True, standardize_x=True),
    dict(fit_intercept=False, standardize_x=True),
    dict(fit_intercept=True, sample_weights=True),
    dict(fit_intercept=False, sample_weights=True),
]


@pytest.mark.parametrize("kind", ["mcp", "scad", "enet"])
@pytest.mark.parametrize("case", CASES, ids=lambda c: "-".join(f"{k}={v}" for k, v in c.items()))
def test_kkt_at_every_lambda_on_the_callers_scale(kind, case):
    x, y = regression_data(n=50, p=12, seed=3)
    x[:, 5] = 2.5  # a constant column: deviation 0, left unscaled
    n, p = x.shape
    weights = np.linspace(0.5, 1.5, p)
    weights[7] = 0.0  # an unpenalized feature
    fit_intercept = case["fit_intercept"]
    standardize_x = case.get("standardize_x", False)
    sw = np.random.default_rng(1).uniform(0.2, 2.0, n) if case.get("sample_weights") else None
    kw = dict(weights=weights, n_lambdas=15, lambda_min_ratio=1e-2, tol=1e-10, max_iter=5000,
              fit_intercept=fit_intercept, standardize_x=standardize_x)
    if sw is not None:
        kw["sample_weights"] = sw
    coefs, intercepts, lambdas, info = FUNC[kind](x, y, **{SHAPE_ARG[kind]: SHAPE[kind]}, **kw)
    assert all(info["converged"])
    assert np.all(np.diff(lambdas) < 0) and lambdas[-1] == pytest.approx(lambdas[0] * 1e-2)
    shape = SHAPE[kind]
    for k, lam in enumerate(lambdas):
        beta, b0 = coefs[k], intercepts[k]
        r = y - b0 - x @ beta  # residual on the caller's scale
        if sw is None:
            if fit_intercept:
                assert b0 == pytest.approx(y.mean() - x.mean(axis=0) @ beta, abs=1e-12)
            else:
                assert b0 == 0.0
            # MCP and SCAD fit on the scaled columns; the elastic net's model is the caller's
            z, _, scale = prepared(x, y, fit_intercept, standardize_x and kind != "enet")
            viol = kkt_violation(kind, shape, z, r, beta * scale, lam * (weights / scale))
        else:
            z = np.column_stack([x, np.ones(n)]) if fit_intercept else x
            w = np.append(weights, 0.0) if fit_intercept else weights
            full = np.append(beta, b0) if fit_intercept else beta
            if not fit_intercept:
                assert b0 == 0.0
            viol = kkt_violation(kind, shape, z, r, full, lam * w, sw)
        assert viol < 1e-7 * max(1.0, lambdas[0]), (k, lam, viol)


def test_the_grid_starts_where_every_penalized_coefficient_vanishes():
    x, y = regression_data(n=40, p=6, seed=5)
    for kind in ["mcp", "scad", "enet"]:
        coefs, _, lambdas, _ = FUNC[kind](x, y, **{SHAPE_ARG[kind]: SHAPE[kind]}, n_lambdas=5)
        # at lambda_max the binding feature sits exactly on the threshold: zero up to rounding
        assert np.all(np.abs(coefs[0]) < 1e-12) and np.any(np.abs(coefs[1]) > 1e-6)
    # lambda_max is taken with alpha * weights: halving alpha doubles it
    l1 = _core.solve_elastic_net_ls_path(x, y, alpha=1.0, n_lambdas=3)[2][0]
    l2 = _core.solve_elastic_net_ls_path(x, y, alpha=0.5, n_lambdas=3)[2][0]
    assert l2 == pytest.approx(2 * l1, rel=1e-12)
    xc, yc = x - x.mean(axis=0), y - y.mean()
    assert l1 == pytest.approx(np.max(np.abs(xc.T @ yc)) / len(y), rel=1e-12)


@pytest.mark.parametrize("standardize_x", [False, True])
def test_lasso_agrees_with_scikit_learn_on_the_same_grid(standardize_x):
    # standardize_x divides the penalty weights by the column scales too, so the lasso penalty
    # stays lambda * sum |beta_j| on the caller's scale and the path does not depend on it
    x, y = regression_data(n=60, p=15, seed=7, noise=0.5)
    coefs, intercepts, lambdas, info = _core.solve_elastic_net_ls_path(
        x, y, alpha=1.0, n_lambdas=20, lambda_min_ratio=1e-3, tol=1e-12, max_iter=10000,
        standardize_x=standardize_x)
    assert all(info["converged"])
    xc, yc = x - x.mean(axis=0), y - y.mean()
    alphas, ref, _ = lasso_path(xc, yc, alphas=lambdas, tol=1e-14, max_iter=100000)
    np.testing.assert_allclose(alphas, lambdas)
    assert lambdas[0] == pytest.approx(np.max(np.abs(xc.T @ yc)) / len(y), rel=1e-12)
    np.testing.assert_allclose(coefs, ref.T, atol=1e-6)
    np.testing.assert_allclose(intercepts, y.mean() - x.mean(axis=0) @ coefs.T, atol=1e-12)


def test_lasso_with_sample_weights_agrees_with_scikit_learn():
    # sum_i s_i r_i^2 / (2n): scikit-learn rescales sample weights to sum to n, so give it
    # weights that already do
    x, y = regression_data(n=40, p=8, seed=9, noise=0.3)
    sw = np.random.default_rng(2).uniform(0.5, 1.5, len(y))
    sw *= len(y) / sw.sum()
    from sklearn.linear_model import Lasso
    coefs, intercepts, lambdas, _ = _core.solve_elastic_net_ls_path(
        x, y, alpha=1.0, sample_weights=sw, n_lambdas=8, tol=1e-12, max_iter=10000)
    for k in range(1, len(lambdas)):
        m = Lasso(alpha=lambdas[k], tol=1e-14, max_iter=100000).fit(x, y, sample_weight=sw)
        np.testing.assert_allclose(coefs[k], m.coef_, atol=1e-6)
        assert intercepts[k] == pytest.approx(m.intercept_, abs=1e-6)


def single_objective(kind, x, y, lam, shape, weights):
    def pen(b):
        u = np.abs(b)
        lj = lam * weights
        if kind == "mcp":
            return np.sum(np.where(u <= shape * lj, lj * u - u**2 / (2 * shape),
                                   0.5 * shape * lj**2))
        return np.sum(np.where(u <= lj, lj * u,
                               np.where(u <= shape * lj,
                                        (2 * shape * lj * u - u**2 - lj**2) / (2 * (shape - 1)),
                                        0.5 * (shape + 1) * lj**2)))
    n = len(y)
    return lambda b: np.sum((y - x @ b) ** 2) / (2 * n) + pen(b)


@pytest.mark.parametrize("kind,shape", [("mcp", 3.0), ("scad", 3.7), ("mcp", 1.5)])
@pytest.mark.parametrize("lam", [0.05, 0.3, 1.0])
def test_single_lambda_fit_is_the_minimiser(kind, shape, lam):
    # columns close to orthonormal (x.T x / n ~ I) keep the problem convex: one minimiser
    rng = np.random.default_rng(11)
    n = 30
    x, _ = np.linalg.qr(rng.standard_normal((n, 3)))
    x = x * np.sqrt(n) @ np.array([[1.0, 0.1, 0.0], [0.0, 1.0, 0.1], [0.0, 0.0, 1.0]])
    y = x @ np.array([1.2, -0.4, 0.05]) + 0.1 * rng.standard_normal(n)
    weights = np.array([1.0, 0.5, 2.0])
    func = _core.solve_mcp_ls if kind == "mcp" else _core.solve_scad_ls
    coefs, info = func(x, y, lam, shape, weights=weights, tol=1e-12, max_iter=10000)
    assert info["converged"]
    f = single_objective(kind, x, y, lam, shape, weights)
    assert info["final_obj"] == pytest.approx(f(coefs), rel=1e-10, abs=1e-12)
    best = min((minimize(f, start, method="Powell", options=dict(xtol=1e-10, ftol=1e-14))
                for start in [np.zeros(3), coefs + 0.3, np.linalg.lstsq(x, y, rcond=None)[0]]),
               key=lambda res: res.fun)
    assert f(coefs) <= best.fun + 1e-10
    np.testing.assert_allclose(coefs, best.x, atol=1e-5)


def test_single_lambda_limits():
    x, y = regression_data(n=20, p=4)
    coefs, info = _core.solve_mcp_ls(x, y, 0.1, 3.0, max_iter=0)
    assert np.all(coefs == 0) and info == {"iter": 0, "converged": False, "final_obj": 0.0}
    coefs, info = _core.solve_scad_ls(np.zeros((5, 0)), np.ones(5), 0.1, 3.7)
    assert coefs.shape == (0,) and info["iter"] == 0 and info["converged"] is True
    # lambda 0: plain least squares
    coefs, info = _core.solve_mcp_ls(x, y, 0.0, 3.0, tol=1e-14, max_iter=100000)
    np.testing.assert_allclose(coefs, np.linalg.lstsq(x, y, rcond=None)[0], atol=1e-8)


def test_acceleration_settings_reach_the_same_path():
    x, y = regression_data(n=50, p=10, seed=4)
    ref = _core.solve_mcp_ls_path(x, y, n_lambdas=10, tol=1e-12, max_iter=10000)[0]
    for acc in [None, 0, 1, 3]:
        got = _core.solve_mcp_ls_path(x, y, n_lambdas=10, tol=1e-12, max_iter=10000,
                                      acceleration=acc)[0]
        np.testing.assert_allclose(got, ref, atol=1e-8)


@pytest.mark.parametrize("screening", ["off", "strong", "gap_safe"])
def test_screening_rules_reach_the_same_path(screening):
    x, y = regression_data(n=50, p=30, seed=6)
    ref = _core.solve_elastic_net_ls_path(x, y, alpha=1.0, n_lambdas=10, tol=1e-12,
                                          max_iter=10000, screening="off")[0]
    got = _core.solve_elastic_net_ls_path(x, y, alpha=1.0, n_lambdas=10, tol=1e-12,
                                          max_iter=10000, screening=screening)[0]
    np.testing.assert_allclose(got, ref, atol=1e-8)


def test_non_finite_and_degenerate_inputs_end():
    x, y = regression_data(n=20, p=4)
    given = dict(lambdas=np.array([0.1, 0.01]))
    for xx, yy, kw in [
        (np.where(np.eye(20, 4) > 0, np.nan, x), y, given),
        (x, np.full(20, np.inf), given),
        (x, np.full(20, 3.0), {}),  # constant response: lambda_max 0
        (np.zeros((0, 4)), np.zeros(0), {}),
        (x, y, dict(tol=-1.0, max_iter=5)),
    ]:
        out = _core.solve_mcp_ls_path(xx, yy, **{"n_lambdas": 4, **kw})
        assert out[0].shape[1] == 4
    # non-finite data has no lambda_max to start a grid from
    for xx, yy in [(np.where(np.eye(20, 4) > 0, np.nan, x), y), (x, np.full(20, np.inf))]:
        with pytest.raises(ValueError, match="^lambda_max is not finite: "):
            _core.solve_mcp_ls_path(xx, yy, n_lambdas=4)


def test_sizes_beyond_memory_are_refused_cleanly():
    x, y = regression_data(n=20, p=4)
    for n_lambdas in [2**62, 2**64 - 1]:
        with pytest.raises((MemoryError, ValueError)):
            _core.solve_mcp_ls_path(x, y, n_lambdas=n_lambdas)
    # a zero-stride view whose copy would need 2**53 bytes
    huge = np.lib.stride_tricks.as_strided(np.ones(1), (2**20, 2**30), (0, 0))
    with pytest.raises(MemoryError):
        _core.solve_mcp_ls(huge, np.ones(2**20), 0.1, 3.0)
    assert _core.solve_mcp_ls(x, y, 0.1, 3.0)[1]["converged"]


@pytest.mark.parametrize("kind", ["mcp", "scad", "enet"])
@pytest.mark.parametrize("fit_intercept,standardize_x,sample_weights", [
    (True, False, False), (False, False, False), (True, True, False), (False, True, False),
    (True, False, True), (False, False, True)])
def test_lambda_max_sees_the_prepared_weights(kind, fit_intercept, standardize_x,
                                              sample_weights):
    """The generated grid starts at the largest |gradient_j| / weight_j at the null model of
    the problem actually fitted, where the unpenalized coefficients (feature 3 of weight 0, and
    the intercept column with sample weights) are fitted and the others are zero: centred data
    and weights divided by the column scales without sample weights; the weighted response
    with them; alpha * weights for the elastic net."""
    x, y = regression_data(n=30, p=7, seed=8)
    x[:, 2] = 1.5  # constant column: scale 0, weight kept
    n = len(y)
    weights = np.array([1.0, 0.5, 2.0, 0.0, 1.5, 0.7, 3.0])
    shape = SHAPE[kind]
    kw = dict(weights=weights, n_lambdas=4, fit_intercept=fit_intercept,
              standardize_x=standardize_x, **{SHAPE_ARG[kind]: shape})
    if sample_weights:
        sw = np.random.default_rng(3).uniform(0.0, 2.0, n)
        z, yc, w = x, y, weights
        free = x[:, [3]] if not fit_intercept else np.column_stack([x[:, 3], np.ones(n)])
        kw["sample_weights"] = sw
    else:
        sw = np.ones(n)
        z, yc, scale = prepared(x, y, fit_intercept, standardize_x)
        free = z[:, [3]]
        w = weights / scale
    root = np.sqrt(sw)
    fitted = free @ np.linalg.lstsq(root[:, None] * free, root * yc, rcond=None)[0]
    grad = np.abs(z.T @ (sw * (yc - fitted))) / n
    if kind == "enet":
        w = shape * w
    pen = w > 0
    expected = np.max(grad[pen] / w[pen])
    lambdas = FUNC[kind](x, y, **kw)[2]
    assert lambdas[0] == pytest.approx(expected, rel=1e-10)
    assert lambdas[-1] == pytest.approx(expected * 1e-3, rel=1e-10)


@pytest.mark.parametrize("screening", ["strong", "gap_safe"])
def test_converged_means_the_lambda_meets_the_tolerance(screening):
    # a wide lasso path on which, at the small lambdas, the working-set solves stop at
    # max_iter (100 sweeps) while the path's own test (duality gap below tol^2) already holds:
    # converged is that certificate, and every certified lambda is optimal to the tolerance
    rng = np.random.default_rng(15)
    n, p = 50, 400
    x = rng.standard_normal((n, p))
    beta = np.zeros(p)
    beta[:10] = rng.standard_normal(10)
    y = x @ beta + 0.5 * rng.standard_normal(n)
    coefs, b0, lambdas, info = _core.solve_elastic_net_ls_path(x, y, alpha=1.0,
                                                               screening=screening)
    assert max(info["iters"]) == 100  # some last solves ended at max_iter
    assert all(info["converged"])
    z = x - x.mean(axis=0)
    for k, lam in enumerate(lambdas):
        r = y - b0[k] - x @ coefs[k]
        assert kkt_violation("enet", 1.0, z, r, coefs[k], lam * np.ones(p)) < 1e-5, k


@pytest.mark.parametrize("kind", ["mcp", "scad", "enet"])
@pytest.mark.parametrize("fit_intercept,standardize_x", [(True, False), (True, True),
                                                         (False, False)])
def test_tall_data_with_few_entering_features(kind, fit_intercept, standardize_x):
    # many rows, 40 of 300 features with an effect, lambdas down to a tenth of the largest: the
    # fit takes the Gram columns of the features that enter; unit sample weights take the
    # plain route to the same path
    rng = np.random.default_rng(11)
    n, p = 2400, 300
    x = rng.standard_normal((n, p)) * rng.uniform(0.5, 2.0, p) + rng.uniform(-1, 1, p)
    beta = np.zeros(p)
    beta[rng.choice(p, 40, replace=False)] = rng.choice([-0.5, 0.5], 40)
    y = x @ beta + rng.standard_normal(n) + 2.0
    weights = rng.uniform(0.5, 1.5, p)
    weights[[3, 17]] = 0.0  # unpenalized features
    kw = dict(weights=weights, n_lambdas=12, lambda_min_ratio=0.1, tol=1e-10, max_iter=10000,
              fit_intercept=fit_intercept, standardize_x=standardize_x,
              **{SHAPE_ARG[kind]: SHAPE[kind]})
    coefs, intercepts, lambdas, info = FUNC[kind](x, y, **kw)
    assert all(info["converged"])
    assert np.count_nonzero(coefs[-1]) > 32
    # (the weighted route scales nothing: it gets the scaled columns and weights; the elastic
    # net's model does not depend on the scaling)
    z, _, scale = prepared(x, y, fit_intercept, standardize_x and kind != "enet")
    kw.update(weights=weights / scale, standardize_x=False)
    ref, ref_b0, ref_lams, _ = FUNC[kind](x / scale, y, sample_weights=np.ones(n), **kw)
    np.testing.assert_allclose(lambdas, ref_lams, rtol=1e-12)
    np.testing.assert_allclose(coefs, ref / scale, atol=1e-7)
    np.testing.assert_allclose(intercepts, ref_b0, atol=1e-7)
    for k, lam in enumerate(lambdas):
        r = y - intercepts[k] - x @ coefs[k]
        viol = kkt_violation(kind, SHAPE[kind], z, r, coefs[k] * scale,
                             lam * (weights / scale))
        assert viol < 1e-7 * max(1.0, lambdas[0]), (k, lam, viol)


@pytest.mark.parametrize("tol", [1e-1, 1.0])
@pytest.mark.parametrize("grid", [[0.3, 0.1, 0.03], [0.05]], ids=["three", "one"])
def test_a_loose_tolerance_on_a_grid_below_lambda_max_meets_the_conditions(tol, grid):
    # many small effects and a caller's grid starting far below lambda_max: features whose
    # step is below a loose tol still violate their conditions by many lambdas. They must join
    # the working set (they once never did: every lambda spent its 100 checks, unconverged)
    rng = np.random.default_rng(3)
    n, p = 80, 600
    x = rng.standard_normal((n, p))
    y = x @ (0.1 * rng.standard_normal(p)) + 0.1 * rng.standard_normal(n)
    z = x - x.mean(axis=0)
    lam_max = np.abs(z.T @ (y - y.mean())).max() / n
    coefs, b0, lambdas, info = _core.solve_elastic_net_ls_path(
        x, y, alpha=1.0, tol=tol, lambdas=lam_max * np.array(grid))
    assert all(info["converged"])
    for k, lam in enumerate(lambdas):
        r = y - b0[k] - x @ coefs[k]
        assert kkt_violation("enet", 1.0, z, r, coefs[k], lam * np.ones(p)) <= 1e-3 * lam, k


@pytest.mark.parametrize("alpha", [1.0, 0.5])
@pytest.mark.parametrize("sample_weights", [False, True])
def test_wide_paths_meet_the_conditions_at_every_feature(alpha, sample_weights):
    # a wide path on raw columns of disparate scales: its checks read only the columns whose
    # bound from the last checks leaves them in doubt, so every unread zero must truly be one
    rng = np.random.default_rng(21)
    n, p = 60, 900
    scale = np.exp(rng.uniform(-2.0, 3.0, p))
    x = (rng.standard_normal((n, p)) + rng.uniform(-1.0, 1.0, p)) * scale
    beta = np.zeros(p)
    idx = rng.choice(p, 25, replace=False)
    beta[idx] = rng.standard_normal(25) / scale[idx]
    y = 40.0 * (x @ beta + 0.5 * rng.standard_normal(n)) + 7.0
    weights = rng.uniform(0.5, 2.0, p)
    sw = rng.uniform(0.2, 2.0, n) if sample_weights else None
    kw = dict(weights=weights, n_lambdas=60, lambda_min_ratio=1e-2, tol=1e-9, max_iter=10000)
    if sw is not None:
        kw["sample_weights"] = sw
    coefs, b0, lambdas, info = _core.solve_elastic_net_ls_path(x, y, alpha=alpha, **kw)
    assert all(info["converged"])
    m = np.average(x, axis=0, weights=sw)
    for k, lam in enumerate(lambdas):
        r = y - b0[k] - x @ coefs[k]
        viol = kkt_violation("enet", alpha, x - m, r, coefs[k], lam * weights, sw)
        assert viol <= 1e-3 * lam * weights.min(), (k, viol / lam)
