"""Wall time of the dense group-lasso and sparse-group-lasso paths, sequential and parallel
(pool sized by DUNMO_NUM_THREADS in a fresh process per setting), on correlated groups.

    python bench/group_paths.py [n] [p] [group_size]
"""
import json
import os
import subprocess
import sys

RUN = r"""
import json, sys, time
import numpy as np
from dunmo_glm import _core
n, p, k, parallel, name = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1", sys.argv[5]
rng = np.random.default_rng(0)
f = rng.standard_normal((n, p // 20 + 1))
x = f[:, np.arange(p) // 20] * 0.8 + 0.6 * rng.standard_normal((n, p))
beta = np.zeros(p); beta[rng.choice(p, 20, replace=False)] = rng.standard_normal(20)
y = x @ beta + rng.standard_normal(n)
g = (np.arange(p) // k).astype(np.int64)
fn = getattr(_core, name)
fn(x, y, g, n_lambdas=3, parallel=parallel)  # warm-up (pool creation)
t = time.perf_counter()
c, _, lam, info = fn(x, y, g, n_lambdas=50, parallel=parallel)
dt = time.perf_counter() - t
print(json.dumps({"seconds": dt, "sweeps": int(sum(info["iters"])),
                  "unconverged": int(sum(not v for v in info["converged"])),
                  "passes": int(sum(info["kkt_passes"]))}))
"""


def main():
    n, p, k = (int(a) for a in (sys.argv[1:4] if len(sys.argv) > 3 else (2000, 1000, 5)))
    for name in ("solve_group_lasso_ls_path", "solve_sparse_group_lasso_ls_path"):
        for parallel, threads in ((0, 1), (1, 1), (1, 4), (1, 8)):
            env = dict(os.environ, DUNMO_NUM_THREADS=str(threads))
            out = subprocess.run([sys.executable, "-c", RUN, str(n), str(p), str(k),
                                  str(parallel), name], env=env, check=True,
                                 capture_output=True, text=True).stdout
            r = json.loads(out)
            mode = f"parallel x{threads}" if parallel else "sequential"
            print(f"{name:34s} n={n} p={p} k={k} {mode:12s} {r['seconds']:7.3f} s  "
                  f"sweeps {r['sweeps']:6d}  passes {r['passes']:4d}  unconverged {r['unconverged']}")


if __name__ == "__main__":
    main()
