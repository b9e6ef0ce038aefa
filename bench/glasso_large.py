"""The graphical MCP / SCAD at p in the hundreds, at the defaults (γ = 3, a = 3.7).

- ar1: AR(1) samples (ρ = 0.7, n = 3p) with p = 100 and 200 at 0.05, 0.1 and 0.3 λ_max, one
  draw per seed;
- B: n = p = 200, the first 200 columns of the convergence survey's data B (AR(1) features,
  ρ = 0.5), or a fresh AR(1) draw of that shape per seed, at 20 λ from 0.9 to 0.05 λ_max;
- wide: the correlation of flag_survey.py's wide raw design (80 draws of 150 independent
  columns: years, days, money), singular, at 0.7, 0.5, 0.3 and 0.1 λ_max, at the defaults and
  with max_outer_iter and inner_max_iter times --budget (one fresh process per fit).

Per fit: CPU seconds of the call (one BLAS thread), the flag, re-weightings, the largest
violation of the stationarity conditions of −log det T + tr(S T) + Σ_{i≠j} pen(|t_ij|) in
units of λ (gradient S − T⁻¹ computed here) and the precision's smallest eigenvalue.

    OPENBLAS_NUM_THREADS=1 python bench/glasso_large.py ar1 --seeds 1 2
    OPENBLAS_NUM_THREADS=1 python bench/glasso_large.py B --seeds 0 7
    OPENBLAS_NUM_THREADS=1 python bench/glasso_large.py one --p 200 --frac 0.05 --kind mcp
    OPENBLAS_NUM_THREADS=1 python bench/glasso_large.py wide --budget 100
"""
import argparse
import subprocess
import sys
import time

import numpy as np

import datagen
from glasso_sweep import slope
from dunmo_glm import _core

SHAPE = {"mcp": 3.0, "scad": 3.7}


def ar1_cov(p, n, rho, seed):
    i = np.arange(p)
    cov = rho ** np.abs(i[:, None] - i[None, :])
    x = np.random.default_rng(seed).multivariate_normal(np.zeros(p), cov, size=n)
    return np.cov(x.T, bias=True)


def b_cov(seed):
    """seed 0: the survey's B (first 200 columns); else a fresh 200 x 200 AR(1) design."""
    if seed == 0:
        x = datagen.survey_dataset("ls", "B")["x"][:, :200]
    else:
        x = datagen.ar1(np.random.default_rng(seed), 200, 200)
    return np.cov(x.T, bias=True)


def lam_max(s):
    return np.abs(s - np.diag(np.diag(s))).max()


def wide_corr():
    from flag_survey import raw_design
    return np.corrcoef(raw_design("wide")[0], rowvar=False)


def fit(s, lam, kind, budget=1):
    func = getattr(_core, f"solve_glasso_{kind}")
    kw = {} if budget == 1 else dict(max_outer_iter=100 * budget, inner_max_iter=200 * budget)
    t0 = time.process_time()
    theta, _, info = func(s, lam, *([SHAPE[kind]] if kind in SHAPE else []), **kw)
    cpu = time.process_time() - t0
    ev = np.linalg.eigvalsh(theta).min() if np.all(np.isfinite(theta)) else np.nan
    stat = np.inf
    if ev > 0:
        g = s - np.linalg.inv(theta)
        off = ~np.eye(len(s), dtype=bool)
        d = slope(kind, np.abs(theta), lam, SHAPE.get(kind))
        nz, z = off & (theta != 0), off & (theta == 0)
        stat = max(np.abs(np.diag(g)).max(),
                   np.abs(g[nz] + d[nz] * np.sign(theta[nz])).max(initial=0.0),
                   np.maximum(np.abs(g[z]) - lam, 0.0).max(initial=0.0)) / lam
    return dict(cpu=cpu, conv=bool(info["converged"]), outer=int(info["outer_iter"]),
                stat=stat, ev=ev, nnz=int((theta[np.triu_indices(len(s), 1)] != 0).sum()))


def row(label, r):
    return (f"| {label} | {r['cpu']:.2f} | {r['conv']} | {r['outer']} | {r['stat']:.1e} | "
            f"{r['ev']:.2e} | {r['nnz']} |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=("ar1", "B", "one", "wide", "wide-one"))
    ap.add_argument("--seeds", type=int, nargs="*", default=[1])
    ap.add_argument("--kinds", nargs="*", default=["mcp", "scad"])
    ap.add_argument("--p", type=int, default=200)
    ap.add_argument("--frac", type=float, default=0.05)
    ap.add_argument("--kind", default="mcp")
    ap.add_argument("--budget", type=int, default=100)
    ap.add_argument("--timeout", type=float, default=600.0)
    a = ap.parse_args()
    if a.what == "wide-one":  # one fit, in the process the wide table starts for it
        s = wide_corr()
        print(row(f"{a.frac} λmax {a.kind} x{a.budget}",
                  fit(s, a.frac * lam_max(s), a.kind, a.budget)), flush=True)
        return
    if a.what == "wide":
        print("| fit | CPU s | converged | outer_iter | stationarity / λ | min eig | edges |")
        print("|---|---|---|---|---|---|---|")
        for kind in ["lasso"] + a.kinds:
            for frac in (0.7, 0.5, 0.3, 0.1):
                for budget in (1, a.budget):
                    cmd = [sys.executable, __file__, "wide-one", "--kind", kind, "--frac",
                           str(frac), "--budget", str(budget)]
                    try:
                        out = subprocess.run(cmd, capture_output=True, text=True,
                                             timeout=a.timeout).stdout.strip()
                    except subprocess.TimeoutExpired:
                        out = f"| {frac} λmax {kind} x{budget} | > {a.timeout:.0f} (wall) | |||||"
                    print(out, flush=True)
        return
    if a.what == "one":
        s = ar1_cov(a.p, 3 * a.p, 0.7, a.seeds[0])
        print(row(f"p={a.p} {a.frac} {a.kind}", fit(s, a.frac * lam_max(s), a.kind)))
        return
    print("| fit | CPU s | converged | outer_iter | stationarity / λ | min eig | edges |")
    print("|---|---|---|---|---|---|---|")
    for seed in a.seeds:
        if a.what == "ar1":
            for p in (100, 200):
                s = ar1_cov(p, 3 * p, 0.7, seed)
                for kind in a.kinds:
                    for frac in (0.05, 0.1, 0.3):
                        label = f"seed {seed} p={p} {frac} λmax {kind}"
                        print(row(label, fit(s, frac * lam_max(s), kind)), flush=True)
            continue
        s = b_cov(seed)
        for kind in a.kinds:
            rs = [fit(s, f * lam_max(s), kind) for f in np.geomspace(0.9, 0.05, 20)]
            conv = np.mean([r["conv"] for r in rs])
            stat = max(r["stat"] for r in rs)
            cpu = [r["cpu"] for r in rs]
            print(f"| B seed {seed} {kind} | {sum(cpu):.1f} (max {max(cpu):.2f}) | {conv:.2f} | "
                  f"{max(r['outer'] for r in rs)} | {stat:.1e} | "
                  f"{min(r['ev'] for r in rs):.2e} | |", flush=True)


if __name__ == "__main__":
    main()
