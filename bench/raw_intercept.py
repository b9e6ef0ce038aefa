"""Paths with an intercept on raw columns far from zero, at the defaults and at tight settings.

Columns as users pass them (calendar years, ages in days, money near a million, a reading offset
by 10 000, lab values, flags): beside the intercept such a column is nearly collinear with the
ones, and a solver that does not fit as though the columns were centred crawls along the pair.
Prints, per case, the share of lambda flagged converged, the sweeps over the path and the time;
the matrix-file rows also the largest difference from the dense path in units of each column's
spread. Run:
python bench/raw_intercept.py
"""
from __future__ import annotations

import os
import time

import numpy as np
import scipy.sparse as sp
from sklearn.datasets import load_breast_cancer

import dunmo_glm as d

from harness import private_dir

TIGHT = dict(tol=1e-12, max_iter=20000, max_outer=300)


def clinical(n=300, seed=0):
    rng = np.random.default_rng(seed)
    x = np.column_stack([np.round(2000 + 12 * rng.standard_normal(n)),
                         np.round(15000 + 3000 * rng.standard_normal(n)),
                         np.where(rng.random(n) < 1 / 3, 8000 + 500 * rng.standard_normal(n), 0.0),
                         rng.standard_normal(n), 10000 + rng.standard_normal(n),
                         (rng.random(n) < 0.4).astype(float)])
    eta = ((x - x.mean(0)) / x.std(0)) @ np.array([0.6, -0.5, 0.4, 0.5, 0.0, 0.4])
    return x, (rng.random(n) < 1 / (1 + np.exp(-eta))).astype(float)


def wide(n=80, p=150, seed=1):
    """Years, days and money in thirds; a binary response and three classes."""
    rng = np.random.default_rng(seed)
    x = np.column_stack([np.round(2000 + 12 * rng.standard_normal((n, p // 3))),
                         np.round(15000 + 3000 * rng.standard_normal((n, p // 3))),
                         1e6 + 2e5 * rng.standard_normal((n, p - 2 * (p // 3)))])
    z = (x - x.mean(0)) / x.std(0)
    y = (rng.random(n) < 1 / (1 + np.exp(-z[:, :5] @ np.ones(5)))).astype(float)
    eta = z[:, :6] @ rng.uniform(-1.5, 1.5, (6, 3))
    return x, y, np.argmax(eta + rng.gumbel(size=eta.shape), axis=1).astype(float)


def csc(x):
    m = sp.csc_matrix(x)
    m.sort_indices()
    return m.data, m.indices.astype(np.int64), m.indptr.astype(np.int64), *x.shape


def row(name, fit):
    t = time.perf_counter()
    coefs, _, lams, info = fit()
    t = time.perf_counter() - t
    print(f"{name:58s} converged {np.mean(info['outer_converged']):.2f}  "
          f"sweeps {sum(info['inner_iters']):>9d}  {t:6.2f} s")
    return coefs, lams


def file_rows(tmp, name, x, y):
    n, p = x.shape
    ref, lams = row(f"{name}: logistic MCP dense", lambda: d.solve_logistic_mcp_path(x, y))
    f64, f32 = os.path.join(tmp, "x.f64"), os.path.join(tmp, "x.f32")
    x.T.astype("<f8").tofile(f64)
    x.T.astype("<f4").tofile(f32)
    h = n // 2
    parts = [os.path.join(tmp, "a.f64"), os.path.join(tmp, "b.f64")]
    x[:h].T.astype("<f8").tofile(parts[0])
    x[h:].T.astype("<f8").tofile(parts[1])
    sd = x.std(0)
    forms = {"mmap": lambda: d.solve_logistic_mcp_path_mmap(f64, n, p, y, lambdas=lams),
             "mmap_f32": lambda: d.solve_logistic_mcp_path_mmap_f32(f32, n, p, y, lambdas=lams),
             "chunked": lambda: d.solve_logistic_mcp_path_chunked(
                 [(parts[0], h), (parts[1], n - h)], p, y, lambdas=lams)}
    for form, fit in forms.items():
        coefs, _ = row(f"{name}: logistic MCP {form}", fit)
        err = np.max(np.abs(coefs - ref) * sd) / np.max(np.abs(ref) * sd)
        print(f"{'':58s} from the dense path {err:.1e}")


def main():
    with private_dir("dunmo-raw-intercept-") as folder:
        bc = load_breast_cancer()
        file_rows(str(folder), "breast_cancer", bc.data, bc.target.astype(float))
        for seed in range(2):
            file_rows(str(folder), f"clinical seed {seed}", *clinical(seed=seed))
    x, y, labels = wide()
    g = np.arange(x.shape[1])
    for form, xs in (("dense", (x,)), ("csc", csc(x))):
        sfx = "_sparse" if form == "csc" else ""
        row(f"wide 80x150 {form}: logistic MCP",
            lambda: getattr(d, "solve_logistic_mcp_path" + sfx)(*xs, y))
        row(f"wide 80x150 {form}: logistic MCP max_iter=1e6",
            lambda: getattr(d, "solve_logistic_mcp_path" + sfx)(*xs, y, max_iter=10**6))
        row(f"wide 80x150 {form}: logistic group lasso (singletons) tight",
            lambda: getattr(d, "solve_logistic_group_lasso_path" + sfx)(*xs, y, g, **TIGHT))
        for pen in ("lasso", "elastic_net", "mcp", "scad"):
            fn = getattr(d, f"solve_multinomial_{pen}_path" + sfx)
            args = (x, labels, 3) if form == "dense" else (*csc(x)[3:], *csc(x)[:3], labels, 3)
            row(f"wide 80x150 {form}: multinomial {pen}", lambda: fn(*args))


if __name__ == "__main__":
    main()
