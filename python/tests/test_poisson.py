"""Poisson paths: optimality of mean Poisson loss + lambda * penalty at every lambda on the
caller's scale (offset, sample weights, standardize_x, with and without the intercept), the
lasso limit and the unpenalized end against independent fits, the null-model start of the
grid with an exposure offset, dense = CSC, and the checks."""
import re

import numpy as np
import pytest

from dunmo_glm import _core
from glm_reference import (PENALTIES, call_kwargs, design_check_cases, glm_path,
                           group_lasso_kkt, poisson_eta_gradient, poisson_loss, poisson_newton,
                           poisson_null_intercept, raises_value_error, separable_kkt,
                           sparse_group_kkt)
from helpers import FLAG_IDS, FLAGS, internal_error, solved_problem

KEYS = ["outer_iters", "outer_converged", "inner_iters", "final_losses"]
TIGHT = dict(tol=1e-13, max_iter=20000, max_outer=200, outer_tol=1e-11)
GROUPS = np.array([0, 0, 1, 1, 1, 2], dtype=np.int64)


def count_data(n=50, p=6, seed=0, base=0.5):
    """Seeded counts with a sparse truth, non-centred columns and an offset."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, p)) * rng.uniform(0.3, 1.0, p) + rng.uniform(-0.5, 0.5, p)
    beta = np.zeros(p)
    beta[:3] = [0.5, -0.4, 0.3][: min(3, p)]
    offset = rng.uniform(-0.5, 0.5, n)
    y = rng.poisson(np.exp(base + x @ beta + offset)).astype(float)
    return x, y, offset


def poisson(penalty, x, y, *lead, sparse=False, **kw):
    return glm_path("poisson", penalty, x, y, *lead, sparse=sparse, **kw)


def lead_of(penalty, groups=GROUPS):
    return () if penalty in ("mcp", "scad") else (groups,)


def grad_b(z, b, y, offset, sw=None):
    eta = z @ b + (0.0 if offset is None else offset)
    return z.T @ poisson_eta_gradient(eta, y, sw) / len(y)


# ---- optimality --------------------------------------------------------------------------

@pytest.mark.parametrize("kind,shape", [("mcp", 3.0), ("scad", 3.7)])
@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("extras", ["offset", "offset+sw", "none"])
def test_scalar_paths_satisfy_kkt_at_every_lambda(kind, shape, flags, extras):
    x, y, offset = count_data(seed=1)
    n, p = x.shape
    weights = np.linspace(0.5, 1.5, p)
    weights[4] = 0.0  # an unpenalized feature
    off = offset if "offset" in extras else None
    sw = np.random.default_rng(2).uniform(0.0, 2.0, n) if "sw" in extras else None
    shape_name = "gamma" if kind == "mcp" else "a"
    coefs, intercepts, lambdas, info = poisson(
        kind, x, y, **{shape_name: shape}, offset=off, sample_weights=sw, weights=weights,
        n_lambdas=10, lambda_min_ratio=0.02, **flags, **TIGHT)
    assert list(info) == KEYS and all(info["outer_converged"])
    if not flags["fit_intercept"]:
        assert np.all(intercepts == 0.0)
    for k, lam in enumerate(lambdas):
        z, b, s = solved_problem(x, coefs[k], intercepts[k], **flags)
        lam_w = lam * weights / s
        if flags["fit_intercept"]:
            lam_w = np.append(lam_w, 0.0)
        viol = separable_kkt(kind, shape, grad_b(z, b, y, off, sw), b, lam_w)
        assert viol < 1e-7, (k, viol)
        eta = x @ coefs[k] + intercepts[k] + (0.0 if off is None else off)
        assert info["final_losses"][k] == pytest.approx(poisson_loss(eta, y, sw), rel=1e-11)


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_group_paths_satisfy_kkt_at_every_lambda(flags):
    x, y, offset = count_data(seed=3)
    gw = np.array([1.0, 0.5, 2.0])  # not divided by the scales
    alpha, gamma = 0.4, 3.0
    fi = flags["fit_intercept"]
    groups = np.append(GROUPS, 3) if fi else GROUPS
    for penalty in ("group_lasso", "group_mcp", "sparse_group_lasso", "sparse_group_mcp"):
        kw = dict(alpha=alpha) if penalty.startswith("sparse") else {}
        coefs, intercepts, lambdas, info = poisson(penalty, x, y, GROUPS, offset=offset,
                                                   weights=gw, n_lambdas=8,
                                                   lambda_min_ratio=0.02, **kw, **flags, **TIGHT)
        assert all(info["outer_converged"]), penalty
        for k, lam in enumerate(lambdas):
            z, b, _ = solved_problem(x, coefs[k], intercepts[k], **flags)
            g = grad_b(z, b, y, offset)
            w = np.append(gw, 0.0) if fi else gw  # the intercept group is unpenalized
            cw = np.append(np.ones(6), 0.0) if fi else np.ones(6)
            norms = np.array([np.linalg.norm(b[groups == j]) for j in range(len(w))])
            if penalty == "group_lasso":
                viol = group_lasso_kkt(g, b, groups, lam * w)
            elif penalty == "group_mcp":
                # a fixed point of the re-weighting: the group weights derived from b itself
                viol = group_lasso_kkt(g, b, groups, lam * np.maximum(w - norms / (lam * gamma),
                                                                      0.0))
            elif penalty == "sparse_group_lasso":
                viol = sparse_group_kkt(g, b, groups, lam, alpha, w, cw)
            else:
                gwd = np.maximum(w - norms / (gamma * lam * (1 - alpha)), 0.0)
                cwd = np.maximum(cw - np.abs(b) / (gamma * lam * alpha), 0.0)
                viol = sparse_group_kkt(g, b, groups, lam, alpha, gwd, cwd)
            assert viol < 1e-7, (penalty, k, viol)


def test_lasso_limit_matches_statsmodels():
    """MCP with a huge gamma is the lasso; statsmodels' regularized GLM minimises the same
    -loglik / n + sum_j alpha_j |b_j| (intercept alpha 0), with the offset."""
    sm = pytest.importorskip("statsmodels.api")
    x, y, offset = count_data(n=80, p=5, seed=4)
    lambdas = np.array([0.1, 0.03, 0.01])
    coefs, intercepts, _, info = poisson("mcp", x, y, gamma=1e9, offset=offset, lambdas=lambdas,
                                         **TIGHT)
    assert all(info["outer_converged"])
    z = np.column_stack([np.ones(len(y)), x])
    for k, lam in enumerate(lambdas):
        ref = sm.GLM(y, z, family=sm.families.Poisson(), offset=offset).fit_regularized(
            alpha=np.r_[0.0, np.full(5, lam)], L1_wt=1.0, cnvrg_tol=1e-14, maxiter=2000)
        np.testing.assert_allclose(coefs[k], ref.params[1:], atol=2e-6)
        assert intercepts[k] == pytest.approx(ref.params[0], abs=2e-6)


@pytest.mark.parametrize("fit_intercept", [True, False])
def test_unpenalized_end_matches_newton_with_offset_and_sample_weights(fit_intercept):
    x, y, offset = count_data(n=60, p=4, seed=5)
    sw = np.random.default_rng(1).uniform(0.5, 2.0, 60)
    coefs, intercepts, _, _ = poisson("scad", x, y, offset=offset, sample_weights=sw,
                                      lambdas=np.array([0.0]), fit_intercept=fit_intercept,
                                      **TIGHT)
    z = np.column_stack([x, np.ones(60)]) if fit_intercept else x
    ref = poisson_newton(z, y, offset, sw)
    np.testing.assert_allclose(coefs[0], ref[:4], atol=1e-9)
    assert intercepts[0] == pytest.approx(ref[4] if fit_intercept else 0.0, abs=1e-9)


def test_sample_weights_are_not_normalised():
    """Doubling every sample weight doubles the mean loss: the fit at lambda equals the fit
    with unit weights at lambda / 2."""
    x, y, offset = count_data(seed=6)
    lambdas = np.array([0.2, 0.05, 0.01])
    a = poisson("mcp", x, y, offset=offset, sample_weights=np.full(50, 2.0), lambdas=lambdas,
                **TIGHT)
    b = poisson("mcp", x, y, offset=offset, lambdas=lambdas / 2, gamma=6.0, **TIGHT)
    np.testing.assert_allclose(a[0], b[0], atol=1e-9)
    np.testing.assert_allclose(a[1], b[1], atol=1e-9)


@pytest.mark.parametrize("kind,shape", [("mcp", 3.0), ("scad", 3.7)])
def test_converged_lambdas_are_stationary_at_the_defaults_with_large_counts(kind, shape):
    """Counts in the hundreds (the diabetes target) make the Newton model's curvature large:
    a sweep that moves a coefficient by less than tol can leave its gradient far off. Every
    lambda flagged converged at the default tolerances is stationary to 1e-3 of each
    coordinate's level."""
    from sklearn.datasets import load_diabetes
    x, y = load_diabetes(return_X_y=True)
    y = np.round(y)
    shape_name = "gamma" if kind == "mcp" else "a"
    flags = dict(fit_intercept=True, standardize_x=True)
    coefs, intercepts, lambdas, info = poisson(kind, x, y, **{shape_name: shape}, **flags)
    conv = np.array(info["outer_converged"])
    assert conv.mean() >= 0.95
    for k in np.flatnonzero(conv):
        z, b, s = solved_problem(x, coefs[k], intercepts[k], **flags)
        g = grad_b(z, b, y, None)
        levels = lambdas[k] / s
        worst = max(separable_kkt(kind, shape, g[j:j + 1], b[j:j + 1], levels[j:j + 1])
                    / levels[j] for j in range(len(levels)))
        assert worst <= 1e-3, (k, worst)


