"""Convergence survey: every path function at its defaults on three data sets per family.

For each path function of `dunmo_glm._core` (single-λ and graphical-lasso functions left out;
the joint graphical lasso runs on C over a λ grid), and for the logistic, Poisson and Cox group
lasso called with one feature per group (the lasso asked for as a group lasso; rows named
`<function>[singletons]`), and each data set:

- the default call (`lambdas=None`, every option at its default), timed (wall and CPU seconds
  of the call, one BLAS thread);
- a tight re-solve on the same λ values (tol 1e-11, outer_tol 1e-10, large iteration caps);
- converged share: the λ flagged converged by the default call;
- suboptimality per λ: (P(default) − P_ref) / null objective, P the objective of the problem
  the function solves (mean loss + λ·penalty on the standardized coefficients), P_ref the lower
  of the tight and the default objective; the worst over the converged λ ("sub conv") and over
  all λ ("sub all"). For nonconvex penalties both runs may reach different stationary points:
  the figure is information, not a criterion;
- stationarity ("kkt", nonconvex penalties, not Cox): per λ the largest distance of the
  negative gradient to the penalty's subdifferential (per coordinate or group, on the
  penalized scale) divided by λ times the term's weight; the worst over the converged λ. A converged λ should sit at a
  stationary point: kkt <= 1e-3.

Data sets (fixed seeds):
  A  n = 500, p = 60, AR(1) features (ρ = 0.5), 10 true non-zeros, groups of 3–5 features,
     K = 3 classes, T = 4 tasks.
  B  the same with n = 200, p = 1000, K = 5.
  C  scikit-learn data with standardize_x=True: breast_cancer (logistic; Cox with simulated
     times), digits 0–4 (multinomial), diabetes (least squares, Poisson, multitask, Huber with
     15 gross outliers).
Responses: binary (logistic), counts with offset log U(0.5, 3) (Poisson), survival times with
censoring and ties from rounding to 0.05 (Cox), t₂ noise (Huber, δ = 1.345·MAD scale of y).
Design forms: `_sparse` gets the CSC arrays of the same dense matrix; `_mmap`/`_chunked`
(float64 and float32) get files written from it (chunks of 100 rows); the f32 forms' objectives
are evaluated on the float64 data for both runs.

Usage:
    python bench/convergence_survey.py                      # everything, writes bench/convergence.md
    python bench/convergence_survey.py --only cox_group --datasets B --jobs 4
    python bench/convergence_survey.py --only solve_logistic_group_lasso_path --datasets C \
        --no-tight --out -                                   # table to stdout only

Each call runs in a fresh subprocess with a timeout (`--timeout`, seconds); results are kept in
bench/results/convergence.json (keyed by function and data set, so a partial re-run updates its
rows only) and the markdown table is rebuilt from it.
"""
from __future__ import annotations

import argparse
import concurrent.futures as cf
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "results", "convergence.json")
PAGE = os.path.join(HERE, "convergence.md")
DATASETS = ("A", "B", "C")
TIGHT = dict(tol=1e-11, max_iter=100000, max_outer=500, outer_tol=1e-10)
HUBER_K = 1.345
JOINT_LAMBDAS = 20
# the name rules of the test suite's signature table: (loss, penalty, intake) of a path function
sys.path.insert(0, os.path.join(HERE, "..", "python", "tests"))
from signature_rules import parse_path_name  # noqa: E402

# Rows of a function called with one feature per group (the lasso asked for as a group lasso):
# the function's name followed by this tag.
SINGLETON = "[singletons]"
SINGLETON_OF = tuple(f"solve_{loss}_group_lasso_path{intake}" for intake in ("", "_sparse")
                     for loss in ("logistic", "poisson", "cox"))


def function_of(name):
    """The module function a row calls."""
    return name[:-len(SINGLETON)] if name.endswith(SINGLETON) else name


def singletons(name):
    return name.endswith(SINGLETON)


def parse_name(name):
    return parse_path_name(function_of(name))


def surveyed_functions(core):
    out = []
    for name in core.__all__:
        if name in ("solve_mcp_ls", "solve_scad_ls") or name.startswith("solve_glasso_"):
            continue
        out.append(name)
    return out + [name + SINGLETON for name in SINGLETON_OF]


def datasets_of(name):
    return ("C",) if name.startswith("solve_joint_glasso_") else DATASETS


