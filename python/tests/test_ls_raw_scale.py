"""The scalar least-squares paths on raw columns left in their own units (a column in the
millions, one of spread 1e-2, one offset far from zero): every lambda flagged converged meets
the optimality conditions in units of each column's spread, and the lasso on a column in the
millions is scikit-learn's lasso_path at the same lambda.

Convention: our least-squares objective is ||y - Xb - b0||^2 / (2n) + lambda * pen(b), which
is scikit-learn's Lasso objective with alpha = lambda (lasso_path on centred data)."""
import numpy as np
import pytest
from sklearn.linear_model import lasso_path

import dunmo_glm as d
from helpers import csc_args, kkt_violation, write_matrix

TOL = 1e-6  # the paths' default


def raw_columns(seed=3, n=60, blocks=6):
    """Blocks of six raw columns (money ~ 1e6, spread 1e-2, a unit normal offset by 1e4, an age
    in days, a unit normal, a calendar year): wider than tall, so that the dense paths sweep
    the columns themselves."""
    rng = np.random.default_rng(seed)
    z = rng.standard_normal((n, 6 * blocks))
    coef = np.zeros(6 * blocks)
    coef[:6] = [0.8, -0.6, 0.5, 0.0, 0.4, -0.3]
    y = z @ coef + 0.5 * rng.standard_normal(n)
    x = z * np.tile([1e6, 1e-2, 1.0, 4400.0, 1.0, 12.0], blocks) + np.tile(
        [3e6, 0.0, 1e4, 2e4, 0.0, 2000.0], blocks)
    return x, y


@pytest.mark.parametrize("form", ["dense", "csc"])
def test_lasso_on_a_column_in_the_millions_is_lasso_path(form):
    rng = np.random.default_rng(7)
    n = 100
    z = rng.standard_normal((n, 4))
    y = z @ [0.7, -0.4, 0.0, 0.3] + 0.5 * rng.standard_normal(n)
    x = z * [1e6, 1.0, 1e6, 1.0]
    if form == "dense":
        coefs, _, lams, info = d.solve_elastic_net_ls_path(x, y, alpha=1.0, n_lambdas=30)
    else:
        coefs, _, lams, info = d.solve_elastic_net_ls_path_sparse(*csc_args(x), y, alpha=1.0,
                                                                  n_lambdas=30)
    assert all(info["converged"])
    xc, yc = x - x.mean(axis=0), y - y.mean()
    _, ref, _ = lasso_path(xc, yc, alphas=lams, tol=1e-14, max_iter=1_000_000)
    ref = ref.T  # lambda x p
    sd = x.std(axis=0)
    scale = np.max(np.abs(ref) * sd)
    err = np.max(np.abs(coefs - ref) * sd) / scale
    assert err <= 1e-4, f"{err:.1e} off lasso_path (relative, in units of each column's spread)"


def _path(kind, form, x, y, **kw):
    name = {"enet": "solve_elastic_net_ls_path", "mcp": "solve_mcp_ls_path",
            "scad": "solve_scad_ls_path"}[kind]
    if form == "dense":
        return getattr(d, name)(x, y, **kw)
    return getattr(d, name + "_sparse")(*csc_args(x), y, **kw)


SHAPE = {"enet": 0.5, "mcp": 3.0, "scad": 3.7}
SHAPE_KW = {"enet": "alpha", "mcp": "gamma", "scad": "a"}


@pytest.mark.parametrize("screening", ["strong", "off", "gap_safe"])
@pytest.mark.parametrize("form", ["dense", "csc"])
@pytest.mark.parametrize("kind", ["enet", "mcp", "scad"])
def test_converged_lambdas_are_stationary_in_units_of_spread(kind, form, screening):
    # The optimality residual of coefficient j (on the centred columns: both forms fit the
    # intercept as a free shift), divided by the spread u_j of its column, is the prox step
    # u_j |d b_j| the paths stop on; converged means it is of the order of tol (the prox step
    # of a lambda ended by the duality gap is up to sqrt(2 gap) ~ tol).
    x, y = raw_columns()
    shape = SHAPE[kind]
    coefs, icpt, lams, info = _path(kind, form, x, y, n_lambdas=25, screening=screening,
                                    **{SHAPE_KW[kind]: shape})
    conv = np.asarray(info["converged"])
    assert conv.mean() >= 0.8
    z = np.column_stack([x, np.ones(len(x))])
    u = np.append(x.std(axis=0), 1.0)
    for k in np.flatnonzero(conv):
        b = np.append(coefs[k], icpt[k])
        r = y - z @ b
        lam_w = np.append(np.full(x.shape[1], lams[k]), 0.0)
        worst = 0.0
        for j in range(z.shape[1]):
            v = kkt_violation(kind, shape, z[:, [j]], r, b[[j]], lam_w[[j]])
            worst = max(worst, v / u[j])
        assert worst <= 10 * TOL, f"lambda #{k}: optimality residual {worst:.1e} in spread units"


