"""p-sweep at n = 2 000: the logistic, Poisson and Cox MCP paths and the elastic net.

Each case runs in a fresh process (first call, CPU seconds of that process) at the
defaults (100 λ, lambdas=None). Data: AR(1) Gaussian features (ρ = 0.5), 10 true
non-zeros, family responses. Usage:

    python bench/p_sweep.py                 # the whole table (markdown on stdout)
    python bench/p_sweep.py logistic 800    # one case, one JSON line
"""
from __future__ import annotations

import json
import os
import subprocess
import sys
import time

import numpy as np

N = 2000
PS = (400, 800, 1600)
K_TRUE = 10
FAMILIES = ("logistic", "poisson", "cox")


def design(n: int, p: int, seed: int = 0) -> np.ndarray:
    rng = np.random.default_rng(seed)
    x = np.empty((n, p))
    x[:, 0] = rng.standard_normal(n)
    e = rng.standard_normal((n, p)) * np.sqrt(1 - 0.25)
    for j in range(1, p):
        x[:, j] = 0.5 * x[:, j - 1] + e[:, j]
    return x


def true_beta(p: int, seed: int = 0) -> np.ndarray:
    rng = np.random.default_rng(seed + 1)
    b = np.zeros(p)
    idx = rng.choice(p, K_TRUE, replace=False)
    b[idx] = rng.choice([-1.0, 1.0], K_TRUE) * rng.uniform(0.3, 0.8, K_TRUE)
    return b


def problem(family: str, n: int, p: int, seed: int = 0):
    """(x, response arguments) of one case."""
    x = design(n, p, seed)
    eta = x @ true_beta(p, seed)
    rng = np.random.default_rng(seed + 2)
    if family == "logistic":
        return x, (rng.uniform(size=n) < 1 / (1 + np.exp(-eta))).astype(float),
    if family == "poisson":
        return x, rng.poisson(np.exp(0.5 * eta)).astype(float),
    if family == "cox":
        t = rng.exponential(np.exp(-eta))
        c = rng.exponential(np.median(t) * 2, n)
        time_ = np.round(np.minimum(t, c) / 0.05) * 0.05 + 0.05
        return x, time_, (t <= c).astype(float)
    if family == "enet":
        return x, eta + rng.standard_normal(n),
    raise ValueError(family)


def separable(x: np.ndarray, y: np.ndarray) -> bool:
    """Whether some (w, b) has (2y - 1)(x w + b) >= 1 for every sample (a feasibility LP)."""
    from scipy.optimize import linprog

    s = 2 * y - 1
    a = -s[:, None] * np.hstack([x, np.ones((len(y), 1))])
    r = linprog(np.zeros(a.shape[1]), A_ub=a, b_ub=-np.ones(len(y)),
                bounds=[(None, None)] * a.shape[1], method="highs")
    return r.status == 0


def run_case(family: str, p: int, n: int = N) -> dict:
    import dunmo_glm as dg

    args = problem(family, n, p)
    fn = {"logistic": dg.solve_logistic_mcp_path, "poisson": dg.solve_poisson_mcp_path,
          "cox": dg.solve_cox_mcp_path, "enet": dg.solve_elastic_net_ls_path}[family]
    t0 = time.process_time()
    w0 = time.perf_counter()
    _, _, lam, info = fn(*args)
    cpu, wall = time.process_time() - t0, time.perf_counter() - w0
    conv = info.get("outer_converged", info.get("converged"))
    out = {"family": family, "n": n, "p": p, "cpu": round(cpu, 3), "wall": round(wall, 3),
           "converged": float(np.mean(conv))}
    if "outer_iters" in info:
        out["newton_steps"] = int(np.sum(info["outer_iters"]))
        out["max_outer_iters"] = int(np.max(info["outer_iters"]))
        out["inner_sweeps"] = int(np.sum(info["inner_iters"]))
    else:
        out["sweeps"] = int(np.sum(info["iters"]))
    if family == "logistic" and os.environ.get("P_SWEEP_SEPARABLE"):
        out["separable"] = separable(args[0], args[1])
    return out


def fresh(family: str, p: int, n: int = N) -> dict:
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    r = subprocess.run([sys.executable, __file__, family, str(p), str(n)], env=env,
                       capture_output=True, text=True, timeout=3600)
    if r.returncode != 0:
        return {"family": family, "n": n, "p": p, "error": r.stderr.strip()[-300:]}
    return json.loads(r.stdout.strip().splitlines()[-1])


def table() -> None:
    print(f"load (uptime): {os.getloadavg()[0]:.1f}\n")
    print("| path | n | p | CPU s | converged | Newton steps (max/λ) | inner sweeps |")
    print("|---|---|---|---|---|---|---|")
    cases = [(f, p, N) for f in FAMILIES for p in PS] + [("enet", 1600, n) for n in (2000, 8000)]
    for f, p, n in cases:
        r = fresh(f, p, n)
        if "error" in r:
            print(f"| {f} | {n} | {p} | error: {r['error']} | | | |")
            continue
        steps = (f"{r['newton_steps']} ({r['max_outer_iters']})" if "newton_steps" in r
                 else "-")
        sweeps = r.get("inner_sweeps", r.get("sweeps"))
        print(f"| {f} | {n} | {p} | {r['cpu']:.2f} | {r['converged']:.2f} | {steps} | {sweeps} |",
              flush=True)


if __name__ == "__main__":
    if len(sys.argv) >= 3:
        n = int(sys.argv[3]) if len(sys.argv) > 3 else N
        print(json.dumps(run_case(sys.argv[1], int(sys.argv[2]), n)))
    else:
        table()
