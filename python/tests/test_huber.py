"""The Huber MCP and SCAD paths: least squares for a huge threshold, resistance to gross
outliers against an independent scipy fit, the optimality conditions of the mean Huber loss
plus the penalty on the caller's scale, and the order and texts of the checks."""
import numpy as np
import pytest
from scipy.optimize import minimize

from helpers import intercept_column_kkt, internal_error, regression_data
from dunmo_glm import _core

FUNCS = {"mcp": (_core.solve_huber_mcp_path, "gamma", 3.0),
         "scad": (_core.solve_huber_scad_path, "a", 3.7)}
TIGHT = dict(tol=1e-13, max_iter=100000, outer_tol=1e-11, max_outer=200)
DELTA_TEXT = "^Huber delta must be a positive finite number$"


def huber_psi(r, delta):
    return np.clip(r, -delta, delta)


def huber_mean_loss(r, delta, sw=None):
    a = np.abs(r)
    rho = np.where(a <= delta, 0.5 * r * r, delta * (a - 0.5 * delta))
    return np.mean(rho if sw is None else sw * rho)


def response_spread(y):
    """The spread the paths measure their steps against: 1.4826 times the median absolute
    deviation of y."""
    return 1.4826 * np.median(np.abs(y - np.median(y)))


def outlier_data(n=80, p=5, seed=0, frac=0.1):
    x, y = regression_data(n=n, p=p, seed=seed, noise=0.3)
    rng = np.random.default_rng(seed + 100)
    bad = rng.choice(n, int(frac * n), replace=False)
    y_out = y.copy()
    y_out[bad] += rng.choice([-1.0, 1.0], bad.size) * rng.uniform(30, 60, bad.size)
    return x, y, y_out


# ---- numbers ---------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", ["mcp", "scad"])
def test_a_huge_threshold_is_least_squares(kind):
    func, shape_name, shape = FUNCS[kind]
    x, y = regression_data(n=50, p=8, seed=1)
    ls = {"mcp": _core.solve_mcp_ls_path, "scad": _core.solve_scad_ls_path}[kind]
    ref = ls(x, y, **{shape_name: shape}, n_lambdas=12, lambda_min_ratio=0.05, tol=1e-13,
             max_iter=100000)
    out = func(x, y, delta=1e12, **{shape_name: shape}, lambdas=ref[2], **TIGHT)
    assert all(out[3]["outer_converged"])
    np.testing.assert_allclose(out[0], ref[0], atol=1e-7)
    np.testing.assert_allclose(out[1], ref[1], atol=1e-7)
    # (the first lambda is least squares' lambda_max, where the zeros sit on the boundary)
    np.testing.assert_array_equal(out[0][1:] == 0, ref[0][1:] == 0)
    # the loss reported is the mean Huber loss, here half the mean squared residual
    r = y - out[1][:, None] - out[0] @ x.T
    np.testing.assert_allclose(out[3]["final_losses"], 0.5 * np.mean(r * r, axis=1), rtol=1e-9)


def test_gross_outliers_leave_the_fit_where_an_independent_huber_fit_puts_it():
    x, y_clean, y = outlier_data()
    n, p = x.shape
    delta = 1.0

    def objective(theta):
        r = x @ theta[:p] + theta[p] - y
        return huber_mean_loss(r, delta)

    def gradient(theta):
        psi = huber_psi(x @ theta[:p] + theta[p] - y, delta)
        return np.append(x.T @ psi, psi.sum()) / n

    ref = minimize(objective, np.zeros(p + 1), jac=gradient, method="BFGS",
                   options=dict(gtol=1e-12, maxiter=10000))
    for kind, (func, shape_name, shape) in FUNCS.items():
        coefs, intercepts, _, info = func(x, y, delta=delta, lambdas=np.array([1e-10]), **TIGHT)
        assert info["outer_converged"] == [True]
        np.testing.assert_allclose(coefs[0], ref.x[:p], atol=1e-5)
        assert intercepts[0] == pytest.approx(ref.x[p], abs=1e-5)
        assert info["final_losses"][0] == pytest.approx(ref.fun, rel=1e-9)
    # least squares is pulled away by the outliers; Huber stays near the clean fit
    clean, *_ = np.linalg.lstsq(np.column_stack([x, np.ones(n)]), y_clean, rcond=None)
    dirty, *_ = np.linalg.lstsq(np.column_stack([x, np.ones(n)]), y, rcond=None)
    assert np.abs(ref.x - clean).max() < 0.3 < np.abs(dirty - clean).max()


