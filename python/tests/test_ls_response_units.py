"""Least-squares paths on a response in small units (diabetes' progress score divided by 10^6,
as a user passing thousands or millions of a unit would): every lambda flagged converged meets
its optimality conditions relative to lambda, as it does for the same response in its own
units. Their stopping tests measure moves in units of the response, which a response of spread
1e-4 used to pass at the first sweeps (violations up to 18 lambda, flagged converged)."""
import numpy as np
import pytest
from sklearn.datasets import load_diabetes

import dunmo_glm as d
from helpers import csc_args, kkt_violation, write_matrix

BOUND = 1e-3  # largest violation / lambda at a converged lambda


def data():
    x, y = load_diabetes(return_X_y=True, scaled=False)
    return x, y * 1e-6


def group_violation(x, y, coef, intercept, lam, groups):
    """Group lasso: per group, ||g_g + lam b_g / ||b_g|| || or max(||g_g|| - lam, 0)."""
    g = -(x.T @ (y - x @ coef - intercept)) / len(y)
    worst = 0.0
    for k in np.unique(groups):
        m = groups == k
        u = np.linalg.norm(coef[m])
        v = np.linalg.norm(g[m] + lam * coef[m] / u) if u > 0 else max(np.linalg.norm(g[m]) - lam, 0.0)
        worst = max(worst, v)
    return worst


def multitask_violation(x, y, coef, intercept, lam):
    """Multitask lasso (loss / (2 n T)): per row, as for a group."""
    B = coef.reshape(x.shape[1], -1)
    g = -(x.T @ (y - x @ B - intercept)) / y.size
    u = np.linalg.norm(B, axis=1)
    on = np.linalg.norm(g + lam * B / np.where(u > 0, u, 1.0)[:, None], axis=1)
    off = np.maximum(np.linalg.norm(g, axis=1) - lam, 0.0)
    return float(np.where(u > 0, on, off).max())


def scalar(kind, shape, form):
    fn = {"enet": "solve_elastic_net_ls_path", "mcp": "solve_mcp_ls_path",
          "scad": "solve_scad_ls_path"}[kind]
    kw = {"enet": {"alpha": shape}, "mcp": {"gamma": shape}, "scad": {"a": shape}}[kind]

    def run(x, y, tmp):
        if form == "dense":
            out = getattr(d, fn)(x, y, **kw)
        elif form == "csc":
            out = getattr(d, fn + "_sparse")(*csc_args(x), y, **kw)
        else:
            path = write_matrix(str(tmp / "x.bin"), x)
            out = getattr(d, fn + "_mmap")(path, *x.shape, y, **kw)
        coefs, b0, lams, info = out
        viol = [kkt_violation(kind, shape, x, y - x @ c - a, c, np.full(x.shape[1], lam)) / lam
                for c, a, lam in zip(coefs, b0, lams)]
        return np.asarray(viol), np.asarray(info["converged"])
    return run


def group_lasso(form):
    def run(x, y, tmp):
        groups = np.repeat(np.arange(5), 2)
        args = (x,) if form == "dense" else csc_args(x)
        fn = d.solve_group_lasso_ls_path if form == "dense" else d.solve_group_lasso_ls_path_sparse
        coefs, b0, lams, info = fn(*args, y, groups)
        viol = [group_violation(x, y, c, a, lam, groups) / lam for c, a, lam in zip(coefs, b0, lams)]
        return np.asarray(viol), np.asarray(info["converged"])
    return run


def bridge(form, q=0.5, eps=1e-6):
    # coefficients near eps here: the re-weightings crawl (10 of them left 6 lambdas short)
    def run(x, y, tmp):
        args = (x,) if form == "dense" else csc_args(x)
        fn = d.solve_bridge_ls_path if form == "dense" else d.solve_bridge_ls_path_sparse
        coefs, b0, lams, info = fn(*args, y, q=q, eps=eps)
        viol = []
        for c, a, lam in zip(coefs, b0, lams):
            g = -(x.T @ (y - x @ c - a)) / len(y)
            slope = lam * q * (eps + np.abs(c)) ** (q - 1)
            on = np.abs(g + slope * np.sign(c))
            off = np.maximum(np.abs(g) - lam * q * eps ** (q - 1), 0.0)
            viol.append(np.where(c != 0, on, off).max() / lam)
        return np.asarray(viol), np.asarray(info["outer_converged"])
    return run


def multitask_lasso(x, y, tmp):
    ys = np.column_stack([y, 0.5 * y + 1e-5 * np.sin(np.arange(len(y)))])
    coefs, b0, lams, info = d.solve_multitask_lasso_ls_path(x, ys)
    viol = [multitask_violation(x, ys, c, a, lam) / lam for c, a, lam in zip(coefs, b0, lams)]
    return np.asarray(viol), np.asarray(info["converged"])


CASES = {
    "enet dense": scalar("enet", 0.5, "dense"),
    "enet csc": scalar("enet", 0.5, "csc"),
    "mcp dense": scalar("mcp", 3.0, "dense"),
    "scad csc": scalar("scad", 3.7, "csc"),
    "mcp file": scalar("mcp", 3.0, "file"),
    "group lasso dense": group_lasso("dense"),
    "group lasso csc": group_lasso("csc"),
    "multitask lasso": multitask_lasso,
    "bridge dense": bridge("dense"),
    "bridge csc": bridge("csc"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_converged_lambdas_meet_their_conditions_on_a_response_in_small_units(case, tmp_path):
    x, y = data()
    viol, conv = CASES[case](x, y, tmp_path)
    assert conv.mean() >= 0.95
    assert viol[conv].max() <= BOUND

