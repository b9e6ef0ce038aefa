"""Convergence survey: every path function at its defaults on three data sets per family.

For each path function of `dunmo_glm._core` (single-λ and graphical-lasso functions left out;
the joint graphical lasso runs on C over a λ grid), and for the logistic, Poisson and Cox group
lasso called with one feature per group (the lasso asked for as a group lasso; rows named
`<function>[singletons]`), and each data set:

- the default call (`lambdas=None`, every option at its default), timed (wall and CPU seconds
  of the call, one BLAS thread);
- a tight re-solve on the same λ values (tol 1e-11, outer_tol 1e-10, large iteration caps);
- converged share: the λ flagged converged by the default call;
- suboptimality per λ: (P(default) − P_ref) / null objective, P the objective of the problem
  the function solves (mean loss + λ·penalty on the standardized coefficients), P_ref the lower
  of the tight and the default objective; the worst over the converged λ ("sub conv") and over
  all λ ("sub all"). For nonconvex penalties both runs may reach different stationary points:
  the figure is information, not a criterion;
- stationarity ("kkt", nonconvex penalties, not Cox): per λ the largest distance of the
  negative gradient to the penalty's subdifferential (per coordinate or group, on the
  penalized scale) divided by λ times the term's weight; the worst over the converged λ. A converged λ should sit at a
  stationary point: kkt <= 1e-3.

Data sets (fixed seeds):
  A  n = 500, p = 60, AR(1) features (ρ = 0.5), 10 true non-zeros, groups of 3–5 features,
     K = 3 classes, T = 4 tasks.
  B  the same with n = 200, p = 1000, K = 5.
  C  scikit-learn data with standardize_x=True: breast_cancer (logistic; Cox with simulated
     times), digits 0–4 (multinomial), diabetes (least squares, Poisson, multitask, Huber with
     15 gross outliers).
Responses: binary (logistic), counts with offset log U(0.5, 3) (Poisson), survival times with
censoring and ties from rounding to 0.05 (Cox), t₂ noise (Huber, δ = 1.345·MAD scale of y).
Design forms: `_sparse` gets the CSC arrays of the same dense matrix; `_mmap`/`_chunked`
(float64 and float32) get files written from it (chunks of 100 rows); the f32 forms' objectives
are evaluated on the float64 data for both runs.

Usage:
    python bench/convergence_survey.py                      # everything, writes bench/convergence.md
    python bench/convergence_survey.py --only cox_group --datasets B --jobs 4
    python bench/convergence_survey.py --only solve_logistic_group_lasso_path --datasets C \
        --no-tight --out -                                   # table to stdout only

Each call runs in a fresh subprocess with a timeout (`--timeout`, seconds); results are kept in
bench/results/convergence.json (keyed by function and data set, so a partial re-run updates its
rows only) and the markdown table is rebuilt from it.
"""
from __future__ import annotations

import argparse
import concurrent.futures as cf
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np

import datagen
import harness
import maths

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "results", "convergence.json")
PAGE = os.path.join(HERE, "convergence.md")
DATASETS = ("A", "B", "C")
TIGHT = dict(tol=1e-11, max_iter=100000, max_outer=500, outer_tol=1e-10)
JOINT_LAMBDAS = 20
_PATH_NAME = re.compile(r"^solve_(?P<head>.+?)_(?P<ls>ls_)?path"
                        r"(?P<intake>_mmap_f32|_chunked_f32|_sparse|_mmap|_chunked)?$")

# Rows of a function called with one feature per group (the lasso asked for as a group lasso):
# the function's name followed by this tag.
SINGLETON = "[singletons]"
SINGLETON_OF = tuple(f"solve_{loss}_group_lasso_path{intake}" for intake in ("", "_sparse")
                     for loss in ("logistic", "poisson", "cox"))


def function_of(name):
    """The module function a row calls."""
    return name[:-len(SINGLETON)] if name.endswith(SINGLETON) else name


def singletons(name):
    return name.endswith(SINGLETON)


def parse_name(name):
    """(loss, penalty, intake) of a row's path function; loss 'ls' or 'multitask' for least
    squares (solve_[multitask_]PENALTY_ls_path[INTAKE], else solve_LOSS_PENALTY_path[INTAKE])."""
    m = _PATH_NAME.match(function_of(name))
    assert m, name
    head, intake = m["head"], m["intake"] or ""
    if m["ls"]:
        if head.startswith("multitask_"):
            return "multitask", head[len("multitask_"):], intake
        return "ls", head, intake
    loss, penalty = head.split("_", 1)
    return loss, penalty, intake


