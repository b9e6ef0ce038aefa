"""Lasso paths of generalized linear models: the core's proximal-Newton path (bench/cpp
glm_bench) against R glmnet on the same data and lambda grid, at equal objective accuracy.

    python bench/glm_compare.py FAMILY N P [--csc DENSITY] [--rounds R] [--out DIR]

FAMILY: logistic | poisson | cox | multinomial. Data: AR(1) columns (rho 0.5), 1% of the
coefficients nonzero (at least 5); poisson has an offset; cox has continuous times and 30%
censoring; multinomial has K = 5 classes and the grouped lasso (the K coefficients of a feature
as one group; glmnet's type.multinomial = "grouped").
Grid: 100 lambdas from the null model's lambda_max (intercept-only fit) down to 1e-2 of it.
Accuracy: at every lambda, loss + lambda ||beta||_1 within EPS times the null deviance / (2n)
(loss at zero for cox) of the best objective any run reached. Each solver runs at the loosest
tolerance of a half-decade grid that passes; then interleaved rounds time a fresh process of
each (first call in the process).
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import scipy.sparse as sp

# one thread for every solver (OpenBLAS would otherwise start a pool on a loaded machine)
for _v in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"):
    os.environ.setdefault(_v, "1")
HERE = Path(__file__).resolve().parent
BIN = HERE.parent / "build" / "bench-cpp" / "glm_bench"
EPS = 1e-6
K = 5  # multinomial classes
OURS_TOLS = [10.0 ** (-k / 2) for k in range(6, 21)]       # 1e-3 .. 1e-10
GLMNET_TOLS = [10.0 ** (-k / 2) for k in range(8, 29)]     # 1e-4 .. 1e-14


def generate(family: str, n: int, p: int, seed: int, density: float | None):
    rng = np.random.default_rng(seed)
    if density is None:
        x = np.empty((n, p), order="F")
        x[:, 0] = rng.standard_normal(n)
        c = np.sqrt(1 - 0.25)
        for j in range(1, p):
            x[:, j] = 0.5 * x[:, j - 1] + c * rng.standard_normal(n)
    else:
        x = sp.random(n, p, density=density, format="csc", random_state=rng,
                      data_rvs=rng.standard_normal, dtype=np.float64)
        x.sort_indices()
    k = max(5, p // 100)
    beta = np.zeros(p)
    idx = rng.choice(p, size=k, replace=False)
    beta[idx] = rng.choice([-1.0, 1.0], size=k) * rng.uniform(0.3, 0.8, size=k)
    eta = np.asarray(x @ beta).ravel()
    if family == "multinomial":
        B = np.zeros((p, K))
        B[idx] = rng.standard_normal((k, K))
        E = np.asarray(x @ B)
        P = np.exp(E - E.max(1, keepdims=True))
        P /= P.sum(1, keepdims=True)
        u = rng.uniform(size=(n, 1))
        y = np.minimum((P.cumsum(1) < u).sum(1), K - 1).astype(float)
        return x, y, None
    if family == "logistic":
        y = (rng.uniform(size=n) < 1 / (1 + np.exp(-(eta + 0.3)))).astype(float)
        extra = None
    elif family == "poisson":
        off = rng.uniform(-0.5, 0.5, size=n)
        y = rng.poisson(np.exp(np.clip(0.5 + off + 0.5 * eta, -30, 5))).astype(float)
        extra = off
    else:
        t = rng.exponential(np.exp(-eta))
        cens = rng.exponential(np.exp(-eta).mean() * 2.3, size=n)
        ev = (t <= cens).astype(float)
        y, extra = np.minimum(t, cens), ev
    return x, y, extra


def loss(family, x, y, extra, b0, b):
    n = len(y)
    if family == "multinomial":   # b: p x K, b0: K
        E = np.asarray(x @ b) + b0
        m = E.max(1, keepdims=True)
        lse = np.log(np.exp(E - m).sum(1)) + m[:, 0]
        return np.sum(lse - E[np.arange(n), y.astype(int)]) / n
    eta = np.asarray(x @ b).ravel() + b0
    if family == "logistic":
        return np.sum(np.logaddexp(0, eta) - y * eta) / n
    if family == "poisson":
        e = np.clip(eta + extra, -30, 30)
        return np.sum(np.exp(e) - y * e) / n
    order = np.argsort(-y, kind="stable")       # decreasing time: cumulative risk sums
    et = eta[order]
    m = et.max()
    lse = np.log(np.cumsum(np.exp(et - m))) + m
    ev = extra[order]
    # continuous times: no ties, the risk set of a sample is everything at or after its time
    return np.sum(ev * (lse - et)) / n


def null_fit(family, y, extra):
    """intercept of the null model (0 for cox)"""
    if family == "multinomial":
        f = np.bincount(y.astype(int), minlength=K) / len(y)
        return np.log(f)
    if family == "logistic":
        m = y.mean()
        return np.log(m / (1 - m))
    if family == "poisson":
        return np.log(y.sum() / np.exp(extra).sum())
    return 0.0


def null_gradient(family, x, y, extra, b0):
    """gradient at the null model; for multinomial the norm of each feature's K entries"""
    n = len(y)
    if family == "multinomial":
        Y = np.eye(K)[y.astype(int)]
        P0 = np.exp(b0) / np.exp(b0).sum()
        G = np.asarray(x.T @ (P0[None, :] - Y)) / n
        return np.sqrt((G ** 2).sum(1))
    if family == "logistic":
        r = 1 / (1 + np.exp(-b0)) - y
    elif family == "poisson":
        r = np.exp(b0 + extra) - y
    else:
        # at eta = 0 (no ties): d loss / d eta_j = sum over events i with t_i <= t_j of
        # 1 / |risk set of i|, minus event_j; sorted by decreasing time the risk set of the
        # sample at position q is positions 0..q
        order = np.argsort(-y, kind="stable")
        ev = extra[order]
        risk = np.arange(1, n + 1, dtype=float)
        acc = np.cumsum((ev / risk)[::-1])[::-1]   # sum over positions q..n-1
        r = np.empty(n)
        r[order] = acc - ev
    return np.asarray(x.T @ r).ravel() / n


