"""Runs the benchmark suite: every solver on every problem it supports, at equal objective
accuracy, and writes bench/results/{results.md, results.json, times.png}.

Per problem: a reference path certified by its duality gap (convex) or the best stationary
point found (MCP, SCAD); for every solver the loosest tolerance on a half-decade grid at which
every λ's objective is within the target of the reference (searched both ways, one fresh
process per probe); then interleaved timing rounds, every solver once per round in a fresh
process (first call, then the steady state in the same process), ratios taken within a round.

    python bench/run.py            # full suite
    python bench/run.py --quick    # small shapes, a smoke run
    python bench/run.py --only lasso-10000 --solvers dunmo_glm,skglm
"""
from __future__ import annotations

import argparse
import atexit
import datetime as dt
import json
import math
import os
import platform
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

import evaluate as E  # noqa: E402
import harness  # noqa: E402
from report import plot, write_report  # noqa: E402
import problems as P  # noqa: E402
import solvers as S  # noqa: E402

# Taken before any peer is imported: adelie's import sets OMP_PROC_BIND in os.environ and
# binds the importing process to CPU 0, which every child would inherit (all workers then
# share one core). Workers get this environment and the whole CPU set.
BASE_ENV = dict(os.environ)
ALL_CPUS = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None

MAX_PROBES = 12      # tolerance probes per solver and problem
# references of earlier runs (objectives and dual values per λ; re-certified on loading)
REF_CACHE = Path(os.environ.get("BENCH_REF_DIR", HERE / ".refs"))
HALF_DECADE = math.sqrt(10.0)


def worker_env(threads: int) -> dict:
    return harness.thread_env(threads, BASE_ENV, PYTHONHASHSEED="0")


def run_worker(job: dict, timeout: float) -> dict:
    """One worker.py job in a fresh process: its result, or a timeout / crash record."""
    if ALL_CPUS:  # undo any binding a peer's import left on this process
        os.sched_setaffinity(0, ALL_CPUS)
    # a timed run has its own process group, so a timeout also ends the worker's children
    # (Rscript, path_bench)
    res, fin = harness.call_fresh("worker", "run_job", job, timeout=timeout,
                                  env=worker_env(job["threads"]))
    if fin.timed_out:
        return {"status": "timeout", "error": fin.error()}
    if res is None:
        return {"status": "error", "error": f"worker crashed (no result): {fin.error()}"[:300]}
    return res


def log(msg: str) -> None:
    print(f"[{dt.datetime.now():%H:%M:%S}] {msg}", flush=True)


def problem_job(problem: P.Problem, grid_f: Path, ref_f: Path | None) -> dict:
    import dataclasses
    return {"problem": dataclasses.asdict(problem), "grid": str(grid_f),
            "ref": str(ref_f) if ref_f else None}


def snap(tol: float) -> float:
    """Nearest point of the half-decade grid 10^(k/2)."""
    return 10.0 ** (round(2.0 * math.log10(tol)) / 2.0)


def probe(adapter, problem, grid_f, ref_f, tol, timeout) -> dict:
    """First call at one tolerance in a fresh process, with the accuracy of its path."""
    job = problem_job(problem, grid_f, ref_f)
    job.update(solver=adapter.name, tol=tol, threads=1, repeats=0)
    t0 = time.perf_counter()
    r = run_worker(job, timeout)
    r["wall"] = time.perf_counter() - t0
    return r


