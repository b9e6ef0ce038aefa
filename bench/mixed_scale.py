"""Fits on raw columns of mixed spread: every path's default call against a tight re-solve.

Columns as users pass them (a calendar year, an age in days, a lab value stored for a third of
the rows, a unit normal, a normal offset by 10 000, a 0/1 flag; the "wide" set adds money in
the millions and a column of spread 1e-2), features grouped in pairs (`--big-group`: the raw
columns in one group of 34 with unit normals). For each lambda that the
default call flags converged, the error is

    max_j |b_j - b*_j| sd_j / max_{lambda, j} |b*_j| sd_j

(b* the tight solve's coefficients, sd_j the column's spread), and the tight solve's objective
should not be above the default's. Run:
python bench/mixed_scale.py [--wide] [--big-group] [--only substr]
"""
from __future__ import annotations

import argparse
import sys

import numpy as np
import scipy.sparse as sp

import dunmo_glm as d

TIGHT = dict(tol=1e-12, max_iter=100000)
TIGHT_OUTER = dict(max_outer=500, outer_tol=1e-12)


def columns(rng, n: int, wide: bool) -> np.ndarray:
    """Raw clinical-style columns; wide adds money (sd ~ 1e6) and a column of spread 1e-2."""
    year = np.round(2000 + 12 * rng.standard_normal(n))
    age_days = np.round(20000 + 4400 * rng.standard_normal(n))
    lab = np.where(rng.random(n) < 1 / 3, 8000 + 500 * rng.standard_normal(n), 0.0)
    unit = rng.standard_normal(n)
    offset = 10000 + rng.standard_normal(n)
    flag = (rng.random(n) < 0.4).astype(float)
    cols = [year, age_days, lab, unit, offset, flag]
    if wide:
        cols += [3e6 + 1e6 * rng.standard_normal(n), 0.01 * rng.standard_normal(n)]
    return np.column_stack(cols)


def dataset(seed: int = 0, n: int = 300, wide: bool = False, big_group: bool = False):
    """(x, responses by family, groups in pairs, column spreads). big_group appends 34 unit
    normals (not in the responses) and groups the raw columns with the first of them into one
    group of 34 members, the rest into a second: a group too large for exact group steps."""
    rng = np.random.default_rng(seed)
    x = columns(rng, n, wide)
    sd = x.std(axis=0)
    z = (x - x.mean(axis=0)) / sd
    p = x.shape[1]
    coef = np.array([0.6, -0.5, 0.4, 0.5, 0.0, 0.4, 0.3, -0.3][:p])
    eta = z @ coef
    y_ls = eta + 0.5 * rng.standard_normal(n)
    y_mt = np.column_stack([y_ls, z @ coef[::-1] + 0.5 * rng.standard_normal(n)])
    y_bin = (rng.random(n) < 1 / (1 + np.exp(-eta))).astype(float)
    y_cnt = rng.poisson(np.exp(0.5 * eta)).astype(float)
    t = rng.exponential(np.exp(-eta))
    c = rng.exponential(2.0 * np.median(t), n)
    time = np.minimum(t, c)
    event = (t <= c).astype(float)
    groups = np.arange(p) // 2
    if big_group:
        x = np.column_stack([x, rng.standard_normal((n, 34))])
        sd = x.std(axis=0)
        groups = np.repeat([0, 1], [34, x.shape[1] - 34])
    return x, dict(ls=y_ls, mt=y_mt, bin=y_bin, cnt=y_cnt, cox=(time, event)), groups, sd


def _csc(x):
    m = sp.csc_matrix(x)
    m.sort_indices()
    return (m.data.copy(), m.indices.astype(np.int64), m.indptr.astype(np.int64),
            x.shape[0], x.shape[1])


# (function name, response key, takes groups, re-weighted or Newton: takes max_outer/outer_tol)
CASES = [
    ("solve_elastic_net_ls_path", "ls", False, False),
    ("solve_mcp_ls_path", "ls", False, False),
    ("solve_scad_ls_path", "ls", False, False),
    ("solve_bridge_ls_path", "ls", False, True),
    ("solve_group_lasso_ls_path", "ls", True, False),
    ("solve_group_elastic_net_ls_path", "ls", True, False),
    ("solve_group_mcp_ls_path", "ls", True, True),
    ("solve_group_scad_ls_path", "ls", True, True),
    ("solve_sparse_group_lasso_ls_path", "ls", True, False),
    ("solve_sparse_group_mcp_ls_path", "ls", True, True),
    ("solve_sparse_group_scad_ls_path", "ls", True, True),
    ("solve_multitask_lasso_ls_path", "mt", False, False),
    ("solve_multitask_elastic_net_ls_path", "mt", False, False),
    ("solve_multitask_mcp_ls_path", "mt", False, True),
    ("solve_multitask_scad_ls_path", "mt", False, True),
]
for fam, key in (("logistic", "bin"), ("poisson", "cnt"), ("cox", "cox")):
    CASES += [(f"solve_{fam}_mcp_path", key, False, True),
              (f"solve_{fam}_scad_path", key, False, True)]
    CASES += [(f"solve_{fam}_{pen}_path", key, True, True)
              for pen in ("group_lasso", "group_mcp", "sparse_group_lasso", "sparse_group_mcp",
                          "sparse_group_scad")]


