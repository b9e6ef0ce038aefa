"""Reference mathematics of the benchmarks, in NumPy, independent of the library: losses and
their gradients in the linear predictor, the null model, penalties, dual norms, the dual values
of the duality gaps and the stationarity residual of the nonconvex penalties.

Every benchmark evaluates a returned path with these functions, so a number in any table is
measured by the same formula. Losses are means over the samples:
  least squares  ||y - η||² / (2n)          (multitask: over the n·T entries)
  logistic       mean(log(1 + e^η) - y η)
  Poisson        mean(e^(η + offset) - y η)            (the y·log y term left out)
  Cox (Breslow)  Σ over events of (log Σ_{t_j >= t_i} e^(η_j) - η_i) / n   (no intercept)
  multinomial    mean(logsumexp(η_i) - η_i[y_i])
  Huber          mean(ρ_δ(y - η))
The data of a family is a dict: "y" (labels 0..K-1 as floats for the multinomial), "offset"
(Poisson, optional), "time" and "event" (Cox), "delta" (Huber).
"""
from __future__ import annotations

import numpy as np

# ----------------------------------------------------------------------------- elementary


def xlogx(u: np.ndarray) -> np.ndarray:
    """u log u with 0 log 0 = 0 (negative u clipped to 0)."""
    u = np.clip(u, 0.0, None)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(u > 0, u * np.log(np.where(u > 0, u, 1.0)), 0.0)


def logsumexp(a: np.ndarray, axis: int = -1) -> np.ndarray:
    m = a.max(axis=axis, keepdims=True)
    return (m + np.log(np.exp(a - m).sum(axis=axis, keepdims=True))).squeeze(axis)


def sigmoid(eta: np.ndarray) -> np.ndarray:
    # the tanh form has no overflow for large |η|
    return 0.5 * (1.0 + np.tanh(0.5 * eta))


def huber_rho(r: np.ndarray, delta: float) -> np.ndarray:
    a = np.abs(r)
    return np.where(a <= delta, 0.5 * r * r, delta * a - 0.5 * delta * delta)


def one_hot(labels: np.ndarray, k: int) -> np.ndarray:
    return np.eye(k)[labels.astype(np.int64)]


# ----------------------------------------------------------------------------- Cox (Breslow)


def _cox_sums(eta, time):
    """Samples sorted by time; the risk set of sorted sample i is the sorted samples first[i]..
    (tied times share their risk set); s = Σ over the risk set of e^(η - m), m = max η."""
    order = np.argsort(time, kind="stable")
    ts = time[order]
    first = np.searchsorted(ts, ts, side="left")
    e = eta[order]
    m = e.max()
    w = np.exp(e - m)
    s = np.cumsum(w[::-1])[::-1][first]
    return order, first, e, m, w, s


def cox_loss(eta, time, event) -> float:
    order, _, e, m, _, s = _cox_sums(eta, time)
    d = event[order] > 0
    return float(((np.log(s) + m - e)[d]).sum() / eta.shape[0])


def cox_gradient(eta, time, event) -> np.ndarray:
    """Gradient of the mean Breslow loss with respect to η."""
    n = eta.shape[0]
    order, first, _, _, w, s = _cox_sums(eta, time)
    d = (event[order] > 0).astype(float)
    # sample j is in the risk set of every event i with first[i] <= j
    inv = np.zeros(n)
    np.add.at(inv, first, d / s)
    g = np.empty(n)
    g[order] = w * np.cumsum(inv) - d
    return g / n


def cox_dual(eta, time, event, scale: float) -> float:
    """Dual value Σ_events (1/n)·H(π_i') of the gradient at η scaled by `scale` ≤ 1:
    π_i = softmax of η over event i's risk set, π_i' = scale·π_i + (1 - scale)·e_i."""
    n = eta.shape[0]
    order, first, e, m, w, s = _cox_sums(eta, time)
    d = event[order] > 0
    a = np.cumsum((w * e)[::-1])[::-1][first]  # Σ w_j η_j over the risk set
    # Σ_j π_ij log π_ij with π_ij = w_j / s_i:  a/s - log Σ e^η
    ent = a / s - (np.log(s) + m)
    if scale < 1.0:
        own = w / s  # own-sample share
        plog = (scale * np.log(scale) + scale * ent + xlogx(scale * own + (1.0 - scale))
                - xlogx(scale * own))
    else:
        plog = ent
    return float(-(plog[d]).sum() / n)


# ----------------------------------------------------------------------------- losses


