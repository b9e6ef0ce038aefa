"""Runs one solver on one problem at one tolerance in a fresh process (run.py starts it with
harness.call_fresh("worker", "run_job", job), the thread variables set before this interpreter
starts) and returns a JSON result; `python worker.py JOB_FILE` does the same by hand and
writes the result to the job's "out" file.

Two modes:
- "probe" (repeats = 0): load the cached data, prepare (untimed), first call (timed), peak
  RSS, then the accuracy of every λ of that path with our own evaluation code: objective
  suboptimality against the reference (the criterion) and the duality gap (reported).
- "time" (repeats > 0): prepare, first call, then `repeats` calls in the same process (the
  steady state); no accuracy check (the probe at the same tolerance made it).
"""
from __future__ import annotations

import importlib
import json
import os
import resource
import sys
import traceback
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import external  # noqa: E402
import harness  # noqa: E402
from evaluate import path_accuracy, target  # noqa: E402
from problems import Problem, load_problem  # noqa: E402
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
    """Slow runs get fewer steady-state calls so the suite stays within its time budget."""
    if one_call > 30:
        return min(max_repeats, 1)
    if one_call > 10:
        return min(max_repeats, 2)
    return max_repeats


def _check(problem, data, lambdas, coefs, intercepts, ref) -> dict:
    """Worst suboptimality and worst gap over the path, in units of the target."""
    # one BLAS thread: on a shared, loaded machine threaded BLAS spins (a 500 x 500 inverse
    # took a minute with 8 threads under a load of 60)
    from threadpoolctl import threadpool_limits
    with threadpool_limits(limits=1):
        acc = path_accuracy(problem, data, coefs, intercepts, lambdas)
    tgt = target(problem, data)
    primal = acc["primal"]
    out = {"primal": primal.tolist(), "profiled": acc["profiled"].tolist(),
           "dual": acc["dual"].tolist()}
    if ref is not None:
        err = primal - np.minimum(ref, primal)  # a lower objective than the reference is exact
        out["worst"] = float(np.max(err / tgt)) if np.all(np.isfinite(primal)) else float("inf")
    gap = acc["gap"]
    if problem.convex:
        out["gap_worst"] = float(np.max(gap / tgt)) if np.all(np.isfinite(gap)) else float("inf")
    return out


def _unbind() -> None:
    """Lets this process run on every CPU again: importing adelie binds the importing thread
    to CPU 0, so concurrent workers would otherwise share one core."""
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, range(os.cpu_count() or 1))


def _external(adapter):
    return {"R:glmnet": external.run_glmnet, "R:glasso": external.run_r_glasso,
            "core:path_bench": external.run_core}.get(adapter.package)


def run_job(**job) -> dict:
    problem = Problem(**job["problem"])
    adapter = solvers.by_name(job["solver"])
    if not adapter.package.startswith(("R:", "core:")):
        importlib.import_module(adapter.package)  # its import-time side effects, then undo them
    _unbind()
    lambdas = np.load(job["grid"])
    ref = np.load(job["ref"]) if job.get("ref") else None
    tol = float(job["tol"])
    threads = int(job["threads"])
    repeats = int(job["repeats"])
    res: dict = {"solver": adapter.name, "problem": problem.name, "tol": tol, "threads": threads}
    try:
        data = load_problem(problem)
        run_ext = _external(adapter)
        if run_ext is not None:
            with harness.private_dir("bench-ext-") as d:
                r = run_ext(problem, data, lambdas, tol, repeats, d)
            res.update(first=r["first"], times=r["times"], peak_rss_mb=r["peak_rss_mb"],
                       base_rss_mb=r["base_rss_mb"])
            coefs, intercepts = r["coefs"], r["intercepts"]
        else:
            prep = adapter.prepare(data, problem)
            res["base_rss_mb"] = _rss_mb()
            with harness.Clock() as clock:
                coefs, intercepts = adapter.fit(prep, problem, lambdas, tol, threads)
            res["first"] = clock.wall
            res["peak_rss_mb"] = _peak_mb()
            times = []
            for _ in range(_n_repeats(repeats, res["first"]) if repeats > 0 else 0):
                with harness.Clock() as clock:
                    adapter.fit(prep, problem, lambdas, tol, threads)
                times.append(clock.wall)
            res["times"] = times
        if repeats == 0:
            res.update(_check(problem, data, lambdas, coefs, intercepts, ref))
            if job.get("save_path"):
                np.savez(job["save_path"], coefs=coefs, intercepts=intercepts)
            if ref is None:
                res["status"] = "ok"
            else:
                res["status"] = "ok" if res["worst"] <= 1.0 else "inaccurate"
        else:
            res["status"] = "ok"
    except Exception as e:  # noqa: BLE001 - reported in the table, never fatal for the suite
        res["status"] = "error"
        res["error"] = f"{type(e).__name__}: {e}"[:300]
        res["traceback"] = traceback.format_exc()[-2000:]
    return res


if __name__ == "__main__":
    job = json.loads(Path(sys.argv[1]).read_text())
    Path(job["out"]).write_text(json.dumps(run_job(**job)))