def test_large_counts_converge_without_nan():
    x, y, _ = count_data(n=60, p=5, seed=7, base=np.log(20.0))
    assert 15 < y.mean() < 30
    coefs, intercepts, lambdas, info = poisson("mcp", x, y, n_lambdas=20)
    assert all(info["outer_converged"]) and np.all(np.isfinite(coefs))
    # y = 10 everywhere: the intercept is log 10 at every lambda, nothing else enters
    y10 = np.full(60, 10.0)
    for kw in (dict(n_lambdas=10), dict(lambdas=np.array([0.1, 0.01]))):
        coefs, intercepts, lambdas, info = poisson("group_lasso", x, y10,
                                                   np.array([0, 0, 1, 1, 2], dtype=np.int64),
                                                   **kw)
        assert all(info["outer_converged"]) and np.all(np.isfinite(lambdas))
        np.testing.assert_allclose(intercepts, np.log(10.0), atol=1e-9)
        np.testing.assert_allclose(coefs, 0.0, atol=1e-9)


# ---- the null model and the start of the grid -----------------------------------------------

def exposure_data(seed=8, n=400, p=10):
    """Rare events with an exposure offset o = log t, t ~ U(50, 150), rate 0.02, 0/1 features."""
    rng = np.random.default_rng(seed)
    x = (rng.uniform(size=(n, p)) < 0.3).astype(float)
    offset = np.log(rng.uniform(50, 150, n))
    y = rng.poisson(0.02 * np.exp(offset + 0.3 * x[:, 0])).astype(float)
    return x, y, offset


