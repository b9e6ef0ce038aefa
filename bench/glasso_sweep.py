"""The graphical lasso under MCP and SCAD over a λ sweep: breast_cancer (standardized, 30
variables, condition number 1e5) at 30 λ from 0.02 to 0.9 λ_max, and AR(1) samples (ρ = 0.7,
n = 3p) with p = 10, 20, 30, 50 at 8 λ from 0.05 to 0.9 λ_max each: 62 fits per penalty at the
defaults.

A fit is on target when it is flagged converged, its precision T is positive definite,
max|T W − I| <= 1e-6 for the returned W, and it meets the stationarity conditions of
−log det T + tr(S T) + Σ_{i≠j} pen(|t_ij|) to 1e-6, with the gradient S − T⁻¹ computed here.
Also counted: fits flagged converged that are not on target (for the lasso, whose flag is its
sweeps' tolerance outer_tol, this is its accuracy at the defaults, not a false flag). CPU seconds of the
calls, one BLAS thread.

    OPENBLAS_NUM_THREADS=1 python bench/glasso_sweep.py
"""
import time

import numpy as np
from sklearn.datasets import load_breast_cancer

from dunmo_glm import _core


def breast_cancer_cov():
    x = load_breast_cancer().data
    x = (x - x.mean(0)) / x.std(0)
    return np.cov(x.T, bias=True)


def ar1_sample_cov(p, rho=0.7):
    i = np.arange(p)
    cov = rho ** np.abs(i[:, None] - i[None, :])
    x = np.random.default_rng(p).multivariate_normal(np.zeros(p), cov, size=3 * p)
    return np.cov(x.T, bias=True)


def cases():
    out = []
    s = breast_cancer_cov()
    lam_max = np.abs(s - np.diag(np.diag(s))).max()
    out += [("breast_cancer", s, lam) for lam in np.geomspace(0.02, 0.9, 30) * lam_max]
    for p in (10, 20, 30, 50):
        s = ar1_sample_cov(p)
        lam_max = np.abs(s - np.diag(np.diag(s))).max()
        out += [(f"ar1 p={p}", s, lam) for lam in np.geomspace(0.05, 0.9, 8) * lam_max]
    return out


def slope(kind, u, lam, shape):
    if kind == "lasso":
        return np.full_like(u, lam)
    if kind == "mcp":
        return np.maximum(lam - u / shape, 0.0)
    mid = np.where(u <= shape * lam, (shape * lam - u) / (shape - 1.0), 0.0)
    return np.where(u <= lam, lam, mid)


def violations(s, theta, w, kind, lam, shape):
    """(max|T W - I|, largest stationarity violation); inf when T is not positive definite."""
    p = len(s)
    if not np.all(np.isfinite(theta)) or np.linalg.eigvalsh(theta).min() <= 0:
        return np.inf, np.inf
    inv_err = np.abs(theta @ w - np.eye(p)).max()
    g = s - np.linalg.inv(theta)
    off = ~np.eye(p, dtype=bool)
    u = np.abs(theta)
    d = slope(kind, u, lam, shape)
    nz, z = off & (theta != 0), off & (theta == 0)
    worst = max(np.abs(np.diag(g)).max(),
                np.abs(g[nz] + d[nz] * np.sign(theta[nz])).max(initial=0.0),
                np.maximum(np.abs(g[z]) - lam, 0.0).max(initial=0.0))
    return inv_err, worst


def main():
    fits = [("lasso", _core.solve_glasso_lasso, ()), ("mcp", _core.solve_glasso_mcp, (3.0,)),
            ("scad", _core.solve_glasso_scad, (3.7,))]
    all_cases = cases()
    print("| function | data | on target | flagged converged | converged, short of 1e-6 | "
          "worst at a converged fit (max|TW - I|, stationarity) | CPU s (total, max) |")
    print("|---|---|---|---|---|---|---|")
    for kind, func, extra in fits:
        for data in ("breast_cancer", "ar1"):
            rows = [c for c in all_cases if c[0].startswith(data)]
            on = flagged = false = 0
            worst = (0.0, 0.0)
            times = []
            for _, s, lam in rows:
                t0 = time.process_time()
                theta, w, info = func(s, lam, *extra)
                times.append(time.process_time() - t0)
                inv_err, stat = violations(s, theta, w, kind, lam, extra[0] if extra else None)
                good = inv_err <= 1e-6 and stat <= 1e-6
                flagged += info["converged"]
                on += info["converged"] and good
                false += info["converged"] and not good
                if info["converged"]:
                    worst = (max(worst[0], inv_err), max(worst[1], stat))
            print(f"| `solve_glasso_{kind}` | {data} | {on}/{len(rows)} | {flagged} | {false} | "
                  f"{worst[0]:.1e}, {worst[1]:.1e} | {sum(times):.2f}, {max(times):.2f} |")


if __name__ == "__main__":
    main()