CASES = [
    dict(fit_intercept=True),
    dict(fit_intercept=False),
    dict(fit_intercept=True, standardize_x=True),
    dict(fit_intercept=True, sample_weights=True),
    dict(fit_intercept=False, sample_weights=True, standardize_x=True),
    dict(fit_intercept=True, sample_weights=True, standardize_x=True),
]


@pytest.mark.parametrize("kind", ["mcp", "scad"])
@pytest.mark.parametrize("case", CASES, ids=lambda c: "-".join(f"{k}={v}" for k, v in c.items()))
def test_kkt_of_the_mean_huber_loss_plus_the_penalty(kind, case):
    func, shape_name, shape = FUNCS[kind]
    x, _, y = outlier_data(n=60, p=10, seed=2)
    x[:, 6] = 0.0  # an all-zero column: scale 1 under standardize_x
    n, p = x.shape
    weights = np.linspace(0.5, 1.5, p)
    weights[3] = 0.0  # an unpenalized feature
    sw = np.random.default_rng(3).uniform(0.0, 2.0, n) if case.get("sample_weights") else None
    if sw is not None:
        sw[:3] = [0.0, -0.0, 0.0]  # zero weights pass
    fit_intercept = case["fit_intercept"]
    standardize_x = case.get("standardize_x", False)
    delta = 1.5
    coefs, intercepts, lambdas, info = func(
        x, y, delta=delta, **{shape_name: shape}, weights=weights, sample_weights=sw,
        n_lambdas=10, lambda_min_ratio=0.02, fit_intercept=fit_intercept,
        standardize_x=standardize_x, **TIGHT)
    assert list(info) == ["outer_iters", "outer_converged", "inner_iters", "final_losses"]
    assert all(info["outer_converged"])
    assert np.all(np.diff(lambdas) < 0) and lambdas[-1] == pytest.approx(lambdas[0] * 0.02)
    # the first lambda fits the null model: only the unpenalized coefficients move
    assert np.all(coefs[0][weights > 0] == 0) and np.any(coefs[-1] != 0)
    if not fit_intercept:
        assert np.all(intercepts == 0.0)
    assert np.all(coefs[:, 6] == 0.0)
    for k, lam in enumerate(lambdas):
        assert intercept_column_kkt(kind, shape, x, y, coefs[k], intercepts[k], lam, weights,
                                    standardize_x, fit_intercept, sw=sw,
                                    psi=lambda r: huber_psi(r, delta)) < 1e-8
        r = x @ coefs[k] + intercepts[k] - y
        assert info["final_losses"][k] == pytest.approx(huber_mean_loss(r, delta, sw), rel=1e-9)


def ar1_t2_data(n, p, seed, rho=0.5, k=10):
    """AR(1) columns, k effects, t2 noise: the heavy tails the Huber loss is for."""
    rng = np.random.default_rng(seed)
    x = np.empty((n, p))
    x[:, 0] = rng.standard_normal(n)
    for j in range(1, p):
        x[:, j] = rho * x[:, j - 1] + np.sqrt(1 - rho * rho) * rng.standard_normal(n)
    beta = np.zeros(p)
    beta[rng.choice(p, k, replace=False)] = rng.choice([-1, 1], k) * rng.uniform(0.5, 2, k)
    return x, x @ beta + 1.0 + rng.standard_t(2, n)


def relative_kkt(kind, shape, x, y, coefs, intercepts, lambdas, delta, sw=None):
    """Per lambda: the largest violation of the optimality conditions of the mean Huber loss
    (its gradient computed here from psi) plus the penalty, relative to lambda."""
    w = np.ones(x.shape[1])
    return np.array([
        intercept_column_kkt(kind, shape, x, y, coefs[k], intercepts[k], lam, w, False, sw=sw,
                             psi=lambda r: huber_psi(r, delta)) / lam
        for k, lam in enumerate(lambdas)])


