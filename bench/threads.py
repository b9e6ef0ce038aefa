"""Sequential against parallel=True at 1, 2, 4 and 8 threads on the parallel-capable paths
(dense and CSC group lasso, sparse-group lasso, multitask lasso), each setting in a fresh
process (the pool is sized by DUNMO_NUM_THREADS when first used), in interleaved rounds.

    python bench/threads.py [--rounds 3] [--threads 1,2,4,8] [--only NAME ...] [--out FILE]

Prints one row per problem and setting: median wall and CPU seconds over the rounds (min-max
in brackets), the wall speed-up over the sequential fit, the sweeps, and whether the
coefficients equal those of the sequential fit bit for bit (max |difference| otherwise). The
machine's load average is recorded before and after every round; each round starts at another
setting.
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

# name: (entry, n, p, kind, extra keywords)
PROBLEMS = {
    "group_lasso-20000x2000": ("solve_group_lasso_ls_path", 20000, 2000, "dense", {}),
    "group_lasso-10000x1000": ("solve_group_lasso_ls_path", 10000, 1000, "dense", {}),
    "group_lasso-1000x10000": ("solve_group_lasso_ls_path", 1000, 10000, "dense", {}),
    "sgl-10000x1000": ("solve_sparse_group_lasso_ls_path", 10000, 1000, "dense", {"alpha": 0.5}),
    "group_lasso-csc-20000x5000": ("solve_group_lasso_ls_path_sparse", 20000, 5000, "csc", {}),
    "multitask-T4-10000x1000": ("solve_multitask_lasso_ls_path", 10000, 1000, "tasks", {}),
    "multitask-T4-csc-10000x2000": ("solve_multitask_lasso_ls_path_sparse", 10000, 2000,
                                    "tasks-csc", {}),
}

RUN = r"""
import hashlib, json, sys, time
import numpy as np
from dunmo_glm import _core
entry, n, p, kind, kw, parallel = json.loads(sys.argv[1])
rng = np.random.default_rng(0)
if kind.endswith("csc"):
    import scipy.sparse as sp
    x = sp.random(n, p, density=0.02, format="csc", random_state=1, dtype=np.float64)
    x.data = rng.standard_normal(x.data.size)
    x.sort_indices()
    xa = (x.data, x.indices.astype(np.int64), x.indptr.astype(np.int64), n, p)
    signal_x = x
else:
    # AR(1) columns, correlation 0.5 between neighbours
    x = np.empty((n, p), order="F")
    x[:, 0] = rng.standard_normal(n)
    for j in range(1, p):
        x[:, j] = 0.5 * x[:, j - 1] + np.sqrt(0.75) * rng.standard_normal(n)
    xa = (x,)
    signal_x = x
k = max(1, p // 50)
T = 4 if kind.startswith("tasks") else 1
B = np.zeros((p, T))
B[rng.choice(p, k, replace=False)] = rng.standard_normal((k, T))
s = signal_x @ B
y = s + np.sqrt(s.var() / 3.0) * rng.standard_normal(s.shape)
args = xa + ((y if T > 1 else y[:, 0]),)
if not kind.startswith("tasks"):
    args += (np.arange(p, dtype=np.int64) // 10,)
fn = getattr(_core, entry)
t0, c0 = time.perf_counter(), time.process_time()
coefs, icpt, lam, info = fn(*args, lambda_min_ratio=0.01, parallel=parallel, **kw)
wall, cpu = time.perf_counter() - t0, time.process_time() - c0
coefs = np.ascontiguousarray(coefs)
np.save(sys.argv[2], coefs)
print(json.dumps({"wall": wall, "cpu": cpu, "sweeps": int(sum(info["iters"])),
                  "unconverged": int(sum(not c for c in info["converged"])),
                  "hash": hashlib.sha1(coefs.tobytes()).hexdigest()[:12]}))
"""


def load() -> str:
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def run(problem, parallel, threads, path):
    entry, n, p, kind, kw = PROBLEMS[problem]
    env = dict(os.environ, DUNMO_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1",
               OMP_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", RUN, json.dumps([entry, n, p, kind, kw, parallel]),
                          path], env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--threads", default="1,2,4,8")
    ap.add_argument("--only", nargs="*")
    ap.add_argument("--out")
    args = ap.parse_args()
    import numpy as np

    threads = [int(t) for t in args.threads.split(",")]
    settings = [("seq", False, 1)] + [(f"x{t}", True, t) for t in threads]
    problems = args.only or list(PROBLEMS)
    tmp = f"/tmp/threads_bench_{os.getpid()}"
    res = {(pb, s[0]): [] for pb in problems for s in settings}
    same = {}
    loads = []
    for rnd in range(args.rounds):
        loads.append(load())
        for pb in problems:
            # each round starts at another setting, so that no setting always follows the same
            # one (the first touch of a large copy costs 0.03-0.2 s by the memory's state)
            k = rnd % len(settings)
            for name, parallel, t in settings[k:] + settings[:k]:
                r = run(pb, parallel, t, f"{tmp}_{name}.npy")
                res[(pb, name)].append(r)
                print(f"round {rnd} {pb:30s} {name:4s} wall {r['wall']:7.3f} cpu {r['cpu']:7.3f}"
                      f" sweeps {r['sweeps']} hash {r['hash']}", file=sys.stderr, flush=True)
            ref = np.load(f"{tmp}_seq.npy")
            for name, _, _ in settings[1:]:
                c = np.load(f"{tmp}_{name}.npy")
                d = float(np.max(np.abs(c - ref))) if c.shape == ref.shape else float("inf")
                same.setdefault((pb, name), []).append(d)
        loads[-1] += " -> " + load()
    for f in os.listdir("/tmp"):
        if f.startswith(f"threads_bench_{os.getpid()}"):
            os.unlink(os.path.join("/tmp", f))

    def med(v):
        return f"{statistics.median(v):.2f} ({min(v):.2f}-{max(v):.2f})"

    lines = [f"Load averages (1, 5, 15 min) before -> after each round: {'; '.join(loads)}", "",
             "| problem | setting | wall s | CPU s | speed-up (wall) | sweeps | vs sequential |",
             "|---|---|---|---|---|---|---|"]
    for pb in problems:
        seq_wall = statistics.median(r["wall"] for r in res[(pb, "seq")])
        for name, _, _ in settings:
            rs = res[(pb, name)]
            w = [r["wall"] for r in rs]
            c = [r["cpu"] for r in rs]
            d = same.get((pb, name))
            eq = "-" if d is None else ("identical" if max(d) == 0.0 else f"max diff {max(d):.1e}")
            label = "sequential" if name == "seq" else f"parallel, {name[1:]} threads"
            lines.append(f"| {pb} | {label} | {med(w)} | {med(c)} | "
                         f"{seq_wall / statistics.median(w):.2f}x | {rs[0]['sweeps']} | {eq} |")
    text = "\n".join(lines)
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text + "\n")


if __name__ == "__main__":
    main()
