"""Accuracy of a returned path, computed by our own NumPy code, the same for every solver.

Objective, per λ: mean loss at η = b0 + X b (maths.py) + λ·penalty, intercept unpenalized
(Cox: none); the multinomial penalty is λ·Σ_j ||b_j||₂ over each feature's K values; graphical
lasso: -log det Θ + tr(SΘ) + λ·Σ_{i≠j} |Θ_ij| (diagonal unpenalized).

The criterion is the objective suboptimality P(b0, b) - P_ref at every λ, P_ref the
objective of a reference path certified by its own duality gap (convex problems) or the best
stationary point found (MCP, SCAD). Duality gaps (convex): the intercept is profiled out
(fitted exactly for the given b), the dual point is the loss gradient there, rescaled into the
dual-feasible set. The elastic net is a lasso on the augmented design
[X; sqrt(n λ (1 - α)) I]. The gap of the solver's own point is reported next to the
criterion; it is not the criterion (solvers that stop on coefficient change are far from
their gap target long before their objective is).

Target (every problem): 1e-6 · null objective, the objective of the intercept-only model minus
that of the saturated one (||y - ȳ||² / (2n) for least squares, the null deviance / (2n) for
the GLMs); 1e-6 · p for the graphical lasso.
"""
from __future__ import annotations

import numpy as np

import maths
from problems import GROUP_SIZE, MCP_GAMMA, N_CLASSES, SCAD_A, Problem, groups_of

TARGET_REL = 1e-6
REF_GAP_REL = 1e-3  # a reference λ is certified when its gap is below this share of the target


# ----------------------------------------------------------------------------- penalties


# the penalties of the suite by their names in maths.py
_PENALTY = {"lasso": "elastic_net", "enet": "elastic_net", "group_lasso": "group_lasso",
            "sgl": "sparse_group_lasso", "mcp": "mcp", "scad": "scad"}


def penalty_value(problem: Problem, beta: np.ndarray, lam: float) -> float:
    if problem.family == "multinomial":
        return maths.penalty("lasso", beta.reshape(-1, N_CLASSES), lam)
    return maths.penalty(_PENALTY[problem.penalty], beta, lam, groups=groups_of(problem.p),
                         alpha=problem.alpha, gamma=MCP_GAMMA, a=SCAD_A)


def _dual_norm(problem: Problem, v: np.ndarray) -> float:
    if problem.family == "multinomial":
        v = v.reshape(-1, N_CLASSES)
    return maths.dual_norm(_PENALTY[problem.penalty], v, problem.alpha, GROUP_SIZE)


# ----------------------------------------------------------------------------- targets


def _fam(problem: Problem) -> str:
    return "ls" if problem.family == "gaussian" else problem.family


def null_objective(problem: Problem, data: dict) -> float:
    """Objective of the intercept-only model minus that of the saturated model."""
    if problem.family == "glasso":
        return float(data["s"].shape[0])
    return maths.null_objective(_fam(problem), data)


def target(problem: Problem, data: dict) -> float:
    return TARGET_REL * null_objective(problem, data)


# ----------------------------------------------------------------------------- accuracy