def loss(family: str, eta: np.ndarray, d: dict) -> float:
    """Mean loss of `family` at the linear predictor η (n, or n x K / n x T)."""
    y = d.get("y")
    if family == "ls":
        r = y - eta
        return float(r @ r) / (2 * len(r))
    if family == "multitask":
        r = y - eta
        return float((r * r).sum()) / (2 * r.size)
    if family == "logistic":
        return float(np.mean(np.logaddexp(0.0, eta) - y * eta))
    if family == "poisson":
        return float(np.mean(np.exp(eta + d.get("offset", 0.0)) - y * eta))
    if family == "cox":
        return cox_loss(eta, d["time"], d["event"])
    if family == "multinomial":
        lab = y.astype(np.int64)
        return float(np.mean(logsumexp(eta, 1) - eta[np.arange(eta.shape[0]), lab]))
    if family == "huber":
        return float(np.mean(huber_rho(y - eta, d["delta"])))
    raise ValueError(family)


def loss_gradient(family: str, eta: np.ndarray, d: dict) -> np.ndarray:
    """d mean loss / d η."""
    y = d.get("y")
    n = eta.shape[0]
    if family == "ls":
        return (eta - y) / n
    if family == "multitask":
        return (eta - y) / eta.size
    if family == "logistic":
        return (sigmoid(eta) - y) / n
    if family == "poisson":
        return (np.exp(eta + d.get("offset", 0.0)) - y) / n
    if family == "huber":
        return -np.clip(y - eta, -d["delta"], d["delta"]) / n
    if family == "multinomial":
        return (np.exp(eta - logsumexp(eta, 1)[:, None]) - one_hot(y, eta.shape[1])) / n
    if family == "cox":
        return cox_gradient(eta, d["time"], d["event"])
    raise ValueError(family)


def loss_dual(family: str, eta: np.ndarray, grad: np.ndarray, scale: float, d: dict) -> float:
    """-L*(scale·grad): the dual objective at the loss gradient rescaled into the dual-feasible
    set (GLM families)."""
    y = d["y"]
    n = y.shape[0]
    if family == "cox":
        return cox_dual(eta, d["time"], d["event"], scale)
    if family == "logistic":
        u = y + scale * n * grad  # in [0, 1]
        return float(-(xlogx(u) + xlogx(1.0 - u)).sum() / n)
    if family == "poisson":
        u = y + scale * n * grad  # >= 0
        return float(-(xlogx(u) - u - u * d.get("offset", 0.0)).sum() / n)
    if family == "multinomial":
        u = one_hot(y, grad.shape[1]) + scale * n * grad  # rows on the simplex
        return float(-xlogx(u).sum() / n)
    raise ValueError(family)


def refit_intercept(family: str, eta0: np.ndarray, b, d: dict):
    """The intercept minimizing the loss at the linear predictor eta0 + b (Newton from b)."""
    y = d["y"]
    n = y.shape[0]
    if family == "poisson":
        return float(np.log(y.sum() / np.exp(eta0 + d.get("offset", 0.0)).sum()))
    if family == "logistic":
        b = float(b)
        for _ in range(50):
            p = sigmoid(eta0 + b)
            g, h = float(np.mean(p - y)), float(np.mean(p * (1 - p)))
            step = g / max(h, 1e-300)
            b -= step
            if abs(step) < 1e-15 * max(1.0, abs(b)):
                break
        return b
    if family == "multinomial":
        k = eta0.shape[1]
        yk = one_hot(y, k)
        b = np.asarray(b, dtype=float).copy()
        for _ in range(50):
            e = eta0 + b
            p = np.exp(e - logsumexp(e, 1)[:, None])
            g = (p - yk).mean(axis=0)
            h = np.diag(p.mean(axis=0)) - p.T @ p / n
            # the softmax is invariant to a shared shift: solve on the complement of ones
            step = np.linalg.lstsq(h + np.ones((k, k)) / k, g, rcond=None)[0]
            b -= step - step.mean()
            if np.abs(step).max() < 1e-15 * max(1.0, np.abs(b).max()):
                break
        return b
    raise ValueError(family)


# ----------------------------------------------------------------------------- null model


def null_mean(family: str, d: dict) -> np.ndarray:
    """The fitted mean of the intercept-only model, per sample (per sample and class for the
    multinomial); Cox: none (the model at η = 0)."""
    y = d["y"]
    if family in ("ls", "logistic"):
        return np.full(y.shape[0], y.mean())
    if family == "poisson":
        off = d.get("offset")
        t = np.exp(off) if off is not None else np.ones_like(y)
        return t * (y.sum() / t.sum())
    if family == "multinomial":
        yk = one_hot(y, d["n_classes"])
        return np.broadcast_to(yk.mean(axis=0), yk.shape)
    raise ValueError(family)


