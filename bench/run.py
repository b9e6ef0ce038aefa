"""Runs the benchmark suite: every solver on every problem it supports, at equal accuracy,
one process per (solver, problem, tolerance), and writes bench/results/{results.md,
results.json, times.png}.

    python bench/run.py            # full suite (about 30 min on 8 cores)
    python bench/run.py --quick    # small shapes, a smoke run of a minute or two
    python bench/run.py --only lasso-10000 --solvers dunmo_glm,skglm
"""
from __future__ import annotations

import argparse
import datetime as dt
import json
import os
import platform
import signal
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

import problems as P  # noqa: E402
import solvers as S  # noqa: E402

# Taken before any peer is imported: adelie's import sets OMP_PROC_BIND in os.environ and
# binds the importing process to CPU 0, which every child would inherit (all workers then
# share one core). Workers get this environment and the whole CPU set.
BASE_ENV = dict(os.environ)
ALL_CPUS = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None

THREAD_VARS = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
               "NUMBA_NUM_THREADS", "VECLIB_MAXIMUM_THREADS", "BLIS_NUM_THREADS")
MAX_ATTEMPTS = 5


def worker_env(threads: int) -> dict:
    env = dict(BASE_ENV)
    for v in THREAD_VARS:
        env[v] = str(threads)
    env["PYTHONHASHSEED"] = "0"
    return env


def run_worker(work: Path, job: dict, timeout: float) -> dict:
    job_f = work / f"job-{os.getpid()}-{time.monotonic_ns()}.json"
    out_f = job_f.with_suffix(".out.json")
    job["out"] = str(out_f)
    job_f.write_text(json.dumps(job))
    if ALL_CPUS:  # undo any binding a peer's import left on this process
        os.sched_setaffinity(0, ALL_CPUS)
    # own process group, so a timeout also ends the worker's children (Rscript, path_bench)
    proc = subprocess.Popen([sys.executable, str(HERE / "worker.py"), str(job_f)],
                            env=worker_env(job["threads"]), start_new_session=True)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        return {"status": "timeout", "error": f"no result within {timeout:.0f} s"}
    finally:
        job_f.unlink(missing_ok=True)
    if not out_f.exists():
        return {"status": "error", "error": "worker crashed (no result)"}
    res = json.loads(out_f.read_text())
    out_f.unlink()
    return res


def log(msg: str) -> None:
    print(f"[{dt.datetime.now():%H:%M:%S}] {msg}", flush=True)


def problem_job(problem: P.Problem, grid_f: Path, ref_f: Path | None) -> dict:
    import dataclasses
    return {"problem": dataclasses.asdict(problem), "grid": str(grid_f),
            "ref": str(ref_f) if ref_f else None}


def reference(problem, work, grid_f, timeout) -> tuple[Path | None, str]:
    """High-precision objective per λ for a non-convex problem: the lowest of skglm at
    tol 1e-10 and our solver at tol 1e-12 (whichever are available)."""
    inf_f = work / f"{problem.name}.inf.npy"
    np.save(inf_f, np.full(P.N_LAMBDAS, np.inf))
    best = None
    used = []
    for name, tol in (("skglm", 1e-10), ("dunmo_glm", 1e-12)):
        ad = S.by_name(name)
        ok, _ = S.availability(ad, problem)
        if not ok or not ad.supports(problem):
            continue
        job = problem_job(problem, grid_f, inf_f)
        job.update(solver=name, tol=tol, threads=1, repeats=0)
        r = run_worker(work, job, timeout)
        if r.get("status") != "ok":
            log(f"  reference {name} failed: {r.get('error')}")
            continue
        pr = np.asarray(r["primal"])
        best = pr if best is None else np.minimum(best, pr)
        used.append(f"{name} tol {tol:g}")
    if best is None:
        return None, "no reference solver available"
    ref_f = work / f"{problem.name}.ref.npy"
    np.save(ref_f, best)
    return ref_f, " and ".join(used)