def scale_of(family, x, y, extra, b0):
    """null deviance / (2n): null loss minus saturated loss (the loss at zero for cox)"""
    shape = (x.shape[1], K) if family == "multinomial" else x.shape[1]
    base = loss(family, x, y, extra, b0, np.zeros(shape))
    if family == "poisson":
        ylogy = np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0)), 0.0)
        base -= np.mean(y - ylogy)
    return abs(base)


def objectives(family, x, y, extra, lambdas, path):
    p = x.shape[1]
    out = []
    if family == "multinomial":   # rows of (p + 1) K, feature-major, intercepts last
        for lam, row in zip(lambdas, path.reshape(len(lambdas), (p + 1) * K)):
            B = row.reshape(p + 1, K)
            out.append(loss(family, x, y, extra, B[p], B[:p])
                       + lam * np.sqrt((B[:p] ** 2).sum(1)).sum())
        return np.array(out)
    for lam, row in zip(lambdas, path.reshape(len(lambdas), p + 1)):
        out.append(loss(family, x, y, extra, row[0], row[1:]) + lam * np.abs(row[1:]).sum())
    return np.array(out)


def run_ours(d, tol, screen=1, repeats=0, binary=BIN):
    tag = "before" if binary != BIN else f"ours_{screen}"
    out, stats = d / f"{tag}_{tol:.1e}.path", d / f"{tag}_{tol:.1e}.json"
    subprocess.run([str(binary), d.family, d.xarg, str(d.n), str(d.p), str(d / "y.f64"),
                    str(d / "lambda.f64"), repr(tol), str(repeats), str(screen), str(out),
                    str(stats)], check=True)
    return np.fromfile(out), json.loads(stats.read_text())


def run_glmnet(d, tol, repeats=0):
    out, stats = d / f"glmnet_{tol:.1e}.path", d / f"glmnet_{tol:.1e}.json"
    fam = {"logistic": "binomial"}.get(d.family, d.family)
    subprocess.run(["Rscript", str(HERE / "glmnet_glm_fit.R"), fam, d.xarg, str(d.n), str(d.p),
                    str(d / "y.f64"), str(d / "lambda.f64"), repr(tol), str(repeats), str(out),
                    str(stats)], check=True)
    return np.fromfile(out), json.loads(stats.read_text())