def null_gradient(family: str, x, d: dict) -> np.ndarray:
    """Gradient of the mean loss with respect to β at the null model (intercept fitted; none
    for Cox): p values, or p x K for the multinomial."""
    n = x.shape[0]
    if family == "cox":
        return np.asarray(x.T @ cox_gradient(np.zeros(n), d["time"], d["event"]))
    if family == "multinomial":
        g = null_mean(family, d) - one_hot(d["y"], d["n_classes"])
    else:
        g = null_mean(family, d) - d["y"]
    return np.asarray(x.T @ g) / n


def null_objective(family: str, d: dict) -> float:
    """Objective of the intercept-only model minus that of the saturated model (the null
    deviance / (2n)); Cox: the loss at η = 0."""
    y = d.get("y")
    if family in ("ls", "multitask"):
        yc = y - y.mean(axis=0)
        return float((yc * yc).sum()) / (2 * yc.size)
    if family == "logistic":
        m = y.mean()
        return float(-(m * np.log(m) + (1 - m) * np.log(1 - m)))
    if family == "poisson":
        mu = null_mean(family, d)
        return float(np.mean(y * np.log(np.where(y > 0, y, 1.0) / mu) - (y - mu)))
    if family == "multinomial":
        f = np.bincount(y.astype(np.int64)) / y.shape[0]
        f = f[f > 0]
        return float(-(f * np.log(f)).sum())
    if family == "cox":
        return cox_loss(np.zeros(d["time"].shape[0]), d["time"], d["event"])
    if family == "huber":
        # the best constant on a fine grid of the central values
        grid = np.linspace(np.percentile(y, 10), np.percentile(y, 90), 401)
        return float(min(np.mean(huber_rho(y - c, d["delta"])) for c in grid))
    raise ValueError(family)


# ----------------------------------------------------------------------------- penalties


def mcp(u, lam, gamma):
    """MCP at |b| = u (elementwise)."""
    return np.where(u <= gamma * lam, lam * u - u * u / (2 * gamma), 0.5 * gamma * lam * lam)


def scad(u, lam, a):
    """SCAD at |b| = u (elementwise)."""
    return np.where(u <= lam, lam * u,
                    np.where(u <= a * lam, (2 * a * lam * u - u * u - lam * lam) / (2 * (a - 1)),
                             0.5 * (a + 1) * lam * lam))


def mcp_slope(u, lam, gamma):
    return np.maximum(lam - u / gamma, 0.0)


def scad_slope(u, lam, a):
    return np.where(u <= lam, lam, np.maximum(a * lam - u, 0.0) / (a - 1))


def group_norms(b: np.ndarray, groups: np.ndarray) -> np.ndarray:
    """||b_g||₂ per group label 0..G-1."""
    return np.sqrt(np.bincount(groups, weights=b * b, minlength=int(groups.max()) + 1))


def penalty(name: str, b: np.ndarray, lam: float, groups=None, scales=None, alpha: float = 0.5,
            gamma: float = 3.0, a: float = 3.7, q: float = 0.5, eps: float = 1e-6) -> float:
    """λ·penalty at b, the coefficients on the penalized scale (p x K for the row penalties of
    the multi-output models: each row's norm is penalized). scales divide λ per coefficient
    (row) in the scalar and row penalties; groups label the features of the group penalties.
    Names: lasso, elastic_net, mcp, scad, bridge, group_lasso, group_elastic_net, group_mcp,
    group_scad, sparse_group_lasso, sparse_group_mcp, sparse_group_scad."""
    u = np.linalg.norm(b, axis=1) if b.ndim == 2 else np.abs(b)
    if name in ("lasso", "elastic_net", "mcp", "scad", "bridge"):
        lw = lam if scales is None else lam / scales
        if name == "lasso":
            return float((lw * u).sum())
        if name == "elastic_net":
            return float((lw * (alpha * u + 0.5 * (1 - alpha) * u * u)).sum())
        if name == "bridge":
            return float((lw * (eps + u) ** q).sum())
        return float((mcp(u, lw, gamma) if name == "mcp" else scad(u, lw, a)).sum())
    gn = group_norms(b, groups)
    if name == "group_lasso":
        return float(lam * gn.sum())
    if name == "group_elastic_net":
        return float(lam * (alpha * gn + 0.5 * (1 - alpha) * gn * gn).sum())
    if name == "group_mcp":
        return float(mcp(gn, lam, gamma).sum())
    if name == "group_scad":
        return float(scad(gn, lam, a).sum())
    if name == "sparse_group_lasso":
        return float(lam * (alpha * u.sum() + (1 - alpha) * gn.sum()))
    if name == "sparse_group_mcp":
        return float(mcp(u, lam * alpha, gamma).sum() + mcp(gn, lam * (1 - alpha), gamma).sum())
    if name == "sparse_group_scad":
        return float(scad(u, lam * alpha, a).sum() + scad(gn, lam * (1 - alpha), a).sum())
    raise ValueError(name)


