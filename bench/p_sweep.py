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
import sys

import numpy as np

import datagen
import harness
import maths

N = 2000
PS = (400, 800, 1600)
K_TRUE = 10
FAMILIES = ("logistic", "poisson", "cox")


def run_case(family: str, p: int, n: int = N) -> dict:
    import dunmo_glm as dg

    args = datagen.p_sweep_data(family, n, p, k=K_TRUE)
    fn = {"logistic": dg.solve_logistic_mcp_path, "poisson": dg.solve_poisson_mcp_path,
          "cox": dg.solve_cox_mcp_path, "enet": dg.solve_elastic_net_ls_path}[family]
    with harness.Clock() as clock:
        _, _, lam, info = fn(*args)
    cpu, wall = clock.cpu, clock.wall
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
        out["separable"] = maths.binary_separable(args[0], args[1])
    return out


def fresh(family: str, p: int, n: int = N) -> dict:
    r, fin = harness.call_fresh("p_sweep", "run_case", dict(family=family, p=p, n=n),
                                timeout=3600, env=harness.thread_env(1))
    if r is None:
        return {"family": family, "n": n, "p": p, "error": fin.error()[-300:]}
    return r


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