def bench_one(adapter, problem, work, grid_f, ref_f, threads, repeats, tol_cache, timeout):
    key = f"{problem.name}|{adapter.name}"
    tol = tol_cache.get(key)
    if tol is None:  # one step looser than what the same kind needed on other shapes
        seen = [v for k, v in tol_cache.items() if k.split("|")[1] == adapter.name
                and k.split("|")[0].split("-")[0] == problem.kind]
        tol = min(adapter.tol0, 10 * max(seen)) if seen else adapter.tol0
    tried = []
    prev = None
    for _ in range(MAX_ATTEMPTS):
        job = problem_job(problem, grid_f, ref_f)
        job.update(solver=adapter.name, tol=tol, threads=threads, repeats=repeats)
        t0 = time.perf_counter()
        r = run_worker(work, job, timeout)
        r["wall"] = time.perf_counter() - t0
        worst = r.get("worst")
        tried.append((tol, worst))
        log(f"  {adapter.name:14s} tol={tol:.1e} -> {r.get('status')}"
            + (f" worst={worst:.2g}xtarget" if worst is not None else "")
            + (f" median={np.median(r['times']):.3f}s" if r.get("times") else "")
            + (f" [{r.get('error')}]" if r.get("error") else ""))
        if r.get("status") != "inaccurate":
            break
        if len(tried) >= 2 and tried[-2][1] and worst > 0.5 * tried[-2][1]:
            # tightening no longer helps: a different stationary point (non-convex) or a
            # solver-side accuracy floor; report as inaccurate, at the looser of the two
            # tolerances that reached this error (the tighter one only costs time)
            if prev is not None and prev.get("times") and worst >= 0.9 * tried[-2][1]:
                r = prev
            r["note"] = "error does not shrink with the tolerance"
            break
        prev = r
        factor = min(1e4, max(10.0, 2.0 * worst)) if np.isfinite(worst) else 100.0
        tol = tol / factor
        if tol < adapter.tol_floor:
            break
    r["tried"] = tried
    r.pop("primal", None)
    r.pop("traceback", None) if r.get("status") == "ok" else None
    if r.get("status") == "ok" and threads == 1:
        tol_cache[key] = r["tol"]
    return r


def fmt_s(t: float) -> str:
    return f"{t:.3g} s" if t >= 0.01 else f"{t * 1e3:.3g} ms"


def mb(v) -> str:
    return "" if v is None else f"{v:.0f} MB"


def median_time(r: dict | None) -> float | None:
    if r and r.get("status") in ("ok", "inaccurate") and r.get("times"):
        return float(np.median(r["times"]))
    return None


def cell(r: dict, ours_t: float | None) -> str:
    st = r.get("status")
    if st == "ok":
        t = median_time(r)
        s = fmt_s(t)
        if ours_t and not r.get("ours"):
            s += f" (×{t / ours_t:.2f})"
        return s
    if st == "inaccurate":
        t = median_time(r)
        if t:  # non-convex: timed at another stationary point
            s = fmt_s(t)
            if ours_t and not r.get("ours"):
                s += f" (×{t / ours_t:.2f})"
            return s + f" † {r.get('worst', float('nan')):.2g}×"
        return f"inaccurate ({r.get('worst', float('nan')):.1e}×target)"
    return {"unavailable": r.get("note", "n/a"), "timeout": "timeout (> 400 s)",
            "unfinished": "not finished in time"}.get(st, "error")


# (problem kinds, peer, required peer-time / our-time)
TARGETS = [
    (("lasso", "enet"), "glmnet (R)", 2.0),
    (("lasso", "enet"), "sklearn", 1.5),
    (("lasso", "enet"), "sklearn+Gram", 1.5),
    (("lasso", "enet"), "skglm", 1.5),
    (("lasso", "enet"), "celer", 1.5),
    (("mcp", "scad"), "skglm", 2.0),
    (("group_lasso",), "skglm group", 2.0),
    (("group_lasso",), "adelie", 1 / 1.2),
    (("sparse_lasso",), "glmnet (R)", 1.5),
    (("sparse_lasso",), "skglm", 1.5),
]