@pytest.mark.parametrize("penalty", PENALTIES)
@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "sparse"])
def test_default_grid_starts_at_the_null_model_with_an_offset(penalty, sparse):
    """With an intercept, lambda_max is taken where the intercept is fitted: row 0 is all
    zero, row 1 is not."""
    x, y, offset = exposure_data()
    groups = np.arange(10, dtype=np.int64) // 2
    coefs, intercepts, lambdas, info = poisson(penalty, x, y, *lead_of(penalty, groups),
                                               sparse=sparse, offset=offset)
    assert np.all(coefs[0] == 0.0)
    assert np.any(coefs[1] != 0.0)
    assert intercepts[0] == pytest.approx(poisson_null_intercept(y, offset), abs=1e-9)
    if penalty == "mcp":
        # the gradient at the null model over the weights
        mu = np.exp(intercepts[0] + offset)
        assert lambdas[0] == pytest.approx(np.max(np.abs(x.T @ (mu - y))) / len(y), rel=1e-9)


def test_without_intercept_lambda_max_is_taken_at_zero_coefficients():
    x, y, offset = exposure_data()
    w = np.linspace(0.5, 2.0, 10)
    _, _, lambdas, _ = poisson("scad", x, y, offset=offset, weights=w, fit_intercept=False,
                               n_lambdas=3)
    grad = x.T @ (np.exp(offset) - y) / len(y)
    assert lambdas[0] == pytest.approx(np.max(np.abs(grad) / w), rel=1e-12)


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "sparse"])
def test_sparse_group_lasso_intercept_is_unpenalized(sparse):
    """Above lambda_max only the intercept is fitted, and it is the null intercept whatever
    alpha: the l1 term does not reach it."""
    x, y, offset = count_data(seed=9)
    for alpha in (1.0, 0.5):
        coefs, intercepts, _, _ = poisson("sparse_group_lasso", x, y, GROUPS, sparse=sparse,
                                          alpha=alpha, offset=offset, lambdas=np.array([50.0]),
                                          **TIGHT)
        assert np.all(coefs == 0.0)
        assert intercepts[0] == pytest.approx(poisson_null_intercept(y, offset), abs=1e-10)