def is_convex(name):
    if name.startswith("solve_joint_glasso_"):
        return name.endswith("_lasso")
    pen = parse_name(name)[1]
    return pen in ("lasso", "elastic_net", "group_lasso", "group_elastic_net", "sparse_group_lasso")


# ----------------------------------------------------------------------------- data


def ar1(rng, n, p, rho=0.5):
    x = np.empty((n, p))
    x[:, 0] = rng.standard_normal(n)
    c = np.sqrt(1 - rho * rho)
    for j in range(1, p):
        x[:, j] = rho * x[:, j - 1] + c * rng.standard_normal(n)
    return x


def groups_of(name, p):
    return np.arange(p, dtype=np.int64) if singletons(name) else make_groups(p)


def make_groups(p, seed=7):
    rng = np.random.default_rng(seed)
    labels, g, j = np.empty(p, dtype=np.int64), 0, 0
    while j < p:
        m = int(rng.integers(3, 6))
        if p - j - m < 3:
            m = p - j
        labels[j:j + m] = g
        g, j = g + 1, j + m
    return labels


def _truth(rng, p, k=10, cols=1):
    beta = np.zeros((p, cols))
    idx = rng.choice(p, size=min(k, p), replace=False)
    beta[idx] = rng.choice([-1.0, 1.0], size=(len(idx), cols)) * rng.uniform(0.5, 1.0, (len(idx), cols))
    return beta


def _survival(rng, eta):
    t = rng.exponential(1.0 / np.exp(eta))
    c = rng.exponential(np.median(t) * 2.5, eta.shape[0])
    time = np.maximum(np.round(np.minimum(t, c) / 0.05) * 0.05, 0.05)
    return time, (t <= c).astype(float)


def _scaled(eta, sd):
    return (eta - eta.mean()) / max(eta.std(), 1e-12) * sd


def _huber_delta(y):
    med = np.median(y)
    return float(HUBER_K * 1.4826 * np.median(np.abs(y - med)))


def synthetic(family, n, p, K, seed):
    rng = np.random.default_rng(seed)
    x = ar1(rng, n, p)
    d = dict(x=x)
    if family in ("multinomial", "multitask"):
        cols = K if family == "multinomial" else 4
        eta = x @ _truth(rng, p, cols=cols)
        if family == "multinomial":
            eta = eta / max(eta.std(), 1e-12) * 1.5
            d["labels"] = np.argmax(eta + rng.gumbel(size=eta.shape), axis=1).astype(np.float64)
            d["n_classes"] = K
        else:
            d["y"] = eta + rng.standard_normal(eta.shape) * eta.std() / np.sqrt(3)
        return d
    eta = x @ _truth(rng, p)[:, 0]
    if family == "ls":
        d["y"] = eta + rng.standard_normal(n) * eta.std() / np.sqrt(3) + 1.0
    elif family == "huber":
        d["y"] = eta + rng.standard_t(2, n)
        d["delta"] = _huber_delta(d["y"])
    elif family == "logistic":
        z = _scaled(eta, 1.5)
        d["y"] = (rng.uniform(size=n) < 1 / (1 + np.exp(-z))).astype(float)
    elif family == "poisson":
        off = np.log(rng.uniform(0.5, 3.0, n))
        d["offset"] = off
        d["y"] = rng.poisson(np.exp(0.5 + _scaled(eta, 0.5) + off)).astype(float)
    elif family == "cox":
        d["time"], d["event"] = _survival(rng, _scaled(eta, 1.0))
    return d


def real(family):
    from sklearn import datasets as skd
    rng = np.random.default_rng(11)
    if family in ("logistic", "cox"):
        x, y = skd.load_breast_cancer(return_X_y=True)
        if family == "logistic":
            return dict(x=x, y=y.astype(float))
        xs = (x - x.mean(0)) / x.std(0)
        eta = _scaled(xs[:, [0, 7, 21, 27]] @ np.array([0.8, 0.6, -0.5, 0.4]), 1.0)
        time, event = _survival(rng, eta)
        return dict(x=x, time=time, event=event)
    if family == "multinomial":
        x, y = skd.load_digits(return_X_y=True)
        keep = y < 5
        return dict(x=x[keep], labels=y[keep].astype(np.float64), n_classes=5)
    x, y = skd.load_diabetes(return_X_y=True)
    if family == "ls":
        return dict(x=x, y=y)
    if family == "poisson":
        return dict(x=x, y=np.round(y), offset=np.zeros_like(y))
    if family == "multitask":
        ys = np.column_stack([y, np.log(y), np.sqrt(y), y + rng.standard_normal(len(y)) * 20])
        return dict(x=x, y=(ys - ys.mean(0)) / ys.std(0))
    if family == "huber":
        yh = (y - y.mean()) / y.std()
        out = rng.choice(len(yh), 15, replace=False)
        yh[out] += rng.choice([-1.0, 1.0], 15) * rng.uniform(8, 15, 15)
        return dict(x=x, y=yh, delta=_huber_delta(yh))
    raise ValueError(family)