def targets_section(results: dict, problems) -> list[str]:
    lines = ["## Targets", "", "Peer time / our time, one thread, equal accuracy (required → measured).", "",
             "| problem | peer | required | measured | met |", "|---|---|---|---|---|"]
    for kinds, peer, need in TARGETS:
        for pb in problems:
            if pb.kind not in kinds:
                continue
            row = results.get(pb.name, {})
            ours, theirs = median_time(row.get("dunmo_glm")), median_time(row.get(peer))
            peer_row = row.get(peer) or {}
            if ours and theirs:
                ratio = theirs / ours
                got, met = f"{ratio:.2f}×", "yes" if ratio >= need else "no"
            elif ours and peer_row.get("status") == "timeout":
                # the peer ran out of time: its time is at least the limit
                limit = float(peer_row.get("error", "").split("within ")[-1].split(" s")[0] or "nan")
                ratio = limit / ours
                got = f"> {ratio:.2f}× (timeout)"
                met = "yes" if ratio >= need else "-"
            else:
                got, met = "not measured", "-"
            need_s = f"≥ {need:.2f}×" if need >= 1 else f"≥ {need:.2f}× (within {1 / need:.1f}×)"
            lines.append(f"| {pb.name} | {peer} | {need_s} | {got} | {met} |")
    return lines + [""]


def write_report(out_dir: Path, meta: dict, results: dict, thread_results: dict, problems,
                 adapters) -> None:
    lines = [f"# Benchmark results{' (quick)' if meta['quick'] else ''}", ""]
    lines += [f"Run {meta['date']} on {meta['cpu']} ({meta['cores']} cores), Python {meta['python']}.",
              "Versions: " + ", ".join(f"{k} {v}" for k, v in meta["versions"].items()) + ".", "",
              "Median wall time of the whole 100-λ path (λ_max down to 0.01·λ_max, the same grid "
              "passed to every solver), one thread for everyone, at equal accuracy: every λ of the "
              "returned path meets duality gap ≤ 1e-6·‖y‖²/(2n) (convex) or objective "
              "suboptimality ≤ the same bound against a high-precision reference (MCP, SCAD). "
              "(×r) is the peer's time over ours: r > 1 means we are faster. See README.md for "
              "the method.", ""]
    cols = [a.name for a in adapters]
    lines.append("| problem | " + " | ".join(cols) + " |")
    lines.append("|---|" + "---|" * len(cols))
    for pb in problems:
        row = results.get(pb.name, {})
        ours_t = median_time(row.get("dunmo_glm"))
        cells = []
        for a in adapters:
            r = row.get(a.name)
            cells.append("" if r is None else ("—" if r.get("status") == "unsupported" else cell(r, ours_t)))
        lines.append(f"| {pb.name} | " + " | ".join(cells) + " |")
    lines += ["", "— : the solver has no such problem. † k×: the path missed the accuracy "
              "target by the factor k at its worst λ however far its tolerance was tightened; "
              "for MCP/SCAD this is a different (higher-objective) stationary point than the "
              "reference's on some λ, timed anyway.", ""]

    lines += targets_section(results, problems)
    if thread_results:
        lines += ["## All threads", "", f"Solvers with a parallel mode, {meta['cores']} threads "
                  "(BLAS/OpenMP variables set to the core count), same tolerance as the one-thread run.", "",
                  "| problem | solver | 1 thread | all threads | speed-up |", "|---|---|---|---|---|"]
        for (pname, sname), r in sorted(thread_results.items()):
            t1 = median_time(results.get(pname, {}).get(sname))
            tn = median_time(r)
            lines.append(f"| {pname} | {sname} | {fmt_s(t1) if t1 else '-'} | "
                         f"{fmt_s(tn) if tn else r.get('status')} | "
                         f"{(t1 / tn):.2f}× |" if (t1 and tn) else
                         f"| {pname} | {sname} | {fmt_s(t1) if t1 else '-'} | "
                         f"{fmt_s(tn) if tn else r.get('status')} | - |")
        lines.append("")

    lines += ["## Details", "", "tol: the solver's own tolerance at which every λ met the target "
              "(tightened from its first value until it did); worst: max over λ of error/target; "
              "warm-up: first call minus the median (JIT compilation for numba-based solvers); "
              "peak RSS: the solver process's high-water mark (ru_maxrss), data: RSS with the data "
              "loaded, before the first call.", "",
              "| problem | solver | status | tol | runs | median | min | warm-up | worst | peak RSS | data |",
              "|---|---|---|---|---|---|---|---|---|---|---|"]
    for pb in problems:
        for a in adapters:
            r = results.get(pb.name, {}).get(a.name)
            if r is None or r.get("status") == "unsupported":
                continue
            st = r.get("status")
            if st == "unavailable":
                lines.append(f"| {pb.name} | {a.name} | {r.get('note')} | | | | | | | | |")
                continue
            t = median_time(r)
            times = r.get("times") or []
            worst = r.get("worst")
            lines.append(
                f"| {pb.name} | {a.name} | {st}{(': ' + r['error']) if r.get('error') else ''} | "
                f"{r.get('tol', float('nan')):.1e} | {len(times)} | {fmt_s(t) if t else ''} | "
                f"{fmt_s(min(times)) if times else ''} | "
                f"{fmt_s(max(0.0, r['first'] - t)) if (t and r.get('first')) else ''} | "
                f"{'' if worst is None else format(worst, '.2g')} | "
                f"{mb(r.get('peak_rss_mb'))} | {mb(r.get('base_rss_mb'))} |")
    lines.append("")
    if meta.get("references"):
        lines += ["Non-convex references: " + "; ".join(f"{k}: {v}" for k, v in meta["references"].items()), ""]
    if meta.get("notes"):
        lines += ["Notes:", ""] + [f"- {n}" for n in meta["notes"]] + [""]
    lines += [f"Suite wall time: {meta['wall_min'] + meta.get('previous_wall_min', 0):.1f} min"
              + (" (over several --update runs)" if meta.get("previous_wall_min") else "")
              + (f" (summed over {meta['merged_parts']} runs made side by side and merged)"
                 if meta.get("merged_parts") else "") + ".", ""]
    (out_dir / "results.md").write_text("\n".join(lines))


