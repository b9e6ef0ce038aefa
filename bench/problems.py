"""Benchmark problems of run.py: the suite, each problem's data (datagen.py, fixed seeds)
cached on disk, and the shared λ grid.

Every design is generated once per (shape, seed) and cached under bench/.data/ as a raw
column-major float64 file (the layout the memory-mapped intake reads), so workers load it
in a fraction of a second and the out-of-core problem reads the very same bytes.
"""
from __future__ import annotations

import dataclasses
import os
from pathlib import Path

import numpy as np
import scipy.sparse as sp

import datagen
import harness
import maths

DATA_DIR = Path(os.environ.get("BENCH_DATA_DIR", Path(__file__).resolve().parent / ".data"))

N_LAMBDAS = 100
LAMBDA_MIN_RATIO = 0.01
ENET_ALPHA = 0.5   # L1 share of the elastic net and of the sparse-group lasso
GROUP_SIZE = 10
MCP_GAMMA = 3.0
SCAD_A = 3.7
N_CLASSES = 5      # multinomial problems
GLASSO_LAMBDA = 0.1  # the one λ of the graphical-lasso problems (unit-variance variables)

# kind -> model family (everything else is least squares)
FAMILY = {"logistic": "logistic", "sparse_logistic": "logistic", "poisson": "poisson",
          "cox": "cox", "multinomial": "multinomial", "glasso": "glasso"}


@dataclasses.dataclass(frozen=True)
class Problem:
    name: str          # unique id, e.g. "lasso-10000x1000"
    kind: str          # lasso | enet | mcp | scad | group_lasso | sgl | sparse_lasso | mmap_mcp
    #                    | logistic | sparse_logistic | poisson | cox | multinomial | glasso
    n: int
    p: int
    density: float = 1.0   # < 1 means a CSC design
    seed: int = 0

    @property
    def family(self) -> str:
        return FAMILY.get(self.kind, "gaussian")

    @property
    def penalty(self) -> str:
        if self.family != "gaussian":
            return "lasso"  # multinomial: the norm of each feature's K coefficients
        return {"sparse_lasso": "lasso", "mmap_mcp": "mcp"}.get(self.kind, self.kind)

    @property
    def convex(self) -> bool:
        return self.penalty not in ("mcp", "scad")

    @property
    def alpha(self) -> float:
        return ENET_ALPHA if self.penalty in ("enet", "sgl") else 1.0

    @property
    def sparse(self) -> bool:
        return self.density < 1.0

    @property
    def grouped(self) -> bool:
        return self.penalty in ("group_lasso", "sgl")

    @property
    def data_key(self) -> str:
        if self.sparse:
            return f"csc-{self.n}x{self.p}-d{self.density:g}-s{self.seed}"
        return f"ar1-{self.n}x{self.p}-s{self.seed}"


def _shape_tag(n: int, p: int) -> str:
    return f"{n}x{p}"


def problem_list(quick: bool = False) -> list[Problem]:
    """The suite. --quick keeps every kind on small shapes for a smoke run."""
    if quick:
        dense = [(2000, 200), (200, 2000)]
        big = [(5000, 200)]
        sparse = (2000, 5000, 0.01)
        mmap = (5000, 200)
    else:
        dense = [(10_000, 1_000), (1_000, 10_000)]
        big = [(100_000, 1_000)]
        sparse = (20_000, 50_000, 0.002)
        mmap = (100_000, 1_000)
    out: list[Problem] = []
    for kind in ("lasso", "enet"):
        for n, p in dense + big:
            out.append(Problem(f"{kind}-{_shape_tag(n, p)}", kind, n, p))
    for kind in ("mcp", "scad", "group_lasso"):
        for n, p in dense:
            out.append(Problem(f"{kind}-{_shape_tag(n, p)}", kind, n, p))
    n, p, d = sparse
    out.append(Problem(f"sparse_lasso-{_shape_tag(n, p)}", "sparse_lasso", n, p, density=d))
    for n, p in dense:
        out.append(Problem(f"sgl-{_shape_tag(n, p)}", "sgl", n, p))
    n, p = mmap
    out.append(Problem(f"mmap_mcp-{_shape_tag(n, p)}", "mmap_mcp", n, p))
    out += glm_problems(quick)
    return out


def glm_problems(quick: bool = False) -> list[Problem]:
    """Logistic, Poisson (exposure offset), Cox (Breslow), multinomial and graphical-lasso
    problems. The dense designs are the AR(1) designs of the least-squares problems (the same
    files where the shapes agree), the CSC one is the sparse-lasso design."""
    if quick:
        logistic = [(2000, 200), (200, 2000)]
        sparse = (2000, 5000, 0.01)
        poisson, cox, multi = (2000, 200), (1000, 100), (1000, 100)
        glasso = [100, 200]
    else:
        logistic = [(10_000, 1_000), (1_000, 10_000)]
        sparse = (20_000, 50_000, 0.002)
        # multinomial 2 000 x 500: at 5 000 x 1 000 a tight reference path took over 5 min
        # (ours and glmnet alike), more than the suite's time budget allows
        poisson, cox, multi = (10_000, 1_000), (5_000, 500), (2_000, 500)
        glasso = [500, 1_000]
    out = [Problem(f"logistic-{_shape_tag(n, p)}", "logistic", n, p) for n, p in logistic]
    n, p, d = sparse
    out.append(Problem(f"sparse_logistic-{_shape_tag(n, p)}", "sparse_logistic", n, p, density=d))
    out.append(Problem(f"poisson-{_shape_tag(*poisson)}", "poisson", *poisson))
    out.append(Problem(f"cox-{_shape_tag(*cox)}", "cox", *cox))
    out.append(Problem(f"multinomial-{_shape_tag(*multi)}", "multinomial", *multi))
    # sample covariance of 2p AR(1) draws: the population precision is tridiagonal
    out += [Problem(f"glasso-p{p}", "glasso", 2 * p, p) for p in glasso]
    return out