class Dir(type(Path())):
    pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("family")
    ap.add_argument("n", type=int)
    ap.add_argument("p", type=int)
    ap.add_argument("--csc", type=float, default=None)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--ratio", type=float, default=1e-2)
    ap.add_argument("--out", default="/tmp/glm_compare")
    ap.add_argument("--before", default=None,
                    help="a glm_bench binary built from an earlier version, run as 'before'")
    ap.add_argument("--unscreened", action="store_true", help="also run without screening")
    a = ap.parse_args()
    tag = f"{a.family}_{a.n}x{a.p}" + (f"_csc{a.csc}" if a.csc else "")
    d = Dir(a.out) / tag
    d.mkdir(parents=True, exist_ok=True)
    d.family, d.n, d.p = a.family, a.n, a.p
    x, y, extra = generate(a.family, a.n, a.p, 0, a.csc)
    if a.csc:
        x.data.tofile(d / "x.x.f64")
        x.indices.astype(np.int32).tofile(d / "x.i.i32")
        x.indptr.astype(np.int32).tofile(d / "x.p.i32")
        d.xarg = "csc:" + str(d / "x")
    else:
        np.asfortranarray(x).ravel(order="F").tofile(d / "x.f64")
        d.xarg = str(d / "x.f64")
    (y if extra is None else np.concatenate([y, extra])).tofile(d / "y.f64")
    b0 = null_fit(a.family, y, extra)
    lmax = np.abs(null_gradient(a.family, x, y, extra, b0)).max()
    lambdas = lmax * np.geomspace(1, a.ratio, 100)
    lambdas.tofile(d / "lambda.f64")
    scale = scale_of(a.family, x, y, extra, b0)
    target = EPS * scale
    print(f"{tag}: lambda_max {lmax:.4g}, accuracy target {target:.3g}", flush=True)

    runs = {}
    ref_path, _ = run_ours(d, 1e-11)
    best = objectives(a.family, x, y, extra, lambdas, ref_path)
    rg, _ = run_glmnet(d, 1e-16)
    best = np.minimum(best, objectives(a.family, x, y, extra, lambdas, rg))

    def search(name, tols, fn):
        for tol in tols:
            path, st = fn(tol)
            obj = objectives(a.family, x, y, extra, lambdas, path)
            sub = np.max(obj - best)
            if sub <= target:
                print(f"  {name}: tol {tol:.1e} passes (worst suboptimality {sub:.2e}), "
                      f"first call {st['first']:.3f} s, cpu {st['first_cpu']:.3f} s", flush=True)
                return tol
        print(f"  {name}: no tolerance passes", flush=True)
        return tols[-1]

    tols = {"ours": search("ours", OURS_TOLS, lambda t: run_ours(d, t))}
    if a.unscreened:
        tols["ours_unscreened"] = search("ours_unscreened", OURS_TOLS,
                                         lambda t: run_ours(d, t, screen=0))
    if a.before:
        tols["before"] = search("before", OURS_TOLS,
                                lambda t: run_ours(d, t, binary=Path(a.before)))
    tols["glmnet"] = search("glmnet", GLMNET_TOLS, lambda t: run_glmnet(d, t))
    times = {k: [] for k in tols}
    cpu = {k: [] for k in tols}
    stats = {}
    for r in range(a.rounds):
        for k, tol in tols.items():
            if k == "glmnet":
                _, st = run_glmnet(d, tol)
            else:
                _, st = run_ours(d, tol, screen=0 if k == "ours_unscreened" else 1,
                                 binary=Path(a.before) if k == "before" else BIN)
                stats[k] = {s: st[s] for s in ("newton_steps", "sweeps", "column_sweeps",
                                               "checks", "converged")}
            times[k].append(st["first"])
            cpu[k].append(st["first_cpu"])
    load = os.getloadavg()
    res = {"problem": tag, "tolerances": tols, "first_call_s": times, "first_call_cpu_s": cpu,
           "stats": stats, "loadavg": load}
    med = {k: float(np.median(v)) for k, v in times.items()}
    mcpu = {k: float(np.median(v)) for k, v in cpu.items()}
    for k in med:
        print(f"  {k}: median first call {med[k]:.3f} s wall, {mcpu[k]:.3f} s cpu over "
              f"{a.rounds} rounds (glmnet/this: wall {med['glmnet'] / med[k]:.2f}, "
              f"cpu {mcpu['glmnet'] / mcpu[k]:.2f})", flush=True)
    print(f"  stats {json.dumps(stats)}  loadavg {load}", flush=True)
    (d / "result.json").write_text(json.dumps(res, indent=1))


if __name__ == "__main__":
    main()
