"""Independent references for the Poisson and Cox paths, written from the formulas and not
from the library: the losses and their gradients (the Cox gradients by an O(n^2) walk over the
distinct event times), the optimality conditions of loss + lambda * penalty for separable and
group penalties, and small reference fits (Newton for the unpenalized Poisson model)."""
import re

import numpy as np
import pytest

from dunmo_glm import _core
from helpers import csc_args, penalty_slope

ETA_CLAMP = 30.0
PENALTIES = ["mcp", "scad", "group_lasso", "group_mcp", "sparse_group_lasso",
             "sparse_group_mcp", "sparse_group_scad"]


def l1_logistic_regression(lam, n, **kw):
    """scikit-learn's L1-penalized logistic regression at our lambda (C = 1 / (n lambda)): its
    l1_ratio=1 form from 1.8 on, where `penalty` is deprecated; penalty="l1" before, where the
    default penalty="l2" ignores l1_ratio."""
    import sklearn
    from sklearn.linear_model import LogisticRegression
    major, minor = (int(v) for v in re.match(r"(\d+)\.(\d+)", sklearn.__version__).groups())
    form = {"l1_ratio": 1.0} if (major, minor) >= (1, 8) else {"penalty": "l1"}
    return LogisticRegression(C=1.0 / (n * lam), **form, **kw)


# ---- calls ---------------------------------------------------------------------------------

def glm_path(family, penalty, x, *response, sparse=False, **kw):
    """Calls solve_<family>_<penalty>_path, or its _sparse form on the CSC arrays of x;
    `response` holds the arguments after the design (y or time, event; then the labels)."""
    if sparse:
        return getattr(_core, f"solve_{family}_{penalty}_path_sparse")(*csc_args(x), *response,
                                                                       **kw)
    return getattr(_core, f"solve_{family}_{penalty}_path")(x, *response, **kw)


def call_kwargs(penalty, sparse, x, response, over):
    """Keyword arguments of a call: the design (dense or CSC), the response (a dict), labels
    [0, 1, 1] for the group penalties, then `over` replacing or adding entries."""
    kw = dict(zip(("x_data", "x_indices", "x_indptr", "n_rows", "n_cols"), csc_args(x))) \
        if sparse else dict(x=x)
    kw.update(response)
    if penalty not in ("mcp", "scad"):
        kw["groups"] = np.array([0, 1, 1], dtype=np.int64)
    kw.update(over)
    return kw


def design_check_cases(penalty, sparse):
    """(over, text) cases of the checks that follow the response checks, for a 4 x 3 design
    with labels [0, 1, 1]: the labels and the group weights (group penalties) or the feature
    weights, then the CSC arrays, each also showing that a later fault is not reported."""
    bad_indptr = dict(x_indptr=np.array([0, 1], dtype=np.int64)) if sparse else {}
    if penalty in ("mcp", "scad"):
        cases = [(dict(weights=np.ones(2), **bad_indptr),
                  "weights length 2 does not match n_features 3")]
    else:
        cases = [
            (dict(groups=np.array([0, -1, 0, 1], dtype=np.int64), weights=np.ones(9)),
             "groups length 4 does not match n_features 3"),
            (dict(groups=np.array([0, -1, 5], dtype=np.int64), weights=np.ones(9)),
             "groups labels must be non-negative"),
            (dict(groups=np.array([0, 2, 2], dtype=np.int64)),
             "groups labels must form 0..n_groups (no empty groups)"),
            (dict(weights=np.ones(3), **bad_indptr), "weights length 3 does not match n_groups 2"),
        ]
    if sparse:
        cases.append((bad_indptr, "indptr length 2 does not match n_cols + 1 = 4"))
    return cases


def raises_value_error(func, kw, text):
    """func(**kw) raises ValueError with exactly `text`."""
    with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
        func(**kw)


# ---- Poisson -----------------------------------------------------------------------------

def poisson_loss(eta, y, sw=None):
    """Mean of sw_i (exp(eta_i) - y_i eta_i), eta clamped to [-30, 30] (log y! left out)."""
    e = np.clip(eta, -ETA_CLAMP, ETA_CLAMP)
    sw = np.ones_like(y) if sw is None else sw
    return float(np.sum(sw * (np.exp(e) - y * e)) / len(y))


def poisson_eta_gradient(eta, y, sw=None):
    """d sum_i sw_i (exp(eta_i) - y_i eta_i) / d eta (inside the clamp)."""
    sw = np.ones_like(y) if sw is None else sw
    return sw * (np.exp(np.clip(eta, -ETA_CLAMP, ETA_CLAMP)) - y)


def poisson_null_intercept(y, offset=None, sw=None):
    """The intercept-only fit: log(sum sw y / sum sw exp(offset))."""
    offset = np.zeros_like(y) if offset is None else offset
    sw = np.ones_like(y) if sw is None else sw
    return float(np.log(np.sum(sw * y) / np.sum(sw * np.exp(offset))))