@pytest.mark.parametrize("kind", ["mcp", "scad"])
def test_single_lambda_converged_is_stationary(kind):
    x, y = raw_columns()
    xc, yc = x - x.mean(axis=0), y - y.mean()
    fn = d.solve_mcp_ls if kind == "mcp" else d.solve_scad_ls
    lam = 0.05
    coef, info = fn(xc, yc, lam, SHAPE[kind], weights=xc.std(axis=0), max_iter=5000)
    assert info["converged"]
    u = xc.std(axis=0)
    r = yc - xc @ coef
    for j in range(x.shape[1]):
        v = kkt_violation(kind, SHAPE[kind], xc[:, [j]], r, coef[[j]], [lam * u[j]])
        assert v / u[j] <= 10 * TOL, (j, v / u[j])
    # and it is the answer: a tight solve from the same start lands within 1e-4 (spread units)
    tight, tight_info = fn(xc, yc, lam, SHAPE[kind], weights=u, max_iter=100000, tol=1e-12)
    assert tight_info["converged"]
    err = np.max(np.abs(coef - tight) * u) / np.max(np.abs(tight) * u)
    assert err <= 1e-4, err


def _far_from_zero(wide):
    """Raw columns without an intercept to absorb their means: years, days and money (1e6 plus
    or minus 2e5) in thirds, 80 x 150; or those with lab values (spread 1e-2), flags and counts,
    300 x 40. The columns share their mean's direction (correlations near 1); the response
    follows five of them, standardized."""
    rng = np.random.default_rng(1414 if wide else 2718)
    n, k = (80, 50) if wide else (300, 8)
    cols = [np.round((2000 if wide else 1990) + (12 if wide else 15) * rng.standard_normal((n, k))),
            np.round((15000 if wide else 20000) + (3000 if wide else 4000)
                     * rng.standard_normal((n, k))),
            1e6 + 2e5 * rng.standard_normal((n, k))]
    if not wide:
        cols += [5.0 + 1e-2 * rng.standard_normal((n, k)), (rng.random((n, 4)) < 0.3) * 1.0,
                 rng.poisson(3.0, (n, 4)) * 1.0]
    x = np.column_stack(cols)
    z = (x - x.mean(axis=0)) / x.std(axis=0)
    rng = np.random.default_rng(9000 + (746 if wide else 778))
    beta = np.zeros(x.shape[1])
    at = rng.choice(x.shape[1], size=5, replace=False)
    beta[at] = rng.choice([-1.0, 1.0], size=5) * rng.uniform(0.4, 1.0, size=5)
    return x, 50.0 + 10 * z @ beta + 5 * rng.standard_normal(n)


@pytest.mark.parametrize("kind", ["mcp", "scad"])
@pytest.mark.parametrize("wide", [False, True], ids=["tall", "wide"])
def test_single_lambda_on_columns_far_from_zero_converges_at_the_defaults(kind, wide):
    # no intercept: the sweeps over every column crawled along the columns' common mean (130-140
    # sweeps where max_iter is 100); the default call converges, meets its conditions in each
    # column's spread units, and is the path's fit at the same lambda without an intercept
    x, y = _far_from_zero(wide)
    fn = d.solve_mcp_ls if kind == "mcp" else d.solve_scad_ls
    lam = np.abs(x.T @ y).max() / len(y) / 10
    coef, info = fn(x, y, lam, SHAPE[kind])
    assert info["converged"], info
    u = np.sqrt((x ** 2).mean(axis=0))  # the spreads of uncentred columns
    r = y - x @ coef
    worst = max(kkt_violation(kind, SHAPE[kind], x[:, [j]], r, coef[[j]], [lam]) / u[j]
                for j in range(x.shape[1]))
    assert worst <= 10 * TOL, worst
    path = getattr(d, f"solve_{kind}_ls_path")(x, y, lambdas=np.array([lam]), fit_intercept=False,
                                               tol=1e-10, max_iter=10000,
                                               **{SHAPE_KW[kind]: SHAPE[kind]})
    assert path[3]["converged"][0]
    err = np.max(np.abs(coef - path[0][0]) * u) / np.max(np.abs(path[0][0]) * u)
    assert err <= 1e-4, err


