"""standardize_x leaves the elastic-net model unchanged: the weights of both the l1 and the ridge
term are carried to the scaled columns (w_j / s_j and w_j / s_j^2), so every elastic-net path
fits the same coefficients with and without it."""
import numpy as np
import pytest
from sklearn.linear_model import ElasticNet

from helpers import csc_args
from dunmo_glm import _core

TIGHT = dict(tol=1e-13, max_iter=100000)


def problem():
    rng = np.random.default_rng(4)
    n = 48
    x = rng.standard_normal((n, 5)) * [1.0, 3.0, 0.3, 10.0, 0.05] + [0.0, 1.0, -2.0, 5.0, 0.3]
    x[rng.uniform(size=x.shape) < 0.25] = 0.0  # exact zeros for the CSC forms
    y = x @ [1.0, -0.5, 2.0, 0.1, 8.0] + 0.2 * rng.standard_normal(n)
    Y = np.column_stack([y, x @ [0.3, 0.2, -1.0, 0.05, -4.0] + 0.2 * rng.standard_normal(n)])
    labels = np.digitize(y, np.quantile(y, [0.33, 0.66])).astype(np.float64)
    return x, y, Y, labels


def calls():
    x, y, Y, labels = problem()
    n, p = x.shape
    return {
        "elastic_net_ls": lambda **kw: _core.solve_elastic_net_ls_path(x, y, **kw),
        "elastic_net_ls_sparse": lambda **kw: _core.solve_elastic_net_ls_path_sparse(
            *csc_args(x), y, **kw),
        "multitask": lambda **kw: _core.solve_multitask_elastic_net_ls_path(x, Y, **kw),
        "multitask_sparse": lambda **kw: _core.solve_multitask_elastic_net_ls_path_sparse(
            *csc_args(x), Y, **kw),
        "multinomial": lambda **kw: _core.solve_multinomial_elastic_net_path(x, labels, 3, **kw),
        "multinomial_sparse": lambda **kw: _core.solve_multinomial_elastic_net_path_sparse(
            n, p, *csc_args(x)[:3], labels, 3, **kw),
    }


@pytest.mark.parametrize("name", list(calls()))
@pytest.mark.parametrize("fit_intercept", [True, False])
@pytest.mark.parametrize("alpha", [0.4, 0.0])
def test_standardize_x_fits_the_same_model(name, fit_intercept, alpha):
    fit = calls()[name]
    weights = np.array([1.0, 0.5, 2.0, 0.0, 1.5])  # feature 3 unpenalized
    # alpha = 0 has no lambda_max: a grid shared by both calls
    grid = dict(n_lambdas=5, lambda_min_ratio=0.01) if alpha else dict(lambdas=np.geomspace(
        2.0, 0.02, 5))
    kw = dict(alpha=alpha, weights=weights, fit_intercept=fit_intercept, **grid, **TIGHT)
    plain = fit(standardize_x=False, **kw)
    scaled = fit(standardize_x=True, **kw)
    flags = "outer_converged" if "outer_converged" in plain[3] else "converged"
    assert all(plain[3][flags]) and all(scaled[3][flags])
    np.testing.assert_allclose(scaled[2], plain[2], rtol=1e-12)  # the same lambda_max
    assert np.abs(plain[0]).max() > 0.1  # features have entered
    np.testing.assert_allclose(scaled[0], plain[0], atol=1e-8)
    np.testing.assert_allclose(scaled[1], plain[1], atol=1e-8)


@pytest.mark.parametrize("standardize_x", [False, True])
def test_scaled_columns_agree_with_scikit_learn(standardize_x):
    # columns of spread 1, 3 and 0.3: the ridge term carried with the l1 term
    rng = np.random.default_rng(0)
    x = rng.standard_normal((30, 3)) * [1.0, 3.0, 0.3]
    y = x @ [1.0, -0.5, 2.0] + 0.1 * rng.standard_normal(30)
    ref = ElasticNet(alpha=0.1, l1_ratio=0.5, tol=1e-14, max_iter=100000).fit(x, y)
    coefs, intercepts, _, info = _core.solve_elastic_net_ls_path(
        x, y, alpha=0.5, lambdas=np.array([0.1]), standardize_x=standardize_x, **TIGHT)
    assert info["converged"] == [True]
    np.testing.assert_allclose(coefs[0], ref.coef_, atol=1e-9)
    assert intercepts[0] == pytest.approx(ref.intercept_, abs=1e-9)
