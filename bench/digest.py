"""Output digests of every registered function, for refactors that must not change a number.

Calls each function of `dunmo_glm._core.__all__` on a fixed set of small seeded problems under
several option sets, and writes a JSON of sha256 digests of every output (arrays as their
bytes, dtype and shape; every info value), one entry per call. Two runs on builds that compute
the same numbers give identical files; `--compare A.json B.json` lists the calls that differ.

    python bench/digest.py OUT.json
    python bench/digest.py --compare A.json B.json
"""
import argparse
import hashlib
import inspect
import json
import os
import sys

import numpy as np

from dunmo_glm import _core

from datagen import csc_arrays
from harness import private_dir

N, P = 30, 6
N_LAMBDAS = 6  # short generated grids: every call stays small


def _problem():
    rng = np.random.default_rng(20261215)
    x = rng.standard_normal((N, P))
    x[:, 3] *= 4.0  # unequal column scales, so standardize_x matters
    x[rng.random((N, P)) < 0.2] = 0.0  # a few zeros, so the sparse form differs from dense
    beta = np.array([1.5, -1.0, 0.0, 0.3, 0.0, 0.8])
    eta = x @ beta
    data = {
        "x": x,
        "y_gauss": eta + 0.5 * rng.standard_normal(N),
        "y_binary": (eta + rng.standard_normal(N) > 0).astype(np.float64),
        "y_count": rng.poisson(np.exp(0.3 * eta.clip(-3, 3))).astype(np.float64),
        "y_tasks": np.column_stack([eta, -0.5 * eta]) + 0.5 * rng.standard_normal((N, 2)),
        "labels": np.digitize(eta + 0.5 * rng.standard_normal(N), [-0.7, 0.7]).astype(
            np.float64),
        "time": np.round(rng.exponential(np.exp(-0.3 * eta)), 1) + 0.1,  # rounding makes ties
        "event": (rng.random(N) < 0.75).astype(np.float64),
        "groups": np.array([0, 0, 1, 1, 2, 2], dtype=np.int64),
        "offset": 0.1 * rng.standard_normal(N),
        "sample_weights": rng.uniform(0.5, 2.0, N),
    }
    return data


def _write(path, x, dtype):
    np.ascontiguousarray(x.T).astype(dtype).tofile(path)  # column-major file
    return path


def _response(name, d):
    if "logistic" in name:
        return d["y_binary"]
    if "poisson" in name:
        return d["y_count"]
    if "multitask" in name:
        return d["y_tasks"]
    return d["y_gauss"]


def _known(name, d, folder):
    """Every required argument by parameter name, in the function's own intake form."""
    x = d["x"]
    data, indices, indptr, _, _ = csc_arrays(x)
    dtype = "<f4" if name.endswith("_f32") else "<f8"
    half = N // 2
    cov = np.cov(x, rowvar=False, bias=True)
    cov2 = np.cov(x[:, :5] + 0.3 * x[:, 1:], rowvar=False, bias=True)
    return {
        "x": x, "y": _response(name, d), "labels": d["labels"], "n_classes": 3,
        "time": d["time"], "event": d["event"], "groups": d["groups"],
        "n_rows": N, "n_cols": P, "delta": 0.8,
        "x_data": data, "x_indices": indices, "x_indptr": indptr,
        "path": _write(os.path.join(folder, f"x{dtype[1:]}.bin"), x, dtype),
        "chunks": [(_write(os.path.join(folder, f"c0{dtype[1:]}.bin"), x[:half], dtype), half),
                   (_write(os.path.join(folder, f"c1{dtype[1:]}.bin"), x[half:], dtype),
                    N - half)],
        "sample_cov": cov, "sample_covs": [cov[:5, :5], cov2], "n_samples": [float(N), 20.0],
        "lambda_": 0.1, "gamma": 3.0, "a": 3.7,
    }