def surveyed_functions(core):
    out = []
    for name in core.__all__:
        if name in ("solve_mcp_ls", "solve_scad_ls") or name.startswith("solve_glasso_"):
            continue
        out.append(name)
    return out + [name + SINGLETON for name in SINGLETON_OF]


def datasets_of(name):
    return ("C",) if name.startswith("solve_joint_glasso_") else DATASETS


def is_convex(name):
    if name.startswith("solve_joint_glasso_"):
        return name.endswith("_lasso")
    pen = parse_name(name)[1]
    return pen in ("lasso", "elastic_net", "group_lasso", "group_elastic_net", "sparse_group_lasso")


# ----------------------------------------------------------------------------- data
# (datagen.py: the data sets A, B, C and the groups)

dataset = datagen.survey_dataset
make_groups = datagen.survey_groups


def groups_of(name, p):
    return np.arange(p, dtype=np.int64) if singletons(name) else make_groups(p)


# ----------------------------------------------------------------------------- calls


def write_cols(path, x, dtype):
    np.ascontiguousarray(x.T).astype(dtype).tofile(path)
    return path


def design_args(intake, x, tmp):
    if intake == "":
        return [x]
    if intake == "_sparse":
        return list(datagen.csc_arrays(x))
    dtype = "<f4" if intake.endswith("f32") else "<f8"
    n, p = x.shape
    if intake.startswith("_mmap"):
        return [write_cols(os.path.join(tmp, "x.bin"), x, dtype), n, p]
    chunks = []
    for k, r0 in enumerate(range(0, n, 100)):
        part = x[r0:r0 + 100]
        chunks.append((write_cols(os.path.join(tmp, f"c{k}.bin"), part, dtype), part.shape[0]))
    return [chunks, p]


def build_call(name, d, tmp):
    loss, pen, intake = parse_name(name)
    family = loss
    x = d["x"]
    pos = design_args(intake, x, tmp)
    kw = {}
    if loss == "cox":
        pos += [d["time"], d["event"]]
    elif loss == "multinomial":
        if intake == "_sparse":
            data, ind, ptr, n, p = pos
            pos = [n, p, data, ind, ptr]
        pos += [d["labels"], d["n_classes"]]
    else:
        pos += [d["y"]]
    if pen.startswith("group_") or pen.startswith("sparse_group_"):
        pos += [groups_of(name, x.shape[1])]
    if loss == "huber":
        kw["delta"] = d["delta"]
    if loss == "poisson" and d.get("offset") is not None:
        kw["offset"] = d["offset"]
    if d.get("standardize_x"):
        kw["standardize_x"] = True
    return family, pos, kw


def tight_kwargs(name):
    loss, pen, intake = parse_name(name)
    kw = dict(tol=TIGHT["tol"], max_iter=TIGHT["max_iter"])
    no_outer = (loss == "ls" and pen in ("mcp", "scad", "elastic_net", "group_lasso",
                                         "group_elastic_net", "sparse_group_lasso")) \
        or (loss == "multitask" and pen in ("lasso", "elastic_net"))
    if not no_outer:
        kw.update(max_outer=TIGHT["max_outer"], outer_tol=TIGHT["outer_tol"])
    return kw


def converged_flags(info):
    if "converged" in info:
        return np.asarray(info["converged"], dtype=bool)
    return np.asarray(info["outer_converged"], dtype=bool)


# ----------------------------------------------------------------------------- objective


def scales(x, on):
    if not on:
        return np.ones(x.shape[1])
    sd = x.std(axis=0)
    return np.where(sd > 1e-12, sd, 1.0)


def _canonical(family, d, eta):
    """The data and linear predictor as maths.py takes them: labels as "y"; Poisson's η
    clipped to ±30 (a diverging fit keeps a finite objective)."""
    if family == "multinomial":
        d = dict(d, y=d["labels"])
    if family == "poisson" and eta is not None:
        eta = np.clip(eta, -30, 30)
    return d, eta


def loss_value(family, d, eta):
    d, eta = _canonical(family, d, eta)
    return maths.loss(family, eta, d)


def null_objective(family, d):
    """Objective of the intercept-only model minus that of the saturated model."""
    return maths.null_objective(family, _canonical(family, d, None)[0])


def penalty_value(name, b, lam, s, groups):
    """λ·penalty of the solved problem at b (coefficients times the column scales; rows of K or T
    values for the multi-output paths); default weights and shape parameters."""
    return maths.penalty(parse_name(name)[1], b, lam, groups=groups, scales=s)


def loss_grad_eta(family, d, eta):
    """Gradient of the mean loss with respect to the linear predictor (None: not measured)."""
    if family == "cox":
        return None
    d, eta = _canonical(family, d, eta)
    return maths.loss_gradient(family, eta, d)