def poisson_newton(z, y, offset=None, sw=None, iters=100):
    """Unpenalized Poisson fit on design z by plain Newton (z should hold an intercept column
    if one is wanted); returns the coefficients."""
    offset = np.zeros_like(y) if offset is None else offset
    sw = np.ones_like(y) if sw is None else sw
    b = np.zeros(z.shape[1])
    if z.shape[1] and np.allclose(z[:, -1], 1.0) and np.sum(sw * y) > 0:
        b[-1] = poisson_null_intercept(y, offset, sw)
    for _ in range(iters):
        mu = np.exp(z @ b + offset)
        step = np.linalg.solve(z.T @ (z * (sw * mu)[:, None]), z.T @ (sw * (mu - y)))
        b -= step
        if np.max(np.abs(step)) < 1e-13:
            break
    return b


# ---- Cox ---------------------------------------------------------------------------------

def _event_times(time, event):
    return np.unique(time[event == 1.0])


def cox_loss(eta, time, event, ties="breslow"):
    """Mean negative log partial likelihood, Breslow or Efron, by a walk over the distinct
    event times (the risk set of t: every sample with time >= t); exp(eta - max eta), since
    the likelihood ignores a common shift of eta."""
    eta = np.asarray(eta, dtype=float) - np.max(eta)
    e = np.exp(eta)
    total = 0.0
    for t in _event_times(time, event):
        at = (time == t) & (event == 1.0)
        d = int(at.sum())
        risk = e[time >= t].sum()
        tied = e[at].sum()
        total -= eta[at].sum()
        for l in range(d):
            frac = l / d if ties == "efron" else 0.0
            total += np.log(risk - frac * tied)
    return total / len(time)


def cox_eta_gradient(eta, time, event, ties="breslow"):
    """d (summed negative log partial likelihood) / d eta, O(n^2), straight from the formula:
    sample k in the risk set of t gets e_k * sum_l c_kl / (R - l/d * D) with c_kl = 1 - l/d for
    the events at t under Efron (their own block shrinks) and 1 otherwise; each event gets -1.
    (exp(eta - max eta): the ratios do not change.)"""
    e = np.exp(np.asarray(eta, dtype=float) - np.max(eta))
    g = -event.astype(float).copy()
    for t in _event_times(time, event):
        at = (time == t) & (event == 1.0)
        d = int(at.sum())
        risk = e[time >= t].sum()
        tied = e[at].sum()
        for k in np.flatnonzero(time >= t):
            for l in range(d):
                frac = l / d if ties == "efron" else 0.0
                own = frac if at[k] else 0.0
                g[k] += e[k] * (1.0 - own) / (risk - frac * tied)
    return g


# ---- optimality conditions ---------------------------------------------------------------

def separable_kkt(kind, shape, grad, coef, lam_w):
    """Largest violation of grad_j + d pen(coef_j; lam_w_j) containing 0 (kind 'mcp', 'scad',
    'lasso'); a coordinate with lam_w_j = 0 needs grad_j = 0."""
    worst = 0.0
    for g, b, lj in zip(grad, coef, lam_w):
        if lj == 0.0:
            worst = max(worst, abs(g))
        elif b != 0.0:
            slope = lj * np.sign(b) if kind == "lasso" else penalty_slope(kind, b, lj, shape)
            worst = max(worst, abs(g + slope))
        else:
            worst = max(worst, abs(g) - lj)
    return worst


def group_lasso_kkt(grad, coef, groups, lam_g):
    """Violation of grad_g + lam_g * beta_g / ||beta_g|| = 0 (||grad_g|| <= lam_g at zero)."""
    worst = 0.0
    for g in range(len(lam_g)):
        m = groups == g
        b, gr = coef[m], grad[m]
        nb = np.linalg.norm(b)
        if nb > 0:
            worst = max(worst, np.linalg.norm(gr + lam_g[g] * b / nb))
        else:
            worst = max(worst, np.linalg.norm(gr) - lam_g[g])
    return worst


def soft(v, t):
    return np.sign(v) * np.maximum(np.abs(v) - t, 0.0)


def sparse_group_kkt(grad, coef, groups, lam, alpha, gw, cw=None):
    """Violation of the conditions of lam * (alpha * sum_j cw_j |b_j| + (1 - alpha) *
    sum_g gw_g ||b_g||): per group, grad_g + alpha lam cw s_g + (1 - alpha) lam gw_g u_g = 0
    with s_g in the subdifferential of |.| and u_g of ||.||."""
    cw = np.ones_like(coef) if cw is None else cw
    worst = 0.0
    for g in range(len(gw)):
        m = groups == g
        b, gr, c = coef[m], grad[m], alpha * lam * cw[m]
        t = (1 - alpha) * lam * gw[g]
        nb = np.linalg.norm(b)
        if nb == 0:
            # the smallest ||grad + l1 subgradient|| must not exceed the group threshold
            worst = max(worst, np.linalg.norm(soft(gr, c)) - t)
            continue
        nz = b != 0
        # at b != 0: grad + c sign(b) + t b / ||b|| = 0; at b_j = 0: |grad_j| <= c_j
        r = gr[nz] + c[nz] * np.sign(b[nz]) + t * b[nz] / nb
        worst = max(worst, np.max(np.abs(r)) if r.size else 0.0)
        z = ~nz
        if z.any():
            worst = max(worst, np.max(np.abs(gr[z]) - c[z]))
    return worst
