"""Accuracy of a returned path, computed by our own NumPy code, the same for every solver.

Objective, per λ (mean loss + λ·penalty; intercept unpenalized):
  least squares  ||y - b0 - X b||^2 / (2n) + λ·pen(b)
  logistic       mean(log(1 + e^η) - y η),           η = b0 + X b
  Poisson        mean(e^(η + offset) - y η)          (the y·log y term left out)
  Cox (Breslow)  mean over events of log Σ_{t_j >= t_i} e^(η_j) - η_i   (no intercept)
  multinomial    mean(logsumexp(η_i) - η_i[y_i]),    λ·Σ_j ||b_j||₂ over each feature's K values
  graphical lasso  -log det Θ + tr(SΘ) + λ·Σ_{i≠j} |Θ_ij|   (diagonal unpenalized)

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

from problems import GROUP_SIZE, MCP_GAMMA, N_CLASSES, SCAD_A, Problem, sgl_dual_norm

TARGET_REL = 1e-6
REF_GAP_REL = 1e-3  # a reference λ is certified when its gap is below this share of the target


def _xlogx(u: np.ndarray) -> np.ndarray:
    u = np.clip(u, 0.0, None)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(u > 0, u * np.log(np.where(u > 0, u, 1.0)), 0.0)


def _logsumexp(a: np.ndarray, axis: int = -1) -> np.ndarray:
    m = a.max(axis=axis, keepdims=True)
    return (m + np.log(np.exp(a - m).sum(axis=axis, keepdims=True))).squeeze(axis)


# ----------------------------------------------------------------------------- Cox (Breslow)


def _cox_order(time: np.ndarray):
    order = np.argsort(time, kind="stable")
    ts = time[order]
    # risk set of sorted sample i: sorted samples first[i].. (ties share their risk set)
    first = np.searchsorted(ts, ts, side="left")
    return order, first


def _cox_sums(eta, time, event):
    order, first = _cox_order(time)
    e = eta[order]
    m = e.max()
    w = np.exp(e - m)
    s = np.cumsum(w[::-1])[::-1][first]  # Σ over the risk set, scaled by e^-m
    return order, first, e, m, w, s


def cox_loss(eta, time, event) -> float:
    order, first, e, m, w, s = _cox_sums(eta, time, event)
    d = event[order] > 0
    return float(((np.log(s) + m - e)[d]).sum() / eta.shape[0])


def cox_gradient(eta, time, event) -> np.ndarray:
    """Gradient of the mean Breslow loss with respect to η."""
    n = eta.shape[0]
    order, first, e, m, w, s = _cox_sums(eta, time, event)
    d = (event[order] > 0).astype(float)
    # sample j is in the risk set of every event i with first[i] <= j
    inv = np.zeros(n)
    np.add.at(inv, first, d / s)
    g_sorted = w * np.cumsum(inv) - d
    g = np.empty(n)
    g[order] = g_sorted
    return g / n


def _cox_dual(eta, time, event, scale: float) -> float:
    """Dual value Σ_events (1/n)·H(π_i') of the gradient at η scaled by `scale` ≤ 1:
    π_i = softmax of η over event i's risk set, π_i' = scale·π_i + (1 - scale)·e_i."""
    n = eta.shape[0]
    order, first, e, m, w, s = _cox_sums(eta, time, event)
    d = event[order] > 0
    a = np.cumsum((w * e)[::-1])[::-1][first]  # Σ w_j η_j over the risk set
    ls = np.log(s) + m  # log Σ e^η over the risk set
    # Σ_j π_ij log π_ij with π_ij = w_j / s_i:  a/s - ls
    ent = a / s - ls
    if scale < 1.0:
        pi_i = w / s  # own-sample share
        own_old = _xlogx(scale * pi_i)
        own_new = _xlogx(scale * pi_i + (1.0 - scale))
        plog = scale * np.log(scale) + scale * ent + own_new - own_old
    else:
        plog = ent
    return float(-(plog[d]).sum() / n)


# ----------------------------------------------------------------------------- penalties


def penalty_value(problem: Problem, beta: np.ndarray, lam: float) -> float:
    pen, a = problem.penalty, problem.alpha
    if problem.family == "multinomial":
        return lam * float(np.linalg.norm(beta.reshape(-1, N_CLASSES), axis=1).sum())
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
    if problem.family == "multinomial":
        return float(np.linalg.norm(v.reshape(-1, N_CLASSES), axis=1).max())
    if pen in ("lasso", "enet"):
        return float(np.abs(v).max()) / a
    if pen == "group_lasso":
        return float(np.linalg.norm(v.reshape(-1, GROUP_SIZE), axis=1).max())
    if pen == "sgl":
        return sgl_dual_norm(v, a)
    raise ValueError(pen)


# ----------------------------------------------------------------------------- targets


def null_objective(problem: Problem, data: dict) -> float:
    """Objective of the intercept-only model minus that of the saturated model."""
    fam, y = problem.family, data.get("y")
    if fam == "gaussian":
        yc = y - y.mean()
        return float(yc @ yc) / (2 * y.shape[0])
    if fam == "logistic":
        m = y.mean()
        return float(-(m * np.log(m) + (1 - m) * np.log(1 - m)))
    if fam == "poisson":
        mu = np.exp(data["offset"]) * (y.sum() / np.exp(data["offset"]).sum())
        return float(np.mean(y * np.log(np.where(y > 0, y, 1.0) / mu) - (y - mu)))
    if fam == "multinomial":
        f = np.bincount(y.astype(np.int64), minlength=N_CLASSES) / y.shape[0]
        return float(-(f[f > 0] * np.log(f[f > 0])).sum())
    if fam == "cox":
        return cox_loss(np.zeros(data["time"].shape[0]), data["time"], data["event"])
    if fam == "glasso":
        return float(data["s"].shape[0])
    raise ValueError(fam)


def target(problem: Problem, data: dict) -> float:
    return TARGET_REL * null_objective(problem, data)


# ----------------------------------------------------------------------------- GLM pieces


def _glm_loss(fam, eta, data) -> float:
    y = data["y"]
    if fam == "logistic":
        return float(np.mean(np.logaddexp(0.0, eta) - y * eta))
    if fam == "poisson":
        return float(np.mean(np.exp(eta + data["offset"]) - y * eta))
    if fam == "cox":
        return cox_loss(eta, data["time"], data["event"])
    if fam == "multinomial":
        yi = y.astype(np.int64)
        return float(np.mean(_logsumexp(eta, 1) - eta[np.arange(eta.shape[0]), yi]))
    raise ValueError(fam)


def _glm_refit_intercept(fam, eta0, b, data):
    """The intercept minimizing the loss for the linear predictor eta0 = X b (Newton from the
    solver's own value)."""
    y = data["y"]
    n = y.shape[0]
    if fam == "poisson":
        return float(np.log(y.sum() / np.exp(eta0 + data["offset"]).sum()))
    if fam == "logistic":
        b = float(b)
        for _ in range(50):
            p = 0.5 * (1.0 + np.tanh(0.5 * (eta0 + b)))
            g, h = float(np.mean(p - y)), float(np.mean(p * (1 - p)))
            step = g / max(h, 1e-300)
            b -= step
            if abs(step) < 1e-15 * max(1.0, abs(b)):
                break
        return b
    if fam == "multinomial":
        yk = np.eye(N_CLASSES)[y.astype(np.int64)]
        b = np.asarray(b, dtype=float).copy()
        for _ in range(50):
            e = eta0 + b
            p = np.exp(e - _logsumexp(e, 1)[:, None])
            g = (p - yk).mean(axis=0)
            h = np.diag(p.mean(axis=0)) - p.T @ p / n
            # the softmax is invariant to a shared shift: solve on the complement of ones
            step = np.linalg.lstsq(h + np.ones((N_CLASSES, N_CLASSES)) / N_CLASSES, g, rcond=None)[0]
            b -= step - step.mean()
            if np.abs(step).max() < 1e-15 * max(1.0, np.abs(b).max()):
                break
        return b
    raise ValueError(fam)


def _glm_gradient(fam, eta, data) -> np.ndarray:
    """d mean loss / d η."""
    y = data["y"]
    n = y.shape[0]
    if fam == "logistic":
        return (0.5 * (1.0 + np.tanh(0.5 * eta)) - y) / n
    if fam == "poisson":
        return (np.exp(eta + data["offset"]) - y) / n
    if fam == "multinomial":
        yk = np.eye(N_CLASSES)[y.astype(np.int64)]
        return (np.exp(eta - _logsumexp(eta, 1)[:, None]) - yk) / n
    if fam == "cox":
        return cox_gradient(eta, data["time"], data["event"])
    raise ValueError(fam)


def _glm_dual(fam, eta, grad, scale, data) -> float:
    """-L*(scale·grad): the dual objective at the rescaled gradient."""
    y = data["y"]
    n = y.shape[0]
    if fam == "cox":
        return _cox_dual(eta, data["time"], data["event"], scale)
    if fam == "logistic":
        u = y + scale * n * grad  # in [0, 1]
        return float(-(_xlogx(u) + _xlogx(1.0 - u)).sum() / n)
    if fam == "poisson":
        u = y + scale * n * grad  # >= 0
        return float(-(_xlogx(u) - u - u * data["offset"]).sum() / n)
    if fam == "multinomial":
        yk = np.eye(N_CLASSES)[y.astype(np.int64)]
        u = yk + scale * n * grad  # rows on the simplex
        return float(-_xlogx(u).sum() / n)
    raise ValueError(fam)


# ----------------------------------------------------------------------------- accuracy


def _glasso_accuracy(s, prec, lam):
    p = s.shape[0]
    prec = 0.5 * (prec + prec.T)
    off = ~np.eye(p, dtype=bool)
    sign, logdet = np.linalg.slogdet(prec)
    if sign <= 0 or not np.isfinite(logdet):
        return np.inf, -np.inf
    primal = -logdet + float(np.sum(s * prec)) + lam * float(np.abs(prec[off]).sum())
    # dual point: W = Θ^-1 moved into {|W_ij - S_ij| <= λ off the diagonal, W_ii = S_ii}
    w = np.linalg.inv(prec)
    w = s + np.clip(w - s, -lam, lam) * off
    sign_w, logdet_w = np.linalg.slogdet(0.5 * (w + w.T))
    dual = logdet_w + p if sign_w > 0 else -np.inf
    return primal, dual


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
            primal[i], dual[i] = _glasso_accuracy(s, coefs[i].reshape(s.shape), float(lambdas[i]))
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
        primal[i] = _glm_loss(fam, eta0 + b0, data) + pen
        if fam != "cox":
            b0 = _glm_refit_intercept(fam, eta0, b0, data)
        eta = eta0 + b0
        profiled[i] = min(primal[i], _glm_loss(fam, eta, data) + pen)
        grad = _glm_gradient(fam, eta, data)
        if fam != "cox":  # the profiled gradient sums to 0 up to rounding: make it exact
            grad = grad - grad.mean(axis=0)
        dn = _dual_norm(problem, np.asarray(x.T @ grad).ravel())
        scale = 1.0 if dn <= lam else lam / dn
        dual[i] = _glm_dual(fam, eta, grad, scale, data)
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
