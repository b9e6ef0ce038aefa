"""The benchmark page's GLM sections in one run, at equal accuracy:

- GLM group-lasso paths (logistic, Poisson, Cox; contiguous groups of k columns, unit group
  weights) on AR(1) designs with standardized columns, ours on dense and on CSC storage of
  the same values, against adelie's grpnet with the same family, λ and penalty
  (group_paths.glm_fit / adelie_fit);
- the tall lassos (Poisson, multinomial with 3 classes, Cox at n x 100; tall_glm.fit_case)
  against R glmnet (glmnet_glm_fit.R; multinomial grouped).

    python bench/glm_page.py [--group FAMILY:N:P:K[:DAYS] ...] [--tall FAMILY:N[:DAYS] ...] [--rounds R]
                             [--jobs J] [--out FILE.json]
    python bench/glm_page.py --md FILE.json [--before FILE.json]   # the page's tables

Method (as bench/README.md): one λ grid per case, 100 values from λ_max at the null model
(intercept fitted; Cox none) down to 0.01 λ_max, passed to every solver. Reference: the lowest
profiled objective per λ of tight runs of ours and the peer, certified where it is within
1e-3 of the target of the best dual value found (cached in bench/.refs/). Each solver runs at
the loosest tolerance of the half-decade grid (1e-1 .. 1e-14) at which the objective at every
λ is within 1e-6 of the null objective of the reference, searched both ways from the last
run's value (results/glm_page_tols.json); ours: tol = outer_tol, adelie: tol = irls_tol,
glmnet: thresh. Then interleaved rounds, every solver once per round in a fresh process (the
order rotates), J processes at a time; the time is the CPU of the call alone (ours and adelie:
the worker's clock around the call; glmnet: proc.time() in R around glmnet()), one thread.
Ratios: median over the rounds of peer / ours within a round.
"""
from __future__ import annotations

import argparse
import concurrent.futures as cf
import hashlib
import json
import math
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import external  # noqa: E402
import glm_compare  # noqa: E402
import group_paths  # noqa: E402
import harness  # noqa: E402
import maths  # noqa: E402
import tall_glm  # noqa: E402

# taken before anything imports a peer (adelie's import binds the process to CPU 0)
ENV = harness.thread_env(1)
TARGET_REL = 1e-6
REF_GAP_REL = 1e-3
GRID = [10.0 ** (-k / 2) for k in range(2, 29)]  # 1e-1 .. 1e-14, loosest first
TOL0 = {"ours": 1e-4, "ours csc": 1e-4, "adelie": 1e-7, "glmnet": 1e-7}
REF_TOL = {"ours": 1e-10, "adelie": 1e-11, "glmnet": 1e-13}
MAX_PROBES = 10
HAVE_GLMNET = external.r_package_available("glmnet")
TIMEOUT = 900.0
TOLS_FILE = HERE / "results" / "glm_page_tols.json"
REF_DIR = Path(os.environ.get("BENCH_REF_DIR", HERE / ".refs"))
GROUP_CASES = [f"{f}:2000:512:{k}" for f in ("logistic", "poisson", "cox")
               for k in (1, 2, 8, 32, 64)]
TALL_CASES = [f"{f}:{n}" for f in ("poisson", "multinomial", "cox") for n in (10000, 100000)]


def log(msg: str) -> None:
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


# ----------------------------------------------------------------------------- cases


