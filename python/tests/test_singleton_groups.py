"""The lasso asked for as a group lasso with one feature per group (what a user writes for a
logistic, Poisson or Cox lasso): at the default budget every lambda of the default grid comes
back converged where the sweeps alone stall (correlated columns, wide designs) and meets the
lasso's optimality conditions on the whole design; on small problems the path is the lasso of
an independent solver."""
import numpy as np
import pytest

from glm_reference import cox_eta_gradient, glm_path, l1_logistic_regression, separable_kkt
from test_block_newton_defaults import breast_cancer, eta_gradient, wide_data

TIGHT = dict(tol=1e-12, max_iter=20000, max_outer=200, outer_tol=1e-11)


def wide_survival(n=200, p=1000, seed=0):
    """AR(1) features (rho 0.5), ten true non-zeros, exponential times with about a third
    censored, ties from rounding to 0.05."""
    x, _, _ = wide_data("logistic", n, p, seed)
    rng = np.random.default_rng(seed + 1)
    beta = np.zeros(p)
    beta[rng.choice(p, 10, replace=False)] = rng.choice([-1.0, 1.0], 10) * rng.uniform(0.5, 1, 10)
    eta = x @ beta
    eta /= eta.std()
    t = rng.exponential(1.0 / np.exp(eta))
    c = rng.exponential(2.5 * np.median(t), n)
    time = np.maximum(np.round(np.minimum(t, c) / 0.05) * 0.05, 0.05)
    return x, time, (t <= c).astype(float)


def collinear_logistic():
    x, y = breast_cancer()
    return x, (y,), dict(standardize_x=True)


def wide_poisson():
    return wide_data("poisson")


# Sweeps alone ran every Newton step to the sweep cap from a fifth of the path on: breast_cancer
# (standardized, columns correlated up to 0.998) 0.78 of lambda converged, the wide counts 0.72.
@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "csc"])
@pytest.mark.parametrize("family,data", [("logistic", collinear_logistic),
                                         ("poisson", wide_poisson)])
def test_default_paths_converge_and_are_optimal(family, data, sparse):
    x, response, kw = data()
    n, p = x.shape
    coefs, intercepts, lambdas, info = glm_path(family, "group_lasso", x, *response,
                                                np.arange(p), sparse=sparse, **kw)
    conv = np.array(info["outer_converged"])
    assert conv.mean() >= 0.98
    assert max(info["outer_iters"]) <= 10
    scale = x.std(0) if kw.get("standardize_x") else np.ones(p)
    for k in np.flatnonzero(conv):
        g = eta_gradient(family, x @ coefs[k] + intercepts[k], response, kw)
        viol = separable_kkt("lasso", None, (x / scale).T @ g / n, coefs[k] * scale,
                             np.full(p, lambdas[k]))
        viol = max(viol, abs(g.mean()))  # the unpenalized intercept
        assert viol <= 1e-5, (k, viol, lambdas[k])


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "csc"])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_wide_cox_paths_converge_and_are_optimal(seed, sparse):
    # The diagonal model's steps contract by about half each on a wide design, and on the
    # exact model the sweeps stall over a support near n: lambdas from a third of the path on
    # ran out of Newton steps. Then the inner solves on the exact model's Gram, whose Newton
    # steps are refused where about as many coefficients are free as there are samples, crawled
    # through their sweeps at the last lambdas (seed 1: 0.99 dense, 0.96 CSC converged), and
    # with a budget of 100 Gram sweeps per Newton step seed 2's last lambdas ran out of Newton
    # steps (0.95 dense, 0.93 CSC). Now every lambda converges (max|eta| reaches about 60),
    # optimal on the whole design.
    x, time, event = wide_survival(seed=seed)
    n, p = x.shape
    coefs, _, lambdas, info = glm_path("cox", "group_lasso", x, time, event, np.arange(p),
                                       sparse=sparse)
    conv = np.array(info["outer_converged"])
    assert conv.mean() >= 0.98
    # the Gram's sweeps count in sweeps of the design: within max_iter per Newton step
    assert (np.array(info["inner_iters"]) <= 100 * np.array(info["outer_iters"])).all()
    for k in np.flatnonzero(conv)[::3]:
        g = x.T @ cox_eta_gradient(x @ coefs[k], time, event) / n
        viol = separable_kkt("lasso", None, g, coefs[k], np.full(p, lambdas[k]))
        assert viol <= 1e-3 * lambdas[k], (k, viol / lambdas[k])