def plot(out_dir: Path, results: dict, problems, adapters) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker
    pbs = [pb for pb in problems if any(median_time(r) for r in results.get(pb.name, {}).values())]
    if not pbs:
        return
    ncol = 4
    nrow = (len(pbs) + ncol - 1) // ncol
    fig, axes = plt.subplots(nrow, ncol, figsize=(4.2 * ncol, 2.6 * nrow), squeeze=False)
    colors = {a.name: f"C{i}" for i, a in enumerate(adapters)}
    for ax, pb in zip(axes.flat, pbs):
        names, vals = [], []
        for a in adapters:
            t = median_time(results.get(pb.name, {}).get(a.name))
            if t:
                names.append(a.name)
                vals.append(t)
        ax.barh(range(len(vals)), vals, color=[colors[n] for n in names])
        ax.set_yticks(range(len(vals)), names, fontsize=7)
        ax.invert_yaxis()
        ax.set_xscale("log")
        ax.set_xlim(min(vals) / 3, max(vals) * 1.5)  # bars start well left of the shortest
        ax.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
        ax.set_title(pb.name, fontsize=9)
        ax.tick_params(axis="x", labelsize=7)
    for ax in list(axes.flat)[len(pbs):]:
        ax.axis("off")
    fig.suptitle("Path time, one thread, equal accuracy (s, log scale; lower is better)", fontsize=11)
    fig.tight_layout()
    fig.savefig(out_dir / "times.png", dpi=110)


