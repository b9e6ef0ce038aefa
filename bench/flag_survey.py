"""Flag survey: is every λ flagged converged stationary, and does an unused budget cost nothing?

For every `solve_*` function of `dunmo_glm._core`, on data as users pass it (raw columns in
their own units, never standardized by us; the functions at their defaults, so
`standardize_x=False`):

- the default call, timed; at every λ flagged converged, the optimality (KKT) conditions of
  the problem as the README's "Models and λ scales" states it, computed here with numpy only:
  per coefficient (per group, per row of K or T coefficients) the distance of the loss's
  negative gradient from the penalty's subdifferential (its derivative for MCP, SCAD, the
  bridge and the ridge parts: the nonconvex stationarity condition), divided by the term's
  level λ·w_j (w = 1 at the defaults). The ratio is unchanged when a column and its
  coefficient are rescaled together, so it is the violation in spread units. Also the
  intercept's condition (the mean gradient, divided by λ). A converged λ should have
  kkt <= 1e-3 (`--kkt`);
- the same call with budgets 100x the defaults (max_iter, max_outer, max_outer_iter,
  inner_max_iter) where the default converged every λ: its time over the default's (should be
  <= ~2) and its largest coefficient change in spread units over the path's largest
  coefficient in those units (should be ~0);
- the λ left unconverged whose point already meets the conditions to a tenth of that bound
  (a stationary point should end its λ converged).

Data (seeds the tests do not use):
  diabetes  load_diabetes(scaled=False) (ages, sex 1/2, BMI, blood pressure, serum values);
            least squares: its own y; other families: responses drawn from its standardized
            columns.
  cancer    load_breast_cancer raw (569 x 30, spreads 2e-3 to 5e2); logistic: its own target.
  units     n 300, p 40: years, days, money (1e6 ± 2e5), lab values (spread 1e-2), flags and
            counts; responses from the standardized columns.
  wide      n 80, p 150: years, days and money in thirds (more columns than rows).
  small     diabetes with the least-squares, Huber and multitask responses in small units
            (divided by 10^6, δ alike).
With --group-weights W the group and sparse-group functions get every group weight W (the
coordinate weights stay 1), and each group's violation is divided by its own level: λ·W for
a group term, λ·((1 − α)·W + α) for a sparse-group one (its group and L1 parts together).
The graphical-lasso functions run on the covariance (raw units) and the correlation of the
cancer data; the single-λ least-squares functions at λ = λ_max / 10.

Usage:
    python bench/flag_survey.py                          # all, 3 jobs, table to stdout
    python bench/flag_survey.py --only huber,cox --data units --jobs 2
    python bench/flag_survey.py --only group --group-weights 0.2
Rows are printed as they finish; --json FILE keeps them.
"""
from __future__ import annotations

import argparse
import concurrent.futures as cf
import json
import os
import sys
import time

import numpy as np

import convergence_survey as cs
import datagen
import harness
import maths

DATA = ("diabetes", "cancer", "units", "wide", "small")
BIG = 100  # budget multiplier


# ----------------------------------------------------------------------------- data