def stationarity(name, g, b, lam, s, groups):
    """maths.stationarity of a path function's problem at its default shape parameters."""
    loss, pen, _ = parse_name(name)
    return maths.stationarity(pen, loss in ("multinomial", "multitask"), g, b, lam, s, groups)


def fitted_rows(name, d, coefs, intercepts, lambdas):
    """Per λ: (λ, linear predictor, penalized coefficients b (times the column scales), the
    column scales, the groups)."""
    loss, _, _ = parse_name(name)
    x = d["x"]
    p = x.shape[1]
    s = scales(x, d.get("standardize_x", False))
    groups = groups_of(name, p)
    for k, lam in enumerate(lambdas):
        if loss in ("multinomial", "multitask"):
            B = coefs[k].reshape(p, -1)
            yield lam, x @ B + intercepts[k], B * s[:, None], s, groups
        else:
            eta = x @ coefs[k] + (0.0 if loss == "cox" else intercepts[k])
            yield lam, eta, coefs[k] * s, s, groups


def stationarities(name, d, coefs, intercepts, lambdas):
    """stationarity() per λ (NaN where it is not measured)."""
    loss = parse_name(name)[0]
    out = []
    for lam, eta, b, s, groups in fitted_rows(name, d, coefs, intercepts, lambdas):
        ge = loss_grad_eta(loss, d, eta)
        v = None
        if ge is not None and np.all(np.isfinite(b)):
            v = stationarity(name, (d["x"] / s).T @ ge, b, lam, s, groups)
        out.append(np.nan if v is None else v)
    return np.array(out)


def objectives(name, d, coefs, intercepts, lambdas):
    loss = parse_name(name)[0]
    out = []
    for lam, eta, b, s, groups in fitted_rows(name, d, coefs, intercepts, lambdas):
        val = loss_value(loss, d, eta) + penalty_value(name, b, lam, s, groups)
        out.append(val if np.isfinite(val) else np.inf)
    return np.array(out)


# ----------------------------------------------------------------------------- joint glasso


def joint_lambdas(d):
    lmax = max(n * np.abs(c - np.diag(np.diag(c))).max() for c, n in zip(d["covs"], d["ns"]))
    return lmax * np.geomspace(0.9, 0.05, JOINT_LAMBDAS)


def joint_objective(name, d, thetas, lam):
    val = 0.0
    for c, n, t in zip(d["covs"], d["ns"], thetas):
        sign, logdet = np.linalg.slogdet(t)
        if sign <= 0:
            return np.inf
        val += n * (float(np.sum(c * t)) - logdet)
    off = np.sqrt(sum(t * t for t in thetas))
    np.fill_diagonal(off, 0.0)
    if name.endswith("_lasso"):
        return val + lam * off.sum()
    return val + maths.mcp(off, lam, 3.0).sum()


def run_joint(core, name, d, tight):
    f = getattr(core, name)
    extra = (3.0,) if name.endswith("_mcp") else ()
    kw = dict(max_iter=20000, primal_tol=1e-9, dual_tol=1e-9) if tight else {}
    objs, conv, iters = [], [], []
    for lam in joint_lambdas(d):
        thetas, info = f(d["covs"], d["ns"], lam, *extra, **kw)
        objs.append(joint_objective(name, d, thetas, lam))
        conv.append(bool(info["converged"]))
        iters.append(int(info["iter"]))
    return np.array(objs), np.array(conv), dict(iter=iters)


# ----------------------------------------------------------------------------- worker


def worker(name, ds, mode, lambdas=None):
    """One call (mode "default" or "tight" on the given λ values), in a fresh process
    (harness.call_fresh): its objectives, flags, λ, wall and CPU seconds and stationarity."""
    from dunmo_glm import _core as core
    if name.startswith("solve_joint_glasso_"):
        d = dataset("joint", ds)
        with harness.Clock() as clock:
            objs, conv, info = run_joint(core, name, d, mode == "tight")
        return dict(objs=objs.tolist(), conv=conv.tolist(), lambdas=joint_lambdas(d).tolist(),
                    wall=clock.wall, cpu=clock.cpu, null=1.0, info=json.dumps(info))
    loss = parse_name(name)[0]
    d = dataset(loss, ds)
    with harness.private_dir("survey-") as tmp:
        family, pos, kw = build_call(name, d, str(tmp))
        if mode == "tight":
            kw.update(tight_kwargs(name))
            kw["lambdas"] = np.asarray(lambdas, dtype=np.float64)
        f = getattr(core, function_of(name))
        with harness.Clock() as clock:
            coefs, intercepts, lambdas, info = f(*pos, **kw)
    objs = objectives(name, d, coefs, intercepts, lambdas)
    kkt = stationarities(name, d, coefs, intercepts, lambdas)
    keep = {k: v for k, v in info.items() if isinstance(v, list)}
    return dict(objs=objs.tolist(), conv=converged_flags(info).tolist(),
                lambdas=np.asarray(lambdas).tolist(), wall=clock.wall, cpu=clock.cpu,
                null=null_objective(family, d), info=json.dumps(keep), kkt=kkt.tolist())