# ----------------------------------------------------------------------------- data


def dense_file(problem: Problem) -> Path:
    return DATA_DIR / f"{problem.data_key}.f64"


def load(problem: Problem) -> dict:
    """Returns {"x": ndarray (F order) or csc_matrix, "y": ndarray}; generates and caches on
    first use."""
    DATA_DIR.mkdir(parents=True, exist_ok=True)
    key = problem.data_key
    if problem.sparse:
        f = DATA_DIR / f"{key}.npz"
        fy = DATA_DIR / f"{key}.y.npy"
        if not (f.exists() and fy.exists()):
            x, y = datagen.suite_csc(problem.n, problem.p, problem.density, problem.seed)
            harness.write_new(f, lambda t: sp.save_npz(t, x, compressed=False))
            harness.write_new(fy, lambda t: np.save(t, y))
        x = sp.load_npz(f).tocsc()
        x.sort_indices()
        return {"x": x, "y": np.load(fy)}
    f = dense_file(problem)
    fy = DATA_DIR / f"{key}.y.npy"
    if not (f.exists() and fy.exists()):
        x, y = datagen.suite_dense(problem.n, problem.p, problem.seed)
        # x is F-ordered, so x.T is C-ordered: bytes column by column
        harness.write_new(f, x.T.tofile)
        harness.write_new(fy, lambda t: np.save(t, y))
    x = np.fromfile(f, dtype="<f8").reshape(problem.p, problem.n).T  # F-ordered view
    return {"x": x, "y": np.load(fy)}


def load_problem(problem: Problem) -> dict:
    """Data of any problem: {"x", "y"} for least squares; plus "offset" (Poisson), "time" and
    "event" (Cox), class labels 0..K-1 as float64 in "y" (multinomial); {"s"} (the sample
    covariance, p x p) for the graphical lasso."""
    data = load(problem)
    fam = problem.family
    if fam == "gaussian":
        return data
    if fam == "glasso":
        x = data["x"]
        xc = x - x.mean(axis=0)
        return {"s": np.ascontiguousarray(xc.T @ xc) / problem.n, "y": None}
    f = DATA_DIR / f"{problem.data_key}.{fam}.npz"
    if not f.exists():
        r = datagen.suite_glm_response(fam, data["x"], problem.seed, N_CLASSES)
        harness.write_new(f, lambda t: np.savez(t, **r))
    with np.load(f) as z:
        data.update({k: z[k] for k in z.files})
    return data


def groups_of(p: int) -> np.ndarray:
    """Contiguous groups of GROUP_SIZE features: label of each feature."""
    return np.arange(p, dtype=np.int64) // GROUP_SIZE


# ----------------------------------------------------------------------------- λ grid


def centered_xty(x, y: np.ndarray) -> np.ndarray:
    """X_c^T y_c / n without forming X_c (X_c^T y_c = X^T y_c because sum(y_c) = 0)."""
    yc = y - y.mean()
    return np.asarray(x.T @ yc).ravel() / y.shape[0]


def lambda_max(problem: Problem, x, y: np.ndarray) -> float:
    g = centered_xty(x, y)
    pen = problem.penalty
    if pen in ("lasso", "mcp", "scad"):
        return float(np.abs(g).max())
    if pen == "enet":
        return float(np.abs(g).max() / problem.alpha)
    if pen == "group_lasso":
        return float(np.linalg.norm(g.reshape(-1, GROUP_SIZE), axis=1).max())
    if pen == "sgl":
        return maths.sgl_dual_norm(g, problem.alpha, GROUP_SIZE)
    raise ValueError(pen)


def grid(problem: Problem, data: dict) -> np.ndarray:
    """The problem's λ values: 100 from λ_max at the null model down to 0.01·λ_max (one λ for
    the graphical lasso)."""
    if problem.family == "glasso":
        return np.array([GLASSO_LAMBDA])
    if problem.family == "gaussian":
        lmax = lambda_max(problem, data["x"], data["y"])
    else:
        g = maths.null_gradient(problem.family, data["x"], dict(data, n_classes=N_CLASSES))
        lmax = float(np.linalg.norm(g, axis=1).max() if g.ndim == 2 else np.abs(g).max())
    return lmax * np.geomspace(1.0, LAMBDA_MIN_RATIO, N_LAMBDAS)
