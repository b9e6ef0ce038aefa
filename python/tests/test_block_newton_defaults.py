"""The group proximal-Newton paths at their defaults on a wide problem (n = 200, p = 1000):
nearly every lambda comes back converged, within max_outer Newton steps, and every lambda
flagged converged meets the optimality conditions of mean loss + lambda * sum_g ||b_g|| on the
whole design (to 1e-5: the default step test bounds the Newton step by 1e-6, the gradient
scale adds the curvature)."""
import numpy as np
import pytest

from glm_reference import glm_path, group_lasso_kkt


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