def versions(adapters) -> dict:
    out = {}
    for a in adapters:
        ok, v = S.availability(a)
        key = a.package.replace("R:", "R ")
        if key not in out:
            out[key] = v if ok else "not installed"
    out["numpy"] = np.__version__
    return out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="small shapes, smoke run")
    ap.add_argument("--only", default="", help="comma-separated problem names (exact) or substrings of them")
    ap.add_argument("--solvers", default="", help="comma-separated solver names")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--no-threads", action="store_true", help="skip the all-threads table")
    ap.add_argument("--timeout", type=float, default=400.0, help="seconds per worker process")
    ap.add_argument("--merge", nargs="+", default=None, metavar="DIR",
                    help="merge the rows of DIR/results.json (runs of other problems) into "
                         "this results.json, then rewrite the report; runs nothing")
    ap.add_argument("--report-only", action="store_true",
                    help="rewrite results.md and times.png from results.json, run nothing")
    ap.add_argument("--update", action="store_true",
                    help="keep the other rows of an earlier results.json and replace only those run now")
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
                mine.write_text(json.dumps(tols, indent=1, sort_keys=True))
        (out_dir / "results.json").write_text(json.dumps(cur, indent=1, default=str))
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
    work = HERE / ".work"
    work.mkdir(exist_ok=True)
    tol_f = out_dir / ("tolerances-quick.json" if args.quick else "tolerances.json")
    tol_cache = json.loads(tol_f.read_text()) if tol_f.exists() else {}
    if not args.quick and (out_dir / "quick" / "tolerances-quick.json").exists():
        # the quick run's tolerances seed the kinds the full run has not seen yet
        quick = json.loads((out_dir / "quick" / "tolerances-quick.json").read_text())
        for k, v in quick.items():
            pb_kind = k.split("|")[0].split("-")[0]
            tol_cache.setdefault(f"{pb_kind}-quick|{k.split('|')[1]}", v)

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
        meta["versions"] = {**prev["meta"].get("versions", {}), **meta["versions"]}
        meta["previous_wall_min"] = prev["meta"].get("wall_min", 0) + prev["meta"].get("previous_wall_min", 0)
    for pb in problems:
        log(f"problem {pb.name}")
        data = P.load(pb)
        lam = P.grid(pb, data["x"], data["y"])
        del data
        grid_f = work / f"{pb.name}.grid.npy"
        np.save(grid_f, lam)
        ref_f = None
        if not pb.convex:
            ref_f, how = reference(pb, work, grid_f, args.timeout)
            meta["references"][pb.name] = how
        row = results.setdefault(pb.name, {})
        for a in adapters:
            if not a.supports(pb):
                row[a.name] = {"status": "unsupported"}
                continue
            ok, note = S.availability(a, pb)
            if not ok:
                row[a.name] = {"status": "unavailable", "note": note}
                log(f"  {a.name:14s} {note}")
                continue
            if not pb.convex and ref_f is None:
                row[a.name] = {"status": "unavailable", "note": "no reference"}
                continue
            r = bench_one(a, pb, work, grid_f, ref_f, 1, args.repeats, tol_cache, args.timeout)
            r["ours"] = a.ours
            row[a.name] = r
            tol_f.write_text(json.dumps(tol_cache, indent=1, sort_keys=True))
        if not args.no_threads and pb.kind in ("lasso", "group_lasso", "sgl") and pb.n > pb.p \
                and pb.n * pb.p <= 10**7:
            for a in adapters:
                r1 = row.get(a.name, {})
                # ours is parallel only in the group solvers
                if a.parallel and r1.get("status") == "ok" and (pb.grouped or not a.ours):
                    job = problem_job(pb, grid_f, ref_f)
                    job.update(solver=a.name, tol=r1["tol"], threads=os.cpu_count(), repeats=args.repeats)
                    rt = run_worker(work, job, args.timeout)
                    rt.pop("primal", None)
                    log(f"  {a.name:14s} all threads -> {rt.get('status')}"
                        + (f" median={np.median(rt['times']):.3f}s" if rt.get("times") else ""))
                    thread_results[(pb.name, a.name)] = rt
        for f in work.glob(f"{pb.name}.*"):
            f.unlink()
        # written after every problem, so an interrupted run still leaves its table
        finish(out_dir, meta, results, thread_results, all_problems, all_adapters, args, t_start)


def finish(out_dir, meta, results, thread_results, all_problems, all_adapters, args, t_start):
    meta = json.loads(json.dumps(meta))
    meta["wall_min"] = (time.perf_counter() - t_start) / 60
    meta["notes"].append(f"load average at the end of the run: {os.getloadavg()[0]:.1f} "
                         f"on {os.cpu_count()} cores (other jobs on the machine inflate the times "
                         "of every solver alike only if the load stays below the core count).")
    if any(len(r.get("times") or []) < args.repeats for row in results.values() for r in row.values()
           if r.get("status") == "ok"):
        meta["notes"].append("runs < 5: a single path over 10 s gets 3 timed runs and over 30 s one, "
                             "to keep the suite within its time budget.")
    (out_dir / "results.json").write_text(json.dumps(
        {"meta": meta, "results": results,
         "threads": {f"{k[0]}|{k[1]}": v for k, v in thread_results.items()}}, indent=1, default=str))
    write_report(out_dir, meta, results, thread_results, all_problems, all_adapters)
    plot(out_dir, results, all_problems, all_adapters)
    log(f"wrote {out_dir / 'results.md'} ({meta['wall_min']:.1f} min)")


if __name__ == "__main__":
    main()
