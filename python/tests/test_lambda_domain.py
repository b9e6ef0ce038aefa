"""The penalty strengths every path function accepts: caller lambdas must be finite and
non-negative, and a grid's lambda_min_ratio finite and non-negative (0 allowed). Checked for
every registered function that takes `lambdas`, built from its signature, so that families
added later are covered too; and NaN data makes no grid and no converged lambda."""
import functools
import inspect
import re

import numpy as np
import pytest

from dunmo_glm import _core
from helpers import csc_args, write_matrix

N, P = 24, 6


def _problem():
    rng = np.random.default_rng(5)
    x = rng.standard_normal((N, P))
    y = (x[:, 0] + 0.5 * rng.standard_normal(N) > 0).astype(np.float64)  # 0/1: every loss
    return x, y


def _positional(func, tmp_path):
    """(func with its required keyword arguments bound, its required positional arguments),
    built by name; None when one of them is unknown here."""
    x, y = _problem()
    f32 = func.__name__.endswith("_f32")
    dtype = "<f4" if f32 else "<f8"
    known = {
        "x": x, "y": y, "labels": (np.arange(N) % 3).astype(np.float64),
        "time": np.arange(1.0, N + 1.0), "event": np.ones(N),
        "groups": np.repeat(np.arange(P // 2), 2).astype(np.int64),
        "n_cols": P, "delta": 1.0, "n_classes": 3,
    }
    if "multitask" in func.__name__:
        known["y"] = np.column_stack([y, 1.0 - y])
    data, indices, indptr, n_rows, _ = csc_args(x)
    known.update(x_data=data, x_indices=indices, x_indptr=indptr, n_rows=N)
    known["path"] = write_matrix(tmp_path / "x.bin", x, dtype)
    known["chunks"] = [(write_matrix(tmp_path / "c0.bin", x[:10], dtype), 10),
                       (write_matrix(tmp_path / "c1.bin", x[10:], dtype), N - 10)]
    args = []
    for name, prm in inspect.signature(func).parameters.items():
        if prm.default is not inspect.Parameter.empty:
            continue
        if name not in known:
            return None
        if prm.kind == prm.KEYWORD_ONLY:
            return functools.partial(func, **{name: known[name]}), args
        args.append(known[name])
    return func, args


PATHS = [name for name in _core.__all__
         if "lambdas" in inspect.signature(getattr(_core, name)).parameters]


@pytest.mark.parametrize("name", PATHS)
def test_lambdas_and_ratio_outside_their_domain_are_refused(tmp_path, name):
    built = _positional(getattr(_core, name), tmp_path)
    if built is None:
        pytest.skip("an argument this test cannot build")
    func, args = built
    for bad in ([-0.5], [np.nan, 0.1], [0.1, np.inf], [0.2, -0.0, -1e-300]):
        with pytest.raises(ValueError, match=r"^lambdas must be finite and non-negative$"):
            func(*args, lambdas=np.array(bad))
    for ratio in (-1e-3, np.nan, np.inf):
        text = f"lambda_min_ratio must be finite and non-negative (got {ratio})"
        text = text.replace("nan", "NaN")
        with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
            func(*args, n_lambdas=3, lambda_min_ratio=ratio)
    # the boundary values are accepted
    func(*args, lambdas=np.array([0.1, -0.0, 0.0]), max_iter=5)
    func(*args, n_lambdas=3, lambda_min_ratio=0.0, max_iter=5)
    func(*args, lambdas=np.array([0.1]), lambda_min_ratio=np.nan, max_iter=5)  # unused ratio


def test_the_functions_own_checks_come_first():
    x, y = _problem()
    with pytest.raises(ValueError, match="^y length 5 does not match n_samples 24$"):
        _core.solve_mcp_ls_path(x, y[:5], lambdas=np.array([-1.0]))
    with pytest.raises(ValueError, match="^screening must be one of"):
        _core.solve_group_lasso_ls_path(x, y, np.zeros(P, np.int64), lambdas=np.array([np.nan]),
                                        screening="none")


@pytest.mark.parametrize("name", [n for n in PATHS if "bridge" in n or "_mcp_" in n])
def test_nan_data_gives_no_grid_and_no_converged_lambda(tmp_path, name):
    built = _positional(getattr(_core, name), tmp_path)
    if built is None or "x" not in inspect.signature(getattr(_core, name)).parameters:
        pytest.skip("dense functions only")
    func, args = built
    args[0] = args[0].copy()
    args[0][3, :] = np.nan  # lambda_max is NaN: no grid starts there
    with pytest.raises(ValueError, match="^lambda_max is not finite: the gradient at the null"):
        func(*args, n_lambdas=3)
    info = func(*args, lambdas=np.array([0.1, 0.01]))[3]
    key = "outer_converged" if "outer_converged" in info else "converged"
    assert not any(info[key])


def _single_lambda_calls():
    """(name, call(lambda_, **options)) for every function that fits one given lambda_."""
    x, y = _problem()
    cov = np.cov(x.T, bias=True)
    shapes = {"gamma": 3.0, "a": 3.7}
    out = []
    for name in _core.__all__:
        func = getattr(_core, name)
        params = inspect.signature(func).parameters
        if "lambda_" not in params:
            continue
        known = {"x": x, "y": y, "sample_cov": cov, "sample_covs": [cov, cov],
                 "n_samples": [10.0, 12.0], **shapes}
        lead = [p for p, prm in params.items() if prm.default is inspect.Parameter.empty]
        out.append((name, lambda lam, func=func, lead=lead, known=known, **kw: func(
            *[lam if p == "lambda_" else known[p] for p in lead], **kw)))
    return out


SINGLE = _single_lambda_calls()


@pytest.mark.parametrize("name,call", SINGLE, ids=[n for n, _ in SINGLE])
def test_a_single_lambda_outside_its_domain_is_refused(name, call):
    for bad in (np.nan, -1.0, -1e-300, np.inf, -np.inf):
        with pytest.raises(ValueError, match=r"^lambda_ must be finite and non-negative$"):
            call(bad)
    info = call(0.0)[-1]  # the boundary is accepted
    assert isinstance(info["converged"], bool)


def test_the_single_lambda_functions_own_checks_come_first():
    x, y = _problem()
    with pytest.raises(ValueError, match="^y length 5 does not match n_samples 24$"):
        _core.solve_mcp_ls(x, y[:5], np.nan, 3.0)
    with pytest.raises(ValueError, match="^weights length 2 is shorter than n_features 6$"):
        _core.solve_scad_ls(x, y, -1.0, 3.7, weights=np.ones(2))
    with pytest.raises(ValueError, match="^sample_covs must contain at least one population$"):
        _core.solve_joint_glasso_lasso([], [], np.nan)
    with pytest.raises(BaseException, match="sample_cov must be square") as err:
        _core.solve_glasso_lasso(np.ones((2, 3)), np.nan)
    assert not isinstance(err.value, ValueError)  # the solver's shape check: internal error
