"""The one-population graphical lassos (lasso, MCP, SCAD): against scikit-learn and the
optimality conditions, the convergence flag, triangle independence and the checks."""
import numpy as np
import pytest
from sklearn.covariance import graphical_lasso

from helpers import internal_error
from dunmo_glm import _core
from glasso_data import TIGHT, chain_cov



def assert_symmetric_pd_inverse(theta, w, tol):
    assert np.array_equal(theta, theta.T)
    assert np.linalg.eigvalsh(theta).min() > 0
    np.testing.assert_allclose(theta @ w, np.eye(len(theta)), atol=tol)


# ---- one population --------------------------------------------------------------------------

# the larger case has fewer draws than variables (a singular S) and columns with many zeros
@pytest.mark.parametrize("n, p, lam", [(60, 8, 0.12), (40, 50, 0.1)])
def test_lasso_matches_scikit_learn_with_an_unpenalized_diagonal(n, p, lam):
    s = chain_cov(n, p, seed=1)
    theta, w, info = _core.solve_glasso_lasso(s, lam, diag_offset=0.0, **TIGHT)
    assert info["converged"] and 0 < info["outer_iter"] < 1000
    assert list(info) == ["outer_iter", "converged", "max_w_delta"]
    ref_w, ref_theta = graphical_lasso(s, alpha=lam, mode="cd", tol=1e-12, enet_tol=1e-12,
                                       max_iter=1000)
    np.testing.assert_allclose(theta, ref_theta, atol=1e-7)
    np.testing.assert_allclose(w, ref_w, atol=1e-9)
    assert np.array_equal(theta == 0, ref_theta == 0)
    assert (theta == 0).sum() > 0


def test_lasso_meets_its_optimality_conditions_with_edge_weights():
    p, lam = 7, 0.15
    s = chain_cov(80, p, seed=2)
    i, j = np.indices((p, p))
    e = np.where((i + j) % 4 == 1, 0.0, 1.0 + 0.1 * ((i * j) % 3))
    theta, w, info = _core.solve_glasso_lasso(s, lam, edge_weights=e, **TIGHT)
    assert info["converged"]
    assert_symmetric_pd_inverse(theta, w, 1e-8)
    # W = S + lambda * E o G, G in the subdifferential of |Theta| off the diagonal
    d = w - s
    off = i != j
    zero, nonzero = off & (theta == 0), off & (theta != 0)
    np.testing.assert_allclose(np.diag(d), 0.0, atol=1e-12)
    assert zero.sum() > 0
    assert np.all(np.abs(d[zero]) <= lam * e[zero] + 1e-8)
    np.testing.assert_allclose(d[nonzero], lam * e[nonzero] * np.sign(theta[nonzero]),
                               atol=1e-8)


@pytest.mark.parametrize("func, shape", [(_core.solve_glasso_mcp, "gamma"),
                                         (_core.solve_glasso_scad, "a")])
def test_mcp_and_scad_approach_the_lasso_for_huge_shape_parameters(func, shape):
    s = chain_cov(60, 6, seed=3)
    ref = _core.solve_glasso_lasso(s, 0.1, **TIGHT)[0]
    # (the column regressions disagree by about |beta| / shape: 1e-10 here)
    theta, _, info = func(s, 0.1, **{shape: 1e9}, **{**TIGHT, "outer_tol": 1e-8})
    assert info["converged"]
    np.testing.assert_allclose(theta, ref, atol=1e-7)
    # a moderate shape parameter gives a different estimate
    theta3, w3, info3 = func(s, 0.1, **{shape: 3.0}, **TIGHT)
    assert np.abs(theta3 - ref).max() > 1e-3
    if info3["converged"]:
        assert_symmetric_pd_inverse(theta3, w3, 1e-8)


def _breast_cancer_cov():
    from sklearn.datasets import load_breast_cancer
    x = load_breast_cancer().data
    x = (x - x.mean(axis=0)) / x.std(axis=0)
    return np.cov(x.T, bias=True)


