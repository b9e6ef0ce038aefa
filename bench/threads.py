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
import atexit
import statistics
import sys

import datagen
import harness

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

def fit(entry, n, p, kind, kw, parallel, out) -> dict:
    """One fit in a fresh process (harness.call_fresh): wall and CPU seconds of the call, the
    sweeps, the unconverged λ and a hash of the coefficients (saved to `out`)."""
    import hashlib
    import numpy as np
    from dunmo_glm import _core
    args = datagen.threads_data(kind, n, p)
    fn = getattr(_core, entry)
    with harness.Clock() as clock:
        coefs, icpt, lam, info = fn(*args, lambda_min_ratio=0.01, parallel=parallel, **kw)
    coefs = np.ascontiguousarray(coefs)
    np.save(out, coefs)
    return {"wall": clock.wall, "cpu": clock.cpu, "sweeps": int(sum(info["iters"])),
            "unconverged": int(sum(not c for c in info["converged"])),
            "hash": hashlib.sha1(coefs.tobytes()).hexdigest()[:12]}


def load() -> str:
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def run(problem, parallel, threads, path):
    entry, n, p, kind, kw = PROBLEMS[problem]
    res, fin = harness.call_fresh(
        "threads", "fit", dict(entry=entry, n=n, p=p, kind=kind, kw=kw, parallel=parallel,
                               out=str(path)),
        env=harness.thread_env(1, DUNMO_NUM_THREADS=str(threads)))
    if res is None:
        raise RuntimeError(f"{problem} {threads} threads: {fin.error()}")
    return res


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
    tmp_dir = harness.private_dir("threads-")
    atexit.register(tmp_dir.remove)  # also when a fit fails
    tmp = tmp_dir.path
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
                r = run(pb, parallel, t, tmp / f"{name}.npy")
                res[(pb, name)].append(r)
                print(f"round {rnd} {pb:30s} {name:4s} wall {r['wall']:7.3f} cpu {r['cpu']:7.3f}"
                      f" sweeps {r['sweeps']} hash {r['hash']}", file=sys.stderr, flush=True)
            ref = np.load(tmp / "seq.npy")
            for name, _, _ in settings[1:]:
                c = np.load(tmp / f"{name}.npy")
                d = float(np.max(np.abs(c - ref))) if c.shape == ref.shape else float("inf")
                same.setdefault((pb, name), []).append(d)
        loads[-1] += " -> " + load()
    tmp_dir.remove()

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
