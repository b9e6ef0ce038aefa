"""The proximal-Newton paths at their defaults on small wide problems: the Newton steps of a
lambda stay within max_outer whatever the working set does, and every lambda flagged converged
meets the optimality conditions of loss + MCP on the whole design."""
import numpy as np
import pytest

from glm_reference import cox_eta_gradient, glm_path, group_lasso_kkt, separable_kkt

GAMMA = 3.0


def ar1_design(n, p, seed):
    rng = np.random.default_rng(seed)
    x = np.empty((n, p))
    x[:, 0] = rng.standard_normal(n)
    for j in range(1, p):
        x[:, j] = 0.5 * x[:, j - 1] + np.sqrt(0.75) * rng.standard_normal(n)
    return x


def family_data(family, n, p, seed=0):
    """(x, response arguments): AR(1) features, five true non-zeros."""
    x = ar1_design(n, p, seed)
    rng = np.random.default_rng(seed + 1)
    beta = np.zeros(p)
    beta[rng.choice(p, 5, replace=False)] = rng.choice([-1.0, 1.0], 5) * rng.uniform(0.3, 0.8, 5)
    eta = x @ beta
    if family == "logistic":
        return x, ((rng.uniform(size=n) < 1 / (1 + np.exp(-eta))).astype(float),)
    if family == "poisson":
        return x, (rng.poisson(np.exp(0.5 * eta)).astype(float),)
    t = rng.exponential(np.exp(-eta))
    c = rng.exponential(2 * np.median(t), n)
    return x, (np.round(np.minimum(t, c), 1) + 0.1, (t <= c).astype(float))


def eta_gradient(family, eta, response):
    """d (summed loss) / d eta."""
    if family == "logistic":
        return 1 / (1 + np.exp(-eta)) - response[0]
    if family == "poisson":
        return np.exp(eta) - response[0]
    return cox_eta_gradient(eta, *response)


# shapes where the old count (Newton steps summed over the working-set rounds) passed max_outer
@pytest.mark.parametrize("family,n,p", [("logistic", 120, 40), ("poisson", 120, 40),
                                        ("poisson", 60, 150), ("cox", 60, 150)])
@pytest.mark.parametrize("penalty", ["mcp", "group_lasso"])
@pytest.mark.parametrize("max_outer", [3, 10])
def test_newton_steps_stay_within_max_outer(family, n, p, penalty, max_outer):
    x, response = family_data(family, n, p)
    kw = {} if penalty == "mcp" else dict(groups=np.arange(p) // 4)
    info = glm_path(family, penalty, x, *response, max_outer=max_outer, **kw)[3]
    steps = np.array(info["outer_iters"])
    assert steps.max() <= max_outer
    assert np.all(steps[np.array(info["outer_converged"])] >= 1)


@pytest.mark.parametrize("family", ["logistic", "poisson", "cox"])
@pytest.mark.parametrize("n,p,ratio", [(100, 150, 0.2), (120, 40, 1e-3)])
def test_converged_lambdas_are_stationary(family, n, p, ratio):
    # (n < p: binary and survival data separate below some lambda, where MCP has no finite
    # minimizer; the wide path stops above that)
    x, response = family_data(family, n, p, seed=3)
    coefs, intercepts, lambdas, info = glm_path(family, "mcp", x, *response, n_lambdas=30,
                                                lambda_min_ratio=ratio)
    conv = np.array(info["outer_converged"])
    assert conv.sum() >= 10  # the check below must see a good part of the path
    for k in np.flatnonzero(conv):
        eta = x @ coefs[k] + intercepts[k]
        g = eta_gradient(family, eta, response)
        viol = separable_kkt("mcp", GAMMA, x.T @ g / n, coefs[k], np.full(p, lambdas[k]))
        if family != "cox":  # the unpenalized intercept
            viol = max(viol, abs(g.mean()))
        assert viol <= 1e-3 * lambdas[k], (k, viol, lambdas[k])


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "csc"])
@pytest.mark.parametrize("penalty,shape", [("mcp", 3.0), ("scad", 3.7)])
def test_wide_poisson_paths_converge_at_the_defaults(penalty, shape, sparse):
    # n = 200 counts with an exposure offset, p = 1000: at small lambda the fits weigh their
    # samples from about 1e-7 to 100 and the Newton models are ill-conditioned on the support
    from test_block_newton_defaults import wide_data

    x, response, kw = wide_data("poisson")
    n, p = x.shape
    coefs, intercepts, lambdas, info = glm_path("poisson", penalty, x, *response,
                                                sparse=sparse, **kw)
    conv = np.array(info["outer_converged"])
    assert conv.mean() >= 0.95
    assert max(info["outer_iters"]) <= 10
    for k in np.flatnonzero(conv):
        eta = x @ coefs[k] + intercepts[k]
        g = np.exp(eta + kw["offset"]) - response[0]
        viol = separable_kkt(penalty, shape, x.T @ g / n, coefs[k], np.full(p, lambdas[k]))
        viol = max(viol, abs(g.mean()))
        assert viol <= 1e-3 * lambdas[k], (k, viol, lambdas[k])