class Case:
    """One problem: its data (for the λ grid, the target and glmnet's files), solvers and
    how each is run."""

    def __init__(self, kind: str, recipe: str, work: Path):
        self.kind, self.recipe = kind, recipe
        parts = recipe.split(":")
        self.family = parts[0]
        if kind == "group":
            self.n, self.p, self.k = (int(v) for v in parts[1:4])
            # (Cox: FAMILY:N:P:K:DAYS for times in whole days, the median being DAYS of them)
            self.tie_days = int(parts[4]) if len(parts) > 4 else None
            x, y, extra = group_paths._glm_data(self.family, self.n, self.p,
                                                tie_days=self.tie_days)
            self.name = f"{self.family} group {self.n}x{self.p} k={self.k}" + (
                f" in days (median {self.tie_days})" if self.tie_days else "")
            self.solvers = ["ours", "ours csc", "adelie"]
        else:
            self.n, self.p, self.k = int(parts[1]), tall_glm.P, 1
            # (Cox: FAMILY:N:DAYS for times in whole days, the median being DAYS of them)
            self.tie_days = int(parts[2]) if len(parts) > 2 else None
            x, y, extra = tall_glm._data(self.family, self.n, self.tie_days)
            self.name = f"{self.family} lasso {self.n}x{self.p}" + (
                f" in days (median {self.tie_days})" if self.tie_days else "")
            self.solvers = ["ours", "glmnet"] if HAVE_GLMNET[0] else ["ours"]
        self.peer = self.solvers[-1] if len(self.solvers) > 1 else None
        self.x, self.y, self.extra = x, y, extra
        self.d = group_paths.glm_data_dict(self.family, y, extra)
        g = maths.null_gradient(self.family, x, self.d)
        if g.ndim == 2:
            lmax = float(np.linalg.norm(g, axis=1).max())
        else:
            lmax = float(np.linalg.norm(g.reshape(-1, self.k), axis=1).max())
        self.lambdas = lmax * np.geomspace(1.0, 0.01, 100)
        self.target = TARGET_REL * maths.null_objective(self.family, self.d)
        if self.peer == "glmnet":
            self.dir = work / recipe.replace(":", "-")
            self.dir.mkdir()
            np.asfortranarray(x).ravel(order="F").tofile(self.dir / "x.f64")
            (y if extra is None else np.concatenate([y, extra])).tofile(self.dir / "y.f64")
            self.lambdas.tofile(self.dir / "lambda.f64")

    def key(self) -> str:
        h = hashlib.sha1(np.round(self.lambdas, 12).tobytes()).hexdigest()[:10]
        return f"glm_page-{self.recipe.replace(':', '-')}-{h}"

    def run(self, solver: str, tol: float, objectives: bool, duals: bool = False) -> dict:
        """One fit in a fresh process: {"cpu", and with objectives "primal" (+ "profiled",
        "dual")}, or {"error"}."""
        lam = self.lambdas.tolist()
        if solver == "glmnet":
            return self._glmnet(tol, objectives, duals)
        if self.kind == "group" and solver == "adelie":
            args = ("group_paths", "adelie_fit",
                    dict(family=self.family, n=self.n, p=self.p, k=self.k, lambdas=lam, tol=tol,
                         objectives=objectives, duals=duals, tie_days=self.tie_days))
        elif self.kind == "group":
            args = ("group_paths", "glm_fit",
                    dict(family=self.family, n=self.n, p=self.p, k=self.k,
                         form="csc" if solver == "ours csc" else "dense", tol=tol,
                         lambdas=lam, objectives=objectives, duals=duals,
                         tie_days=self.tie_days))
        else:
            args = ("tall_glm", "fit_case",
                    dict(family=self.family, n=self.n, tol=tol, lambdas=lam, duals=duals,
                         tie_days=self.tie_days))
        res, fin = harness.call_fresh(*args, env=ENV, timeout=TIMEOUT)
        if res is None:
            return {"error": fin.error()}
        if "n_lambdas" in res and res["n_lambdas"] != len(lam):
            return {"error": f"{res['n_lambdas']} of {len(lam)} λ returned"}
        return res

    def _glmnet(self, tol, objectives, duals) -> dict:
        # each run in its own folder: rounds run side by side write the same file names
        with harness.private_dir("glmnet-", base=self.dir) as d:
            for f in ("y.f64", "lambda.f64"):
                os.symlink(self.dir / f, d / f)
            run = glm_compare.Run(d, self.family, self.n, self.p)
            run.xarg = str(self.dir / "x.f64")
            try:
                path, st = glm_compare.run_glmnet(run, tol)
            except SystemExit as e:
                return {"error": str(e)}
        out = {"cpu": st["first_cpu"], "wall": st["first"]}
        if objectives:
            L, p = len(self.lambdas), self.p
            if self.family == "multinomial":
                B = path.reshape(L, p + 1, -1)
                coefs, icpts = B[:, :p].reshape(L, -1), B[:, p]
            else:
                B = path.reshape(L, p + 1)
                coefs, icpts = B[:, 1:], B[:, 0]
            acc = maths.glm_path_objectives(self.family, self.x, self.d, self.lambdas, coefs,
                                            None if self.family == "cox" else icpts, 1, duals)
            out.update({k: v.tolist() for k, v in acc.items()})
        return out