# (n > p with t2 noise at the usual threshold, gross outliers, a threshold that leaves few
# rows inside, one where the loss is least squares on most rows, sample weights)
KKT_CASES = {
    "n>p": (lambda: ar1_t2_data(400, 80, 0), 1.345, None, 0.98),
    "outliers": (lambda: outlier_data(n=150, p=20, seed=6)[::2], 1.0, None, 0.98),
    "small-delta": (lambda: ar1_t2_data(400, 80, 1), 0.1, None, 0.85),
    "large-delta": (lambda: ar1_t2_data(300, 40, 2), 10.0, None, 0.98),
    "sample-weights": (lambda: ar1_t2_data(300, 40, 3), 1.345, 4, 0.98),
}


@pytest.mark.parametrize("kind", ["mcp", "scad"])
@pytest.mark.parametrize("case", list(KKT_CASES))
def test_converged_lambdas_are_stationary_at_the_defaults(kind, case):
    func, shape_name, shape = FUNCS[kind]
    make, delta, sw_seed, least_share = KKT_CASES[case]
    x, y = make()
    sw = None if sw_seed is None else np.random.default_rng(sw_seed).uniform(0, 2, len(y))
    coefs, intercepts, lambdas, info = func(x, y, delta=delta, sample_weights=sw)
    conv = np.array(info["outer_converged"])
    assert conv.mean() >= least_share
    assert max(info["outer_iters"]) <= 10
    # a converged lambda meets its conditions to the share of lambda the default tolerance
    # promises (the survey's criterion)
    kkt = relative_kkt(kind, shape, x, y, coefs, intercepts, lambdas, delta, sw)
    assert kkt[conv].max() < 1e-3
    r = x @ coefs.T + intercepts - y[:, None]
    np.testing.assert_allclose(info["final_losses"],
                               [huber_mean_loss(r[:, k], delta, sw) for k in range(len(lambdas))],
                               rtol=1e-9)


@pytest.mark.parametrize("kind", ["mcp", "scad"])
def test_newton_steps_converge_within_the_default_budget(kind):
    # On this problem the re-weighting steps psi(r)/r, which contract linearly, converged at
    # 72% (MCP) and 78% (SCAD) of the lambdas within 10 steps; the Newton steps on the loss's
    # own curvature settle in two or three.
    func, shape_name, shape = FUNCS[kind]
    x, y = ar1_t2_data(500, 60, 3)
    coefs, intercepts, lambdas, info = func(x, y, delta=1.345)
    assert all(info["outer_converged"])
    assert np.median(info["outer_iters"]) <= 3
    # the same stationary points as a run given ten times the budget and tighter tolerances
    # (the tolerances are relative to the response's spread, here 3.8)
    ref = func(x, y, delta=1.345, max_outer=100, outer_tol=1e-9, tol=1e-10, max_iter=10000)
    assert all(ref[3]["outer_converged"])
    spread = response_spread(y)
    np.testing.assert_allclose(coefs, ref[0], atol=1e-4 * spread)
    np.testing.assert_allclose(intercepts, ref[1], atol=1e-4 * spread)
    assert relative_kkt(kind, shape, x, y, ref[0], ref[1], lambdas, 1.345).max() < 1e-6