def reference(problem, work, grid_f, tgt, timeout) -> tuple[Path | None, str, dict]:
    """Reference objective per λ.

    Convex: the lowest objective (intercept profiled out) of tight runs of the solvers that
    serve as references (ours first), each certified by the duality gap: a λ is certified
    when that objective minus the best dual value found is ≤ REF_GAP_REL of the target; the
    runs stop once every λ is. Non-convex: the lowest objective of skglm at tol 1e-10 and
    ours at tol 1e-12 (a stationary point, not a certified minimum)."""
    lam = np.load(grid_f)
    cache_f = REF_CACHE / f"{problem.name}-{_ref_key(problem, lam, tgt)}.npz"
    cached = _load_reference(cache_f, problem, tgt)
    if cached is not None:
        ref_f = work / f"{problem.name}.ref.npy"
        np.save(ref_f, cached[0])
        return ref_f, cached[1], cached[2]
    best_p = best_d = None
    used = []
    if problem.convex:
        cands = sorted((a for a in S.ADAPTERS if a.ref_tol and a.supports(problem)),
                       key=lambda a: not a.ours)
        cands = [(a.name, a.ref_tol) for a in cands]
    else:
        cands = [("skglm", 1e-10), ("dunmo_glm", 1e-12)]
    info: dict = {}
    for name, tol in cands:
        ad = S.by_name(name)
        ok, _ = S.availability(ad, problem)
        if not ok or not ad.supports(problem):
            continue
        r = probe(ad, problem, grid_f, None, tol, timeout)
        if r.get("status") != "ok":
            log(f"  reference {name} failed: {r.get('status')} {r.get('error', '')}")
            continue
        if problem.convex:
            pr = np.asarray(r["profiled"], dtype=float)
            du = np.asarray(r["dual"], dtype=float)
            best_d = du if best_d is None else np.fmax(best_d, du)
        else:
            pr = np.asarray(r["primal"], dtype=float)
        best_p = pr if best_p is None else np.fmin(best_p, pr)
        used.append(f"{name} tol {tol:g}")
        log(f"  reference {name} tol {tol:g}: first call {r.get('first', float('nan')):.3g} s")
        if problem.convex:
            gap = (best_p - best_d) / tgt
            info = {"certified": int(np.sum(gap <= E.REF_GAP_REL)), "n": len(gap),
                    "max_gap": float(np.nanmax(gap))}
            if info["certified"] == info["n"]:
                break
    if best_p is None:
        return None, "no reference solver available", {}
    ref_f = work / f"{problem.name}.ref.npy"
    np.save(ref_f, best_p)
    how = " and ".join(used)
    if not problem.convex or info.get("certified") == info.get("n"):
        REF_CACHE.mkdir(exist_ok=True)
        dual = best_d if best_d is not None else np.full_like(best_p, np.nan)
        # shared by every run: written under a unique name and renamed into place
        harness.write_new(cache_f, lambda t: np.savez(t, primal=best_p, dual=dual, how=np.array(how)))
    if problem.convex:
        how += (f"; certified at {info['certified']}/{info['n']} λ, worst gap "
                f"{info['max_gap']:.2g}× target (needed ≤ {E.REF_GAP_REL:g})")
    else:
        how += "; best stationary point found, not certified"
    return ref_f, how, info


def _ref_key(problem, lam: np.ndarray, tgt: float) -> str:
    """Names a reference by its problem, grid and target (so by its data): a change of the
    generator or the grid makes a new one."""
    import hashlib
    h = hashlib.sha256(repr((problem.name, problem.kind, problem.n, problem.p, problem.density,
                             problem.seed, float(tgt))).encode() + np.asarray(lam, "<f8").tobytes())
    return h.hexdigest()[:16]


def _load_reference(cache_f: Path, problem, tgt: float):
    """A reference kept from an earlier run: its objectives and the best dual values found
    for them, so its certificate is re-checked here (it holds whatever code produced it)."""
    if not cache_f.exists():
        return None
    z = np.load(cache_f)
    best_p, best_d, how = z["primal"], z["dual"], str(z["how"])
    if not problem.convex:
        return best_p, how + "; best stationary point found, not certified (kept from an earlier run)", {}
    gap = (best_p - best_d) / tgt
    info = {"certified": int(np.sum(gap <= E.REF_GAP_REL)), "n": len(gap),
            "max_gap": float(np.nanmax(gap))}
    if info["certified"] < info["n"]:
        return None
    how += (f"; certified at {info['certified']}/{info['n']} λ, worst gap "
            f"{info['max_gap']:.2g}× target (needed ≤ {E.REF_GAP_REL:g}); kept from an earlier run")
    return best_p, how, info


def _passes(r: dict) -> bool:
    return r.get("status") == "ok"