@pytest.mark.parametrize("family", ["logistic", "poisson", "cox"])
@pytest.mark.parametrize("size", [1, 2])  # singleton groups (the separable path) and pairs
def test_loose_tolerance_paths_settle_in_few_newton_steps(family, size):
    # A flagged lambda meets its conditions to 1e-3 lambda at every tolerance: at tol 1e-1 the
    # inner solves must reach that level themselves, not leave it to one Newton step per sweep
    # (which took more Newton steps at tol 1e-1 than at the default 1e-6)
    n, p = 1000, 30
    x, response = family_data(family, n, p, seed=2)
    groups = np.arange(p) // size
    kw = dict(groups=groups, n_lambdas=50, lambda_min_ratio=0.01)
    steps = {}
    for tol in (1e-6, 1e-1):
        coefs, intercepts, lambdas, info = glm_path(family, "group_lasso", x, *response,
                                                    tol=tol, outer_tol=tol, **kw)
        assert all(info["outer_converged"])
        steps[tol] = sum(info["outer_iters"])
        if tol != 1e-1:
            continue
        for k in list(range(0, len(lambdas), 7)) + [len(lambdas) - 1]:  # (Cox's is O(n^2))
            eta = x @ coefs[k] + intercepts[k]
            g = eta_gradient(family, eta, response)
            viol = group_lasso_kkt(x.T @ g / n, coefs[k], groups, np.full(p // size, lambdas[k]))
            if family != "cox":  # the unpenalized intercept
                viol = max(viol, abs(g.mean()))
            assert viol <= 1e-3 * lambdas[k], (tol, k, viol, lambdas[k])
    assert steps[1e-1] <= steps[1e-6], steps


@pytest.mark.parametrize("family", ["logistic", "poisson"])
@pytest.mark.parametrize("tol", [1e-1, 1e-3])
def test_sparse_column_paths_meet_the_conditions_at_the_loss_they_report(family, tol):
    # Tall, very sparse columns (30 stored rows of 1500) beside the intercept, a Poisson offset:
    # a lambda's step ends with the loss read at its point, after the intercept has been moved
    # along the loss there. Every lambda converges; at each the coefficients' conditions and the
    # intercept's (its mean gradient) hold to 1e-3 lambda, and the reported loss is the loss at
    # the returned coefficients.
    n, p = 1500, 600
    rng = np.random.default_rng(11)
    x = np.where(rng.random((n, p)) < 0.02, rng.standard_normal((n, p)), 0.0)
    beta = np.zeros(p)
    beta[:10] = rng.uniform(0.5, 1.5, 10) * rng.choice([-1.0, 1.0], 10)
    eta = x @ beta + 0.3
    offset = np.zeros(n)
    if family == "logistic":
        y = (rng.random(n) < 1 / (1 + np.exp(-eta))).astype(float)
        kw = {}
    else:
        y = rng.poisson(np.exp(0.5 * eta)).astype(float)
        offset = 0.2 * rng.standard_normal(n)
        kw = dict(offset=offset)
    coefs, intercepts, lambdas, info = glm_path(family, "group_lasso", x, y, np.arange(p),
                                                sparse=True, tol=tol, outer_tol=tol,
                                                n_lambdas=50, lambda_min_ratio=0.01, **kw)
    assert all(info["outer_converged"])
    for k, lam in enumerate(lambdas):
        e = x @ coefs[k] + intercepts[k] + offset
        g = eta_gradient(family, e, (y,))
        grad, b = x.T @ g / n, coefs[k]
        viol = np.where(b != 0.0, np.abs(grad + lam * np.sign(b)), np.abs(grad) - lam).max()
        assert max(viol, abs(g.mean())) <= 1e-3 * lam, (k, viol, g.mean(), lam)
        loss = np.mean(np.logaddexp(0, e) - y * e) if family == "logistic" else \
            np.mean(np.exp(e) - y * e)
        assert info["final_losses"][k] == pytest.approx(loss, rel=1e-10), k