def call(name: str, sparse: bool, x, ys, groups, key, grouped, **kw):
    fn = getattr(d, name + ("_sparse" if sparse else ""))
    xs = _csc(x) if sparse else (x,)
    resp = ys[key] if key != "cox" else ys[key]
    resp = resp if isinstance(resp, tuple) else (resp,)
    args = (*xs, *resp) + ((groups,) if grouped else ())
    return fn(*args, **kw)


def flags(info):
    return np.asarray(info.get("converged", info.get("outer_converged")), dtype=bool)


def objectives(info):
    v = info.get("final_objs")
    return None if v is None else np.asarray(v, dtype=float)


def scaled_error(b, bt, sd, den):
    """max |b - b*| sd over features (rows: features, or features x tasks) over den."""
    sdv = sd.reshape((-1,) + (1,) * (b.ndim - 1))
    num = np.max(np.abs(b - bt) * sdv)
    return 0.0 if num == 0.0 else num / max(den, 1e-300)


def compare(name, key, grouped, outer, sparse, data):
    """Largest scaled error over the lambdas the default call and the tight solve flag
    converged, the shares of lambdas each flags, and the largest objective excess of the tight
    solve there (None if not given)."""
    x, ys, groups, sd = data
    coefs, _, lams, info = call(name, sparse, x, ys, groups, key, grouped)
    tight = dict(TIGHT, **(TIGHT_OUTER if outer else {}))
    coefs_t, _, _, info_t = call(name, sparse, x, ys, groups, key, grouped, lambdas=lams,
                                 **tight)
    # (a lambda the tight solve did not converge at is no reference: at tol 1e-12 the sweeps
    # of a column far from zero can stop at their rounding, flagged so)
    conv = flags(info) & flags(info_t)
    p = x.shape[1]
    worst = 0.0
    shape = (p, -1) if coefs[0].size != p else (p,)
    # the largest coefficient of the tight path where it converged, in units of its column's
    # spread
    den = max((np.max(np.abs(c.reshape(shape)) * sd.reshape((-1,) + (1,) * (len(shape) - 1)))
               for c, ok in zip(coefs_t, flags(info_t)) if ok), default=0.0)
    for i in np.flatnonzero(conv):
        b = coefs[i].reshape(shape)
        bt = coefs_t[i].reshape(shape)
        worst = max(worst, scaled_error(b, bt, sd, den))
    o, ot = objectives(info), objectives(info_t)
    excess = None
    if o is not None and conv.any():
        excess = float(np.max((ot - o)[conv] / np.maximum(np.abs(o[conv]), 1e-300)))
    return worst, float(flags(info).mean()), float(flags(info_t).mean()), excess


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--wide", action="store_true", help="add columns in the millions and 1e-2")
    ap.add_argument("--only", default="", help="run the cases whose name holds this text")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--big-group", action="store_true",
                    help="group the raw columns with unit normals into one group of 34")
    args = ap.parse_args(argv)
    data = dataset(args.seed, wide=args.wide, big_group=args.big_group)
    print(f"{'function':44s} {'form':6s} {'err@conv':>9s} {'conv':>5s} {'tight':>5s} "
          f"{'obj excess':>10s}")
    bad = 0
    for name, key, grouped, outer in CASES:
        if args.only not in name:
            continue
        for sparse in (False, True):
            worst, share, share_t, excess = compare(name, key, grouped, outer, sparse, data)
            ok = worst <= 1e-4 and (excess is None or excess <= 1e-10)
            bad += not ok
            ex = "" if excess is None else f"{excess:10.1e}"
            print(f"{name:44s} {'csc' if sparse else 'dense':6s} {worst:9.1e} {share:5.2f} "
                  f"{share_t:5.2f} {ex}{'' if ok else '  <-- wrong'}")
            sys.stdout.flush()
    print(f"{bad} wrong")


if __name__ == "__main__":
    main()