def search_tol(adapter, problem, work, grid_f, ref_f, start, timeout) -> dict:
    """The loosest tolerance on the half-decade grid at which the path meets the target,
    searched both ways from `start`: looser while it passes, tighter (jumping by the size of
    the miss) while it fails. Returns the probe at that tolerance, with every probe made."""
    tried = []

    def run(t):
        r = probe(adapter, problem, grid_f, ref_f, t, timeout)
        worst = r.get("worst")
        tried.append({"tol": t, "status": r.get("status"), "worst": worst,
                      "gap_worst": r.get("gap_worst"), "first": r.get("first")})
        log(f"  {adapter.name:16s} tol={t:.1e} -> {r.get('status')}"
            + (f" worst={worst:.2g}×target" if worst is not None else "")
            + (f" gap={r['gap_worst']:.2g}×" if r.get("gap_worst") is not None else "")
            + (f" first={r['first']:.3f}s" if r.get("first") else "")
            + (f" [{r.get('error')}]" if r.get("error") else ""))
        for k in ("primal", "profiled", "dual", "traceback"):
            if k in r and (k != "traceback" or r.get("status") == "ok"):
                r.pop(k)
        return r

    t = snap(start)
    r = run(t)
    best = r if _passes(r) else None
    if best is not None:  # loosen
        while len(tried) < MAX_PROBES and t * HALF_DECADE <= adapter.ceiling(problem) * 1.0001:
            r2 = run(snap(t * HALF_DECADE))
            if not _passes(r2):
                break
            t, best = snap(t * HALF_DECADE), r2
    else:  # tighten
        fail_t, last = t, r
        while len(tried) < MAX_PROBES and last.get("status") in ("inaccurate", "error"):
            worst = last.get("worst")
            if last.get("status") == "error" and len(tried) >= 3:
                break
            steps = 1
            if worst is not None and np.isfinite(worst) and worst > 1:
                steps = int(min(8, max(1, math.ceil(2 * math.log10(worst)))))
            elif worst is not None and not np.isfinite(worst):
                steps = 4
            t = snap(fail_t / HALF_DECADE ** steps)
            if t < adapter.tol_floor:
                break
            r2 = run(t)
            if _passes(r2):
                best = r2
                # a jump of several steps: walk back up to the loosest passing point
                while len(tried) < MAX_PROBES and snap(t * HALF_DECADE) < fail_t * 0.999:
                    r3 = run(snap(t * HALF_DECADE))
                    if not _passes(r3):
                        break
                    t, best = snap(t * HALF_DECADE), r3
                break
            # convex: a slow but steady gain (3x -> 1.8x the target) is not a floor, only an
            # error that stays put is
            stall = 0.9 if problem.convex else 0.5
            if (r2.get("status") == "inaccurate" and last.get("worst") is not None
                    and r2.get("worst") > stall * last["worst"]):
                # tightening no longer helps: another stationary point (non-convex) or a
                # solver-side accuracy floor; reported at the looser of the two tolerances
                out = last if (last.get("first") and r2["worst"] >= 0.9 * last["worst"]) else r2
                out["note"] = "error does not shrink with the tolerance"
                out["tried"] = tried
                return out
            fail_t, last = t, r2
        if best is None:
            last["tried"] = tried
            return last
    best["tried"] = tried
    return best