def test_lasso_on_collinear_data_is_converged_with_a_positive_definite_inverse_of_w():
    s = _breast_cancer_cov()
    for lam in (0.05, 0.15, 0.25, 0.34, 0.47, 0.6, 0.9, 1.5):
        theta, w, info = _core.solve_glasso_lasso(s, lam)
        assert info["converged"]
        assert_symmetric_pd_inverse(theta, w, 2e-3)


def mcp_slope(u, lam, gamma):
    return np.maximum(lam - u / gamma, 0.0)


def scad_slope(u, lam, a):
    mid = np.where(u <= a * lam, (a * lam - u) / (a - 1.0), 0.0)
    return np.where(u <= lam, lam, mid)


def assert_stationary(theta, s, lam_e, slope, shape, atol):
    """The stationarity conditions of -log det T + tr(S T) + sum_{i != j} pen(|t_ij|), with W
    the inverse of T computed here: s_ij - w_ij + pen'(|t_ij|) sign(t_ij) = 0 off the diagonal
    where t_ij != 0, |s_ij - w_ij| <= pen'(0+) = lam_e_ij where t_ij = 0, s_ii = w_ii. Returns
    the numbers of zero entries and of entries past the penalty's concave range."""
    p = len(s)
    assert np.array_equal(theta, theta.T)
    assert np.linalg.eigvalsh(theta).min() > 0
    g = s - np.linalg.inv(theta)
    off = ~np.eye(p, dtype=bool)
    zero, nonzero = off & (theta == 0), off & (theta != 0)
    u = np.abs(theta)
    d = slope(u, lam_e, shape)
    np.testing.assert_allclose(np.diag(g), 0.0, atol=atol)
    assert np.all(np.abs(g[zero]) <= lam_e[zero] + atol)
    np.testing.assert_allclose(g[nonzero], -d[nonzero] * np.sign(theta[nonzero]), atol=atol)
    return zero.sum(), (nonzero & (d == 0)).sum()


def ar1_sample_cov(p, seed, rho=0.7):
    i = np.arange(p)
    cov = rho ** np.abs(i[:, None] - i[None, :])
    x = np.random.default_rng(seed).multivariate_normal(np.zeros(p), cov, size=3 * p)
    return np.cov(x.T, bias=True)


# Breast cancer (standardized, condition number 1e5) over a sweep of lambda, where the column
# regressions penalized by MCP or SCAD gave indefinite or non-finite precisions, and AR(1)
# samples: every fit is a positive-definite stationary point of the penalized likelihood, its
# covariance the precision's inverse; the sweep meets both zero entries and entries past the
# concave range (no penalty slope: not a lasso fit).
@pytest.mark.parametrize("func, slope, shape", [(_core.solve_glasso_mcp, mcp_slope, 3.0),
                                                (_core.solve_glasso_scad, scad_slope, 3.7)],
                         ids=["mcp", "scad"])
@pytest.mark.parametrize("data", ["breast_cancer", "ar1_p10", "ar1_p30"])
def test_mcp_and_scad_are_positive_definite_stationary_points(func, slope, shape, data):
    s = _breast_cancer_cov() if data == "breast_cancer" else ar1_sample_cov(int(data[5:]), 1)
    p = len(s)
    lam_max = np.abs(s - np.diag(np.diag(s))).max()
    zeros = flat = 0
    for frac in (0.02, 0.13, 0.2, 0.34, 0.6, 0.9):
        lam = frac * lam_max
        theta, w, info = func(s, lam, shape)
        assert info["converged"] and 0 < info["outer_iter"] <= 200
        assert list(info) == ["outer_iter", "converged", "max_w_delta"]
        assert np.abs(theta @ w - np.eye(p)).max() <= 1e-6
        z, f = assert_stationary(theta, s, np.full((p, p), lam), slope, shape, atol=1e-8)
        zeros += z
        flat += f
    assert zeros > 0 and flat > 0