@pytest.mark.parametrize("kind", ["mcp", "scad"])
def test_sweeps_follow_the_work_not_max_iter(kind):
    # More columns than rows, t2 noise: at some lambdas the working columns outnumber the rows
    # inside +-delta, and the Newton model, nearly flat beyond delta, had its minimizer about
    # 1e6 away under a penalty flat far from zero. Its sweeps walked there until the cap: at
    # max_iter=1e5 one lambda took 1e5-6e5 sweeps, 4-13 s where 100 sweeps take 0.01 s.
    func, shape_name, shape = FUNCS[kind]
    rng = np.random.default_rng(0)
    x = rng.standard_normal((30, 60))
    y = x[:, :5] @ np.array([2.0, -1.5, 1.0, -1.0, 0.5]) + rng.standard_t(2, 30)
    delta = 1.345 * response_spread(y)
    fits = {m: func(x, y, delta=delta, n_lambdas=20, max_iter=m) for m in (100, 100_000)}
    small, large = fits[100][3], fits[100_000][3]
    # a lambda's count sums its Newton steps' sweeps (at most max_outer of them)
    assert max(large["inner_iters"]) < 5_000
    assert sum(large["inner_iters"]) < 3 * sum(small["inner_iters"])
    for coefs, intercepts, lambdas, info in fits.values():
        conv = np.array(info["outer_converged"])
        assert conv.mean() >= 0.9
        kkt = relative_kkt(kind, shape, x, y, coefs, intercepts, lambdas, delta)
        assert kkt[conv].max() < 1e-3


def raw_diabetes():
    """scikit-learn's diabetes data in its own units (ages, BMI, blood pressure, serum values:
    every column 3-9 of its standard deviations from zero) and the usual threshold,
    1.345 times the normalized median absolute deviation of y."""
    from sklearn.datasets import load_diabetes
    x, y = load_diabetes(return_X_y=True, scaled=False)
    x, y = np.ascontiguousarray(x, dtype=float), y.astype(float)
    return x, y, 1.345 * response_spread(y)


def raw_diabetes_weighted(weighted):
    """raw_diabetes and, where asked, sample weights drawn from [0, 2) (else None)."""
    x, y, delta = raw_diabetes()
    sw = np.random.default_rng(1).uniform(0.0, 2.0, len(y)) if weighted else None
    return x, y, delta, sw


# (the lasso as MCP with a huge gamma; sample weights; standardize_x, whose scales do not
# centre the columns)
RAW_CASES = {
    "mcp": ("mcp", 3.0, {}),
    "scad": ("scad", 3.7, {}),
    "lasso": ("mcp", 1e10, {}),
    "mcp-sample-weights": ("mcp", 3.0, dict(sample_weights=True)),
    "scad-standardize": ("scad", 3.7, dict(standardize_x=True)),
    "lasso-sw-standardize": ("mcp", 1e10, dict(sample_weights=True, standardize_x=True)),
}


@pytest.mark.parametrize("case", list(RAW_CASES))
def test_raw_columns_fit_as_their_centred_copy(case):
    # Columns far from zero beside the intercept: the steps crawled along their shared
    # direction and 0.40-0.49 of the lambdas converged, up to 16 lambda from their optimality
    # conditions; centred by hand, all of them converged. The intercept is unpenalized, so the
    # two are one problem: the same path, the intercept mapped back by the weighted means.
    kind, shape, opts = RAW_CASES[case]
    func, shape_name, _ = FUNCS[kind]
    x, y, delta, sw = raw_diabetes_weighted(opts.get("sample_weights"))
    n, p = x.shape
    std = opts.get("standardize_x", False)
    kw = dict(delta=delta, sample_weights=sw, standardize_x=std, **{shape_name: shape})
    coefs, intercepts, lambdas, info = func(x, y, **kw)
    conv = np.array(info["outer_converged"])
    assert conv.all()
    for k, lam in enumerate(lambdas):
        assert intercept_column_kkt(kind, shape, x, y, coefs[k], intercepts[k], lam, np.ones(p),
                                    std, sw=sw, psi=lambda r: huber_psi(r, delta)) < 1e-3 * lam
    means = np.average(x, axis=0, weights=sw)
    ref = func(x - means, y, lambdas=lambdas, **kw)
    assert all(ref[3]["outer_converged"])
    scale = np.abs(ref[0]).max(axis=1, keepdims=True) + 1.0
    np.testing.assert_array_less(np.abs(coefs - ref[0]) / scale, 1e-5)
    # (y's spread is 88: the tolerances are relative to it)
    np.testing.assert_allclose(intercepts, ref[1] - ref[0] @ means, rtol=0,
                               atol=2e-5 * response_spread(y))
    np.testing.assert_allclose(info["final_losses"], ref[3]["final_losses"], rtol=1e-6)