def time_rounds(entries, problem, grid_f, rounds, steady, slow_s, timeout) -> None:
    """Interleaved timing: in each round every solver once, in a fresh process (first call,
    then steady-state calls in the same process); the order rotates between rounds. A solver
    whose first call took over slow_s is timed in the first round only."""
    for k in range(rounds):
        order = entries[k % len(entries):] + entries[:k % len(entries)] if entries else []
        for adapter, r in order:
            first = r.get("first") or 0.0
            if k > 0 and first > slow_s:
                continue
            reps = 1 if first > 30 else (2 if first > 10 else steady)
            job = problem_job(problem, grid_f, None)
            job.update(solver=adapter.name, tol=r["tol"], threads=1, repeats=reps)
            # the first call plus the steady-state calls, with room for a slower round
            rt = run_worker(job, max(timeout, 2.0 * first * (reps + 1) + 60.0))
            entry = {"round": k, "status": rt.get("status")}
            if rt.get("status") == "ok":
                entry.update(first=rt["first"], steady=float(np.median(rt["times"])) if rt.get("times")
                             else None, peak_rss_mb=rt.get("peak_rss_mb"),
                             base_rss_mb=rt.get("base_rss_mb"))
            else:
                entry["error"] = rt.get("error")
            r.setdefault("rounds", []).append(entry)
            log(f"  round {k + 1}: {adapter.name:16s} "
                + (f"first={entry['first']:.3f}s steady={entry['steady'] or float('nan'):.3f}s"
                   if rt.get("status") == "ok" else f"{rt.get('status')} {rt.get('error', '')}"))
        for adapter, r in entries:
            ok = [e for e in r.get("rounds", []) if e.get("status") == "ok"]
            if ok:
                r["first_med"] = float(np.median([e["first"] for e in ok]))
                st = [e["steady"] for e in ok if e.get("steady")]
                r["steady_med"] = float(np.median(st)) if st else None
                r["peak_rss_mb"] = max(e.get("peak_rss_mb") or 0 for e in ok)
                r["base_rss_mb"] = ok[0].get("base_rss_mb")


