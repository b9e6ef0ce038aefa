"""Runs one solver on one problem at one tolerance in a fresh process (the parent sets the
thread variables before this interpreter starts) and writes a JSON result.

Steps: load the cached data, prepare (untimed), first call (timed, includes any JIT
compilation; its path is the one checked), peak RSS, accuracy of every λ with our own
evaluation code, then, if the accuracy target is met, the timed repeats.
"""
from __future__ import annotations

import importlib
import json
import os
import resource
import sys
import tempfile
import time
import traceback
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from evaluate import accuracy_error, path_accuracy, target  # noqa: E402
from problems import Problem, load  # noqa: E402
import solvers  # noqa: E402


def _rss_mb() -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def _peak_mb() -> float:
    """High-water RSS of this process image. VmHWM, not ru_maxrss: Linux carries ru_maxrss
    over fork and exec, so a child would report its parent's peak."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def _n_repeats(max_repeats: int, one_call: float) -> int:
    """Slow runs get fewer repeats so the whole suite stays within its time budget."""
    if one_call > 30:
        return min(max_repeats, 1)
    if one_call > 10:
        return min(max_repeats, 3)
    return max_repeats


def _check(problem, data, lambdas, coefs, intercepts, ref):
    from threadpoolctl import threadpool_limits
    with threadpool_limits(limits=os.cpu_count()):
        acc = path_accuracy(problem, data["x"], data["y"], coefs, intercepts, lambdas)
    err = accuracy_error(problem, acc, data["y"], ref)
    tgt = target(data["y"])
    worst = float(np.nanmax(err / tgt)) if len(err) else 0.0
    if not np.all(np.isfinite(err)):
        worst = float("inf")
    return worst, acc


def _unbind() -> None:
    """Lets this process run on every CPU again: importing adelie binds the importing thread
    to CPU 0, so concurrent workers would otherwise share one core."""
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, range(os.cpu_count() or 1))


def main(job_file: str) -> None:
    job = json.loads(Path(job_file).read_text())
    problem = Problem(**job["problem"])
    adapter = solvers.by_name(job["solver"])
    if not adapter.package.startswith(("R:", "core:")):
        importlib.import_module(adapter.package)  # its import-time side effects, then undo them
    _unbind()
    lambdas = np.load(job["grid"])
    ref = np.load(job["ref"]) if job.get("ref") else None
    tol = float(job["tol"])
    threads = int(job["threads"])
    res: dict = {"solver": adapter.name, "problem": problem.name, "tol": tol, "threads": threads}
    try:
        data = load(problem)
        if adapter.package in ("R:glmnet", "core:path_bench"):
            run_ext = solvers.run_glmnet if adapter.package == "R:glmnet" else solvers.run_core
            with tempfile.TemporaryDirectory(prefix="bench-ext-") as d:
                r = run_ext(problem, data, lambdas, tol, 0, Path(d))
                worst, acc = _check(problem, data, lambdas, r["coefs"], r["intercepts"], ref)
                res.update(first=r["first"], worst=worst, primal=acc["primal"].tolist())
                if worst <= 1.0 and job["repeats"] > 0:
                    reps = _n_repeats(job["repeats"], r["first"])
                    r2 = run_ext(problem, data, lambdas, tol, reps, Path(d))
                    res.update(times=r2["times"], first=r2["first"], peak_rss_mb=r2["peak_rss_mb"],
                               base_rss_mb=r2["base_rss_mb"])
        else:
            prep = adapter.prepare(data, problem)
            res["base_rss_mb"] = _rss_mb()
            t0 = time.perf_counter()
            coefs, intercepts = adapter.fit(prep, problem, lambdas, tol, threads)
            res["first"] = time.perf_counter() - t0
            res["peak_rss_mb"] = _peak_mb()
            worst, acc = _check(problem, data, lambdas, coefs, intercepts, ref)
            res.update(worst=worst, primal=acc["primal"].tolist())
            if job.get("save_path"):
                np.savez(job["save_path"], coefs=coefs, intercepts=intercepts)
            del coefs, intercepts, acc
            # non-convex: a solver may settle at another stationary point whatever its
            # tolerance; it is timed anyway and flagged by its suboptimality
            if (worst <= 1.0 or not problem.convex) and job["repeats"] > 0:
                times = []
                t0 = time.perf_counter()
                adapter.fit(prep, problem, lambdas, tol, threads)
                times.append(time.perf_counter() - t0)
                for _ in range(_n_repeats(job["repeats"], times[0]) - 1):
                    t0 = time.perf_counter()
                    adapter.fit(prep, problem, lambdas, tol, threads)
                    times.append(time.perf_counter() - t0)
                res["times"] = times
        res["status"] = "ok" if res["worst"] <= 1.0 else "inaccurate"
    except Exception as e:  # noqa: BLE001 - reported in the table, never fatal for the suite
        res["status"] = "error"
        res["error"] = f"{type(e).__name__}: {e}"[:300]
        res["traceback"] = traceback.format_exc()[-2000:]
    Path(job["out"]).write_text(json.dumps(res))


if __name__ == "__main__":
    main(sys.argv[1])