@pytest.mark.parametrize("func, slope, shape", [(_core.solve_glasso_mcp, mcp_slope, 2.5),
                                                (_core.solve_glasso_scad, scad_slope, 3.0)],
                         ids=["mcp", "scad"])
def test_edge_weights_and_the_diagonal_offset_enter_the_stationarity_conditions(func, slope,
                                                                               shape):
    p, lam, offset = 12, 0.12, 0.3
    s = ar1_sample_cov(p, 2)
    i, j = np.indices((p, p))
    e = np.where((i + j) % 5 == 1, 0.0, 1.0 + 0.5 * ((i * j) % 3))
    theta, w, info = func(s, lam, shape, edge_weights=e, diag_offset=offset)
    assert info["converged"]
    np.testing.assert_allclose(theta @ w, np.eye(p), atol=1e-10)
    # the offset is a penalty on the diagonal: the fit of S + offset I
    assert_stationary(theta, s + offset * np.eye(p), lam * e, slope, shape, atol=1e-8)
    assert np.all(theta[(e == 0) & (i != j)] != 0)


@pytest.mark.parametrize("func, shape", [(_core.solve_glasso_mcp, 3.0),
                                         (_core.solve_glasso_scad, 3.7)])
def test_mcp_and_scad_are_the_lasso_where_their_penalties_agree(func, shape):
    s = _breast_cancer_cov()
    lam_max = np.abs(s - np.diag(np.diag(s))).max()
    # at lambda_max every slope is lambda: the diagonal precision, bit for bit the lasso's
    lasso = _core.solve_glasso_lasso(s, lam_max)
    fit = func(s, lam_max, shape)
    assert fit[2]["converged"]
    np.testing.assert_array_equal(fit[0], lasso[0])
    assert np.count_nonzero(fit[0] - np.diag(np.diag(fit[0]))) == 0
    if func is _core.solve_glasso_scad:
        # SCAD's slope is lambda up to |t| = lambda: below that its fit is the lasso's
        lam = 0.8
        ref = _core.solve_glasso_lasso(s, lam, **TIGHT)[0]
        assert np.abs(ref - np.diag(np.diag(ref))).max() < lam
        np.testing.assert_allclose(func(s, lam, shape)[0], ref, atol=1e-9)


@pytest.mark.parametrize("func, shape", [(_core.solve_glasso_mcp, 3.0),
                                         (_core.solve_glasso_scad, 3.7)])
def test_a_spent_budget_or_nan_data_is_not_converged(func, shape):
    s = _breast_cancer_cov()
    full = func(s, 0.1, shape)
    assert full[2]["converged"] and full[2]["outer_iter"] > 5
    # the budget covers the lasso's sweeps and the re-weightings together
    theta, w, info = func(s, 0.1, shape, max_outer_iter=5)
    assert info["outer_iter"] <= 10 and not info["converged"]
    theta, w, info = func(s, 0.1, shape, max_outer_iter=0)
    assert info == {"outer_iter": 0, "converged": False, "max_w_delta": np.inf}
    np.testing.assert_array_equal(theta, np.diag(1.0 / np.diag(s)))
    bad = s.copy()
    bad[0, 1] = bad[1, 0] = np.nan
    assert not func(bad, 0.1, shape)[2]["converged"]


def lasso_slope(u, lam, _shape):
    return np.broadcast_to(lam, u.shape)


def rank2_cov(p, seed):
    x = np.random.default_rng(seed).standard_normal((2, p))
    return x.T @ x / 2


def breast_cancer_raw_cov():
    from sklearn.datasets import load_breast_cancer
    return np.cov(load_breast_cancer().data.T, bias=True)


def off_diagonal_max(s):
    return np.abs(s - np.diag(np.diag(s))).max()


ONE_POPULATION = [(_core.solve_glasso_lasso, lasso_slope, ()),
                  (_core.solve_glasso_mcp, mcp_slope, (3.0,)),
                  (_core.solve_glasso_scad, scad_slope, (3.7,))]