def dataset(family, name):
    if family == "joint":
        x = real("logistic")["x"]
        half = x.shape[0] // 2
        covs, ns = [], []
        for part in (x[:half], x[half:]):
            c = np.corrcoef(part, rowvar=False)
            covs.append(c)
            ns.append(float(part.shape[0]))
        return dict(covs=covs, ns=ns)
    if name == "C":
        d = real(family)
        d["standardize_x"] = True
        return d
    n, p, K = (500, 60, 3) if name == "A" else (200, 1000, 5)
    return synthetic(family, n, p, K, seed={"A": 1, "B": 2}[name] * 100 + hash_family(family))


def hash_family(family):
    return sum(ord(c) for c in family)


# ----------------------------------------------------------------------------- calls


def csc(x):
    p = x.shape[1]
    data, indices, indptr = [], [], [0]
    for j in range(p):
        rows = np.flatnonzero(x[:, j])
        data.append(x[rows, j])
        indices.append(rows)
        indptr.append(indptr[-1] + len(rows))
    return (np.concatenate(data).astype(np.float64), np.concatenate(indices).astype(np.int64),
            np.array(indptr, dtype=np.int64), x.shape[0], p)


def write_cols(path, x, dtype):
    np.ascontiguousarray(x.T).astype(dtype).tofile(path)
    return path


def design_args(intake, x, tmp):
    if intake == "":
        return [x]
    if intake == "_sparse":
        return list(csc(x))
    dtype = "<f4" if intake.endswith("f32") else "<f8"
    n, p = x.shape
    if intake.startswith("_mmap"):
        return [write_cols(os.path.join(tmp, "x.bin"), x, dtype), n, p]
    chunks = []
    for k, r0 in enumerate(range(0, n, 100)):
        part = x[r0:r0 + 100]
        chunks.append((write_cols(os.path.join(tmp, f"c{k}.bin"), part, dtype), part.shape[0]))
    return [chunks, p]


def build_call(name, d, tmp):
    loss, pen, intake = parse_name(name)
    family = loss
    x = d["x"]
    pos = design_args(intake, x, tmp)
    kw = {}
    if loss == "cox":
        pos += [d["time"], d["event"]]
    elif loss == "multinomial":
        if intake == "_sparse":
            data, ind, ptr, n, p = pos
            pos = [n, p, data, ind, ptr]
        pos += [d["labels"], d["n_classes"]]
    else:
        pos += [d["y"]]
    if pen.startswith("group_") or pen.startswith("sparse_group_"):
        pos += [groups_of(name, x.shape[1])]
    if loss == "huber":
        kw["delta"] = d["delta"]
    if loss == "poisson" and d.get("offset") is not None:
        kw["offset"] = d["offset"]
    if d.get("standardize_x"):
        kw["standardize_x"] = True
    return family, pos, kw


def tight_kwargs(name):
    loss, pen, intake = parse_name(name)
    kw = dict(tol=TIGHT["tol"], max_iter=TIGHT["max_iter"])
    no_outer = (loss == "ls" and pen in ("mcp", "scad", "elastic_net", "group_lasso",
                                         "group_elastic_net", "sparse_group_lasso")) \
        or (loss == "multitask" and pen in ("lasso", "elastic_net"))
    if not no_outer:
        kw.update(max_outer=TIGHT["max_outer"], outer_tol=TIGHT["outer_tol"])
    return kw


def converged_flags(info):
    if "converged" in info:
        return np.asarray(info["converged"], dtype=bool)
    return np.asarray(info["outer_converged"], dtype=bool)


# ----------------------------------------------------------------------------- objective


def scales(x, on):
    if not on:
        return np.ones(x.shape[1])
    sd = x.std(axis=0)
    return np.where(sd > 1e-12, sd, 1.0)


