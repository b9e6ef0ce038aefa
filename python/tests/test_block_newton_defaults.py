"""The group proximal-Newton paths at their defaults on a wide problem (n = 200, p = 1000):
nearly every lambda comes back converged, within max_outer Newton steps, and every lambda
flagged converged meets the optimality conditions of mean loss + lambda * sum_g ||b_g|| on the
whole design (to 1e-5: the default step test bounds the Newton step by 1e-6, the gradient
scale adds the curvature)."""
import numpy as np
import pytest

from glm_reference import glm_path, group_lasso_kkt, poisson_loss, sparse_group_kkt


def wide_data(family, n=200, p=1000, seed=0):
    """(x, response arguments, keyword arguments): AR(1) features, ten true non-zeros; Poisson
    counts with an exposure offset."""
    rng = np.random.default_rng(seed)
    x = np.empty((n, p))
    x[:, 0] = rng.standard_normal(n)
    for j in range(1, p):
        x[:, j] = 0.5 * x[:, j - 1] + np.sqrt(0.75) * rng.standard_normal(n)
    beta = np.zeros(p)
    beta[rng.choice(p, 10, replace=False)] = rng.choice([-1.0, 1.0], 10) * rng.uniform(0.5, 1, 10)
    eta = x @ beta
    eta /= eta.std()
    if family == "logistic":
        return x, ((rng.uniform(size=n) < 1 / (1 + np.exp(-1.5 * eta))).astype(float),), {}
    if family == "poisson":
        offset = np.log(rng.uniform(0.5, 3.0, n))
        y = rng.poisson(np.exp(0.5 + 0.5 * eta + offset)).astype(float)
        return x, (y,), dict(offset=offset)
    raise ValueError(family)