@pytest.mark.parametrize("kind, sample_weights", [("mcp", False), ("scad", False),
                                                  ("mcp", True), ("scad", True)])
def test_responses_in_small_units_meet_the_conditions_in_the_callers_columns(kind,
                                                                            sample_weights):
    # The responses and delta in millionths of their units, the columns raw (serum values of
    # mean 189 beside the intercept): the steps fit the columns centred, and the intercept's
    # gradient left by a settled solve (1e-5 lambda) read, times that mean, as 2e-3 to 1e-2
    # lambda on the caller's column: 9-18 lambdas flagged converged there. A lambda left
    # unconverged is one whose point is not stationary either.
    func, shape_name, shape = FUNCS[kind]
    x, y, delta, sw = raw_diabetes_weighted(sample_weights)
    y, delta = y * 1e-6, delta * 1e-6
    n, p = x.shape
    coefs, intercepts, lambdas, info = func(x, y, delta=delta, sample_weights=sw)
    conv = np.array(info["outer_converged"])
    assert conv.mean() >= 0.95
    kkt = np.array([intercept_column_kkt(kind, shape, x, y, coefs[k], intercepts[k], lam,
                                         np.ones(p), False, sw=sw,
                                         psi=lambda r: huber_psi(r, delta)) / lam
                    for k, lam in enumerate(lambdas)])
    assert kkt[conv].max() <= 1e-3, np.flatnonzero(conv & (kkt > 1e-3))
    assert (kkt[~conv] > 1e-4).all(), np.flatnonzero(~conv & (kkt <= 1e-4))


# (the lasso as MCP with a huge gamma; sample weights)
SCALE_CASES = {
    "mcp": ("mcp", 3.0, False),
    "scad": ("scad", 3.7, False),
    "lasso": ("mcp", 1e10, False),
    "scad-sample-weights": ("scad", 3.7, True),
}


@pytest.mark.parametrize("case", list(SCALE_CASES))
def test_responses_scaled_by_any_factor_take_the_same_steps(case):
    # y and delta times c scale the whole path by c (lambda, coefficients and intercepts). The
    # steps measured their moves in the response's units: in millionths a tolerance of 1e-6
    # was 1e-2 of y's spread (SCAD left a lambda unconverged at the defaults that needed 15
    # Newton steps), in millions 1e-14 of it (three times the sweeps).
    kind, shape, weighted = SCALE_CASES[case]
    func, shape_name, _ = FUNCS[kind]
    x, y, delta, sw = raw_diabetes_weighted(weighted)
    n, p = x.shape
    fits = {c: func(x, y * c, delta=delta * c, sample_weights=sw, **{shape_name: shape})
            for c in (1e-6, 1.0, 1e6)}
    coefs, intercepts, lambdas, info = fits[1.0]
    steps = np.array(info["outer_iters"])
    scale = np.abs(coefs).max(axis=1) + 1e-3 * response_spread(y)
    for c, (coefs_c, intercepts_c, lambdas_c, info_c) in fits.items():
        assert all(info_c["outer_converged"]), c
        np.testing.assert_allclose(lambdas_c / c, lambdas, rtol=1e-12)
        assert np.abs(np.array(info_c["outer_iters"]) - steps).max() <= 2, c
        assert abs(sum(info_c["inner_iters"]) / sum(info["inner_iters"]) - 1) < 0.25, c
        assert (np.abs(coefs_c / c - coefs).max(axis=1) / scale).max() < 1e-4, c
        np.testing.assert_allclose(intercepts_c / c, intercepts, rtol=0,
                                   atol=2e-5 * response_spread(y))
        kkt = [intercept_column_kkt(kind, shape, x, y * c, coefs_c[k], intercepts_c[k], lam,
                                    np.ones(p), False, sw=sw,
                                    psi=lambda r: huber_psi(r, delta * c)) / lam
               for k, lam in enumerate(lambdas_c)]
        assert max(kkt) <= 1e-3, c