# ---- storage, offsets, weights and the path's shape -----------------------------------------

@pytest.mark.parametrize("penalty", PENALTIES)
def test_dense_and_csc_give_the_same_path(penalty):
    x, y, offset = count_data(seed=10)
    x[np.random.default_rng(0).uniform(size=x.shape) < 0.4] = 0.0
    kw = dict(offset=offset, n_lambdas=6, lambda_min_ratio=0.02, standardize_x=True, tol=1e-12)
    a = poisson(penalty, x, y, *lead_of(penalty), **kw)
    b = poisson(penalty, x, y, *lead_of(penalty), sparse=True, **kw)
    np.testing.assert_allclose(b[2], a[2], rtol=1e-10)
    np.testing.assert_allclose(b[0], a[0], atol=1e-9)
    np.testing.assert_allclose(b[1], a[1], atol=1e-9)


def test_offset_none_omitted_and_zero_give_the_same_path():
    x, y, _ = count_data(seed=11)
    for penalty in ("mcp", "sparse_group_scad"):
        a = poisson(penalty, x, y, *lead_of(penalty), n_lambdas=5)
        b = poisson(penalty, x, y, *lead_of(penalty), n_lambdas=5, offset=None)
        c = poisson(penalty, x, y, *lead_of(penalty), n_lambdas=5, offset=np.zeros(50))
        for u, v, w in zip(a[:3], b[:3], c[:3]):
            np.testing.assert_array_equal(u, v)
            np.testing.assert_array_equal(u, w)


def test_max_outer_zero_takes_no_newton_step():
    """With the caller's lambdas the coefficients stay at zero and the loss is that of a zero
    predictor (1 without an offset); a generated grid starts at the null model, whose
    intercept is fitted before the path."""
    x, y, offset = count_data(seed=12)
    lambdas = np.array([0.3, 0.1, 0.03])
    for penalty in PENALTIES:
        coefs, intercepts, _, info = poisson(penalty, x, y, *lead_of(penalty), lambdas=lambdas,
                                             max_outer=0)
        assert np.all(coefs == 0.0) and np.all(intercepts == 0.0)
        assert info["final_losses"] == [1.0] * 3 and info["outer_converged"] == [False] * 3
        assert info["outer_iters"] == [0] * 3 and info["inner_iters"] == [0] * 3
        coefs, intercepts, _, info = poisson(penalty, x, y, *lead_of(penalty), offset=offset,
                                             n_lambdas=3, max_outer=0)
        b0 = poisson_null_intercept(y, offset)
        assert np.all(coefs == 0.0)
        np.testing.assert_allclose(intercepts, b0, atol=1e-12)
        assert info["final_losses"] == [pytest.approx(poisson_loss(b0 + offset, y))] * 3
    big = offset.copy()
    big[0] = 40.0  # clamped at 30 in the loss
    _, _, _, info = poisson("mcp", x, y, offset=big, lambdas=np.array([1.0]), max_outer=0)
    o = np.clip(big, -30, 30)
    assert info["final_losses"][0] == pytest.approx(np.mean(np.exp(o) - y * o), rel=1e-13)