def eta_gradient(family, eta, response, kw):
    """d (summed loss) / d eta."""
    if family == "logistic":
        return 1 / (1 + np.exp(-eta)) - response[0]
    return np.exp(eta + kw["offset"]) - response[0]


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "csc"])
@pytest.mark.parametrize("family", ["logistic", "poisson"])
def test_wide_group_lasso_paths_converge_at_the_defaults(family, sparse):
    x, response, kw = wide_data(family)
    n, p = x.shape
    groups = np.arange(p) // 4
    coefs, intercepts, lambdas, info = glm_path(family, "group_lasso", x, *response, groups,
                                                sparse=sparse, **kw)
    conv = np.array(info["outer_converged"])
    assert conv.mean() >= 0.95
    assert max(info["outer_iters"]) <= 10
    for k in np.flatnonzero(conv):
        eta = x @ coefs[k] + intercepts[k]
        g = eta_gradient(family, eta, response, kw)
        viol = group_lasso_kkt(x.T @ g / n, coefs[k], groups, np.full(p // 4, lambdas[k]))
        viol = max(viol, abs(g.mean()))  # the unpenalized intercept
        assert viol <= 1e-5, (k, viol, lambdas[k])


def breast_cancer():
    """scikit-learn's breast_cancer (569 x 30): fitted with standardize_x=True its Newton models
    are ill-conditioned across the groups of three adjacent features (correlation eigenvalues
    down to 1.3e-4, the raw columns' means far from 0 against the intercept)."""
    from sklearn.datasets import load_breast_cancer
    x, y = load_breast_cancer(return_X_y=True)
    return x, y.astype(float)


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "csc"])
@pytest.mark.parametrize("penalty", ["group_lasso", "sparse_group_lasso"])
def test_collinear_group_paths_converge_at_the_defaults(penalty, sparse):
    # Block descent alone ended each Newton step at its sweep cap below 0.05 lambda_max (0.54 /
    # 0.70 of the lambda converged); the inner solve on the working columns' Gram takes Newton
    # steps there. Every lambda converges and meets the optimality conditions in the
    # standardized coefficients, on the whole design.
    x, y = breast_cancer()
    n, p = x.shape
    groups = np.arange(p) // 3
    coefs, intercepts, lambdas, info = glm_path("logistic", penalty, x, y, groups, sparse=sparse,
                                                standardize_x=True)
    assert np.all(info["outer_converged"])
    scale = x.std(0)
    for k in range(len(lambdas)):
        eta = x @ coefs[k] + intercepts[k]
        r = 1 / (1 + np.exp(-eta)) - y
        g = (x / scale).T @ r / n
        b = coefs[k] * scale
        if penalty == "group_lasso":
            viol = group_lasso_kkt(g, b, groups, np.full(p // 3, lambdas[k]))
        else:
            viol = sparse_group_kkt(g, b, groups, lambdas[k], 0.5, np.ones(p // 3))
        viol = max(viol, abs(r.mean()))  # the unpenalized intercept
        assert viol <= 1e-5, (k, viol, lambdas[k])


def unit_groups(family, seed=4):
    """(x, response arguments, keyword arguments, groups): 300 rows, groups of 2, 8, 40 and 60
    AR(1) columns, each group in its own unit (spreads 1, 250, 0.01 and 3, about zero), so each
    group's curvature is correlated but not graded within it; Poisson with an exposure offset."""
    rng = np.random.default_rng(seed)
    sizes, units = [2, 8, 40, 60], [1.0, 250.0, 0.01, 3.0]
    n, p = 300, sum(sizes)
    z = np.empty((n, p))
    z[:, 0] = rng.standard_normal(n)
    for j in range(1, p):
        z[:, j] = 0.6 * z[:, j - 1] + 0.8 * rng.standard_normal(n)
    groups = np.repeat(np.arange(len(sizes)), sizes).astype(np.int64)
    x = z * np.repeat(units, sizes)
    eta = z[:, [0, 3, 12, 60, 100]] @ np.array([1.0, -0.8, 0.6, 0.5, -0.5])
    eta /= eta.std()
    if family == "logistic":
        y = (rng.uniform(size=n) < 1 / (1 + np.exp(-1.5 * eta))).astype(float)
        return x, (y,), {}, groups
    offset = np.log(rng.uniform(0.5, 3.0, n))
    y = rng.poisson(np.exp(0.3 + 0.5 * eta + offset)).astype(float)
    return x, (y,), dict(offset=offset), groups


def assert_dense_csc_agree(family, x, response, kw, groups, n_lambdas):
    """Dense and CSC storage of the same values give the same group-lasso path at a tight
    tolerance, every lambda converged."""
    tight = dict(kw, n_lambdas=n_lambdas, tol=1e-11, outer_tol=1e-11)
    dense = glm_path(family, "group_lasso", x, *response, groups, **tight)
    csc = glm_path(family, "group_lasso", x, *response, groups, sparse=True, **tight)
    assert np.all(dense[3]["outer_converged"]) and np.all(csc[3]["outer_converged"])
    np.testing.assert_allclose(csc[0], dense[0], rtol=1e-7, atol=1e-9 * np.abs(dense[0]).max())
    np.testing.assert_allclose(csc[1], dense[1], rtol=1e-7, atol=1e-9)


@pytest.mark.parametrize("family", ["logistic", "poisson"])
def test_correlated_groups_in_their_own_units(family):
    # The inner solves step each group to its minimiser under its weighted curvature, kept
    # across Newton steps while the weights move little. At the defaults every lambda
    # converges and meets the optimality
    # conditions on the raw columns relative to lambda; dense and CSC storage of the same
    # values give the same path at a tight tolerance.
    x, response, kw, groups = unit_groups(family)
    n, p = x.shape
    G = groups.max() + 1
    for sparse in (False, True):
        coefs, intercepts, lambdas, info = glm_path(family, "group_lasso", x, *response, groups,
                                                    sparse=sparse, **kw)
        assert np.all(info["outer_converged"])
        assert np.count_nonzero(coefs[-1]) > 50
        for k in range(len(lambdas)):
            eta = x @ coefs[k] + intercepts[k]
            g = eta_gradient(family, eta, response, kw)
            viol = group_lasso_kkt(x.T @ g / n, coefs[k], groups, np.full(G, lambdas[k]))
            assert viol <= 1e-3 * lambdas[k], (sparse, k, viol / lambdas[k])
            assert abs(g.mean()) <= 1e-6, (sparse, k)  # the unpenalized intercept
    assert_dense_csc_agree(family, x, response, kw, groups, n_lambdas=20)


@pytest.mark.parametrize("family", ["logistic", "poisson"])
def test_group_past_256_columns(family):
    # A group of 260 correlated columns on 600 rows steps to its minimiser under its weighted
    # curvature like smaller groups do: every lambda converges at the default tolerances and
    # meets the optimality conditions, and dense and CSC storage give the same path at a tight
    # tolerance.
    x, response, kw = wide_data(family, n=600, p=300, seed=3)
    x = (x - x.mean(axis=0)) / x.std(axis=0)
    n, p = x.shape
    groups = np.repeat([0, 1], [260, 40]).astype(np.int64)
    coefs, intercepts, lambdas, info = glm_path(family, "group_lasso", x, *response, groups,
                                                n_lambdas=30, **kw)
    assert np.all(info["outer_converged"])
    assert np.count_nonzero(coefs[-1][:260]) == 260
    for k in range(len(lambdas)):
        eta = x @ coefs[k] + intercepts[k]
        g = eta_gradient(family, eta, response, kw)
        viol = group_lasso_kkt(x.T @ g / n, coefs[k], groups, np.full(2, lambdas[k]))
        viol = max(viol, abs(g.mean()))
        assert viol <= 1e-5, (k, viol, lambdas[k])
    assert_dense_csc_agree(family, x, response, kw, groups, n_lambdas=10)


def mean_loss(family, eta, response, kw):
    """The mean loss the paths report (Poisson: log y! left out)."""
    y = response[0]
    if family == "logistic":
        return float(np.mean(np.logaddexp(0.0, eta) - y * eta))
    return poisson_loss(eta + kw["offset"], y)


@pytest.mark.parametrize("family", ["logistic", "poisson"])
def test_screened_paths_keep_exact_losses(family):
    # Between its checks a screened convex path takes X beta from its inner solves' residuals,
    # whose rounding builds up over the Newton steps; each check reads an exact product. On
    # columns in their own units (spreads 0.01 to 250), at a tight tolerance, every lambda
    # reports the loss of the coefficients it returns and meets the optimality conditions to
    # a tight share of lambda, dense and CSC alike.
    x, response, kw, groups = unit_groups(family)
    n = len(x)
    G = groups.max() + 1
    for sparse in (False, True):
        coefs, intercepts, lambdas, info = glm_path(family, "group_lasso", x, *response, groups,
                                                    sparse=sparse, n_lambdas=20, tol=1e-11,
                                                    outer_tol=1e-11, **kw)
        assert np.all(info["outer_converged"])
        for k in range(len(lambdas)):
            eta = x @ coefs[k] + intercepts[k]
            assert info["final_losses"][k] == pytest.approx(mean_loss(family, eta, response, kw),
                                                            rel=1e-12, abs=1e-14), (sparse, k)
            g = eta_gradient(family, eta, response, kw)
            viol = group_lasso_kkt(x.T @ g / n, coefs[k], groups, np.full(G, lambdas[k]))
            assert viol <= 1e-8 * lambdas[k], (sparse, k, viol / lambdas[k])
            assert abs(g.mean()) <= 1e-10, (sparse, k)  # the unpenalized intercept