# A fit flagged converged meets the optimality conditions of its problem (S + offset I, checked
# here with the inverse of the returned precision) to outer_tol times the largest variance (at
# least 1). At lambda 0 on a rank-2 S with a small offset the column solves stop on an
# ill-conditioned W with the coefficients still far off: the lasso's precision was 3.8e-3 and
# 2.3e-2 from the inverse of S + offset I, flagged converged (bound 3e-4); on standardized
# breast_cancer at 0.02 lambda_max, 7e-4 (bound 1e-4). Raw columns: variances from 1e-5 to 1e5.
# Where no fit within the budget meets the conditions (p = 30 with column solves of 10 sweeps,
# too few to leave the coordinate sweeps, which crawl there), the flag is False.
@pytest.mark.parametrize("make_s, frac, offset, kw, converged", [
    (lambda: rank2_cov(5, 0), 0.0, 1e-3, {}, True),
    (lambda: rank2_cov(10, 0), 0.0, 1e-3, {}, True),
    (lambda: rank2_cov(10, 2), 0.0, 1e-3, {}, True),
    (lambda: rank2_cov(30, 0), 0.0, 1e-3, {}, True),
    (lambda: rank2_cov(30, 0), 0.0, 1e-3, dict(inner_max_iter=10), False),
    (_breast_cancer_cov, 0.02, 0.0, {}, True),
    (breast_cancer_raw_cov, 1e-4, 0.0, {}, True),
    (breast_cancer_raw_cov, 1e-3, 0.0, {}, True),
], ids=["rank2-p5", "rank2-p10", "rank2-p10-seed2", "rank2-p30", "rank2-p30-inner-10",
        "breast-cancer-0.02", "breast-cancer-raw-1e-4", "breast-cancer-raw-1e-3"])
@pytest.mark.parametrize("func, slope, shape", ONE_POPULATION, ids=["lasso", "mcp", "scad"])
def test_a_converged_fit_meets_its_optimality_conditions(func, slope, shape, make_s, frac,
                                                         offset, kw, converged):
    s = make_s()
    p = len(s)
    lam = frac * off_diagonal_max(s)
    theta, w, info = func(s, lam, *shape, diag_offset=offset, **kw)
    assert info["converged"] is converged
    if converged:
        bound = 1e-4 * max(1.0, np.diag(s).max() + offset)
        assert_stationary(theta, s + offset * np.eye(p), np.full((p, p), lam), slope,
                          shape[0] if shape else None, atol=bound)
        if frac == 0.0:
            np.testing.assert_allclose(np.linalg.inv(theta), s + offset * np.eye(p), rtol=0,
                                       atol=bound)


# The budgets bound the work and never decide it: a fit that converges at the defaults takes the
# same steps, to the same answer, with max_outer_iter 10^4 or inner_max_iter 10^6 (MCP and SCAD
# on breast_cancer ran their whole outer budget, 4-10 s at 10^4 where the default took 0.1-0.2 s,
# and 55 s at inner_max_iter 10^6: Newton steps crawling on an ill-conditioned precision, and
# re-weightings whose column solves spent inner_max_iter in every column).
@pytest.mark.parametrize("frac", [0.1, 0.5])
@pytest.mark.parametrize("func, slope, shape", ONE_POPULATION, ids=["lasso", "mcp", "scad"])
def test_a_larger_budget_takes_the_same_steps_to_the_same_answer(func, slope, shape, frac):
    s = _breast_cancer_cov()
    lam = frac * off_diagonal_max(s)
    theta, w, info = func(s, lam, *shape)
    assert info["converged"]
    for kw in (dict(max_outer_iter=10**4), dict(inner_max_iter=10**6)):
        theta2, _, info2 = func(s, lam, *shape, **kw)
        assert info2["converged"] and info2["outer_iter"] == info["outer_iter"]
        np.testing.assert_allclose(theta2, theta, rtol=0, atol=1e-8)