# ----------------------------------------------------------------------------- reference


def reference(case: Case) -> dict:
    """The lowest profiled objective per λ of tight runs of ours and the peer, and how many λ
    its best dual bound certifies; cached per case and λ grid."""
    f = REF_DIR / f"{case.key()}.json"
    if f.exists():
        ref = json.loads(f.read_text())
        if np.allclose(ref["lambdas"], case.lambdas, rtol=1e-12, atol=0):
            log(f"{case.name}: reference from {f.name}, {ref['certified']}/100 certified")
            return ref
    best = np.full(len(case.lambdas), np.inf)
    dual = np.full(len(case.lambdas), -np.inf)
    runs = {}
    for solver in ("ours", case.peer) if case.peer else ("ours",):
        r = case.run(solver, REF_TOL[solver if solver != "ours csc" else "ours"], True, True)
        if "error" in r:
            log(f"{case.name}: reference run of {solver} failed: {r['error']}")
            continue
        prof = np.where(np.isnan(r["profiled"]), r["primal"], r["profiled"])
        best = np.minimum(best, prof)
        dual = np.maximum(dual, np.nan_to_num(np.asarray(r["dual"], float), nan=-np.inf))
        runs[solver] = r["cpu"]
    certified = int(np.sum(best - dual <= REF_GAP_REL * case.target))
    ref = {"lambdas": case.lambdas.tolist(), "objective": best.tolist(), "dual": dual.tolist(),
           "certified": certified, "runs_cpu": runs, "target": case.target}
    if np.all(np.isfinite(best)):
        REF_DIR.mkdir(exist_ok=True)
        harness.write_new(f, lambda t: Path(t).write_text(json.dumps(ref)))
    log(f"{case.name}: reference {certified}/100 λ certified (tight runs {runs})")
    return ref


# ----------------------------------------------------------------------------- tolerance


def search(case: Case, solver: str, ref: np.ndarray, t0: float) -> dict:
    """The loosest passing tolerance of GRID, searched both ways from t0: looser while it
    passes, tighter (by as many half-decades as the miss is large) while it fails."""
    i = min(range(len(GRID)), key=lambda j: abs(math.log(GRID[j] / t0)))
    probes, passed, failed = [], set(), set()
    while len(probes) < MAX_PROBES:
        r = case.run(solver, GRID[i], True)
        sub = (float(np.max(np.asarray(r["primal"], float) - ref)) if "error" not in r
               else math.inf)
        if not np.isfinite(sub):
            sub = math.inf
        probes.append({"tol": GRID[i], "sub": sub, "cpu": r.get("cpu"), "error": r.get("error")})
        if sub <= case.target:
            passed.add(i)
            if i == 0 or i - 1 in failed:
                break
            i -= 1
        else:
            failed.add(i)
            if i + 1 in passed:
                i += 1
                break
            miss = max(1, math.ceil(2 * math.log10(sub / case.target))) if sub < math.inf else 1
            i = min(len(GRID) - 1, i + miss) if i < len(GRID) - 1 else None
            if i is None or i in failed:
                break
    tol = GRID[min(passed)] if passed else None
    seen = ", ".join("{:.0e}: {:.2g}".format(q["tol"], q["sub"] / case.target) for q in probes)
    log(f"{case.name} {solver}: tol {tol} (suboptimality / target at {seen})")
    return {"tol": tol, "probes": probes}