def dual_norm(name: str, v: np.ndarray, alpha: float = 1.0, group_size: int = 1) -> float:
    """Dual norm at v of a convex penalty with unit weights (contiguous groups of group_size;
    p x K rows: the largest row norm)."""
    if v.ndim == 2:
        return float(np.linalg.norm(v, axis=1).max())
    if name in ("lasso", "elastic_net"):  # the elastic net's ridge part is in the gradient
        return float(np.abs(v).max()) / alpha
    if name == "group_lasso":
        return float(np.linalg.norm(v.reshape(-1, group_size), axis=1).max())
    if name == "sparse_group_lasso":
        return sgl_dual_norm(v, alpha, group_size)
    raise ValueError(name)


def sgl_dual_norm(v: np.ndarray, alpha: float, group_size: int) -> float:
    """Dual norm of alpha*||b||_1 + (1-alpha)*sum_g ||b_g||_2 (contiguous groups of
    group_size, unit weights) at v: max over groups of the smallest t with
    ||S_{t*alpha}(v_g)||_2 <= t*(1-alpha)."""
    vg = np.abs(v).reshape(-1, group_size)
    if alpha >= 1.0:
        return float(vg.max())
    lo = np.zeros(vg.shape[0])
    hi = np.full(vg.shape[0], vg.max() / max(alpha, 1e-300) + np.linalg.norm(vg, axis=1).max()
                 / (1.0 - alpha) + 1.0)
    for _ in range(100):  # bisection, vectorised over groups
        mid = 0.5 * (lo + hi)
        ok = np.linalg.norm(np.maximum(vg - mid[:, None] * alpha, 0.0), axis=1) <= mid * (1 - alpha)
        hi = np.where(ok, mid, hi)
        lo = np.where(ok, lo, mid)
    return float(hi.max())


# ----------------------------------------------------------------------------- GLM paths


def glm_path_objectives(family: str, x, d: dict, lambdas, coefs, intercepts,
                        group_size: int = 1, duals: bool = False) -> dict:
    """Per λ of a GLM group-lasso path (unit weights, contiguous groups of group_size; the
    multinomial: each feature's K coefficients): "primal", the mean loss + λ Σ_g ||b_g||₂ at
    the returned point; with duals also "profiled" (the intercept refitted; Cox: none) and
    "dual", a lower bound from the profiled gradient rescaled into the dual-feasible set.
    coefs: L x p (multinomial L x p·K, feature-major); intercepts: L (L x K), ignored for Cox."""
    L, p = len(lambdas), x.shape[1]
    out = {"primal": np.empty(L), "profiled": np.full(L, np.nan), "dual": np.full(L, np.nan)}
    cox = family == "cox"
    with np.errstate(over="ignore", invalid="ignore"):
        for i, lam in enumerate(np.asarray(lambdas, dtype=float)):
            b = np.asarray(coefs[i], dtype=float)
            b = b.reshape(p, -1) if family == "multinomial" else b.reshape(-1, group_size)
            pen = lam * float(np.linalg.norm(b, axis=1).sum())
            b = b.reshape(p, -1) if family == "multinomial" else b.ravel()
            eta0 = np.asarray(x @ b)
            b0 = 0.0 if cox else np.asarray(intercepts[i], dtype=float)
            out["primal"][i] = loss(family, eta0 + b0, d) + pen
            if not duals or not np.isfinite(out["primal"][i]):
                continue
            if not cox:
                b0 = refit_intercept(family, eta0, b0, d)
            eta = eta0 + b0
            out["profiled"][i] = min(out["primal"][i], loss(family, eta, d) + pen)
            g = loss_gradient(family, eta, d)
            if not cox:  # the profiled gradient sums to 0 up to rounding: make it exact
                g = g - g.mean(axis=0)
            v = np.asarray(x.T @ g)
            dn = dual_norm("group_lasso", v, group_size=group_size) if v.ndim == 1 \
                else dual_norm("lasso", v)
            out["dual"][i] = loss_dual(family, eta, g, 1.0 if dn <= lam else lam / dn, d)
    return out