def path_accuracy(problem: Problem, data: dict, coefs: np.ndarray, intercepts: np.ndarray,
                  lambdas: np.ndarray) -> dict:
    """Per-λ objective of the returned point ("primal"), objective with the intercept profiled
    out ("profiled", convex only; ≤ primal) and a dual lower bound ("dual", convex only);
    "gap" = primal - dual. coefs is L x p (L x p·K feature-major for the multinomial, 1 x p²
    for the graphical lasso); intercepts L (L x K)."""
    coefs = np.asarray(coefs, dtype=np.float64)
    L = coefs.shape[0]
    primal = np.empty(L)
    profiled = np.full(L, np.nan)
    dual = np.full(L, np.nan)
    if problem.family == "glasso":
        s = data["s"]
        for i in range(L):
            primal[i], dual[i] = maths.glasso_primal_dual(s, coefs[i].reshape(s.shape), float(lambdas[i]))
        profiled[:] = primal
        return {"primal": primal, "profiled": profiled, "dual": dual, "gap": primal - dual}
    x = data["x"]
    n = x.shape[0]
    fam = problem.family
    k_out = N_CLASSES if fam == "multinomial" else 1
    intercepts = np.asarray(intercepts, dtype=np.float64).reshape(L, k_out) if k_out > 1 \
        else np.asarray(intercepts, dtype=np.float64).ravel()
    if fam == "multinomial":  # one column of X per feature, K coefficients each
        support = np.flatnonzero(np.any(coefs.reshape(L, -1, N_CLASSES) != 0.0, axis=(0, 2)))
    else:
        support = np.flatnonzero(np.any(coefs != 0.0, axis=0))
    xs = x[:, support] if len(support) else None
    if fam == "gaussian":
        return _gaussian_accuracy(problem, data, coefs, intercepts, lambdas, support, xs)
    for i in range(L):
        lam = float(lambdas[i])
        if fam == "multinomial":
            b = coefs[i].reshape(-1, N_CLASSES)
            eta0 = np.asarray(xs @ b[support]) if xs is not None else np.zeros((n, N_CLASSES))
        else:
            b = coefs[i]
            eta0 = np.asarray(xs @ b[support]).ravel() if xs is not None else np.zeros(n)
        pen = penalty_value(problem, coefs[i], lam)
        b0 = intercepts[i] if fam != "cox" else 0.0
        primal[i] = maths.loss(fam, eta0 + b0, data) + pen
        if fam != "cox":
            b0 = maths.refit_intercept(fam, eta0, b0, data)
        eta = eta0 + b0
        profiled[i] = min(primal[i], maths.loss(fam, eta, data) + pen)
        grad = maths.loss_gradient(fam, eta, data)
        if fam != "cox":  # the profiled gradient sums to 0 up to rounding: make it exact
            grad = grad - grad.mean(axis=0)
        dn = _dual_norm(problem, np.asarray(x.T @ grad).ravel())
        scale = 1.0 if dn <= lam else lam / dn
        dual[i] = maths.loss_dual(fam, eta, grad, scale, data)
    return {"primal": primal, "profiled": profiled, "dual": dual, "gap": primal - dual}


def _gaussian_accuracy(problem, data, coefs, intercepts, lambdas, support, xs):
    y = data["y"]
    x = data["x"]
    n = y.shape[0]
    L = coefs.shape[0]
    yc = y - y.mean()
    yc2 = float(yc @ yc)
    primal = np.empty(L)
    profiled = np.full(L, np.nan)
    dual = np.full(L, np.nan)
    chunk = max(1, int(4e7 // max(n, 1)))  # bound the n x chunk prediction block
    for s in range(0, L, chunk):
        e = min(L, s + chunk)
        bsub = coefs[s:e][:, support].T  # |S| x k
        pred = np.asarray(xs @ bsub) if xs is not None else np.zeros((n, e - s))
        r = y[:, None] - pred - intercepts[s:e][None, :]  # residual with the solver's intercept
        primal_fit = 0.5 * np.einsum("ij,ij->j", r, r) / n
        if problem.convex:
            rc = r - r.mean(axis=0, keepdims=True)  # profiled intercept: centred residual
            prof_fit = 0.5 * np.einsum("ij,ij->j", rc, rc) / n
            xtr = np.asarray(x.T @ rc) / n  # p x k
        for k in range(e - s):
            i = s + k
            lam = float(lambdas[i])
            beta = coefs[i]
            pen = penalty_value(problem, beta, lam)
            primal[i] = primal_fit[k] + pen
            if not problem.convex:
                continue
            profiled[i] = prof_fit[k] + pen
            ridge = lam * (1 - problem.alpha) if problem.penalty == "enet" else 0.0
            v = xtr[:, k] - ridge * beta
            dn = _dual_norm(problem, v)
            scale = 1.0 if dn <= lam else lam / dn
            rk = rc[:, k]
            resid = yc - scale * rk
            dual[i] = 0.5 * (yc2 - float(resid @ resid)) / n - 0.5 * scale**2 * ridge * float(beta @ beta)
    return {"primal": primal, "profiled": profiled, "dual": dual, "gap": primal - dual}