def prepare(case: Case, tols0: dict) -> dict:
    ref = reference(case)
    obj = np.asarray(ref["objective"])
    out = {"certified": ref["certified"], "target": case.target, "solvers": {}}
    for s in case.solvers:
        out["solvers"][s] = search(case, s, obj, tols0.get(f"{case.recipe}|{s}", TOL0[s]))
    return out


# ----------------------------------------------------------------------------- the run


def machine() -> dict:
    la = Path("/proc/loadavg").read_text().split()
    return {"loadavg": [float(v) for v in la[:3]], "running": la[3],
            "time": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())}


def versions() -> dict:
    def out(cmd):
        try:
            return subprocess.run(cmd, capture_output=True, text=True, timeout=120,
                                  cwd=HERE).stdout.strip()
        except Exception as e:  # noqa: BLE001
            return f"? ({type(e).__name__})"
    return {"commit": out(["git", "rev-parse", "--short", "HEAD"]),
            "dirty": bool(out(["git", "status", "--porcelain", "--", "../core", "../python"])),
            "adelie": out([sys.executable, "-c", "import adelie; print(adelie.__version__)"]),
            "glmnet": out(["Rscript", "-e", "cat(format(packageVersion('glmnet')))"])}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--group", nargs="*", default=GROUP_CASES)
    ap.add_argument("--tall", nargs="*", default=TALL_CASES)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--out", default=None)
    ap.add_argument("--md", default=None, help="print the tables of a result file and stop")
    ap.add_argument("--before", default=None,
                    help="with --md: a run of another build, whose times of ours are added")
    a = ap.parse_args()
    if a.md:
        before = json.loads(Path(a.before).read_text()) if a.before else None
        print(markdown(json.loads(Path(a.md).read_text()), before))
        return
    res = {"start": machine(), "versions": versions(), "rounds": a.rounds, "jobs": a.jobs,
           "cases": {}}
    tols0 = json.loads(TOLS_FILE.read_text()) if TOLS_FILE.exists() else {}
    with harness.private_dir("glm-page-") as work:
        cases = [Case("group", s, work) for s in a.group] + [Case("tall", s, work) for s in a.tall]
        # the longest cases first, so the pool ends evenly
        order = sorted(cases, key=lambda c: -(c.n * c.p * (4 if c.family == "cox" else 1)))
        with cf.ThreadPoolExecutor(a.jobs) as pool:
            prep = dict(zip([c.name for c in order],
                            pool.map(lambda c: prepare(c, tols0), order)))
        res["after_search"] = machine()
        jobs = [(c, s) for c in cases for s in c.solvers
                if prep[c.name]["solvers"][s]["tol"] is not None]
        times = {(c.name, s): [None] * a.rounds for c, s in jobs}
        with cf.ThreadPoolExecutor(a.jobs) as pool:
            futs = {}
            for r in range(a.rounds):
                shift = (r * len(jobs)) // max(a.rounds, 1)
                for c, s in jobs[shift:] + jobs[:shift]:
                    tol = prep[c.name]["solvers"][s]["tol"]
                    futs[pool.submit(c.run, s, tol, False)] = (c, s, r)
            for fut in cf.as_completed(futs):
                c, s, r = futs[fut]
                out = fut.result()
                times[(c.name, s)][r] = out.get("cpu")
                log(f"round {r} {c.name} {s}: "
                    + (f"{out['cpu']:.3f} s" if "cpu" in out else out["error"]))
    res["end"] = machine()
    for c in cases:
        e = prep[c.name]
        for s in c.solvers:
            e["solvers"][s]["cpu"] = times.get((c.name, s), [])
        res["cases"][c.name] = {"kind": c.kind, "recipe": c.recipe, **e}
    new_tols = dict(tols0)
    for c in cases:
        for s, v in prep[c.name]["solvers"].items():
            if v["tol"] is not None:
                new_tols[f"{c.recipe}|{s}"] = v["tol"]
    harness.write_new(TOLS_FILE, lambda t: Path(t).write_text(
        json.dumps(dict(sorted(new_tols.items())), indent=1)))
    if a.out:
        harness.write_new(a.out, lambda t: Path(t).write_text(json.dumps(res, indent=1)))
    print(markdown(res))