def test_lambdas_are_used_as_given_and_empty_paths_have_the_result_shapes():
    x, y, _ = count_data(n=20, p=3, seed=13)
    lambdas = np.array([0.01, 0.5, 0.5, 0.0])
    coefs, intercepts, out, _ = poisson("scad", x, y, lambdas=lambdas)
    np.testing.assert_array_equal(out, lambdas)
    assert coefs.shape == (4, 3) and intercepts.shape == (4,)
    g = np.array([0, 0, 1], dtype=np.int64)
    for kw in (dict(lambdas=np.array([])), dict(n_lambdas=0)):
        for penalty in PENALTIES:
            c, i, lam, info = poisson(penalty, x, y, *lead_of(penalty, g), **kw)
            assert c.shape == (0, 3) and i.shape == (0,) and lam.shape == (0,)
            assert info == {k: [] for k in KEYS}


def test_alpha_rule_of_the_sparse_group_paths():
    x, y, _ = count_data(n=20, p=3, seed=14)
    g = np.array([0, 1, 1], dtype=np.int64)
    for penalty in ("sparse_group_lasso", "sparse_group_mcp", "sparse_group_scad"):
        with pytest.raises(BaseException, match=re.escape("alpha must be in [0, 1] (got 1.5)")) \
                as e:
            poisson(penalty, x, y, g, alpha=1.5)
        assert internal_error(e)
        assert poisson(penalty, x, y, g, alpha=1.5, n_lambdas=0)[0].shape == (0, 3)
        c, _, lam, _ = poisson(penalty, x, y, g, alpha=float("nan"), n_lambdas=3, max_outer=0)
        assert np.all(c == 0.0) and np.all(np.isfinite(lam))


# ---- checks -------------------------------------------------------------------------------

COUNTS = "Poisson regression requires y ≥ 0 (finite)"
OFFSET = "Poisson offset must be finite"
SW = "sample_weights must be finite and non-negative"


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "sparse"])
@pytest.mark.parametrize("penalty", PENALTIES)
def test_check_order(penalty, sparse):
    x = np.arange(12.0).reshape(4, 3)
    y = np.array([0.0, 1.0, 2.0, 3.0])
    func = getattr(_core, f"solve_poisson_{penalty}_path" + ("_sparse" if sparse else ""))
    n_of = "n_rows" if sparse else "n_samples"
    neg_y = np.array([0.0, -1.0, 2.0, 3.0])
    cases = [
        # the offset message says n_samples in the _sparse forms too
        (dict(offset=np.zeros(5), y=y[:3]), "offset length 5 does not match n_samples 4"),
        (dict(offset=np.array([0.0, np.inf, 0.0, 0.0]), y=y[:3]), OFFSET),
        (dict(offset=np.array([0.0, 0.0, 0.0, np.nan])), OFFSET),
        (dict(y=neg_y[:3]), f"y length 3 does not match {n_of} 4"),
        (dict(y=neg_y, weights=np.ones(9)), COUNTS),
        (dict(y=np.array([0.0, np.nan, 1.0, 1.0])), COUNTS),
        (dict(y=np.array([0.0, 1.0, -5e-324, 1.0])), COUNTS),
    ]
    if penalty in ("mcp", "scad") and not sparse:
        cases += [
            (dict(sample_weights=np.ones(3), weights=np.ones(2)),
             "sample_weights length 3 does not match n_samples 4"),
            (dict(sample_weights=np.array([1.0, -1e-310, 1.0, 1.0]), weights=np.ones(2)), SW),
            (dict(sample_weights=np.array([1.0, 1.0, np.nan, 1.0])), SW),
        ]
    cases += design_check_cases(penalty, sparse)
    if penalty in ("sparse_group_mcp", "sparse_group_scad"):
        # coordinate weights after the offset, before y
        cases.insert(2, (dict(coord_weights=np.ones(2), y=y[:3]),
                         "coord_weights length 2 does not match n_features 3"))
        cases.insert(0, (dict(offset=np.zeros(1), coord_weights=np.ones(2)),
                         "offset length 1 does not match n_samples 4"))
    if penalty == "sparse_group_scad":  # the scalar SCAD paths never examine `a`
        cases.insert(0, (dict(a=2.0, offset=np.zeros(1)),
                         "SCAD shape parameter `a` must be > 2; got 2"))
        cases.insert(0, (dict(a=float("nan")), "SCAD shape parameter `a` must be > 2; got NaN"))
    for over, text in cases:
        raises_value_error(func, call_kwargs(penalty, sparse, x, dict(y=y), over), text)
    if penalty == "scad":
        func(**call_kwargs(penalty, sparse, x, dict(y=y), dict(a=1.5, n_lambdas=1)))


