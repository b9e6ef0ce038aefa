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
from pathlib import Path

import numpy as np

import datagen
import harness
import maths

# one thread for every solver (OpenBLAS would otherwise start a pool on a loaded machine)
for _v in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"):
    os.environ.setdefault(_v, "1")
HERE = Path(__file__).resolve().parent
BIN = HERE.parent / "build" / "bench-cpp" / "glm_bench"
EPS = 1e-6
K = 5  # multinomial classes
OURS_TOLS = [10.0 ** (-k / 2) for k in range(6, 21)]       # 1e-3 .. 1e-10
GLMNET_TOLS = [10.0 ** (-k / 2) for k in range(8, 29)]     # 1e-4 .. 1e-14


def _data(family, y, extra):
    """The data dict of maths.py."""
    d = {"y": y, "n_classes": K}
    if family == "poisson":
        d["offset"] = extra
    elif family == "cox":
        d.update(time=y, event=extra)
    return d


def loss(family, x, d, b0, b):
    eta = np.asarray(x @ b) + b0
    if family == "multinomial":   # b: p x K, b0: K
        return maths.loss(family, eta, d)
    eta = eta.ravel()
    if family == "poisson":  # the linear predictor plus offset clipped to +-30 (diverging fits)
        eta = np.clip(eta + d["offset"], -30, 30) - d["offset"]
    return maths.loss(family, eta, d)


def objectives(family, x, d, lambdas, path):
    p = x.shape[1]
    out = []
    if family == "multinomial":   # rows of (p + 1) K, feature-major, intercepts last
        for lam, row in zip(lambdas, path.reshape(len(lambdas), (p + 1) * K)):
            B = row.reshape(p + 1, K)
            out.append(loss(family, x, d, B[p], B[:p])
                       + lam * np.sqrt((B[:p] ** 2).sum(1)).sum())
        return np.array(out)
    for lam, row in zip(lambdas, path.reshape(len(lambdas), p + 1)):
        out.append(loss(family, x, d, row[0], row[1:]) + lam * np.abs(row[1:]).sum())
    return np.array(out)


def _run(argv):
    fin = harness.run_fresh(argv, capture=False)
    if not fin.ok:
        raise SystemExit(f"{Path(argv[0]).name} {' '.join(argv[1:2])}: {fin.error()}")


def run_ours(d, tol, screen=1, repeats=0, binary=BIN):
    tag = "before" if binary != BIN else f"ours_{screen}"
    out, stats = d.path / f"{tag}_{tol:.1e}.path", d.path / f"{tag}_{tol:.1e}.json"
    _run([binary, d.family, d.xarg, d.n, d.p, d.path / "y.f64", d.path / "lambda.f64", repr(tol),
          repeats, screen, out, stats])
    return np.fromfile(out), json.loads(stats.read_text())


def run_glmnet(d, tol, repeats=0):
    out, stats = d.path / f"glmnet_{tol:.1e}.path", d.path / f"glmnet_{tol:.1e}.json"
    fam = {"logistic": "binomial"}.get(d.family, d.family)
    _run(["Rscript", HERE / "glmnet_glm_fit.R", fam, d.xarg, d.n, d.p, d.path / "y.f64",
          d.path / "lambda.f64", repr(tol), repeats, out, stats])
    return np.fromfile(out), json.loads(stats.read_text())


class Run:
    """The problem's files: data, grid and every fit's path and stats, in this run's own
    temporary folder."""

    def __init__(self, path: Path, family: str, n: int, p: int):
        self.path, self.family, self.n, self.p = path, family, n, p


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("family")
    ap.add_argument("n", type=int)
    ap.add_argument("p", type=int)
    ap.add_argument("--csc", type=float, default=None)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--ratio", type=float, default=1e-2)
    ap.add_argument("--tie-days", type=int, default=None,
                    help="cox: times in whole days, the median time being this many days "
                         "(365: most samples tie; both solvers use Breslow's rule)")
    ap.add_argument("--out", default=None,
                    help="also write the result to OUT/TAG/result.json (the data and the fits' "
                         "files live in the run's own temporary folder)")
    ap.add_argument("--before", default=None,
                    help="a glm_bench binary built from an earlier version, run as 'before'")
    ap.add_argument("--unscreened", action="store_true", help="also run without screening")
    a = ap.parse_args()
    tag = (f"{a.family}_{a.n}x{a.p}" + (f"_csc{a.csc}" if a.csc else "")
           + (f"_days{a.tie_days}" if a.tie_days else ""))
    with harness.private_dir("glm-compare-") as work:
        res = compare(a, tag, Run(work, a.family, a.n, a.p))
    if a.out:
        out = Path(a.out).resolve() / tag
        out.mkdir(parents=True, exist_ok=True)
        harness.write_new(out / "result.json", lambda t: Path(t).write_text(json.dumps(res, indent=1)))


def compare(a, tag, d: Run) -> dict:
    x, y, extra = datagen.glm_compare_data(a.family, a.n, a.p, 0, a.csc, K)
    if a.tie_days and a.family == "cox":
        y = datagen.day_times(y, a.tie_days)
    if a.csc:
        x.data.tofile(d.path / "x.x.f64")
        x.indices.astype(np.int32).tofile(d.path / "x.i.i32")
        x.indptr.astype(np.int32).tofile(d.path / "x.p.i32")
        d.xarg = "csc:" + str(d.path / "x")
    else:
        np.asfortranarray(x).ravel(order="F").tofile(d.path / "x.f64")
        d.xarg = str(d.path / "x.f64")
    (y if extra is None else np.concatenate([y, extra])).tofile(d.path / "y.f64")
    data = _data(a.family, y, extra)
    g = maths.null_gradient(a.family, x, data)
    lmax = float(np.linalg.norm(g, axis=1).max() if g.ndim == 2 else np.abs(g).max())
    lambdas = lmax * np.geomspace(1, a.ratio, 100)
    lambdas.tofile(d.path / "lambda.f64")
    target = EPS * maths.null_objective(a.family, data)
    print(f"{tag}: lambda_max {lmax:.4g}, accuracy target {target:.3g}", flush=True)

    ref_path, _ = run_ours(d, 1e-11)
    best = objectives(a.family, x, data, lambdas, ref_path)
    rg, _ = run_glmnet(d, 1e-16)
    best = np.minimum(best, objectives(a.family, x, data, lambdas, rg))

    def search(name, tols, fn):
        for tol in tols:
            path, st = fn(tol)
            obj = objectives(a.family, x, data, lambdas, path)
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
    return res


if __name__ == "__main__":
    main()