# ----------------------------------------------------------------------------- tables


def _fmt(t: float | None) -> str:
    if t is None:
        return "—"
    return f"{t:.3g} s" if t < 100 else f"{t:.0f} s"


def _median(v):
    v = [t for t in v if t is not None]
    return float(np.median(v)) if v else None


def _ratio(num, den):
    """Median over the rounds of num / den within a round."""
    r = [a / b for a, b in zip(num, den) if a is not None and b is not None and b > 0]
    return float(np.median(r)) if r else None


def _cell(s: dict, ours: dict | None = None) -> str:
    if s["tol"] is None:
        return "no tolerance passes"
    t = f"{_fmt(_median(s['cpu']))} ({s['tol']:.0e})"
    if ours is not None:
        r = _ratio(s["cpu"], ours["cpu"])
        t += f" ×{r:.2f}" if r is not None else ""
    return t


def markdown(res: dict, before: dict | None = None) -> str:
    """The tables of a run; `before`: a run of another build, its medians of ours beside."""
    group = [(k, v) for k, v in res["cases"].items() if v["kind"] == "group"]
    tall = [(k, v) for k, v in res["cases"].items() if v["kind"] == "tall"]

    def prior(name, solver):
        if before is None:
            return ""
        s = before["cases"].get(name, {}).get("solvers", {}).get(solver)
        return f" {_cell(s)} |" if s else " — |"

    head = f" ours at {before['versions']['commit']} |" if before else ""
    lines = []
    if group:
        lines += ["| family | group size | ours dense | ours CSC (×: dense / CSC) | adelie "
                  "(×: adelie / ours dense) | adelie / ours CSC | λ certified |"
                  + (head.replace("ours", "ours dense") + head.replace("ours", "ours CSC")
                     if before else ""),
                  "|---|---|---|---|---|---|---|" + ("---|---|" if before else "")]
        for name, v in group:
            s = v["solvers"]
            fam, k = v["recipe"].split(":")[0], v["recipe"].split(":")[3]
            csc = s["ours csc"]
            ccell = _cell(csc)
            r = _ratio(s["ours"]["cpu"], csc["cpu"]) if csc["tol"] else None
            ccell += f" ×{r:.2f}" if r is not None else ""
            rc = _ratio(s["adelie"]["cpu"], csc["cpu"]) if csc["tol"] and s["adelie"]["tol"] \
                else None
            lines.append(f"| {fam} | {k} | {_cell(s['ours'])} | {ccell} | "
                         f"{_cell(s['adelie'], s['ours'])} | "
                         f"{'—' if rc is None else f'×{rc:.2f}'} | {v['certified']}/100 |"
                         + prior(name, "ours") + prior(name, "ours csc"))
    if tall:
        lines += ["", "| problem | ours | glmnet (R) (×: glmnet / ours) | λ certified |" + head,
                  "|---|---|---|---|" + ("---|" if before else "")]
        for name, v in tall:
            s = v["solvers"]
            peer = (_cell(s["glmnet"], s["ours"]) if "glmnet" in s
                    else "not installed")
            lines.append(f"| {name} | {_cell(s['ours'])} | {peer} | "
                         f"{v['certified']}/100 |" + prior(name, "ours"))
    return "\n".join(lines)


if __name__ == "__main__":
    main()