@pytest.mark.parametrize("kind", ["mcp", "scad"])
def test_a_larger_budget_costs_nothing_where_the_defaults_converge(kind):
    # The raw columns' steps ran every budget they were given: max_iter=20000 took 6.8 million
    # sweeps (the defaults 72 000) for 0.74 of the lambdas.
    func, shape_name, shape = FUNCS[kind]
    x, y, delta = raw_diabetes()
    fits = [func(x, y, delta=delta, **budget)
            for budget in ({}, dict(max_iter=20_000), dict(max_iter=1000, max_outer=100))]
    base = fits[0][3]
    for coefs, intercepts, lambdas, info in fits[1:]:
        assert all(info["outer_converged"])
        assert sum(info["inner_iters"]) < 2 * sum(base["inner_iters"])
        assert sum(info["outer_iters"]) < 2 * sum(base["outer_iters"])
        np.testing.assert_allclose(coefs, fits[0][0], rtol=0, atol=1e-3)


# (thresholds relative to the response's spread, 1.4826 MAD: tiny ones, where every gradient
# is below delta and a point far from its conditions moves by less than outer_tol; one where
# the loss is near least absolute deviations; the usual one)
TINY_DELTA_CASES = [(1e-14, True), (1e-12, True), (1e-12, False), (1e-10, True), (1e-3, True),
                    (1.345, False)]


@pytest.mark.parametrize("kind", ["mcp", "scad"])
@pytest.mark.parametrize("rel_delta, fit_intercept", TINY_DELTA_CASES)
def test_a_lambda_flagged_converged_meets_its_conditions_at_any_delta(kind, rel_delta,
                                                                      fit_intercept):
    # A threshold of 1e-12 left every lambda at the null model (its intercept 5e-6 where the
    # median is 0.37), flagged converged, its conditions broken by up to 1 000 lambda.
    func, shape_name, shape = FUNCS[kind]
    x, y = ar1_t2_data(120, 10, 4, k=4)
    delta = rel_delta * response_spread(y)
    coefs, intercepts, lambdas, info = func(x, y, delta=delta, n_lambdas=20,
                                            fit_intercept=fit_intercept)
    for k, lam in enumerate(lambdas):
        if info["outer_converged"][k]:
            assert intercept_column_kkt(kind, shape, x, y, coefs[k], intercepts[k], lam,
                                        np.ones(x.shape[1]), False, fit_intercept,
                                        psi=lambda r: huber_psi(r, delta)) < 1e-2 * lam
    if rel_delta > 1.0:
        assert all(info["outer_converged"])


# ---- checks and options ----------------------------------------------------------------------

