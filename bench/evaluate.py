"""Accuracy of a returned path, computed by our own NumPy code, the same for every solver.

Objective (every problem): P(b0, b) = ||y - b0 - X b||^2 / (2n) + lambda * pen(b).
Convex problems: duality gap P(b0, b) - D(theta) with the dual point built from the centred
residual (the intercept profiled out), rescaled into the dual feasible set; the elastic net is
treated as a lasso on the augmented design [X; sqrt(n lambda (1 - alpha)) I].
Non-convex problems (MCP, SCAD): P(b0, b) - P_ref, P_ref the best objective known for that
lambda (a high-precision reference run, or any lower value a solver returned).
Target for both: 1e-6 * ||y||^2 / (2n).
"""
from __future__ import annotations

import numpy as np

from problems import GROUP_SIZE, MCP_GAMMA, SCAD_A, Problem, sgl_dual_norm

TARGET_REL = 1e-6


def target(y: np.ndarray) -> float:
    return TARGET_REL * float(y @ y) / (2 * y.shape[0])


def penalty_value(problem: Problem, beta: np.ndarray, lam: float) -> float:
    pen, a = problem.penalty, problem.alpha
    ab = np.abs(beta)
    if pen in ("lasso", "enet"):
        return lam * (a * ab.sum() + 0.5 * (1 - a) * float(beta @ beta))
    if pen == "group_lasso":
        return lam * np.linalg.norm(beta.reshape(-1, GROUP_SIZE), axis=1).sum()
    if pen == "sgl":
        return lam * (a * ab.sum() + (1 - a) * np.linalg.norm(beta.reshape(-1, GROUP_SIZE), axis=1).sum())
    if pen == "mcp":
        g = MCP_GAMMA
        return float(np.where(ab <= g * lam, lam * ab - ab**2 / (2 * g), 0.5 * g * lam**2).sum())
    if pen == "scad":
        a_ = SCAD_A
        v = np.where(ab <= lam, lam * ab,
                     np.where(ab <= a_ * lam, (2 * a_ * lam * ab - ab**2 - lam**2) / (2 * (a_ - 1)),
                              0.5 * (a_ + 1) * lam**2))
        return float(v.sum())
    raise ValueError(pen)


def _dual_norm(problem: Problem, v: np.ndarray) -> float:
    pen, a = problem.penalty, problem.alpha
    if pen in ("lasso", "enet"):
        return float(np.abs(v).max()) / a
    if pen == "group_lasso":
        return float(np.linalg.norm(v.reshape(-1, GROUP_SIZE), axis=1).max())
    if pen == "sgl":
        return sgl_dual_norm(v, a)
    raise ValueError(pen)


def path_accuracy(problem: Problem, x, y: np.ndarray, coefs: np.ndarray, intercepts: np.ndarray,
                  lambdas: np.ndarray) -> dict:
    """Per-λ primal objective and (convex) duality gap. coefs is L x p."""
    n = y.shape[0]
    coefs = np.asarray(coefs, dtype=np.float64)
    intercepts = np.asarray(intercepts, dtype=np.float64).ravel()
    L = coefs.shape[0]
    support = np.flatnonzero(np.any(coefs != 0.0, axis=0))
    yc = y - y.mean()
    yc2 = float(yc @ yc)
    primal = np.empty(L)
    gap = np.full(L, np.nan)
    chunk = max(1, int(4e7 // max(n, 1)))  # bound the n x chunk prediction block
    xs = x[:, support] if len(support) else None
    for s in range(0, L, chunk):
        e = min(L, s + chunk)
        bsub = coefs[s:e][:, support].T  # |S| x k
        pred = np.asarray(xs @ bsub) if xs is not None else np.zeros((n, e - s))
        r = y[:, None] - pred - intercepts[s:e][None, :]  # residual with the solver's intercept
        primal_fit = 0.5 * np.einsum("ij,ij->j", r, r) / n
        if problem.convex:
            rc = r - r.mean(axis=0, keepdims=True)  # profiled intercept: centred residual
            xtr = np.asarray(x.T @ rc) / n  # p x k
        for k in range(e - s):
            i = s + k
            lam = float(lambdas[i])
            beta = coefs[i]
            primal[i] = primal_fit[k] + penalty_value(problem, beta, lam)
            if not problem.convex:
                continue
            ridge = lam * (1 - problem.alpha) if problem.penalty == "enet" else 0.0
            v = xtr[:, k] - ridge * beta
            dn = _dual_norm(problem, v)
            scale = 1.0 if dn <= lam else lam / dn
            rk = rc[:, k]
            resid = yc - scale * rk
            dual = 0.5 * (yc2 - float(resid @ resid)) / n - 0.5 * scale**2 * ridge * float(beta @ beta)
            gap[i] = primal[i] - dual
    return {"primal": primal, "gap": gap}


def accuracy_error(problem: Problem, acc: dict, y: np.ndarray, ref_primal: np.ndarray | None) -> np.ndarray:
    """Per-λ error measured against the target: the gap (convex) or the suboptimality."""
    if problem.convex:
        return acc["gap"]
    if ref_primal is None:
        raise ValueError("non-convex problem needs a reference objective")
    best = np.minimum(ref_primal, acc["primal"])
    return acc["primal"] - best