def raw_design(name):
    from sklearn import datasets as skd
    if name in ("diabetes", "small"):
        x, y = skd.load_diabetes(return_X_y=True, scaled=False)
        return x, y
    if name == "cancer":
        x, y = skd.load_breast_cancer(return_X_y=True)
        return x, y.astype(float)
    if name == "wide":  # more columns than rows: years, days and money in thirds
        rng = np.random.default_rng(1414)
        n, p = 80, 150
        return np.column_stack([np.round(2000 + 12 * rng.standard_normal((n, p // 3))),
                                np.round(15000 + 3000 * rng.standard_normal((n, p // 3))),
                                1e6 + 2e5 * rng.standard_normal((n, p - 2 * (p // 3)))]), None
    rng = np.random.default_rng(2718)
    n = 300
    cols = [np.round(1990 + 15 * rng.standard_normal((n, 8))),           # years
            np.round(20000 + 4000 * rng.standard_normal((n, 8))),        # ages in days
            1e6 + 2e5 * rng.standard_normal((n, 8)),                     # money
            5.0 + 1e-2 * rng.standard_normal((n, 8)),                    # lab values
            (rng.random((n, 4)) < 0.3).astype(float),                    # flags
            rng.poisson(3.0, (n, 4)).astype(float)]                      # counts
    return np.column_stack(cols), None


def dataset(family, name):
    if name == "small":  # diabetes with the least-squares, Huber and multitask responses / 10^6
        d = dataset(family, "diabetes")
        if family in ("ls", "huber", "multitask"):
            d["y"] = d["y"] * 1e-6
            if "delta" in d:
                d["delta"] = d["delta"] * 1e-6
        return d
    x, y0 = raw_design(name)
    n, p = x.shape
    sd = x.std(0)
    z = (x - x.mean(0)) / np.where(sd > 0, sd, 1.0)
    rng = np.random.default_rng(9000 + sum(map(ord, family + name)))
    beta = datagen.sparse_truth(rng, p, min(5, p), 0.4, 1.0)
    eta = z @ beta
    d = dict(x=x)
    if family == "ls":
        d["y"] = y0 if name == "diabetes" else 50.0 + 10 * eta + 5 * rng.standard_normal(n)
    elif family == "huber":
        yh = (y0 if name == "diabetes" else 50.0 + 10 * eta + 5 * rng.standard_t(2, n)).copy()
        out = rng.choice(n, n // 30, replace=False)
        yh[out] += rng.choice([-1.0, 1.0], len(out)) * 10 * yh.std()
        d["y"], d["delta"] = yh, datagen.huber_delta(yh)
    elif family == "logistic":
        d["y"] = y0 if name == "cancer" else datagen.binary(rng, datagen.standardized(eta, 1.5))
    elif family == "poisson":
        d["y"] = rng.poisson(np.exp(1.0 + datagen.standardized(eta, 0.5))).astype(float)
    elif family == "cox":
        t = rng.exponential(np.exp(-datagen.standardized(eta, 1.0)))
        c = rng.exponential(np.median(t) * 2.5, n)
        d["time"] = np.maximum(np.round(np.minimum(t, c) / 0.05) * 0.05, 0.05)
        d["event"] = (t <= c).astype(float)
    elif family == "multinomial":
        B = datagen.sparse_truth(rng, p, min(5, p), 0.5, 1.0, cols=3)
        e = z @ B
        d["labels"] = datagen.gumbel_labels(rng, e / max(e.std(), 1e-12) * 1.5)
        d["n_classes"] = 3
    elif family == "multitask":
        B = datagen.sparse_truth(rng, p, min(5, p), 0.5, 1.0, cols=3)
        d["y"] = 100.0 + 10 * (z @ B) + 5 * rng.standard_normal((n, 3))
    return d


# ----------------------------------------------------------------------------- conditions

SHAPES = dict(alpha=0.5, gamma=3.0, a=3.7, q=0.5, eps=1e-6)


def slope_and_floor(kind):
    """(derivative of the penalty term along |b| at u > 0 for level l, the largest gradient
    size a zero term holds at level l)."""
    s = SHAPES
    if kind == "lasso":
        return (lambda u, l: l + 0 * u), (lambda l: l)
    if kind == "elastic_net":
        return (lambda u, l: l * (s["alpha"] + (1 - s["alpha"]) * u)), (lambda l: l * s["alpha"])
    if kind == "mcp":
        return (lambda u, l: maths.mcp_slope(u, l, s["gamma"])), (lambda l: l)
    if kind == "scad":
        return (lambda u, l: maths.scad_slope(u, l, s["a"])), (lambda l: l)
    if kind == "bridge":
        return ((lambda u, l: l * s["q"] * (s["eps"] + u) ** (s["q"] - 1)),
                (lambda l: l * s["q"] * s["eps"] ** (s["q"] - 1)))
    raise ValueError(kind)


def norm_term(gv, bv, kind, level):
    """Residual of the term level·pen(||b||) over rows of (gv, bv) (last axis: the group)."""
    slope, floor = slope_and_floor(kind)
    u = np.linalg.norm(bv, axis=-1)
    safe = np.where(u > 0, u, 1.0)[..., None]
    on = np.linalg.norm(gv + slope(u, level)[..., None] * bv / safe, axis=-1)
    off = np.maximum(np.linalg.norm(gv, axis=-1) - floor(level), 0.0)
    return np.where(u > 0, on, off)


def kkt(pen, multi, g, b, lam, groups, gw=1.0):
    """Largest violation / level of the optimality conditions: g the gradient of the loss with
    respect to b (p, or p x K); unit weights, or every group weight gw (the level of a group:
    λ·gw, of a sparse group λ·((1 − α)·gw + α))."""
    if multi or pen in ("lasso", "elastic_net", "mcp", "scad", "bridge"):
        gv, bv = (g, b) if multi else (g[:, None], b[:, None])
        return float(norm_term(gv, bv, pen, lam).max() / lam)
    kind = pen.split("_", 1)[1] if pen.startswith("group_") else pen.rsplit("_", 1)[1]
    worst = 0.0
    for k in np.unique(groups):
        m = groups == k
        gv, bv = g[m], b[m]
        if pen.startswith("group_"):
            level = lam * gw
            v = float(norm_term(gv[None], bv[None], kind, level)[0])
        else:  # sparse group: the L1 term at λα, the group term at λ(1 − α)·gw
            l1, lg = lam * SHAPES["alpha"], lam * (1 - SHAPES["alpha"]) * gw
            level = l1 + lg
            s1, f1 = slope_and_floor(kind)
            sg, fg = slope_and_floor(kind)
            u = np.linalg.norm(bv)
            if u == 0:
                soft = np.sign(gv) * np.maximum(np.abs(gv) - f1(l1), 0.0)
                v = max(np.linalg.norm(soft) - fg(lg), 0.0)
            else:
                r = gv + sg(u, lg) * bv / u
                r = np.where(bv != 0, r + s1(np.abs(bv), l1) * np.sign(bv),
                             np.sign(r) * np.maximum(np.abs(r) - f1(l1), 0.0))
                v = float(np.linalg.norm(r))
        worst = max(worst, v / level)
    return worst


def loss_family(loss):
    return "ls" if loss == "ls" else loss


def path_kkt(name, d, x, coefs, intercepts, lambdas, gw=1.0):
    """Per λ: (coefficient violation / λ, intercept violation / λ)."""
    loss, pen, _ = cs.parse_name(name)
    p = x.shape[1]
    groups = cs.groups_of(name, p)
    dd = dict(d, y=d["labels"]) if loss == "multinomial" else d
    multi = loss in ("multinomial", "multitask")
    out = []
    for k, lam in enumerate(lambdas):
        b = coefs[k].reshape(p, -1) if multi else coefs[k]
        eta = x @ b + (0.0 if loss == "cox" else intercepts[k])
        if loss == "poisson":
            eta = eta + dd.get("offset", 0.0)
            ge = maths.loss_gradient("poisson", eta, dict(dd, offset=0.0))
        else:
            ge = maths.loss_gradient(loss, eta, dd)
        if not (np.all(np.isfinite(b)) and np.all(np.isfinite(ge))):
            out.append((np.inf, np.inf))
            continue
        c = kkt(pen, multi, x.T @ ge, b, lam, groups, gw)
        i = 0.0 if loss == "cox" else float(np.abs(ge.sum(0)).max() / lam)
        out.append((c, i))
    return out


def glasso_kkt(kind, s, theta, lam, offset=0.0):
    """Largest violation / λ of -log det Θ + tr(SΘ) + λ Σ_{i≠j} pen(|Θ_ij|) (diagonal
    unpenalized, S + offset·I)."""
    w = np.linalg.inv(theta)
    g = s + offset * np.eye(len(s)) - w
    off = ~np.eye(len(s), dtype=bool)
    viol = norm_term(g[off][:, None], theta[off][:, None], kind, lam).max() / lam
    return float(max(viol, np.abs(np.diag(g)).max() / lam))


# ----------------------------------------------------------------------------- calls


def budgets(f, factor):
    import inspect
    sig = inspect.signature(f).parameters
    kw = {}
    for key in ("max_iter", "max_outer", "max_outer_iter", "inner_max_iter"):
        if key in sig:
            kw[key] = int(sig[key].default) * factor
    return kw


def timed(f, *a, **kw):
    t = time.perf_counter()
    out = f(*a, **kw)
    return out, time.perf_counter() - t


def grouped(name):
    pen = cs.parse_name(name)[1]
    return pen.startswith("group_") or pen.startswith("sparse_group_")


def run_path(name, dname, factor, lambdas=None, gw=None):
    from dunmo_glm import _core as core
    loss = cs.parse_name(name)[0]
    d = dataset(loss, dname)
    f = getattr(core, name)
    with harness.private_dir("flag-survey-") as tmp:
        _, pos, kw = cs.build_call(name, d, str(tmp))
        kw.update(budgets(f, factor) if factor > 1 else {})
        if gw is not None and grouped(name):
            kw["weights"] = np.full(len(np.unique(cs.groups_of(name, d["x"].shape[1]))), gw)
        if lambdas is not None:
            kw["lambdas"] = np.asarray(lambdas)
        (coefs, intercepts, lams, info), sec = timed(f, *pos, **kw)
    x = d["x"].astype(np.float32).astype(np.float64) if name.endswith("_f32") else d["x"]
    conv = cs.converged_flags(info)
    viol = path_kkt(name, d, x, coefs, intercepts, lams,
                    gw if gw is not None and grouped(name) else 1.0)
    sd = x.std(0)
    scaled = (coefs.reshape(len(lams), x.shape[1], -1) * sd[None, :, None]).reshape(len(lams), -1)
    return dict(conv=conv.tolist(), lambdas=np.asarray(lams).tolist(), sec=sec,
                kkt=[v[0] for v in viol], icpt=[v[1] for v in viol], scaled=scaled.tolist())


def run_single(name, dname, factor, lambdas=None):
    from dunmo_glm import _core as core
    d = dataset("ls", dname)
    x, y = d["x"], d["y"]
    f = getattr(core, name)
    kind = "mcp" if "mcp" in name else "scad"
    lam = float(np.abs(x.T @ (y - 0)).max() / len(y) / 10) if lambdas is None else lambdas[0]
    shape = SHAPES["gamma"] if kind == "mcp" else SHAPES["a"]
    (out), sec = timed(f, x, y, lam, shape, **(budgets(f, factor) if factor > 1 else {}))
    coef = np.asarray(out[0]) if isinstance(out, tuple) else np.asarray(out)
    info = out[-1] if isinstance(out, tuple) and isinstance(out[-1], dict) else {}
    conv = bool(info.get("converged", True))
    g = -(x.T @ (y - x @ coef)) / len(y)
    v = float(norm_term(g[:, None], coef[:, None], kind, lam).max() / lam)
    return dict(conv=[conv], lambdas=[lam], sec=sec, kkt=[v], icpt=[0.0],
                scaled=[(coef * x.std(0)).tolist()])


def run_glasso(name, dname, factor, lambdas=None):
    """The graphical lassos on the data's correlation (the joint ones on its two halves' with
    n_k their sizes, λ scaled by the total n) at four λ."""
    from dunmo_glm import _core as core
    f = getattr(core, name)
    kind = name.rsplit("_", 1)[1]
    x, _ = raw_design(dname)
    corr = np.corrcoef(x, rowvar=False)
    h = x.shape[0] // 2
    halves = [np.corrcoef(x[:h], rowvar=False), np.corrcoef(x[h:], rowvar=False)]
    ns = [float(h), float(x.shape[0] - h)]
    lmax = np.abs(corr - np.eye(len(corr))).max()
    lams = lmax * np.array([0.7, 0.5, 0.3, 0.1]) if lambdas is None else lambdas
    extra = {"mcp": (3.0,), "scad": (3.7,), "lasso": ()}[kind]
    big = budgets(f, factor) if factor > 1 else {}
    conv, viol, scaled, sec = [], [], [], 0.0
    for lam in lams:
        if name.startswith("solve_joint_"):
            (thetas, info), t = timed(f, halves, ns, lam * sum(ns), *extra, **big)
            thetas = [np.asarray(th) for th in thetas]
            v = joint_kkt(kind, halves, ns, thetas, lam * sum(ns))
            theta = np.concatenate(thetas)
        else:
            (theta, _, info), t = timed(f, corr, lam, *extra, **big)
            theta = np.asarray(theta)
            v = glasso_kkt(kind, corr, theta, lam)
        sec += t
        conv.append(bool(info["converged"]))
        viol.append(v)
        scaled.append(theta.ravel().tolist())
    return dict(conv=conv, lambdas=list(map(float, lams)), sec=sec, kkt=viol,
                icpt=[0.0] * len(lams), scaled=scaled)


def joint_kkt(kind, covs, ns, thetas, lam):
    """Largest violation / λ of Σ_k n_k (tr(S_k Θ_k) − log det Θ_k) + λ Σ_{i≠j} pen(‖θ_ij·‖)."""
    gs = [n * (s - np.linalg.inv(t)) for s, n, t in zip(covs, ns, thetas)]
    off = ~np.eye(len(covs[0]), dtype=bool)
    gv = np.stack([g[off] for g in gs], axis=1)
    bv = np.stack([t[off] for t in thetas], axis=1)
    diag = max(np.abs(np.diag(g)).max() for g in gs)
    return float(max(norm_term(gv, bv, kind, lam).max(), diag) / lam)


def worker(name, dname, factor, lambdas=None, gw=None):
    if "glasso" in name:
        return run_glasso(name, dname, factor, lambdas)
    if name in ("solve_mcp_ls", "solve_scad_ls"):
        return run_single(name, dname, factor, lambdas)
    return run_path(name, dname, factor, lambdas, gw)


def call(name, dname, factor, timeout, lambdas=None, gw=None):
    res, fin = harness.call_fresh("flag_survey", "worker",
                                  dict(name=name, dname=dname, factor=factor, lambdas=lambdas,
                                       gw=gw),
                                  timeout=timeout, env=harness.thread_env(1))
    if fin.timed_out:
        return None, f"> {timeout:g} s"
    if res is None:
        tail = (fin.stderr or fin.stdout).strip().splitlines()[-1:] or ["?"]
        return None, "error: " + tail[0][:100]
    return res, ""


def survey_one(name, dname, timeout, kkt_tol, gw=None):
    row = dict(function=name, data=dname)
    res, err = call(name, dname, 1, timeout, gw=gw)
    if res is None:
        row["error"] = err
        return row
    conv = np.asarray(res["conv"], dtype=bool)
    kk, ic = np.asarray(res["kkt"], float), np.asarray(res["icpt"], float)
    row.update(n=len(conv), converged=float(conv.mean()) if len(conv) else 1.0, sec=res["sec"])
    bad = [(int(k), float(res["lambdas"][k]), float(kk[k]), float(ic[k]))
           for k in np.flatnonzero(conv) if not (kk[k] <= kkt_tol and ic[k] <= kkt_tol)]
    row["bad"] = bad
    row["kkt_conv"] = float(np.nanmax(np.where(conv, kk, 0.0))) if len(conv) else 0.0
    row["kkt_all"] = float(np.nanmax(kk)) if len(kk) else 0.0
    if not conv.all():
        row["unconv_kkt"] = [float(v) for v in kk[~conv]]
        # unconverged λ whose point is already well inside the conditions (and whose
        # intercept condition holds): a stationary point should have ended its λ
        row["idle"] = [(int(k), float(res["lambdas"][k]), float(kk[k]), float(ic[k]))
                       for k in np.flatnonzero(~conv) if kk[k] <= kkt_tol / 10 and ic[k] <= kkt_tol / 10]
        return row
    big, err = call(name, dname, BIG, timeout, res["lambdas"], gw)
    if big is None:
        row["big_error"] = err
        return row
    a, b = np.asarray(res["scaled"], float), np.asarray(big["scaled"], float)
    top = max(np.abs(a).max(), 1e-300)
    row.update(big_sec=big["sec"], big_ratio=big["sec"] / max(res["sec"], 1e-3),
               big_diff=float(np.abs(a - b).max() / top),
               big_converged=float(np.mean(big["conv"])))
    return row


def fmt(r):
    if "error" in r:
        return f"{r['function']:<50} {r['data']:<8} {r['error']}"
    s = (f"{r['function']:<50} {r['data']:<8} conv {r['converged']:.2f} "
         f"kkt@conv {r['kkt_conv']:.1e} {r['sec']:7.3f}s")
    if "big_ratio" in r:
        s += f" | x{BIG} budget {r['big_sec']:7.3f}s ratio {r['big_ratio']:5.2f} diff {r['big_diff']:.1e}"
    if "big_error" in r:
        s += f" | x{BIG} budget {r['big_error']}"
    if r.get("idle"):
        s += f" | STATIONARY-UNCONVERGED {len(r['idle'])}: " + ", ".join(
            f"#{k} kkt {v:.1e}" for k, _, v, _ in r["idle"][:4])
    if r.get("bad"):
        s += f" | FLAGGED-BAD {len(r['bad'])}: " + ", ".join(
            f"#{k} kkt {v:.1e} icpt {i:.1e}" for k, _, v, i in r["bad"][:4])
    return s


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--only", default="")
    ap.add_argument("--exclude", default="")
    ap.add_argument("--data", default=",".join(DATA))
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--timeout", type=float, default=120.0)
    ap.add_argument("--kkt", type=float, default=1e-3, help="largest violation / λ at a converged λ")
    ap.add_argument("--json", default="", help="file to keep the rows in")
    ap.add_argument("--group-weights", type=float, default=None,
                    help="every group weight of the group functions (their levels follow)")
    args = ap.parse_args()
    from dunmo_glm import _core as core
    only = [s for s in args.only.split(",") if s]
    excl = [s for s in args.exclude.split(",") if s]
    todo = [(n, dn) for n in core.__all__ if n.startswith("solve_")
            if (not only or any(s in n for s in only)) and not any(s in n for s in excl)
            for dn in args.data.split(",")]
    rows = []
    with cf.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as ex:
        futs = [ex.submit(survey_one, n, dn, args.timeout, args.kkt, args.group_weights)
                for n, dn in todo]
        for fut in cf.as_completed(futs):
            r = fut.result()
            rows.append(r)
            print(fmt(r), flush=True)
    if args.json:
        with open(args.json, "w") as fh:
            json.dump(rows, fh, indent=1)
    fails = [r for r in rows if "error" in r or r.get("bad") or r.get("idle") or r.get("big_ratio", 0) > 2
             and r.get("big_sec", 0) > 0.05 or r.get("big_diff", 0) > 1e-3]
    print(f"\n{len(fails)} of {len(rows)} rows off: flagged λ off their conditions, stationary λ "
          f"left unconverged, x{BIG} budget > 2x the default's time or a different answer, or errors")
    for r in sorted(fails, key=lambda r: (r["function"], r["data"])):
        print(fmt(r))
    print("\n| function | data | λ index | λ | kkt / λ | intercept / λ | default s | x%d budget s |" % BIG)
    print("|---|---|---|---|---|---|---|---|")
    for r in sorted(fails, key=lambda r: (r["function"], r["data"])):
        big = f"{r['big_sec']:.3f}" if "big_sec" in r else r.get("big_error", "–")
        if "error" in r:
            print(f"| `{r['function']}` | {r['data']} | – | – | – | – | {r['error']} | – |")
        for k, lam, v, i in r.get("idle", []):
            print(f"| `{r['function']}` | {r['data']} | {k} (not converged) | {lam:.3g} | {v:.1e} | "
                  f"{i:.1e} | {r['sec']:.3f} | – |")
        for k, lam, v, i in r.get("bad") or ([] if r.get("idle") else [(None, None, None, None)]):
            if k is None and "error" not in r:
                print(f"| `{r['function']}` | {r['data']} | – | – | {r['kkt_conv']:.1e} | – | "
                      f"{r['sec']:.3f} | {big} |")
            elif k is not None:
                print(f"| `{r['function']}` | {r['data']} | {k} | {lam:.3g} | {v:.1e} | {i:.1e} | "
                      f"{r['sec']:.3f} | {big} |")


if __name__ == "__main__":
    sys.exit(main())