@pytest.mark.parametrize("delta", [0.0, -0.0, -1.0, np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("func", [_core.solve_huber_mcp_path, _core.solve_huber_scad_path])
def test_delta_is_checked_first(func, delta):
    x, y = regression_data(n=10, p=3)
    with pytest.raises(ValueError, match=DELTA_TEXT):
        func(x, y, delta=delta)
    # before any other value check: y of the wrong length holding a NaN, bad sample weights,
    # weights of the wrong length
    with pytest.raises(ValueError, match=DELTA_TEXT):
        func(x, np.full(4, np.nan), delta=delta, sample_weights=-np.ones(2),
             weights=np.ones(9))


def test_delta_is_keyword_only_and_required():
    x, y = regression_data(n=10, p=3)
    with pytest.raises(TypeError, match="missing 1 required keyword argument: 'delta'"):
        _core.solve_huber_mcp_path(x, y)
    with pytest.raises(TypeError, match="takes 2 positional arguments but 3 were given"):
        _core.solve_huber_scad_path(x, y, 1.0)
    with pytest.raises(TypeError, match="^argument 'delta': "):
        _core.solve_huber_mcp_path(x, y, delta="1")
    # the smallest positive subnormal threshold passes; ints convert
    assert _core.solve_huber_mcp_path(x, y, delta=5e-324, n_lambdas=3)[0].shape == (3, 3)
    assert _core.solve_huber_mcp_path(x, y, delta=1, n_lambdas=3)[0].shape == (3, 3)


@pytest.mark.parametrize("kwargs, y_kind, text", [
    (dict(), "short-nan", "y length 9 does not match n_samples 10"),
    (dict(), "nan", r"Huber regression requires finite y \(no NaN, no ±∞\)"),
    (dict(), "inf", r"Huber regression requires finite y \(no NaN, no ±∞\)"),
    (dict(sample_weights=np.full(3, np.nan)), "ok", "sample_weights length 3 does not match "
                                                    "n_samples 10"),
    (dict(sample_weights=np.append(np.ones(9), -1e-300)), "ok",
     "sample_weights must be finite and non-negative"),
    (dict(sample_weights=np.append(np.ones(9), np.nan), weights=np.ones(9)), "ok",
     "sample_weights must be finite and non-negative"),
    (dict(weights=np.ones(4)), "ok", "weights length 4 does not match n_features 3"),
    (dict(weights=np.ones(4), fit_intercept=False), "ok",
     "weights length 4 does not match n_features 3"),
], ids=["length-first", "nan-y", "inf-y", "sw-length", "sw-negative", "sw-nan-before-weights",
        "weights-p+1", "weights-no-intercept"])
def test_checks_in_order(kwargs, y_kind, text):
    x, y = regression_data(n=10, p=3)
    y = {"ok": y, "nan": np.append(y[:9], np.nan), "inf": np.append(-np.inf, y[1:]),
         "short-nan": np.append(y[:8], np.nan)}[y_kind]
    for func in (_core.solve_huber_mcp_path, _core.solve_huber_scad_path):
        with pytest.raises(ValueError, match="^" + text + "$"):
            func(x, y, delta=1.0, **kwargs)


def test_unchecked_values_and_path_options():
    x, y = regression_data(n=30, p=4, seed=4)
    # negative or NaN feature weights, gamma <= 1, a <= 2 reach the penalty unchecked
    _core.solve_huber_mcp_path(x, y, delta=1.0, gamma=0.5, weights=np.array([-1, np.nan, 1, 1.]),
                               n_lambdas=3)
    _core.solve_huber_scad_path(x, y, delta=1.0, a=1.5, n_lambdas=3)
    # no lambdas
    coefs, intercepts, lambdas, info = _core.solve_huber_scad_path(x, y, delta=1.0, n_lambdas=0)
    assert coefs.shape == (0, 4) and intercepts.shape == (0,) and lambdas.shape == (0,)
    assert info == {"outer_iters": [], "outer_converged": [], "inner_iters": [],
                    "final_losses": []}
    # given lambdas are used as given, in their order, whatever n_lambdas says
    given = np.array([0.01, 0.5, 0.1, 0.2])[::-1]  # a strided view
    out = _core.solve_huber_mcp_path(x, y, delta=1.0, lambdas=given, n_lambdas=2,
                                     lambda_min_ratio=0.9)
    np.testing.assert_array_equal(out[2], given)
    assert out[0].shape == (4, 4)
    # acceleration None and 1 both turn Anderson off (the same numbers)
    a = _core.solve_huber_mcp_path(x, y, delta=1.0, n_lambdas=5, acceleration=None)
    b = _core.solve_huber_mcp_path(x, y, delta=1.0, n_lambdas=5, acceleration=1)
    np.testing.assert_array_equal(a[0], b[0])


def test_infinite_column_scale_is_an_internal_error_and_inputs_are_not_written():
    x, y = regression_data(n=20, p=3, seed=5)
    x[:, 1] = np.array([1e300, -1e300] * 10)  # the sum of squares overflows: scale inf
    with pytest.raises(BaseException, match=r"^x_scale\[1\] = inf must be > 0 and finite") as e:
        _core.solve_huber_mcp_path(x, y, delta=1.0, standardize_x=True)
    assert internal_error(e)
    x, y = regression_data(n=20, p=3, seed=5)
    sw, w = np.ones(20), np.ones(3)
    before = [a.copy() for a in (x, y, sw, w)]
    _core.solve_huber_scad_path(x, y, delta=0.5, sample_weights=sw, weights=w, n_lambdas=4,
                                standardize_x=True)
    for a, b in zip((x, y, sw, w), before):
        assert np.array_equal(a, b)
