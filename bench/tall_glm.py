"""Tall GLM lassos through the Python entries: Poisson and Cox lassos (group lasso with one
column per group) and the multinomial lasso, n = 10 000 - 100 000 rows by p = 100 columns, at
the default options. Every fit runs in a fresh interpreter; the CPU time is that of the call
alone (the data is generated before the clock starts). The result keeps each lambda's objective
(loss + penalty, on the caller's scale), so two builds can be compared for speed and accuracy.

    python bench/tall_glm.py [--cases poisson:100000 cox:10000 cox:5000x500 ...] [--rounds R]
        [--out F.json] [--tie-days D] [--ties breslow|efron]
    python bench/tall_glm.py --compare BEFORE.json AFTER.json

Data: AR(1) columns (rho 0.5), standardized; the responses of datagen.glm_compare_data (1% of
the coefficients nonzero, at least 5; Poisson with an offset; Cox with 30% censoring;
multinomial with 3 classes).
"""
from __future__ import annotations

import argparse
import json
import os
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import datagen  # noqa: E402
import group_paths  # noqa: E402
import harness  # noqa: E402

P = 100
K = 3
CASES = ["poisson:10000", "poisson:100000", "multinomial:10000", "multinomial:100000",
         "cox:10000", "cox:100000"]


def _data(family: str, n: int, tie_days: int | None = None, p: int = P):
    x, y, extra = datagen.tall_glm_data(family, n, p, K)
    if tie_days and family == "cox":
        y = datagen.day_times(y, tie_days)
    return x, y, extra


def fit_case(family: str, n: int, tol: float | None = None, lambdas=None,
             duals: bool = False, tie_days: int | None = None, ties: str = "breslow",
             p: int = P) -> dict:
    """One fit in this process (called in a fresh interpreter by main): at the default
    options, or with tol = outer_tol = `tol` on the given λ. Each λ's objective (and with
    `duals` the profiled objective and a dual bound) is computed after the clock stops."""
    from dunmo_glm import _core
    x, y, extra = _data(family, n, tie_days, p)
    groups = np.arange(p, dtype=np.int64)
    kw = {} if tol is None else {"tol": tol, "outer_tol": tol}
    if lambdas is not None:
        kw["lambdas"] = np.asarray(lambdas, dtype=float)
    with harness.Clock() as clock:
        if family == "poisson":
            res = _core.solve_poisson_group_lasso_path(x, y, groups, offset=extra, **kw)
        elif family == "cox":
            res = _core.solve_cox_group_lasso_path(x, y, extra, groups, ties=ties, **kw)
        else:
            res = _core.solve_multinomial_lasso_path(x, y, K, **kw)
    coefs, icpts, lambdas, info = res
    acc = group_paths.path_objectives(family, x, y, extra, 1, lambdas, coefs,
                                      None if family == "cox" else icpts, duals)
    conv = info.get("converged", info.get("outer_converged"))
    return {"cpu": clock.cpu, "wall": clock.wall, "objectives": acc["primal"], **acc,
            "lambdas": list(map(float, lambdas)),
            "newton_steps": int(np.sum(info.get("outer_iters", [0]))),
            "sweeps": int(np.sum(info.get("inner_iters", [0]))),
            "converged": int(np.sum(conv)) if conv is not None else -1}


def run(cases, rounds: int, tie_days: int | None = None, ties: str = "breslow") -> dict:
    env = harness.thread_env(1)
    out = {"loadavg_start": os.getloadavg(), "cases": {}}
    for r in range(rounds):
        for case in cases:
            family, shape = case.split(":")  # n rows, or n x p
            n, p = (shape.split("x") + [P])[:2]
            res, fin = harness.call_fresh("tall_glm", "fit_case",
                                          {"family": family, "n": int(n), "p": int(p),
                                           "tie_days": tie_days, "ties": ties}, env=env)
            if res is None:
                raise SystemExit(f"{case}: {fin.error()}")
            c = out["cases"].setdefault(case, {"cpu": [], "wall": []})
            c["cpu"].append(res["cpu"])
            c["wall"].append(res["wall"])
            for k in ("objectives", "lambdas", "newton_steps", "sweeps", "converged"):
                c[k] = res[k]
            print(f"  {case} round {r}: cpu {res['cpu']:.3f} s, wall {res['wall']:.3f} s, "
                  f"{res['newton_steps']} Newton steps, {res['sweeps']} sweeps, "
                  f"{res['converged']} converged", flush=True)
    out["loadavg_end"] = os.getloadavg()
    for case, c in out["cases"].items():
        print(f"{case}: median cpu {np.median(c['cpu']):.3f} s over {len(c['cpu'])}")
    return out


def compare(a: dict, b: dict) -> None:
    for case in a["cases"]:
        if case not in b["cases"]:
            continue
        ca, cb = a["cases"][case], b["cases"][case]
        ta, tb = np.median(ca["cpu"]), np.median(cb["cpu"])
        oa, ob = np.array(ca["objectives"]), np.array(cb["objectives"])
        scale = max(abs(oa[0]), 1.0)
        print(f"{case}: cpu {ta:.3f} -> {tb:.3f} s (x{ta / tb:.2f}); Newton steps "
              f"{ca['newton_steps']} -> {cb['newton_steps']}; converged {ca['converged']} -> "
              f"{cb['converged']}; objective after - before: max {np.max(ob - oa) / scale:+.2e}, "
              f"min {np.min(ob - oa) / scale:+.2e} (relative to the null objective)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cases", nargs="*", default=CASES)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--out", default=None)
    ap.add_argument("--tie-days", type=int, default=None,
                    help="cox: times in whole days, the median time being this many days")
    ap.add_argument("--ties", default="breslow", choices=("breslow", "efron"))
    ap.add_argument("--compare", nargs=2, default=None)
    a = ap.parse_args()
    if a.compare:
        compare(*(json.loads(Path(f).read_text()) for f in a.compare))
        return
    res = run(a.cases, a.rounds, a.tie_days, a.ties)
    if a.out:
        Path(a.out).write_text(json.dumps(res, indent=1))


if __name__ == "__main__":
    main()