def logsumexp(a):
    m = a.max(axis=1, keepdims=True)
    return (m + np.log(np.exp(a - m).sum(axis=1, keepdims=True)))[:, 0]


def cox_loss(eta, time, event):
    order = np.argsort(time, kind="stable")
    ts, e = time[order], eta[order]
    first = np.searchsorted(ts, ts, side="left")
    m = e.max()
    s = np.cumsum(np.exp(e - m)[::-1])[::-1][first]
    dd = event[order] > 0
    return float(((np.log(s) + m - e)[dd]).sum() / eta.shape[0])


def huber_rho(r, delta):
    a = np.abs(r)
    return np.where(a <= delta, 0.5 * r * r, delta * a - 0.5 * delta * delta)


def loss_value(family, d, eta):
    if family == "ls":
        r = d["y"] - eta
        return float(r @ r) / (2 * len(r))
    if family == "multitask":
        r = d["y"] - eta
        return float((r * r).sum()) / (2 * r.size)
    if family == "logistic":
        return float(np.mean(np.logaddexp(0.0, eta) - d["y"] * eta))
    if family == "poisson":
        e = np.clip(eta, -30, 30)
        return float(np.mean(np.exp(e + d.get("offset", 0.0)) - d["y"] * e))
    if family == "cox":
        return cox_loss(eta, d["time"], d["event"])
    if family == "multinomial":
        lab = d["labels"].astype(np.int64)
        return float(np.mean(logsumexp(eta) - eta[np.arange(len(lab)), lab]))
    if family == "huber":
        return float(np.mean(huber_rho(d["y"] - eta, d["delta"])))
    raise ValueError(family)


def null_objective(family, d):
    """Objective of the intercept-only model minus that of the saturated model."""
    if family in ("ls", "multitask"):
        y = d["y"]
        yc = y - y.mean(axis=0)
        return float((yc * yc).sum()) / (2 * yc.size)
    if family == "logistic":
        m = d["y"].mean()
        return float(-(m * np.log(m) + (1 - m) * np.log(1 - m)))
    if family == "poisson":
        y, off = d["y"], d.get("offset", np.zeros_like(d["y"]))
        mu = np.exp(off) * (y.sum() / np.exp(off).sum())
        return float(np.mean(y * np.log(np.where(y > 0, y, 1.0) / mu) - (y - mu)))
    if family == "multinomial":
        f = np.bincount(d["labels"].astype(np.int64)) / len(d["labels"])
        f = f[f > 0]
        return float(-(f * np.log(f)).sum())
    if family == "cox":
        return cox_loss(np.zeros(len(d["time"])), d["time"], d["event"])
    if family == "huber":
        y = d["y"]
        grid = np.linspace(np.percentile(y, 10), np.percentile(y, 90), 401)
        return float(min(np.mean(huber_rho(y - c, d["delta"])) for c in grid))
    raise ValueError(family)


def mcp(u, lam, gamma):
    return np.where(u <= gamma * lam, lam * u - u * u / (2 * gamma), 0.5 * gamma * lam * lam)


def scad(u, lam, a):
    return np.where(u <= lam, lam * u,
                    np.where(u <= a * lam, (2 * a * lam * u - u * u - lam * lam) / (2 * (a - 1)),
                             0.5 * (a + 1) * lam * lam))