@pytest.mark.parametrize("penalty", ["mcp", "scad", "sparse_group_mcp"])
def test_huge_n_cols_reports_the_csc_or_labels_fault_not_memory(penalty):
    """Absent weights stay absent until the CSC arrays are read: nothing is sized by n_cols
    before it has been compared with x_indptr (or with the labels)."""
    n_cols = 2**61
    kw = dict(x_data=np.zeros(0), x_indices=np.zeros(0, np.int64),
              x_indptr=np.zeros(1, np.int64), n_rows=2, n_cols=n_cols, y=np.array([1.0, 2.0]),
              offset=np.zeros(2))
    text = f"indptr length 1 does not match n_cols + 1 = {n_cols + 1}"
    if penalty.startswith("sparse_group"):
        kw["groups"] = np.zeros(0, dtype=np.int64)
        text = f"groups length 0 does not match n_features {n_cols}"
    raises_value_error(getattr(_core, f"solve_poisson_{penalty}_path_sparse"), kw, text)


def test_values_that_pass_the_checks():
    x = np.ones((5, 1))
    y = np.array([0.0, -0.0, 0.5, 7.0, 1e300])
    poisson("mcp", x, y, offset=np.array([-3.5, 0.0, -0.0, 1.0, 2.0]),
            sample_weights=np.array([0.0, -0.0, 1.0, 2.0, 0.5]), standardize_x=True,
            n_lambdas=2, max_outer=1)
    # zero rows: every check passes
    for penalty in PENALTIES:
        out = poisson(penalty, np.zeros((0, 3)), np.zeros(0),
                      *lead_of(penalty, np.array([0, 0, 1], dtype=np.int64)),
                      offset=np.zeros(0), n_lambdas=2)
        assert out[0].shape[1] == 3


def test_conversion_errors_name_the_argument():
    x, y, _ = count_data(n=6, p=3, seed=0)
    with pytest.raises(TypeError, match="argument 'offset'"):
        _core.solve_poisson_mcp_path(x, y, offset=[0.0] * 6)
    with pytest.raises(TypeError, match="argument 'offset'"):
        _core.solve_poisson_group_lasso_path(x, y, np.array([0, 0, 1]), offset=np.zeros((6, 1)))
    with pytest.raises(TypeError):
        poisson("mcp", x, y, sparse=True, sample_weights=np.ones(6))
    with pytest.raises(TypeError, match="argument 'fit_intercept'"):
        _core.solve_poisson_scad_path(x, y, fit_intercept=1)


