"""Fits that run in a process of their own and time themselves: R glmnet (glmnet_fit.R), R
glasso (glasso_fit.R) and the core's C++ driver (cpp/path_bench). Each reads the benchmark's
data from binary files written into the worker's own folder, so data transfer is not timed.
"""
from __future__ import annotations

import json
import os
import shutil
import subprocess
from pathlib import Path

import numpy as np

import harness
from problems import MCP_GAMMA, N_CLASSES, SCAD_A, Problem, dense_file

HERE = Path(__file__).resolve().parent


# ----------------------------------------------------------------------------- glmnet (R)


def r_package_available(pkg: str) -> tuple[bool, str]:
    if shutil.which("Rscript") is None:
        return False, "Rscript not installed"
    r = subprocess.run(["Rscript", "-e", f"suppressMessages(library({pkg}));"
                        f"cat(as.character(packageVersion('{pkg}')))"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        return False, f"R package {pkg} not installed"
    return True, r.stdout.strip()


_GLMNET_FAMILY = {"gaussian": "gaussian", "logistic": "binomial", "poisson": "poisson",
                  "cox": "cox", "multinomial": "multinomial"}


def run_glmnet(problem: Problem, data, lambdas, tol, repeats, workdir: Path) -> dict:
    """Runs bench/glmnet_fit.R; R reads the design from binary files and times the fits
    itself (proc.time), so data transfer is excluded. Returns times, path and the R
    process's peak RSS."""
    workdir.mkdir(parents=True, exist_ok=True)
    lam_f = workdir / "lambdas.f64"
    np.asarray(lambdas, dtype="<f8").tofile(lam_f)
    y_f = workdir / "y.f64"
    fam = problem.family
    y = np.concatenate([data["time"], data["event"]]) if fam == "cox" else data["y"]
    np.asarray(y, dtype="<f8").tofile(y_f)
    off_f = "-"
    if fam == "poisson":
        off_f = str(workdir / "offset.f64")
        np.asarray(data["offset"], dtype="<f8").tofile(off_f)
    if problem.sparse:
        x = data["x"]
        base = workdir / "csc"
        np.asarray(x.data, dtype="<f8").tofile(f"{base}.x.f64")
        np.asarray(x.indices, dtype="<i4").tofile(f"{base}.i.i32")
        np.asarray(x.indptr, dtype="<i4").tofile(f"{base}.p.i32")
        design = ["sparse", str(base)]
    else:
        design = ["dense", str(dense_file(problem))]
    out_f = workdir / "coefs.f64"
    times_f = workdir / "times.json"
    cmd = ["Rscript", str(HERE / "glmnet_fit.R"), *design, str(problem.n), str(problem.p),
           str(y_f), str(lam_f), repr(problem.alpha), repr(tol), str(repeats), str(out_f),
           str(times_f), _GLMNET_FAMILY[fam], off_f]
    r = _run_external(cmd, times_f, out_f, problem, lambdas,
                      classes=N_CLASSES if fam == "multinomial" else 1)
    return r


def run_r_glasso(problem: Problem, data, lambdas, tol, repeats, workdir: Path) -> dict:
    """Runs bench/glasso_fit.R on the sample covariance (written as a binary file)."""
    workdir.mkdir(parents=True, exist_ok=True)
    s_f = workdir / "s.f64"
    np.asarray(data["s"], dtype="<f8").T.tofile(s_f)  # column-major
    out_f, times_f = workdir / "prec.f64", workdir / "times.json"
    cmd = ["Rscript", str(HERE / "glasso_fit.R"), str(s_f), str(problem.p), repr(float(lambdas[0])),
           repr(tol), str(repeats), str(out_f), str(times_f)]
    r = _run_timed(cmd, times_f)
    prec = np.fromfile(out_f, dtype="<f8").reshape(problem.p, problem.p).T
    r.update(coefs=prec.reshape(1, -1), intercepts=np.zeros(1))
    return r


# ----------------------------------------------------------------------------- core driver

REPO = HERE.parent
CORE_BIN = Path(os.environ.get("BENCH_CORE_BIN", REPO / "build" / "bench-cpp" / "path_bench"))
CORE_KIND = {"lasso": "enet", "enet": "enet", "mcp": "mcp", "scad": "scad",
              "group_lasso": "group_lasso", "sgl": "sgl"}


def core_available() -> tuple[bool, str]:
    if CORE_BIN.exists():
        return True, "C++ driver"
    return False, "driver not built (cmake -S bench/cpp -B build/bench-cpp)"


def run_core(problem: Problem, data, lambdas, tol, repeats, workdir: Path) -> dict:
    """Runs bench/cpp/path_bench: the core path solver without the Python module, on the
    same files, timed inside the process."""
    workdir.mkdir(parents=True, exist_ok=True)
    lam_f = workdir / "lambdas.f64"
    np.asarray(lambdas, dtype="<f8").tofile(lam_f)
    y_f = workdir / "y.f64"
    np.asarray(data["y"], dtype="<f8").tofile(y_f)
    shape = {"mcp": MCP_GAMMA, "scad": SCAD_A}.get(problem.penalty, problem.alpha)
    out_f, times_f = workdir / "coefs.f64", workdir / "times.json"
    cmd = [str(CORE_BIN), CORE_KIND[problem.kind], str(dense_file(problem)), str(problem.n),
           str(problem.p), str(y_f), str(lam_f), repr(shape), repr(tol), str(repeats),
           str(out_f), str(times_f)]
    return _run_external(cmd, times_f, out_f, problem, lambdas)


def _run_timed(cmd, times_f: Path) -> dict:
    """Runs an external fit that times itself and writes its times to times_f (no timeout of
    its own: it stays in the worker's process group, which the runner's timeout ends)."""
    fin = harness.run_fresh(cmd)
    if not times_f.exists():
        raise RuntimeError(f"{Path(cmd[0]).name} failed: {fin.stderr.strip()[-500:]}")
    info = json.loads(times_f.read_text())
    return {"times": info["times"], "first": info["first"], "base_rss_mb": info.get("base_rss_mb"),
            # the process's own VmHWM when it reports it (ru_maxrss carries the parent's peak
            # over fork and exec)
            "peak_rss_mb": info.get("peak_rss_mb", fin.max_rss_mb)}


def _run_external(cmd, times_f: Path, out_f: Path, problem: Problem, lambdas, classes: int = 1) -> dict:
    r = _run_timed(cmd, times_f)
    path = np.fromfile(out_f, dtype="<f8").reshape(len(lambdas), classes, problem.p + 1)
    # L x p (L x p·K feature-major for several classes) and L (L x K)
    r["coefs"] = path[:, :, 1:].transpose(0, 2, 1).reshape(len(lambdas), -1)
    r["intercepts"] = path[:, :, 0] if classes > 1 else path[:, 0, 0]
    return r