# A fit is converged only when its precision is positive definite; the matrices are returned
# either way.
@pytest.mark.parametrize("s, lam, kw, converged, precision", [
    ([[4.0]], 0.1, dict(diag_offset=1.0), True, [[0.2]]),
    ([[1.0, 2.0], [2.0, 1.0]], 0.5, {}, False, [[-0.8, 1.2], [1.2, -0.8]]),
    ([[-1.0, 0.0], [0.0, 1.0]], 0.5, {}, False, None),
    ([[-1.0]], 0.5, {}, False, [[-1.0]]),
    ([[np.nan]], 0.5, {}, False, None),
    ([[2.0, 0.5], [0.5, 1.0]], 0.1, {}, True, None),
    ([[1.0, 0.5], [0.5, 1.0]], 0.0, dict(diag_offset=-1.0), False, None),
], ids=["1x1-offset", "indefinite", "negative-variance", "negative-1x1", "nan-1x1", "pd",
        "offset-to-zero"])
def test_converged_only_with_a_positive_definite_precision(s, lam, kw, converged, precision):
    theta, w, info = _core.solve_glasso_lasso(np.array(s), lam, **kw)
    assert info["converged"] is converged
    if precision is not None:
        np.testing.assert_allclose(theta, precision, rtol=1e-12)
    if converged:
        assert np.linalg.eigvalsh(theta).min() > 0
    if len(s) == 1:
        assert info["outer_iter"] == 0 and info["max_w_delta"] == 0.0
        assert w[0, 0] == s[0][0] + kw.get("diag_offset", 0.0) or np.isnan(w[0, 0])


def test_no_sweep_reports_an_infinite_change_and_no_convergence():
    s = chain_cov(30, 3, seed=4)
    theta, w, info = _core.solve_glasso_lasso(s, 0.1, max_outer_iter=0, diag_offset=0.5)
    assert info == {"outer_iter": 0, "converged": False, "max_w_delta": np.inf}
    np.testing.assert_array_equal(theta, np.diag(1.0 / (np.diag(s) + 0.5)))


@pytest.mark.parametrize("func, extra", [(_core.solve_glasso_lasso, ()),
                                         (_core.solve_glasso_mcp, (3.0,)),
                                         (_core.solve_glasso_scad, (3.7,))])
def test_the_answer_does_not_depend_on_which_triangle_holds_a_value(func, extra):
    p = 6
    s = chain_cov(50, p, seed=5)
    upper = np.triu(np.ones((p, p), dtype=bool), 1)
    rng = np.random.default_rng(0)
    asym = s + np.where(upper, 0.05 * rng.standard_normal((p, p)), 0.0)  # upper triangle off
    e = np.where(upper, rng.uniform(0.5, 2.0, (p, p)), 1.0)  # weights in one triangle only
    sym_s, sym_e = (asym + asym.T) / 2, (e + e.T) / 2
    fits = [func(a, 0.08, *extra, edge_weights=b)
            for a, b in [(asym, e), (asym.T, e.T), (np.asfortranarray(asym), e.T),
                         (sym_s, sym_e)]]
    for theta, w, info in fits[1:]:
        assert np.array_equal(theta, fits[0][0]) and np.array_equal(w, fits[0][1])
        assert info == fits[0][2]
    # a symmetric input is used bit for bit
    assert np.array_equal(func(s, 0.08, *extra)[0], func(s.T.copy(), 0.08, *extra)[0])


def test_single_population_checks_are_internal_errors():
    with pytest.raises(BaseException, match="^sample_cov must be square") as e:
        _core.solve_glasso_lasso(np.zeros((2, 3)), 0.1)
    assert internal_error(e)
    with pytest.raises(BaseException, match=r"^edge_weights must be \(p, p\)") as e:
        _core.solve_glasso_lasso(np.eye(3), 0.1, edge_weights=np.ones((3, 4)))
    assert internal_error(e)
    # no check of the shape parameters
    assert _core.solve_glasso_mcp(np.eye(2), 0.1, 0.5)[2]["converged"]
    assert _core.solve_glasso_scad(np.eye(2), 0.1, 1.0)[2]["converged"]