def run_worker(name, ds, mode, timeout, lambdas=None):
    res, fin = harness.call_fresh(
        "convergence_survey", "worker",
        dict(name=name, ds=ds, mode=mode,
             lambdas=None if lambdas is None else np.asarray(lambdas).tolist()),
        timeout=timeout, env=harness.thread_env(1))
    if fin.timed_out:
        return None, f"> {timeout:g} s"
    if res is None:
        tail = (fin.stderr or fin.stdout).strip().splitlines()[-1:] or ["?"]
        return None, f"error: {tail[0][:120]}"
    return {k: np.asarray(v) if isinstance(v, list) else v for k, v in res.items()}, ""


def survey_one(name, ds, timeout, tight):
    res, err = run_worker(name, ds, "default", timeout)
    row = dict(function=name, dataset=ds, convex=is_convex(name))
    if res is None:
        row["error"] = err
        return row
    conv = res["conv"].astype(bool)
    info = json.loads(str(res["info"]))
    row.update(n_lambdas=int(len(conv)), converged=float(conv.mean()) if len(conv) else 1.0,
               wall=float(res["wall"]), cpu=float(res["cpu"]))
    kkt = res["kkt"] if "kkt" in res else np.array([])
    if len(kkt) and conv.any() and np.isfinite(kkt[conv]).all():
        # the worst optimality violation / λ at a converged λ (nonconvex penalties)
        row["kkt_conv"] = float(kkt[conv].max())
    for key in ("outer_iters", "inner_iters", "iters", "iter"):
        if key in info and len(info[key]):
            row["max_" + key] = int(max(info[key]))
    if not tight:
        return row
    ref, err = run_worker(name, ds, "tight", timeout, lambdas=res["lambdas"])
    if ref is None:
        row["tight_error"] = err
        return row
    null = float(res["null"])
    best = np.minimum(ref["objs"], res["objs"])
    sub = (res["objs"] - best) / null
    sub = np.where(np.isfinite(sub), sub, np.inf)
    row["sub_all"] = float(sub.max()) if len(sub) else 0.0
    row["sub_conv"] = float(sub[conv].max()) if conv.any() else 0.0
    row["tight_converged"] = float(ref["conv"].astype(bool).mean()) if len(conv) else 1.0
    row["tight_cpu"] = float(ref["cpu"])
    return row


# ----------------------------------------------------------------------------- report


def fmt_row(r):
    if r is None:
        return "–"
    if "error" in r:
        return r["error"]
    s = f"{r['converged']:.2f}"
    if "kkt_conv" in r:
        s += f" · kkt {r['kkt_conv']:.0e}"
    if "sub_conv" in r:
        s += f" · {r['sub_conv']:.0e}"
    elif "tight_error" in r:
        s += f" · ref {r['tight_error']}"
    s += f" · {r['cpu']:.2f} s"
    return s