def tall_survival(n=2000, p=300, seed=5):
    """Tall survival data without ties: AR(1) features, 30 true non-zeros, a third censored."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, p))
    for j in range(1, p):
        x[:, j] = 0.5 * x[:, j - 1] + np.sqrt(0.75) * x[:, j]
    beta = np.zeros(p)
    beta[rng.choice(p, 30, replace=False)] = rng.choice([-1.0, 1.0], 30) * rng.uniform(0.2, 0.6, 30)
    eta = x @ beta
    t = rng.exponential(1.0 / np.exp(eta / eta.std()))
    c = rng.exponential(2.0 * np.median(t), n)
    return x + rng.uniform(-3, 3, p), np.minimum(t, c), (t <= c).astype(float)


def untied_cox_gradient(eta, time, event):
    """cox_eta_gradient for distinct times in O(n log n): sample k gets e_k times the sum of
    1 / R(t_i) over the events i with t_i <= t_k, each event -1."""
    order = np.argsort(time)
    e = np.exp(eta[order] - eta.max())
    risk = np.cumsum(e[::-1])[::-1]
    g = np.empty_like(e)
    g[order] = e * np.cumsum(event[order] / risk) - event[order]
    return g


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "csc"])
def test_tall_cox_path_converges_and_is_optimal(sparse):
    # Working sets of 65 to n / 4 columns take the working weights' model (the exact one only
    # once a lambda's steps contract slowly): every lambda converges and meets the lasso's
    # optimality conditions on the whole design, past the sizes where the exact model is taken
    # from the first step.
    x, time, event = tall_survival()
    n, p = x.shape
    eta = x[:60] @ np.linspace(-0.1, 0.1, p)
    np.testing.assert_allclose(untied_cox_gradient(eta, time[:60], event[:60]),
                               cox_eta_gradient(eta, time[:60], event[:60]), atol=1e-12)
    coefs, _, lambdas, info = glm_path("cox", "group_lasso", x, time, event, np.arange(p),
                                       sparse=sparse)
    assert all(info["outer_converged"])
    support = np.count_nonzero(coefs, axis=1)
    assert support.max() > 100
    for k in range(len(lambdas)):
        g = x.T @ untied_cox_gradient(x @ coefs[k], time, event) / n
        viol = separable_kkt("lasso", None, g, coefs[k], np.full(p, lambdas[k]))
        assert viol <= 1e-3 * lambdas[k], (k, viol / lambdas[k])


def test_logistic_path_is_the_lasso_of_scikit_learn():
    rng = np.random.default_rng(3)
    x = rng.standard_normal((80, 6)) @ np.triu(np.full((6, 6), 0.6)) + rng.uniform(-1, 1, 6)
    y = (rng.uniform(size=80) < 1 / (1 + np.exp(-(x[:, 0] - x[:, 2])))).astype(float)
    lambdas = np.array([0.08, 0.03, 0.01])
    coefs, intercepts, _, info = glm_path("logistic", "group_lasso", x, y, np.arange(6),
                                          lambdas=lambdas, **TIGHT)
    assert all(info["outer_converged"])
    for k, lam in enumerate(lambdas):
        ref = l1_logistic_regression(lam, len(y), solver="saga", tol=1e-12,
                                     max_iter=200000).fit(x, y)
        np.testing.assert_allclose(coefs[k], ref.coef_[0], atol=1e-6)
        assert intercepts[k] == pytest.approx(ref.intercept_[0], abs=1e-6)


def test_poisson_path_is_the_lasso_of_statsmodels():
    """statsmodels' regularized GLM minimises -loglik / n + sum_j alpha_j |b_j| (intercept
    alpha 0), with the offset; the group weights scale each feature's alpha."""
    sm = pytest.importorskip("statsmodels.api")
    rng = np.random.default_rng(4)
    x = rng.standard_normal((90, 5))
    offset = np.log(rng.uniform(0.5, 2.0, 90))
    y = rng.poisson(np.exp(0.3 + 0.5 * x[:, 0] - 0.4 * x[:, 3] + offset)).astype(float)
    labels = np.array([3, 0, 4, 1, 2], dtype=np.int64)  # group g is not feature g
    gw = np.array([1.0, 2.0, 0.5, 1.0, 1.5])
    lambdas = np.array([0.1, 0.03, 0.01])
    coefs, intercepts, _, info = glm_path("poisson", "group_lasso", x, y, labels, weights=gw,
                                          offset=offset, lambdas=lambdas, **TIGHT)
    assert all(info["outer_converged"])
    z = np.column_stack([np.ones(len(y)), x])
    for k, lam in enumerate(lambdas):
        ref = sm.GLM(y, z, family=sm.families.Poisson(), offset=offset).fit_regularized(
            alpha=np.r_[0.0, lam * gw[labels]], L1_wt=1.0, cnvrg_tol=1e-14, maxiter=2000)
        np.testing.assert_allclose(coefs[k], ref.params[1:], atol=2e-6)
        assert intercepts[k] == pytest.approx(ref.params[0], abs=2e-6)


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "csc"])
def test_tall_cox_small_working_sets_converge_and_are_optimal(sparse):
    # Past 4 096 rows a working set of at most 64 columns starts each lambda on the working
    # weights' model too (on 100 000 rows its Newton steps settle at about half the cost of the
    # exact model's): every lambda still converges and meets the lasso's optimality conditions
    # on the whole design.
    x, time, event = tall_survival(n=6000, p=40, seed=7)
    n, p = x.shape
    coefs, _, lambdas, info = glm_path("cox", "group_lasso", x, time, event, np.arange(p),
                                       sparse=sparse)
    assert all(info["outer_converged"])
    assert np.count_nonzero(coefs[-1]) > 20
    for k in range(len(lambdas)):
        g = x.T @ untied_cox_gradient(x @ coefs[k], time, event) / n
        viol = separable_kkt("lasso", None, g, coefs[k], np.full(p, lambdas[k]))
        assert viol <= 1e-3 * lambdas[k], (k, viol / lambdas[k])
