"""CPU time of the Cox sparse-group MCP / SCAD / lasso paths beside the Cox group MCP path at the
same group size, on the design of glm_page.py's Cox rows (2000 x 512 AR(1), standardized
columns, exponential times with censoring), at the defaults; fresh processes, one thread,
rounds interleaved (the order rotates), medians. Builds compared side by side: each
--build DIR is put first on the children's PYTHONPATH ("-" for the installed package).

    python bench/cox_sparse_group.py [--k 8 32] [--rounds 3] [--build DIR ...] [--jobs J]
"""
from __future__ import annotations

import argparse
import concurrent.futures as cf
import os
import statistics
import subprocess

import harness

KINDS = {
    "group MCP": "solve_cox_group_mcp_path",
    "sparse-group MCP": "solve_cox_sparse_group_mcp_path",
    "sparse-group SCAD": "solve_cox_sparse_group_scad_path",
    "sparse-group lasso": "solve_cox_sparse_group_lasso_path",
}


def fit(kind: str, k: int, n: int = 2000, p: int = 512) -> dict:
    """CPU seconds of one 100-lambda path in this process, with its Newton steps and sweeps."""
    import numpy as np
    from dunmo_glm import _core
    import group_paths
    x, y, event = group_paths._glm_data("cox", n, p)
    g = (np.arange(p) // k).astype(np.int64)
    fn = getattr(_core, KINDS[kind])
    with harness.Clock() as clock:
        coefs, _, lam, info = fn(x, y, event, g)
    conv = info.get("outer_converged", info.get("converged"))
    return {"cpu": clock.cpu, "converged": int(sum(conv)), "n_lambdas": len(lam),
            "newton": int(sum(info.get("outer_iters", []))),
            "sweeps": int(sum(info.get("inner_iters", info.get("iters", [])))),
            "losses": list(info.get("final_losses", [])),
            "nnz": int(np.count_nonzero(coefs))}


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--k", type=int, nargs="+", default=[8, 32])
    ap.add_argument("--kinds", nargs="+", default=list(KINDS))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--build", nargs="+", default=["-"])
    ap.add_argument("--jobs", type=int, default=1)
    a = ap.parse_args()
    print(subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip(), flush=True)
    cases = [(b, kind, k) for k in a.k for kind in a.kinds for b in a.build]
    runs: dict = {c: [] for c in cases}
    for r in range(a.rounds):
        order = cases[r % len(cases):] + cases[:r % len(cases)]
        with cf.ThreadPoolExecutor(a.jobs) as pool:
            futs = {}
            for b, kind, k in order:
                env = harness.thread_env(1)
                if b != "-":
                    env["PYTHONPATH"] = os.pathsep.join(
                        [os.path.abspath(b)] + [v for v in [env.get("PYTHONPATH")] if v])
                futs[pool.submit(harness.call_fresh, "cox_sparse_group", "fit",
                                 dict(kind=kind, k=k), env=env, timeout=900)] = (b, kind, k)
            for f in cf.as_completed(futs):
                res, fin = f.result()
                if res is None:
                    raise SystemExit(f"{futs[f]}: {fin.error()}")
                runs[futs[f]].append(res)
        print(f"round {r + 1} done; " +
              subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip(),
              flush=True)
    for b, kind, k in cases:
        rs = runs[(b, kind, k)]
        cpu = statistics.median(x["cpu"] for x in rs)
        x = rs[0]
        each = " ".join(f"{r['cpu']:.2f}" for r in rs)
        print(f"{b:28s} k={k:3d} {kind:20s} {cpu:7.2f} s  (runs {each})"
              f"  conv {x['converged']}/{x['n_lambdas']}  newton {x['newton']}  "
              f"sweeps {x['sweeps']}  nnz {x['nnz']}", flush=True)
    if len(a.build) == 2:
        import numpy as np
        for kind in a.kinds:
            for k in a.k:
                l0 = np.asarray(runs[(a.build[0], kind, k)][0]["losses"])
                l1 = np.asarray(runs[(a.build[1], kind, k)][0]["losses"])
                if len(l0) and len(l0) == len(l1):
                    print(f"k={k} {kind}: largest |loss change| {np.max(np.abs(l1 - l0)):.2e}")


if __name__ == "__main__":
    main()
