"""Shared pieces of the dense least-squares group path tests: the functions by kind, a small
grouped data set, and the optimality conditions of the convex group kinds on centred data."""
import numpy as np

from helpers import regression_data

GROUP_FUNCS = ["solve_group_lasso_ls_path", "solve_group_elastic_net_ls_path",
               "solve_sparse_group_lasso_ls_path"]
LLA_FUNCS = ["solve_group_mcp_ls_path", "solve_group_scad_ls_path",
             "solve_sparse_group_mcp_ls_path", "solve_sparse_group_scad_ls_path"]
SPARSE_LLA = LLA_FUNCS[2:]
SCAD_LLA = ["solve_group_scad_ls_path", "solve_sparse_group_scad_ls_path"]


def group_data():
    x, y = regression_data(n=40, p=9, seed=3)
    groups = np.array([0, 0, 1, 1, 1, 2, 2, 3, 3], dtype=np.int64)
    return x, y, groups


def centred(x, y):
    return x - x.mean(axis=0), y - y.mean()


def group_kkt(xc, yc, beta, groups, lam, kind, alpha, gw):
    """Largest violation of the optimality conditions of ||xc b - yc||^2/(2n) + pen, pen the
    group lasso, group elastic net (alpha) or sparse-group lasso (alpha, unit coordinate
    weights)."""
    if kind == "sparse":
        return sparse_group_kkt(xc, yc, beta, groups, lam, alpha, gw, np.ones(len(beta)))
    n = xc.shape[0]
    g = xc.T @ (xc @ beta - yc) / n
    a = 1.0 if kind == "lasso" else alpha
    worst = 0.0
    for k in range(groups.max() + 1):
        m = groups == k
        b, gk, w = beta[m], g[m], gw[k]
        nb = np.linalg.norm(b)
        if nb == 0:
            v = max(0.0, np.linalg.norm(gk) - lam * a * w)
        else:
            v = np.linalg.norm(gk + lam * w * (a * b / nb + (1 - a) * b))
        worst = max(worst, v)
    return worst


def sparse_group_kkt(xc, yc, beta, groups, lam, alpha, gw, cw):
    """Largest violation of the optimality conditions of ||xc b - yc||^2/(2n) +
    lam * sum_g (alpha sum_j cw_j |b_j| + (1 - alpha) gw_g ||b_g||), per-feature cw."""
    n = xc.shape[0]
    grad = xc.T @ (xc @ beta - yc) / n
    worst = 0.0
    for g in range(groups.max() + 1):
        m = groups == g
        b, gr, l1 = beta[m], grad[m], lam * alpha * cw[m]
        l2, nb = lam * (1 - alpha) * gw[g], np.linalg.norm(beta[m])
        if nb == 0:
            soft = np.maximum(np.abs(gr) - l1, 0.0)
            worst = max(worst, np.linalg.norm(soft) - l2)
        else:
            stat = np.where(b == 0, np.maximum(np.abs(gr) - l1, 0.0),
                            np.abs(gr + l1 * np.sign(b) + l2 * b / nb))
            worst = max(worst, stat.max())
    return worst


def converged_lambdas(info, lambdas):
    """(k, lambda) of every lambda whose re-weighting converged."""
    return [(k, lam) for k, lam in enumerate(lambdas) if info["outer_converged"][k]]