def penalty_value(name, b, lam, s, groups):
    """λ·penalty of the solved problem at b (coefficients times the column scales; rows of K or T
    values for the multi-output paths); default weights and shape parameters."""
    loss, pen, _ = parse_name(name)
    gamma, a, alpha = 3.0, 3.7, 0.5
    if loss in ("multinomial", "multitask"):
        u, lw = np.linalg.norm(b, axis=1), lam / s
        if pen == "lasso":
            return float((lw * u).sum())
        if pen == "elastic_net":
            return float((lw * (alpha * u + 0.5 * (1 - alpha) * u * u)).sum())
        return float((mcp(u, lw, gamma) if pen == "mcp" else scad(u, lw, a)).sum())
    if pen in ("mcp", "scad", "elastic_net", "bridge"):
        u, lw = np.abs(b), lam / s
        if pen == "elastic_net":
            return float((lw * (alpha * u + 0.5 * (1 - alpha) * u * u)).sum())
        if pen == "bridge":
            return float((lw * (1e-6 + u) ** 0.5).sum())
        return float((mcp(u, lw, gamma) if pen == "mcp" else scad(u, lw, a)).sum())
    G = int(groups.max()) + 1
    gn = np.sqrt(np.bincount(groups, weights=b * b, minlength=G))
    if pen == "group_lasso":
        return float(lam * gn.sum())
    if pen == "group_elastic_net":
        return float(lam * (alpha * gn + 0.5 * (1 - alpha) * gn * gn).sum())
    if pen == "group_mcp":
        return float(mcp(gn, lam, gamma).sum())
    if pen == "group_scad":
        return float(scad(gn, lam, a).sum())
    u = np.abs(b)
    if pen == "sparse_group_lasso":
        return float(lam * (alpha * u.sum() + (1 - alpha) * gn.sum()))
    if pen == "sparse_group_mcp":
        return float(mcp(u, lam * alpha, gamma).sum() + mcp(gn, lam * (1 - alpha), gamma).sum())
    if pen == "sparse_group_scad":
        return float(scad(u, lam * alpha, a).sum() + scad(gn, lam * (1 - alpha), a).sum())
    raise ValueError(pen)


def loss_grad_eta(family, d, eta):
    """Gradient of the mean loss with respect to the linear predictor (None: not measured)."""
    n = eta.shape[0]
    if family == "ls":
        return (eta - d["y"]) / n
    if family == "multitask":
        return (eta - d["y"]) / eta.size
    if family == "logistic":
        return (0.5 * (1.0 + np.tanh(0.5 * eta)) - d["y"]) / n
    if family == "poisson":
        return (np.exp(np.clip(eta, -30, 30) + d.get("offset", 0.0)) - d["y"]) / n
    if family == "huber":
        return -np.clip(d["y"] - eta, -d["delta"], d["delta"]) / n
    if family == "multinomial":
        lab = d["labels"].astype(np.int64)
        pr = np.exp(eta - logsumexp(eta)[:, None])
        pr[np.arange(n), lab] -= 1.0
        return pr / n
    return None


def mcp_slope(u, lam, gamma):
    return np.maximum(lam - u / gamma, 0.0)


def scad_slope(u, lam, a):
    return np.where(u <= lam, lam, np.maximum(a * lam - u, 0.0) / (a - 1))


def stationarity(name, g, b, lam, s, groups):
    """Largest violation of the optimality conditions of the nonconvex problem: per coordinate
    (scalar penalties) or per group, the distance of -gradient to the penalty's
    subdifferential at b (g: gradient with respect to b, the penalized coefficients; default
    weights and shape parameters), divided by the term's level (λ times its weight). None for
    convex penalties."""
    loss, pen, _ = parse_name(name)
    gamma, a, alpha = 3.0, 3.7, 0.5
    if not any(k in pen for k in ("mcp", "scad")):
        return None
    slope = (lambda u, l: mcp_slope(u, l, gamma)) if "mcp" in pen else \
        (lambda u, l: scad_slope(u, l, a))

    def norm_term(gv, bv, level):
        """Residual of one norm term over rows of (gv, bv) (the last axis is the group), divided
        by the term's level."""
        u = np.linalg.norm(bv, axis=-1)
        safe = np.where(u > 0, u, 1.0)[..., None]
        on = np.linalg.norm(gv + slope(u, level)[..., None] * bv / safe, axis=-1)
        off = np.maximum(np.linalg.norm(gv, axis=-1) - level, 0.0)
        return np.where(u > 0, on, off) / level

    if loss in ("multinomial", "multitask"):
        return float(norm_term(g, b, lam / s).max())
    if pen in ("mcp", "scad"):
        return float(norm_term(g[:, None], b[:, None], lam / s).max())
    worst = 0.0
    for k in range(int(groups.max()) + 1):
        m = groups == k
        gv, bv = g[m], b[m]
        if pen.startswith("group_"):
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


def fitted_rows(name, d, coefs, intercepts, lambdas):
    """Per λ: (λ, linear predictor, penalized coefficients b (times the column scales), the
    column scales, the groups)."""
    loss, _, _ = parse_name(name)
    x = d["x"]
    p = x.shape[1]
    s = scales(x, d.get("standardize_x", False))
    groups = groups_of(name, p)
    for k, lam in enumerate(lambdas):
        if loss in ("multinomial", "multitask"):
            B = coefs[k].reshape(p, -1)
            yield lam, x @ B + intercepts[k], B * s[:, None], s, groups
        else:
            eta = x @ coefs[k] + (0.0 if loss == "cox" else intercepts[k])
            yield lam, eta, coefs[k] * s, s, groups