# ----------------------------------------------------------------------------- stationarity


def stationarity(penalty: str, multi_output: bool, g, b, lam, s, groups,
                 gamma: float = 3.0, a: float = 3.7, alpha: float = 0.5):
    """Largest violation of the optimality conditions of a nonconvex problem: per coordinate
    (scalar penalties), per row (multi-output) or per group, the distance of -gradient to the
    penalty's subdifferential at b (g: gradient with respect to b, the penalized coefficients;
    s: column scales dividing λ), divided by the term's level (λ times its weight). None for
    convex penalties."""
    if not any(k in penalty for k in ("mcp", "scad")):
        return None
    slope = (lambda u, l: mcp_slope(u, l, gamma)) if "mcp" in penalty else \
        (lambda u, l: scad_slope(u, l, a))

    def norm_term(gv, bv, level):
        """Residual of one norm term over rows of (gv, bv) (the last axis is the group), divided
        by the term's level."""
        u = np.linalg.norm(bv, axis=-1)
        safe = np.where(u > 0, u, 1.0)[..., None]
        on = np.linalg.norm(gv + slope(u, level)[..., None] * bv / safe, axis=-1)
        off = np.maximum(np.linalg.norm(gv, axis=-1) - level, 0.0)
        return np.where(u > 0, on, off) / level

    if multi_output:
        return float(norm_term(g, b, lam / s).max())
    if penalty in ("mcp", "scad"):
        return float(norm_term(g[:, None], b[:, None], lam / s).max())
    worst = 0.0
    for k in range(int(groups.max()) + 1):
        m = groups == k
        gv, bv = g[m], b[m]
        if penalty.startswith("group_"):
            v = lam * norm_term(gv[None], bv[None], np.array([lam]))[0]
        else:  # sparse-group: L1 term at lam alpha, group term at lam (1 - alpha)
            u = np.linalg.norm(bv)
            l1, lg = lam * alpha, lam * (1 - alpha)
            if u == 0:
                soft = np.sign(gv) * np.maximum(np.abs(gv) - l1, 0.0)
                v = max(np.linalg.norm(soft) - lg, 0.0)
            else:
                r = gv + slope(u, lg) * bv / u
                nz = bv != 0
                r = np.where(nz, r + slope(np.abs(bv), l1) * np.sign(bv),
                             np.sign(r) * np.maximum(np.abs(r) - l1, 0.0))
                v = np.linalg.norm(r)
        worst = max(worst, v)
    return float(worst / lam)


def binary_separable(x: np.ndarray, y: np.ndarray) -> bool:
    """Whether some (w, b) has s_i (x_i . w + b) >= 1 for every row, s_i = ±1 from y > 0 (a
    feasibility LP): where it does, the unpenalized logistic loss has no finite minimiser."""
    from scipy.optimize import linprog
    n, p = x.shape
    s = np.where(y > 0, 1.0, -1.0)
    a = -(s[:, None] * np.column_stack([x, np.ones(n)]))
    res = linprog(np.zeros(p + 1), A_ub=a, b_ub=-np.ones(n), bounds=[(None, None)] * (p + 1),
                  method="highs")
    return res.status == 0


# ----------------------------------------------------------------------------- graphical lasso


def glasso_primal_dual(s: np.ndarray, prec: np.ndarray, lam: float) -> tuple[float, float]:
    """-log det Θ + tr(SΘ) + λ Σ_{i≠j} |Θ_ij| (diagonal unpenalized) and a dual value: Θ⁻¹
    moved into {|W_ij - S_ij| <= λ off the diagonal, W_ii = S_ii}."""
    p = s.shape[0]
    prec = 0.5 * (prec + prec.T)
    off = ~np.eye(p, dtype=bool)
    sign, logdet = np.linalg.slogdet(prec)
    if sign <= 0 or not np.isfinite(logdet):
        return np.inf, -np.inf
    primal = -logdet + float(np.sum(s * prec)) + lam * float(np.abs(prec[off]).sum())
    w = np.linalg.inv(prec)
    w = s + np.clip(w - s, -lam, lam) * off
    sign_w, logdet_w = np.linalg.slogdet(0.5 * (w + w.T))
    dual = logdet_w + p if sign_w > 0 else -np.inf
    return primal, dual