def test_nan_in_the_design_is_never_reported_converged():
    """Dense: the NaN reaches every linear predictor and no lambda converges. CSC: products
    skip zero coefficients, so a NaN column kept at zero may leave a finite fit; a lambda is
    reported converged only with finite coefficients and loss."""
    x, y, offset = count_data(n=20, seed=15)
    x[3, 1] = np.nan
    for penalty in PENALTIES:
        for sparse in (False, True):
            coefs, _, _, info = poisson(penalty, x, y, *lead_of(penalty), sparse=sparse,
                                        offset=offset, lambdas=np.array([0.1, 0.05]))
            if not sparse:
                assert info["outer_converged"] == [False, False], penalty
            for k, ok in enumerate(info["outer_converged"]):
                if ok:
                    assert np.all(np.isfinite(coefs[k])) and np.isfinite(info["final_losses"][k])


@pytest.mark.parametrize("level", [1e14, 1e17])
def test_counts_beyond_e30_are_fitted_where_their_log_puts_them(level):
    """The clamp of the linear predictor never binds at the fit of large counts: the path
    from zero and the grid from the null model reach the maximum of the likelihood."""
    rng = np.random.default_rng(22)
    x = rng.standard_normal((40, 2))
    y = np.round(level * np.exp(0.3 * x[:, 0] - 0.2 * x[:, 1]))
    ref = poisson_newton(np.column_stack([x, np.ones(40)]), y)
    for penalty in PENALTIES:
        lead = lead_of(penalty, np.array([0, 1], dtype=np.int64))
        for kw in (dict(lambdas=np.array([0.0])), dict(n_lambdas=2, lambda_min_ratio=0.0)):
            coefs, intercepts, lambdas, info = poisson(penalty, x, y, *lead, **kw, **TIGHT)
            assert info["outer_converged"][-1], penalty
            np.testing.assert_allclose(np.append(coefs[-1], intercepts[-1]), ref, rtol=1e-9,
                                       atol=1e-9)
            if len(lambdas) == 2:  # the null model first
                np.testing.assert_array_equal(coefs[0], 0.0)
                np.testing.assert_allclose(intercepts[0], poisson_null_intercept(y), rtol=1e-12)
    one = _core.solve_poisson_mcp_path(np.zeros((3, 1)), np.full(3, 1e17), lambdas=np.array([1.0]))
    np.testing.assert_allclose(one[1], np.log(1e17), rtol=1e-12)
    assert one[3]["outer_converged"] == [True]


def test_loose_tolerance_tall_lasso_flags_every_lambda_stationary():
    """A tall lasso at tol = outer_tol = 0.1 (the speed benchmarks' setting): the inner
    tolerance reaches its floor by mid-path, where each settled step's point is certified from
    the model's measures at the inner solution rather than the loss's own pass. Every lambda
    converges, and each meets the loss's conditions to 1e-3 of lambda, the intercept's too."""
    rng = np.random.default_rng(7)
    n, p = 4000, 40
    x = np.empty((n, p))
    x[:, 0] = rng.standard_normal(n)
    for j in range(1, p):
        x[:, j] = 0.5 * x[:, j - 1] + np.sqrt(0.75) * rng.standard_normal(n)
    x = (x - x.mean(0)) / x.std(0)
    offset = rng.uniform(-0.5, 0.5, n)
    truth = np.zeros(p)
    truth[[0, 7, 19, 30]] = [0.4, -0.3, 0.25, 0.2]
    y = rng.poisson(np.exp(0.3 + offset + x @ truth)).astype(float)
    coefs, intercepts, lambdas, info = _core.solve_poisson_group_lasso_path(
        x, y, np.arange(p, dtype=np.int64), weights=np.ones(p), offset=offset, tol=0.1,
        outer_tol=0.1, lambda_min_ratio=0.01)
    assert all(info["outer_converged"])
    for k in range(len(lambdas)):
        g_eta = poisson_eta_gradient(offset + intercepts[k] + x @ coefs[k], y) / n
        worst = separable_kkt("lasso", 0.0, x.T @ g_eta, coefs[k], np.full(p, lambdas[k]))
        assert worst <= 1e-3 * lambdas[k], (k, worst / lambdas[k])
        assert abs(g_eta.sum()) <= 1e-3 * lambdas[k], k