def versions(adapters) -> dict:
    out = {}
    for a in adapters:
        ok, v = S.availability(a)
        key = a.package.replace("R:", "R ")
        if key not in out:
            out[key] = v if ok else "not installed"
    out["numpy"] = np.__version__
    if "dunmo_glm" in out:
        # BENCH_DUNMO_REV names the commit the imported module was built from when it is not
        # this checkout's (a module on PYTHONPATH built from another commit)
        rev = os.environ.get("BENCH_DUNMO_REV")
        if not rev:
            r = subprocess.run(["git", "-C", str(HERE), "rev-parse", "--short", "HEAD"],
                               capture_output=True, text=True)
            rev = r.stdout.strip() if r.returncode == 0 else ""
        if rev:
            out["dunmo_glm"] += f" ({rev})"
    return out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="small shapes, smoke run")
    ap.add_argument("--only", default="", help="comma-separated problem names (exact) or substrings of them")
    ap.add_argument("--solvers", default="", help="comma-separated solver names")
    ap.add_argument("--rounds", type=int, default=3, help="interleaved timing rounds")
    ap.add_argument("--steady", type=int, default=3,
                    help="calls after the first in each timing process (steady state)")
    ap.add_argument("--slow", type=float, default=60.0,
                    help="a solver whose first call takes longer is timed in one round only")
    ap.add_argument("--threads", action="store_true", help="also run the all-threads table")
    ap.add_argument("--timeout", type=float, default=400.0, help="seconds per worker process")
    ap.add_argument("--merge", nargs="+", default=None, metavar="DIR",
                    help="merge the rows of DIR/results.json (runs of other problems) into "
                         "this results.json, then rewrite the report; runs nothing")
    ap.add_argument("--report-only", action="store_true",
                    help="rewrite results.md and times.png from results.json, run nothing")
    ap.add_argument("--update", action="store_true",
                    help="keep the other rows of an earlier results.json and replace only those run now")
    ap.add_argument("--refs-only", action="store_true",
                    help="only compute (and keep in bench/.refs) the references of the selected "
                         "problems, for a later run; writes no report")
    ap.add_argument("--out", default=None, help="default bench/results (quick: bench/results/quick)")
    args = ap.parse_args()
    if args.out is None:
        args.out = str(HERE / "results" / "quick") if args.quick else str(HERE / "results")

    t_start = time.perf_counter()
    out_dir = Path(args.out)
    if args.merge:
        cur = json.loads((out_dir / "results.json").read_text())
        for d in args.merge:
            other = json.loads((Path(d) / "results.json").read_text())
            for pname, row in other["results"].items():
                if any(r.get("status") not in ("unsupported",) for r in row.values()):
                    cur["results"][pname] = row
            cur.setdefault("threads", {}).update(other.get("threads", {}))
            cur["meta"]["references"].update(other["meta"].get("references", {}))
            cur["meta"].setdefault("problem_load", {}).update(other["meta"].get("problem_load", {}))
            cur["meta"]["wall_min"] += other["meta"].get("wall_min", 0)
            cur["meta"]["merged_parts"] = cur["meta"].get("merged_parts", 1) + 1
            for n in other["meta"].get("notes", []):
                if n not in cur["meta"]["notes"]:
                    cur["meta"]["notes"].append(n)
            tf = Path(d) / "tolerances.json"
            if tf.exists():
                mine = out_dir / "tolerances.json"
                tols = json.loads(mine.read_text()) if mine.exists() else {}
                tols.update(json.loads(tf.read_text()))
                harness.write_new(mine, lambda t: Path(t).write_text(
                    json.dumps(tols, indent=1, sort_keys=True)))
        harness.write_new(out_dir / "results.json", lambda t: Path(t).write_text(
            json.dumps(cur, indent=1, default=str)))
        args.report_only = True
    if args.report_only:
        prev = json.loads((out_dir / "results.json").read_text())
        thr = {tuple(k.split("|")): v for k, v in prev.get("threads", {}).items()}
        names = {n for row in prev["results"].values() for n in row}
        ads = [a for a in S.ADAPTERS if a.default or a.name in names]
        write_report(out_dir, prev["meta"], prev["results"], thr, P.problem_list(args.quick), ads)
        plot(out_dir, prev["results"], P.problem_list(args.quick), ads)
        return
    out_dir.mkdir(parents=True, exist_ok=True)
    # this run's grid and reference files; removed when the run ends
    work_dir = harness.private_dir("bench-run-")
    atexit.register(work_dir.remove)
    work = work_dir.path
    # last run's tolerances are only where the search starts (it moves both ways from there)
    tol_f = out_dir / ("tolerances-quick.json" if args.quick else "tolerances.json")
    tol_cache = json.loads(tol_f.read_text()) if tol_f.exists() else {}

    problems = P.problem_list(args.quick)
    if args.only:
        keys = args.only.split(",")
        names = {pb.name for pb in problems}
        # a full problem name matches only itself; anything else matches as a substring
        problems = [pb for pb in problems
                    if any(k == pb.name if k in names else k in pb.name for k in keys)]
    adapters = [a for a in S.ADAPTERS if a.default]
    if args.solvers:
        wanted = args.solvers.split(",")
        adapters = [a for a in S.ADAPTERS if a.name in wanted]

    meta = {"date": dt.datetime.now(dt.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "cpu": platform.processor() or platform.machine(), "cores": os.cpu_count(),
            "python": platform.python_version(), "quick": args.quick,
            "versions": versions(adapters), "references": {}, "notes": []}
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                meta["cpu"] = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass

    results: dict = {}
    thread_results: dict = {}
    all_problems = P.problem_list(args.quick)
    all_adapters = [a for a in S.ADAPTERS if a.default or a in adapters]
    prev_f = out_dir / "results.json"
    if args.update and prev_f.exists():
        prev = json.loads(prev_f.read_text())
        results = prev["results"]
        thread_results = {tuple(k.split("|")): v for k, v in prev.get("threads", {}).items()}
        meta["notes"] = [n for n in prev["meta"].get("notes", []) if not n.startswith(("runs < 5", "load average"))]
        meta["references"] = prev["meta"].get("references", {})
        meta["problem_load"] = prev["meta"].get("problem_load", {})
        meta["versions"] = {**prev["meta"].get("versions", {}), **meta["versions"]}
        meta["previous_wall_min"] = prev["meta"].get("wall_min", 0) + prev["meta"].get("previous_wall_min", 0)
    meta["load"] = load_note()
    for pb in problems:
        meta.setdefault("problem_load", {})[pb.name] = load_note()
        log(f"problem {pb.name}  [{meta['problem_load'][pb.name]}]")
        data = P.load_problem(pb)
        lam = P.grid(pb, data)
        tgt = E.target(pb, data)
        del data
        grid_f = work / f"{pb.name}.grid.npy"
        np.save(grid_f, lam)
        row = {}
        results[pb.name] = row
        todo = []
        for a in adapters:
            if not a.supports(pb):
                row[a.name] = {"status": "unsupported"}
                continue
            ok, note = S.availability(a, pb)
            if not ok:
                row[a.name] = {"status": "unavailable", "note": note}
                log(f"  {a.name:16s} {note}")
                continue
            todo.append(a)
        if not todo:
            continue
        ref_f, how, _ = reference(pb, work, grid_f, tgt, args.timeout)
        meta["references"][pb.name] = how
        log(f"  reference: {how}")
        if args.refs_only:
            continue
        entries = []
        for a in todo:
            if ref_f is None:
                row[a.name] = {"status": "unavailable", "note": "no reference"}
                continue
            key = f"{pb.name}|{a.name}"
            r = search_tol(a, pb, work, grid_f, ref_f, tol_cache.get(key, a.tol0), args.timeout)
            r["ours"] = a.ours
            row[a.name] = r
            if r.get("status") == "ok":
                tol_cache[key] = r["tol"]
            if r.get("status") == "ok" or (r.get("status") == "inaccurate" and not pb.convex):
                entries.append((a, r))
            harness.write_new(tol_f, lambda t: Path(t).write_text(
                json.dumps(tol_cache, indent=1, sort_keys=True)))
        time_rounds(entries, pb, grid_f, args.rounds, args.steady, args.slow, args.timeout)
        if args.threads and pb.kind in ("lasso", "group_lasso", "sgl") and pb.n > pb.p \
                and pb.n * pb.p <= 10**7:
            for a, r1 in entries:
                # ours is parallel only in the group solvers
                if a.parallel and r1.get("status") == "ok" and (pb.grouped or not a.ours):
                    job = problem_job(pb, grid_f, None)
                    job.update(solver=a.name, tol=r1["tol"], threads=os.cpu_count(), repeats=args.steady)
                    rt = run_worker(job, args.timeout)
                    log(f"  {a.name:16s} all threads -> {rt.get('status')}"
                        + (f" first={rt['first']:.3f}s" if rt.get("first") else ""))
                    thread_results[(pb.name, a.name)] = rt
        # written after every problem, so an interrupted run still leaves its table
        finish(out_dir, meta, results, thread_results, all_problems, all_adapters, args, t_start)


def load_note() -> str:
    """Load average and the number of other busy processes (the machine may be shared)."""
    la = os.getloadavg()
    busy = 0
    try:
        for d in Path("/proc").iterdir():
            if d.name.isdigit():
                try:
                    st = (d / "stat").read_text()
                except OSError:
                    continue
                if st.rsplit(")", 1)[1].split()[0] == "R":
                    busy += 1
    except OSError:
        pass
    return f"load average {la[0]:.1f} / {la[1]:.1f} / {la[2]:.1f} (1/5/15 min), {busy} running processes"


def finish(out_dir, meta, results, thread_results, all_problems, all_adapters, args, t_start):
    meta = json.loads(json.dumps(meta))
    meta["wall_min"] = (time.perf_counter() - t_start) / 60
    meta["load_end"] = load_note()
    meta["notes"] = [n for n in meta["notes"] if not n.startswith(("machine load", "slow solvers"))]
    meta["notes"].append(f"machine load at the start: {meta.get('load')}; at the end: "
                         f"{meta['load_end']} ({os.cpu_count()} cores). Other jobs on the machine "
                         "slow every solver, not always alike; the interleaved rounds and the "
                         "per-round ratios limit, not remove, that noise.")
    meta["notes"].append(f"slow solvers: a first call over {args.slow:g} s is timed in the first "
                         "round only; steady state: 1 further call when the first took over 30 s, "
                         f"2 over 10 s, else {args.steady}.")
    text = json.dumps({"meta": meta, "results": results,
                       "threads": {f"{k[0]}|{k[1]}": v for k, v in thread_results.items()}},
                      indent=1, default=str)
    harness.write_new(out_dir / "results.json", lambda t: Path(t).write_text(text))
    write_report(out_dir, meta, results, thread_results, all_problems, all_adapters)
    plot(out_dir, results, all_problems, all_adapters)
    log(f"wrote {out_dir / 'results.md'} ({meta['wall_min']:.1f} min)")


if __name__ == "__main__":
    main()
