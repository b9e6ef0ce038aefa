"""Wall time of the dense group-lasso and sparse-group-lasso paths, sequential and parallel
(pool sized by DUNMO_NUM_THREADS in a fresh process per setting), on correlated groups.

    python bench/group_paths.py [n] [p] [group_size]
"""
import os
import sys

import datagen
import harness

def fit(n, p, k, parallel, name) -> dict:
    """Wall seconds of a 50-λ path after a 3-λ warm-up (pool creation), in a fresh process."""
    import numpy as np
    from dunmo_glm import _core
    x, y = datagen.factor_groups_data(n, p)
    g = (np.arange(p) // k).astype(np.int64)
    fn = getattr(_core, name)
    fn(x, y, g, n_lambdas=3, parallel=parallel)  # warm-up (pool creation)
    with harness.Clock() as clock:
        c, _, lam, info = fn(x, y, g, n_lambdas=50, parallel=parallel)
    return {"seconds": clock.wall, "sweeps": int(sum(info["iters"])),
            "unconverged": int(sum(not v for v in info["converged"])),
            "passes": int(sum(info["kkt_passes"]))}


def main():
    n, p, k = (int(a) for a in (sys.argv[1:4] if len(sys.argv) > 3 else (2000, 1000, 5)))
    for name in ("solve_group_lasso_ls_path", "solve_sparse_group_lasso_ls_path"):
        for parallel, threads in ((0, 1), (1, 1), (1, 4), (1, 8)):
            r, fin = harness.call_fresh(
                "group_paths", "fit", dict(n=n, p=p, k=k, parallel=bool(parallel), name=name),
                env=dict(os.environ, DUNMO_NUM_THREADS=str(threads)))
            if r is None:
                raise SystemExit(f"{name} {threads} threads: {fin.error()}")
            mode = f"parallel x{threads}" if parallel else "sequential"
            print(f"{name:34s} n={n} p={p} k={k} {mode:12s} {r['seconds']:7.3f} s  "
                  f"sweeps {r['sweeps']:6d}  passes {r['passes']:4d}  unconverged {r['unconverged']}")


if __name__ == "__main__":
    main()