def _option_sets(name, params, d):
    """Named keyword sets; each is used only when the function takes every key in it."""
    p_weights = np.array([1.0, 0.5, 2.0, 1.0, 0.0, 1.5])
    g_weights = np.array([1.0, 0.5, 2.0])
    weights = g_weights if "groups" in params else p_weights  # per group or per feature
    grid = {"n_lambdas": N_LAMBDAS} if "n_lambdas" in params else {}
    sets = {
        "defaults": {},
        "grid": dict(grid),
        "lambdas": {"lambdas": np.array([0.5, 0.2, 0.08, 0.03, 0.01])},
        "weights": dict(grid, weights=weights),
        "standardize": dict(grid, standardize_x=True),
        "no_intercept": dict(grid, fit_intercept=False),
        "parallel": dict(grid, parallel=True),
        "efron": dict(grid, ties="efron"),
        "offset": dict(grid, offset=d["offset"]),
        "sample_weights": dict(grid, sample_weights=d["sample_weights"]),
        "coord_weights": dict(grid, coord_weights=np.array([1.0, 0.0, 2.0, 1.0, 0.5, 1.0])),
        "screening_off": dict(grid, screening="off"),
        "gap_safe": dict(grid, screening="gap_safe"),
        "no_acceleration": dict(grid, acceleration=None),
        "alpha": dict(grid, alpha=0.8),
        "tight": dict(grid, tol=1e-10),
        "edge_weights": {"edge_weights": 1.0 + 0.1 * np.add.outer(np.arange(P), np.arange(P))},
        "diag_offset": {"diag_offset": 0.05},
        "rho": {"rho": 2.0},
    }
    if name.startswith("solve_joint"):
        sets["edge_weights"] = {"edge_weights": np.ones((5, 5)) + np.eye(5)}
    if "lambdas" not in params:
        sets.pop("grid")
        sets.pop("lambdas")
    out = {}
    for key, kw in sets.items():
        if key == "defaults" or (kw and all(k in params for k in kw) and kw != grid):
            out[key] = kw
    return out


def _digest_value(value):
    """sha256 of an output: arrays by dtype, shape and bytes; containers item by item."""
    if isinstance(value, np.ndarray):
        h = hashlib.sha256()
        h.update(f"{value.dtype.str}{value.shape}".encode())
        h.update(np.ascontiguousarray(value).tobytes())
        return h.hexdigest()
    if isinstance(value, dict):
        return {str(k): _digest_value(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_digest_value(v) for v in value]
    if isinstance(value, float):
        return hashlib.sha256(np.float64(value).tobytes()).hexdigest()
    return hashlib.sha256(repr(value).encode()).hexdigest()


def _call(name, kw, d, folder):
    func = getattr(_core, name)
    params = inspect.signature(func).parameters
    known = _known(name, d, folder)
    args, kwargs = [], {}
    for pname, prm in params.items():
        if prm.default is not inspect.Parameter.empty:
            continue
        if prm.kind == prm.KEYWORD_ONLY:
            kwargs[pname] = known[pname]
        else:
            args.append(known[pname])
    kwargs.update(kw)
    try:
        return _digest_value(func(*args, **kwargs))
    except BaseException as e:  # noqa: B036 (an error is an outcome to record as well)
        if isinstance(e, (KeyboardInterrupt, SystemExit)):
            raise
        return {"error": type(e).__name__, "message": str(e)}


def run(out_path):
    d = _problem()
    results = {}
    with private_dir("dunmo-digest-") as folder:
        for name in _core.__all__:
            params = inspect.signature(getattr(_core, name)).parameters
            for key, kw in _option_sets(name, params, d).items():
                results[f"{name}/{key}"] = _call(name, kw, d, str(folder))
    with open(out_path, "w") as f:
        json.dump(results, f, indent=1, sort_keys=True)
    n_err = sum(1 for v in results.values() if isinstance(v, dict) and "error" in v)
    print(f"{len(results)} calls ({n_err} raised) -> {out_path}")


def _flatten(value, prefix=""):
    if isinstance(value, dict):
        for k, v in value.items():
            yield from _flatten(v, f"{prefix}.{k}" if prefix else k)
    elif isinstance(value, list):
        for i, v in enumerate(value):
            yield from _flatten(v, f"{prefix}[{i}]")
    else:
        yield prefix, value


def compare(a_path, b_path):
    with open(a_path) as f:
        a = json.load(f)
    with open(b_path) as f:
        b = json.load(f)
    differ = 0
    for call in sorted(set(a) | set(b)):
        if call not in a or call not in b:
            print(f"{call}: only in {a_path if call in a else b_path}")
            differ += 1
            continue
        fa, fb = dict(_flatten(a[call])), dict(_flatten(b[call]))
        keys = [k for k in sorted(set(fa) | set(fb)) if fa.get(k) != fb.get(k)]
        if keys:
            differ += 1
            print(f"{call}: {', '.join(keys)}")
    print(f"{differ} of {len(set(a) | set(b))} calls differ")
    return 1 if differ else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--compare", nargs=2, metavar=("A", "B"))
    parser.add_argument("out", nargs="?")
    ns = parser.parse_args()
    if ns.compare:
        sys.exit(compare(*ns.compare))
    if not ns.out:
        parser.error("an output path or --compare A B is required")
    run(ns.out)


if __name__ == "__main__":
    main()