def stationarities(name, d, coefs, intercepts, lambdas):
    """stationarity() per λ (NaN where it is not measured)."""
    loss = parse_name(name)[0]
    out = []
    for lam, eta, b, s, groups in fitted_rows(name, d, coefs, intercepts, lambdas):
        ge = loss_grad_eta(loss, d, eta)
        v = None
        if ge is not None and np.all(np.isfinite(b)):
            v = stationarity(name, (d["x"] / s).T @ ge, b, lam, s, groups)
        out.append(np.nan if v is None else v)
    return np.array(out)


def objectives(name, d, coefs, intercepts, lambdas):
    loss = parse_name(name)[0]
    out = []
    for lam, eta, b, s, groups in fitted_rows(name, d, coefs, intercepts, lambdas):
        val = loss_value(loss, d, eta) + penalty_value(name, b, lam, s, groups)
        out.append(val if np.isfinite(val) else np.inf)
    return np.array(out)


# ----------------------------------------------------------------------------- joint glasso


def joint_lambdas(d):
    lmax = max(n * np.abs(c - np.diag(np.diag(c))).max() for c, n in zip(d["covs"], d["ns"]))
    return lmax * np.geomspace(0.9, 0.05, JOINT_LAMBDAS)


def joint_objective(name, d, thetas, lam):
    val = 0.0
    for c, n, t in zip(d["covs"], d["ns"], thetas):
        sign, logdet = np.linalg.slogdet(t)
        if sign <= 0:
            return np.inf
        val += n * (float(np.sum(c * t)) - logdet)
    off = np.sqrt(sum(t * t for t in thetas))
    np.fill_diagonal(off, 0.0)
    if name.endswith("_lasso"):
        return val + lam * off.sum()
    return val + mcp(off, lam, 3.0).sum()


def run_joint(core, name, d, tight):
    f = getattr(core, name)
    extra = (3.0,) if name.endswith("_mcp") else ()
    kw = dict(max_iter=20000, primal_tol=1e-9, dual_tol=1e-9) if tight else {}
    objs, conv, iters = [], [], []
    for lam in joint_lambdas(d):
        thetas, info = f(d["covs"], d["ns"], lam, *extra, **kw)
        objs.append(joint_objective(name, d, thetas, lam))
        conv.append(bool(info["converged"]))
        iters.append(int(info["iter"]))
    return np.array(objs), np.array(conv), dict(iter=iters)


# ----------------------------------------------------------------------------- worker


def worker(name, ds, mode, lambdas_file, out_file):
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    from dunmo_glm import _core as core
    if name.startswith("solve_joint_glasso_"):
        d = dataset("joint", ds)
        t0, c0 = time.perf_counter(), time.process_time()
        objs, conv, info = run_joint(core, name, d, mode == "tight")
        wall, cpu = time.perf_counter() - t0, time.process_time() - c0
        np.savez(out_file, objs=objs, conv=conv, lambdas=joint_lambdas(d), wall=wall, cpu=cpu,
                 null=1.0, info=json.dumps(info))
        return
    loss = parse_name(name)[0]
    d = dataset(loss, ds)
    with tempfile.TemporaryDirectory() as tmp:
        family, pos, kw = build_call(name, d, tmp)
        if mode == "tight":
            kw.update(tight_kwargs(name))
            kw["lambdas"] = np.load(lambdas_file)
        f = getattr(core, function_of(name))
        t0, c0 = time.perf_counter(), time.process_time()
        coefs, intercepts, lambdas, info = f(*pos, **kw)
        wall, cpu = time.perf_counter() - t0, time.process_time() - c0
    objs = objectives(name, d, coefs, intercepts, lambdas)
    kkt = stationarities(name, d, coefs, intercepts, lambdas)
    keep = {k: v for k, v in info.items() if isinstance(v, list)}
    np.savez(out_file, objs=objs, conv=converged_flags(info), lambdas=lambdas, wall=wall, cpu=cpu,
             null=null_objective(family, d), info=json.dumps(keep), kkt=kkt)