def write_page(rows, path, header, section):
    by = {(r["function"], r["dataset"]): r for r in rows}
    names = []
    for r in rows:
        if r["function"] not in names:
            names.append(r["function"])
    lines = [header, "",
             "| function | convex | A | B | C |", "|---|---|---|---|---|"]
    for name in names:
        cells = [fmt_row(by.get((name, ds))) for ds in DATASETS]
        lines.append(f"| `{name}` | {'yes' if is_convex(name) else 'no'} | " + " | ".join(cells) + " |")
    lines.append("")
    fails = []
    for r in rows:
        if not r.get("convex") or "error" in r:
            continue
        bad = r["converged"] < 0.98 or r.get("sub_conv", 0.0) > 1e-6 or r["cpu"] > 5.0
        if bad:
            fails.append(r)
    lines.append(f"Convex rows off target (converged < 0.98, sub conv > 1e-6 or CPU > 5 s): {len(fails)}")
    lines.append("")
    off = [f"`{r['function']}` {r['dataset']}" for r in rows
           if not r.get("convex") and "error" not in r
           and (r["converged"] < 0.95 or r.get("kkt_conv", 0.0) > 1e-3)]
    lines.append("Nonconvex rows below 0.95 converged or with a converged λ whose optimality "
                 f"violation exceeds 1e-3 λ (kkt): {len(off)}" + (": " + ", ".join(off) if off else ""))
    lines.append("")
    over = [f"`{r['function']}` {r['dataset']} ({r['max_outer_iters']})" for r in rows
            if r.get("max_outer_iters", 0) > 10]
    lines.append(f"Rows whose `outer_iters` exceed the default max_outer of 10: {len(over)}"
                 + (": " + ", ".join(over) if over else ""))
    lines.append("")
    text = "\n".join(lines) + "\n"
    if path == "-":
        sys.stdout.write(text)
        return
    # the table goes between its section's markers; the rest of the page is kept
    begin, end = f"<!-- survey {section} begin -->", f"<!-- survey {section} end -->"
    page = open(path).read() if os.path.exists(path) else "# Convergence survey\n"
    block = f"{begin}\n{text}{end}"
    if begin in page and end in page:
        page = page[:page.index(begin)] + block + page[page.index(end) + len(end):]
    else:
        page = page.rstrip("\n") + "\n\n" + block + "\n"
    harness.write_new(path, lambda t: Path(t).write_text(page))


def load_rows(path):
    if os.path.exists(path):
        with open(path) as fh:
            return json.load(fh)
    return []


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--only", default="", help="comma-separated substrings of function names")
    ap.add_argument("--exclude", default="", help="comma-separated substrings to leave out")
    ap.add_argument("--forms", default="dense,_sparse,_mmap,_chunked",
                    help="design forms to include (dense, _sparse, _mmap, _chunked; "
                         "_mmap and _chunked include their f32 forms)")
    ap.add_argument("--datasets", default="A,B,C")
    ap.add_argument("--timeout", type=float, default=300.0, help="seconds per call")
    ap.add_argument("--jobs", type=int, default=1, help="surveys run side by side")
    ap.add_argument("--no-tight", action="store_true", help="skip the tight re-solve")
    ap.add_argument("--out", default=PAGE, help="markdown page ('-' for stdout)")
    ap.add_argument("--results", default=RESULTS, help="JSON store of the rows")
    ap.add_argument("--section", default="current",
                    help="name of the page's table to replace (markers in the page)")
    ap.add_argument("--fresh", action="store_true", help="ignore rows stored before")
    ap.add_argument("--list", action="store_true", help="print the selected calls and exit")
    ap.add_argument("--report-only", action="store_true",
                    help="rebuild the page's table from the stored rows, running nothing")
    ap.add_argument("--label", default="", help="what the table shows (default: the commit)")
    args = ap.parse_args()

    from dunmo_glm import _core as core
    only = [s for s in args.only.split(",") if s]
    excl = [s for s in args.exclude.split(",") if s]
    forms = set(args.forms.split(","))
    todo = []
    for name in surveyed_functions(core):
        if only and not any(s in name for s in only):
            continue
        if any(s in name for s in excl):
            continue
        intake = "" if name.startswith("solve_joint_") else parse_name(name)[2]
        form = "dense" if intake == "" else intake.replace("_f32", "")
        if form not in forms:
            continue
        for ds in datasets_of(name):
            if ds in args.datasets.split(","):
                todo.append((name, ds))
    if args.list:
        for t in todo:
            print(*t)
        return

    stored = [] if args.fresh else load_rows(args.results)
    done = {}
    if args.report_only:
        todo = []
    with cf.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as ex:
        futs = {ex.submit(survey_one, n, ds, args.timeout, not args.no_tight): (n, ds) for n, ds in todo}
        for fut in cf.as_completed(futs):
            row = fut.result()
            done[futs[fut]] = row
            print(f"{row['function']:<52} {row['dataset']}  {fmt_row(row)}", flush=True)
    keyed = {(r["function"], r["dataset"]): r for r in stored}
    order = [(n, ds) for n in surveyed_functions(core) for ds in datasets_of(n)]
    keyed.update(done)
    rows = [keyed[k] for k in order if k in keyed]
    os.makedirs(os.path.dirname(os.path.abspath(args.results)), exist_ok=True)
    harness.write_new(args.results, lambda t: Path(t).write_text(json.dumps(rows, indent=1)))
    rev = args.label or "commit " + subprocess.run(
        ["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    header = (f"Survey at {rev}: converged share · worst suboptimality at a converged λ "
              f"(relative to the null objective, against a tight re-solve) · CPU seconds of the "
              f"default call (one BLAS thread).")
    write_page(rows, args.out, header, args.section)


if __name__ == "__main__":
    main()
