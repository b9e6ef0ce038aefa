"""Re-weighted Newton group paths (group and sparse-group MCP / SCAD of the logistic, Poisson and
Cox losses): at the defaults every converged lambda is a stationary point of the nonconvex
problem, and the Newton steps, one re-weighting each, never exceed max_outer."""
import numpy as np
import pytest

from dunmo_glm import _core
from glm_reference import cox_eta_gradient


def slope(kind, u, t, shape):
    """Derivative of the MCP or SCAD term with level t at u >= 0."""
    if kind == "mcp":
        return np.maximum(t - u / shape, 0.0)
    return np.where(u <= t, t, np.where(u <= shape * t, (shape * t - u) / (shape - 1), 0.0))


def violation(grad, b, groups, lam, kind, shape, alpha):
    """Largest violation of the optimality conditions of loss + the nonconvex (sparse-)group
    penalty at b (alpha None: the group penalty)."""
    worst = 0.0
    for g in range(groups.max() + 1):
        m = groups == g
        bg, gr = b[m], grad[m]
        nb = np.linalg.norm(bg)
        if alpha is None:
            tg, tc = slope(kind, nb, lam, shape), np.zeros_like(bg)
        else:
            tg = slope(kind, nb, lam * (1 - alpha), shape)
            tc = slope(kind, np.abs(bg), lam * alpha, shape)
        if nb == 0:
            soft = np.sign(gr) * np.maximum(np.abs(gr) - tc, 0.0)
            worst = max(worst, np.linalg.norm(soft) - tg)
            continue
        nz = bg != 0
        r = gr[nz] + tc[nz] * np.sign(bg[nz]) + tg * bg[nz] / nb
        worst = max(worst, np.abs(r).max(), np.max(np.abs(gr[~nz]) - tc[~nz], initial=0.0))
    return worst


CASES = [("logistic", "group_mcp"), ("logistic", "sparse_group_scad"),
         ("poisson", "sparse_group_mcp"), ("cox", "group_mcp"), ("cox", "sparse_group_scad")]


@pytest.mark.parametrize("family,penalty", CASES)
def test_converged_lambdas_are_stationary_and_max_outer_holds(family, penalty):
    rng = np.random.default_rng(8)
    n, p = 80, 12
    x = 0.6 * rng.standard_normal((n, 1)) + 0.8 * rng.standard_normal((n, p))
    eta = x[:, 0] - 0.8 * x[:, 4] + 0.6 * x[:, 9]
    groups = np.repeat(np.arange(4), 3).astype(np.int64)
    if family == "logistic":
        response = ((rng.uniform(size=n) < 1 / (1 + np.exp(-eta))).astype(float),)
    elif family == "poisson":
        response = (rng.poisson(np.exp(0.5 * eta)).astype(float),)
    else:
        t = rng.exponential(np.exp(-eta))
        response = (np.round(t / 0.05) * 0.05 + 0.05, (rng.uniform(size=n) < 0.7).astype(float))
    kind = "mcp" if penalty.endswith("mcp") else "scad"
    shape = 3.0 if kind == "mcp" else 3.7
    alpha = 0.5 if penalty.startswith("sparse") else None
    call = getattr(_core, f"solve_{family}_{penalty}_path")
    coefs, intercepts, lambdas, info = call(x, *response, groups, n_lambdas=30)
    conv = np.array(info["outer_converged"])
    assert conv.mean() >= 0.5  # (the share at the defaults is measured in bench/)
    for k in np.flatnonzero(conv):
        eta_k = x @ coefs[k] + intercepts[k]
        if family == "logistic":
            g = x.T @ (1 / (1 + np.exp(-eta_k)) - response[0]) / n
        elif family == "poisson":
            g = x.T @ (np.exp(eta_k) - response[0]) / n
        else:
            g = x.T @ cox_eta_gradient(x @ coefs[k], *response) / n
        assert violation(g, coefs[k], groups, lambdas[k], kind, shape, alpha) \
            <= 1e-3 * lambdas[k], k
    for max_outer in (1, 3):
        short = call(x, *response, groups, n_lambdas=30, max_outer=max_outer)[3]
        assert max(short["outer_iters"]) <= max_outer


@pytest.mark.parametrize("penalty", ["group_mcp", "sparse_group_mcp", "sparse_group_scad"])
def test_wide_poisson_group_paths_converge_at_the_defaults(penalty):
    # n = 200 counts, p = 1000 in groups of four: at small lambda the working columns outnumber
    # the samples (before: under half the lambdas of the sparse-group kinds, every Newton step's
    # block descent at its sweep cap), and the fits send zero counts below the loss's clamp at
    # eta = -30, where its model once pulled them back (group MCP: 0.53 converged, the Newton
    # steps of the last 35 lambdas refused by the loss)
    from test_block_newton_defaults import wide_data

    x, response, kw = wide_data("poisson")
    n, p = x.shape
    groups = (np.arange(p) // 4).astype(np.int64)
    kind = "mcp" if penalty.endswith("mcp") else "scad"
    shape = 3.0 if kind == "mcp" else 3.7
    alpha = 0.5 if penalty.startswith("sparse") else None
    call = getattr(_core, f"solve_poisson_{penalty}_path")
    coefs, intercepts, lambdas, info = call(x, *response, groups, **kw)
    conv = np.array(info["outer_converged"])
    assert conv.mean() >= 0.9
    for k in np.flatnonzero(conv):
        e = np.clip(x @ coefs[k] + intercepts[k] + kw["offset"], -30.0, 30.0)
        g = np.exp(e) - response[0]  # (zero beyond the clamp)
        g[e == -30.0] = 0.0
        viol = violation(x.T @ g / n, coefs[k], groups, lambdas[k], kind, shape, alpha)
        assert max(viol, abs(g.mean())) <= 1e-3 * lambdas[k], k


@pytest.mark.parametrize("family,tol", [("logistic", None), ("logistic", 0.1), ("poisson", None)])
def test_correlated_working_sets_of_many_columns_stay_stationary(family, tol):
    # AR(1) columns, groups of 2: working sets of 60-120 columns whose block descent stalls
    # along correlated pairs, solved on past the descent (the Gram) at most Newton steps
    rng = np.random.default_rng(45)
    n, p = 300, 120
    z = rng.standard_normal((n, p))
    x = np.empty_like(z)
    x[:, 0] = z[:, 0]
    for j in range(1, p):
        x[:, j] = 0.9 * x[:, j - 1] + np.sqrt(1 - 0.81) * z[:, j]
    eta = x[:, :40] @ rng.normal(0.0, 0.3, 40)
    if family == "logistic":
        y = (rng.uniform(size=n) < 1 / (1 + np.exp(-eta))).astype(float)
    else:
        y = rng.poisson(np.exp(0.5 * eta)).astype(float)
    groups = (np.arange(p) // 2).astype(np.int64)
    kw = {} if tol is None else dict(tol=tol, outer_tol=tol)
    call = getattr(_core, f"solve_{family}_group_mcp_path")
    coefs, intercepts, lambdas, info = call(x, y, groups, n_lambdas=40, **kw)
    conv = np.array(info["outer_converged"])
    assert conv.mean() >= 0.9
    assert (np.abs(coefs[-1]) > 0).sum() >= 60
    for k in np.flatnonzero(conv):
        eta_k = x @ coefs[k] + intercepts[k]
        mu = 1 / (1 + np.exp(-eta_k)) if family == "logistic" else np.exp(eta_k)
        g = x.T @ (mu - y) / n
        assert violation(g, coefs[k], groups, lambdas[k], "mcp", 3.0, None) \
            <= 1e-3 * lambdas[k], k