def run_worker(name, ds, mode, tmp, timeout, lambdas=None):
    out = os.path.join(tmp, f"{name}-{ds}-{mode}.npz")
    lam_file = ""
    if lambdas is not None:
        lam_file = os.path.join(tmp, f"{name}-{ds}-lambdas.npy")
        np.save(lam_file, lambdas)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", name, ds, mode, lam_file, out]
    try:
        r = subprocess.run(cmd, env=env, timeout=timeout, capture_output=True, text=True)
    except subprocess.TimeoutExpired:
        return None, f"> {timeout:g} s"
    if r.returncode != 0:
        tail = (r.stderr or r.stdout).strip().splitlines()[-1:] or ["?"]
        return None, f"error: {tail[0][:120]}"
    z = np.load(out)
    return {k: z[k] for k in z.files}, ""


def survey_one(name, ds, timeout, tight):
    with tempfile.TemporaryDirectory() as tmp:
        res, err = run_worker(name, ds, "default", tmp, timeout)
        row = dict(function=name, dataset=ds, convex=is_convex(name))
        if res is None:
            row["error"] = err
            return row
        conv = res["conv"].astype(bool)
        info = json.loads(str(res["info"]))
        row.update(n_lambdas=int(len(conv)), converged=float(conv.mean()) if len(conv) else 1.0,
                   wall=float(res["wall"]), cpu=float(res["cpu"]))
        kkt = res["kkt"] if "kkt" in res else np.array([])
        if len(kkt) and conv.any() and np.isfinite(kkt[conv]).all():
            # the worst optimality violation / λ at a converged λ (nonconvex penalties)
            row["kkt_conv"] = float(kkt[conv].max())
        for key in ("outer_iters", "inner_iters", "iters", "iter"):
            if key in info and len(info[key]):
                row["max_" + key] = int(max(info[key]))
        if not tight:
            return row
        ref, err = run_worker(name, ds, "tight", tmp, timeout, lambdas=res["lambdas"])
        if ref is None:
            row["tight_error"] = err
            return row
        null = float(res["null"])
        best = np.minimum(ref["objs"], res["objs"])
        sub = (res["objs"] - best) / null
        sub = np.where(np.isfinite(sub), sub, np.inf)
        row["sub_all"] = float(sub.max()) if len(sub) else 0.0
        row["sub_conv"] = float(sub[conv].max()) if conv.any() else 0.0
        row["tight_converged"] = float(ref["conv"].astype(bool).mean()) if len(conv) else 1.0
        row["tight_cpu"] = float(ref["cpu"])
        return row


# ----------------------------------------------------------------------------- report


def fmt_row(r):
    if r is None:
        return "–"
    if "error" in r:
        return r["error"]
    s = f"{r['converged']:.2f}"
    if "kkt_conv" in r:
        s += f" · kkt {r['kkt_conv']:.0e}"
    if "sub_conv" in r:
        s += f" · {r['sub_conv']:.0e}"
    elif "tight_error" in r:
        s += f" · ref {r['tight_error']}"
    s += f" · {r['cpu']:.2f} s"
    return s


def write_page(rows, path, header, section):
    by = {(r["function"], r["dataset"]): r for r in rows}
    names = []
    for r in rows:
        if r["function"] not in names:
            names.append(r["function"])
    lines = [header, "",
             "| function | convex | A | B | C |", "|---|---|---|---|---|"]
    for name in names:
        cells = [fmt_row(by.get((name, ds))) for ds in DATASETS]
        lines.append(f"| `{name}` | {'yes' if is_convex(name) else 'no'} | " + " | ".join(cells) + " |")
    lines.append("")
    fails = []
    for r in rows:
        if not r.get("convex") or "error" in r:
            continue
        bad = r["converged"] < 0.98 or r.get("sub_conv", 0.0) > 1e-6 or r["cpu"] > 5.0
        if bad:
            fails.append(r)
    lines.append(f"Convex rows off target (converged < 0.98, sub conv > 1e-6 or CPU > 5 s): {len(fails)}")
    lines.append("")
    off = [f"`{r['function']}` {r['dataset']}" for r in rows
           if not r.get("convex") and "error" not in r
           and (r["converged"] < 0.95 or r.get("kkt_conv", 0.0) > 1e-3)]
    lines.append("Nonconvex rows below 0.95 converged or with a converged λ whose optimality "
                 f"violation exceeds 1e-3 λ (kkt): {len(off)}" + (": " + ", ".join(off) if off else ""))
    lines.append("")
    over = [f"`{r['function']}` {r['dataset']} ({r['max_outer_iters']})" for r in rows
            if r.get("max_outer_iters", 0) > 10]
    lines.append(f"Rows whose `outer_iters` exceed the default max_outer of 10: {len(over)}"
                 + (": " + ", ".join(over) if over else ""))
    lines.append("")
    text = "\n".join(lines) + "\n"
    if path == "-":
        sys.stdout.write(text)
        return
    # the table goes between its section's markers; the rest of the page is kept
    begin, end = f"<!-- survey {section} begin -->", f"<!-- survey {section} end -->"
    page = open(path).read() if os.path.exists(path) else "# Convergence survey\n"
    block = f"{begin}\n{text}{end}"
    if begin in page and end in page:
        page = page[:page.index(begin)] + block + page[page.index(end) + len(end):]
    else:
        page = page.rstrip("\n") + "\n\n" + block + "\n"
    with open(path, "w") as fh:
        fh.write(page)