@pytest.mark.parametrize("form", ["dense", "csc"])
def test_bridge_on_raw_columns_matches_standardized_columns(form):
    # With q = 1 the bridge weighted by each column's spread is the same problem as on the
    # standardized columns (the smoothing eps of q < 1 is not scale-free), so the two fits
    # agree in spread units at every lambda both flag converged.
    q = 1.0
    x, y = raw_columns()
    xc = x - x.mean(axis=0)
    u = xc.std(axis=0)
    kw = dict(q=q, n_lambdas=15)
    if form == "dense":
        a = d.solve_bridge_ls_path(x, y, weights=u ** q, **kw)
    else:
        a = d.solve_bridge_ls_path_sparse(*csc_args(x), y, weights=u ** q, **kw)
    b = d.solve_bridge_ls_path(xc / u, y, lambdas=a[2], **{k: v for k, v in kw.items()
                                                            if k != "n_lambdas"})
    both = np.asarray(a[3]["outer_converged"]) & np.asarray(b[3]["outer_converged"])
    assert both.mean() >= 0.8
    scale = np.max(np.abs(b[0]))
    err = np.max(np.abs(a[0][both] * u - b[0][both])) / scale
    assert err <= 1e-4, err


@pytest.mark.parametrize("standardize_x", [False, True])
def test_file_backed_mcp_on_raw_columns_is_the_dense_path(tmp_path, standardize_x):
    # The matrix-file and chunk-list forms fit the same path as the dense form on raw columns
    # (the file forms neither centre nor copy the data: the sweeps centre implicitly).
    x, y = raw_columns()
    n, p = x.shape
    kw = dict(n_lambdas=20, standardize_x=standardize_x)
    ref, ref_icpt, lams, ref_info = d.solve_mcp_ls_path(x, y, **kw)
    whole = write_matrix(tmp_path / "x.f8", x)
    chunks = [(write_matrix(tmp_path / "a.f8", x[:25]), 25),
              (write_matrix(tmp_path / "b.f8", x[25:]), n - 25)]
    sd = x.std(axis=0)
    scale = np.max(np.abs(ref) * sd)
    for coefs, icpt, got, info in (d.solve_mcp_ls_path_mmap(whole, n, p, y, **kw),
                                   d.solve_mcp_ls_path_chunked(chunks, p, y, **kw)):
        np.testing.assert_allclose(got, lams, rtol=1e-12)
        both = np.asarray(info["converged"]) & np.asarray(ref_info["converged"])
        assert both.mean() >= 0.9
        assert np.max(np.abs(coefs[both] - ref[both]) * sd) / scale <= 1e-4
        # the intercepts in units of the response's spread
        assert np.max(np.abs(icpt[both] - ref_icpt[both])) / y.std() <= 1e-4


@pytest.mark.parametrize("kind", ["enet", "mcp"])
def test_sample_weights_on_raw_columns(kind):
    # With sample weights the dense paths centre at the weighted means: on raw columns every
    # lambda converges to the optimum of the weighted problem (KKT with the intercept, in
    # spread units), and the lasso is scikit-learn's with the same sample weights (normalized
    # to sum n, where its objective is ours).
    x, y = raw_columns()
    n = len(y)
    s = np.random.default_rng(5).uniform(0.5, 2.0, n)
    s *= n / s.sum()
    shape = 1.0 if kind == "enet" else SHAPE[kind]
    coefs, icpt, lams, info = _path(kind, "dense", x, y, n_lambdas=15, sample_weights=s,
                                    **{SHAPE_KW[kind]: shape})
    conv = np.asarray(info["converged"])
    assert conv.mean() >= 0.8
    z = np.column_stack([x, np.ones(n)])
    u = np.append(x.std(axis=0), 1.0)
    for k in np.flatnonzero(conv):
        b = np.append(coefs[k], icpt[k])
        lam_w = np.append(np.full(x.shape[1], lams[k]), 0.0)
        r = y - z @ b
        worst = max(kkt_violation(kind, shape, z[:, [j]], r, b[[j]], lam_w[[j]], s) / u[j]
                    for j in range(z.shape[1]))
        assert worst <= 10 * TOL, (k, worst)
    if kind == "enet":
        from sklearn.linear_model import Lasso
        sd = x.std(axis=0)
        for k in np.flatnonzero(conv)[::4]:
            ref = Lasso(alpha=lams[k], tol=1e-14, max_iter=1_000_000).fit(x, y, sample_weight=s)
            # (at lambda_max both are zero up to rounding: a floor in the response's units)
            scale = max(np.max(np.abs(ref.coef_) * sd), 1e-9 * y.std())
            assert np.max(np.abs(coefs[k] - ref.coef_) * sd) / scale <= 1e-4, k