def load_rows(path):
    if os.path.exists(path):
        with open(path) as fh:
            return json.load(fh)
    return []


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker(*sys.argv[2:7])
        return
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--only", default="", help="comma-separated substrings of function names")
    ap.add_argument("--exclude", default="", help="comma-separated substrings to leave out")
    ap.add_argument("--forms", default="dense,_sparse,_mmap,_chunked",
                    help="design forms to include (dense, _sparse, _mmap, _chunked; "
                         "_mmap and _chunked include their f32 forms)")
    ap.add_argument("--datasets", default="A,B,C")
    ap.add_argument("--timeout", type=float, default=300.0, help="seconds per call")
    ap.add_argument("--jobs", type=int, default=1, help="surveys run side by side")
    ap.add_argument("--no-tight", action="store_true", help="skip the tight re-solve")
    ap.add_argument("--out", default=PAGE, help="markdown page ('-' for stdout)")
    ap.add_argument("--results", default=RESULTS, help="JSON store of the rows")
    ap.add_argument("--section", default="current",
                    help="name of the page's table to replace (markers in the page)")
    ap.add_argument("--fresh", action="store_true", help="ignore rows stored before")
    ap.add_argument("--list", action="store_true", help="print the selected calls and exit")
    ap.add_argument("--report-only", action="store_true",
                    help="rebuild the page's table from the stored rows, running nothing")
    ap.add_argument("--label", default="", help="what the table shows (default: the commit)")
    args = ap.parse_args()

    from dunmo_glm import _core as core
    only = [s for s in args.only.split(",") if s]
    excl = [s for s in args.exclude.split(",") if s]
    forms = set(args.forms.split(","))
    todo = []
    for name in surveyed_functions(core):
        if only and not any(s in name for s in only):
            continue
        if any(s in name for s in excl):
            continue
        intake = "" if name.startswith("solve_joint_") else parse_name(name)[2]
        form = "dense" if intake == "" else intake.replace("_f32", "")
        if form not in forms:
            continue
        for ds in datasets_of(name):
            if ds in args.datasets.split(","):
                todo.append((name, ds))
    if args.list:
        for t in todo:
            print(*t)
        return

    stored = [] if args.fresh else load_rows(args.results)
    done = {}
    if args.report_only:
        todo = []
    with cf.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as ex:
        futs = {ex.submit(survey_one, n, ds, args.timeout, not args.no_tight): (n, ds) for n, ds in todo}
        for fut in cf.as_completed(futs):
            row = fut.result()
            done[futs[fut]] = row
            print(f"{row['function']:<52} {row['dataset']}  {fmt_row(row)}", flush=True)
    keyed = {(r["function"], r["dataset"]): r for r in stored}
    order = [(n, ds) for n in surveyed_functions(core) for ds in datasets_of(n)]
    keyed.update(done)
    rows = [keyed[k] for k in order if k in keyed]
    os.makedirs(os.path.dirname(os.path.abspath(args.results)), exist_ok=True)
    with open(args.results, "w") as fh:
        json.dump(rows, fh, indent=1)
    rev = args.label or "commit " + subprocess.run(
        ["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    header = (f"Survey at {rev}: converged share · worst suboptimality at a converged λ "
              f"(relative to the null objective, against a tight re-solve) · CPU seconds of the "
              f"default call (one BLAS thread).")
    write_page(rows, args.out, header, args.section)


if __name__ == "__main__":
    main()
