"""Honest flags on every path function, built from the registration table and the signatures:
whatever the input (a grid whose lambda_max is 0, an infinite value in x, a response or option
that makes the objective overflow, no sweep or Newton step allowed), no lambda whose loss,
objective, coefficient or intercept is not finite, and no lambda that did not run, is reported
converged; and the first row of a generated grid is the fitted null model."""
import inspect
import re

import numpy as np
import pytest

from dunmo_glm import _core
from helpers import csc_args, write_matrix
from signature_rules import parse_path_name

N, P = 40, 4


def _data(p=P):
    rng = np.random.default_rng(3)
    x = rng.standard_normal((N, p))
    signal = x[:, 0] if p else np.zeros(N)
    y = (0.5 * signal + rng.standard_normal(N) > 0).astype(np.float64)  # 0/1: every loss
    return x, y


def _params(name):
    return inspect.signature(getattr(_core, name)).parameters


PATHS = [name for name in _core.__all__ if "lambdas" in _params(name)]


def _call(name, tmp_path, x, y=None, **kw):
    """Calls a path function on the design x (in the function's own intake form) with a
    response derived from y; its other required arguments are built by name, its weights in
    `kw` are given per feature and widened or narrowed to the form's length."""
    func = getattr(_core, name)
    params = _params(name)
    n, p = x.shape
    if y is None:
        y = _data(p)[1] if p else _data(1)[1]
    f32 = name.endswith("_f32")
    dtype = "<f4" if f32 else "<f8"
    data, indices, indptr, _, _ = csc_args(x)
    groups = (np.arange(p) // 2).astype(np.int64)
    n_groups = len(np.unique(groups))
    known = {
        "x": x, "y": np.column_stack([y, 1.0 - y]) if "multitask" in name else y,
        "labels": np.where(y > 0, np.arange(n) % 2 + 1, 0).astype(np.float64),
        "n_classes": 3, "time": np.arange(1.0, n + 1.0) + 10 * y, "event": np.ones(n),
        "groups": groups, "n_cols": p, "n_rows": n, "delta": 1.0,
        "x_data": data, "x_indices": indices, "x_indptr": indptr,
        "path": write_matrix(tmp_path / "x.bin", x, dtype),
        "chunks": [(write_matrix(tmp_path / "c0.bin", x[:n // 2], dtype), n // 2),
                   (write_matrix(tmp_path / "c1.bin", x[n // 2:], dtype), n - n // 2)],
    }
    args, kwargs = [], {}
    for pname, prm in params.items():
        if prm.default is not inspect.Parameter.empty:
            continue
        if prm.kind == prm.KEYWORD_ONLY:
            kwargs[pname] = known[pname]
        else:
            args.append(known[pname])
    for key, value in kw.items():
        if key not in params:
            continue
        if key == "weights" and "groups" in params:
            value = np.full(n_groups, value[0]) if len(value) else np.zeros(n_groups)
        kwargs[key] = value
    return func(*args, **kwargs)


def _unpack(out):
    coefs, intercepts, lambdas, info = out
    conv = np.array(info["outer_converged" if "outer_converged" in info else "converged"], bool)
    objs = np.array(info["final_losses" if "final_losses" in info else "final_objs"], float)
    return coefs, intercepts, lambdas, conv, objs


def assert_honest(out, ran=True):
    """No lambda is converged with a non-finite coefficient, intercept, lambda or objective;
    with ran=False (no sweep or Newton step allowed) none is converged at all."""
    coefs, intercepts, lambdas, conv, objs = _unpack(out)
    L = len(lambdas)
    assert conv.shape == (L,) and objs.shape == (L,)
    rows = np.column_stack([np.reshape(coefs, (L, -1)), np.reshape(intercepts, (L, -1)),
                            lambdas[:, None], objs[:, None]])
    finite = np.isfinite(rows).all(axis=1)
    bad = np.flatnonzero(conv & ~finite)
    assert bad.size == 0, f"converged with non-finite values at lambdas {bad}"
    if not ran:
        assert not conv.any(), f"converged without a sweep: {conv}"


def _weights_free(name, p):
    """Arguments that leave every coefficient unpenalized: all weights 0 (and no l1 part)."""
    kw = {"weights": np.zeros(p), "coord_weights": np.zeros(p)}
    if "sparse_group" in name:
        kw["alpha"] = 0.0
    return kw


@pytest.mark.parametrize("p", [P, 0], ids=["zero_weights", "no_features"])
@pytest.mark.parametrize("name", PATHS)
def test_a_grid_of_lambda_max_zero_starts_at_the_fitted_null_model(tmp_path, name, p):
    x = _data(max(p, 1))[0][:, :p].copy()
    kw = _weights_free(name, p)
    grid = _call(name, tmp_path, x, n_lambdas=3, tol=1e-10, **kw)
    explicit = _call(name, tmp_path, x, lambdas=np.zeros(1), tol=1e-10, **kw)
    assert_honest(grid)
    c0, i0, lam0, conv0, obj0 = _unpack(grid)
    c1, i1, _, conv1, obj1 = _unpack(explicit)
    assert np.all(lam0 == 0.0)
    np.testing.assert_allclose(c0[0], c1[0], rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(i0[0], i1[0], rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(obj0[0], obj1[0], rtol=1e-9, atol=1e-12)
    assert conv0[0] and conv1[0]


@pytest.mark.parametrize("name", PATHS)
def test_the_first_row_of_a_grid_is_the_fitted_null_model(tmp_path, name):
    """Every feature penalized: row 0 has no feature and the intercept (or intercepts) of the
    fit at lambda_max from zero, with its loss or objective."""
    x, _ = _data()
    tight = dict(tol=1e-12, **({"outer_tol": 1e-12} if "outer_tol" in _params(name) else {}))
    grid = _call(name, tmp_path, x, n_lambdas=3, **tight)
    assert_honest(grid)
    c0, i0, lam0, conv0, obj0 = _unpack(grid)
    c1, i1, _, conv1, obj1 = _unpack(_call(name, tmp_path, x, lambdas=lam0[:1], **tight))
    assert lam0[0] > 0 and conv0[0] and conv1[0]
    np.testing.assert_array_equal(c0[0], 0.0)
    np.testing.assert_allclose(c1[0], 0.0, atol=1e-9)
    if "multinomial" in name:  # the class intercepts are fitted up to a common shift
        i0, i1 = i0 - i0.mean(axis=1, keepdims=True), i1 - i1.mean(axis=1, keepdims=True)
    np.testing.assert_allclose(i0[0], i1[0], rtol=1e-7, atol=1e-9)
    np.testing.assert_allclose(obj0[0], obj1[0], rtol=1e-10)


# The intercept of the null model without features, where the loss has one in closed form.
NULL_INTERCEPT = {"ls": np.mean, "logistic": lambda y: np.log(y.mean() / (1 - y.mean())),
                  "poisson": lambda y: np.log(y.mean())}


@pytest.mark.parametrize("name", [n for n in PATHS if parse_path_name(n)[0] in NULL_INTERCEPT])
def test_without_features_the_first_row_is_the_fitted_intercept(tmp_path, name):
    y = np.array([0.0, 1.0, 1.0])
    _, intercepts, _, conv, _ = _unpack(_call(name, tmp_path, np.zeros((3, 0)), y, n_lambdas=1))
    np.testing.assert_allclose(intercepts[0], NULL_INTERCEPT[parse_path_name(name)[0]](y),
                               rtol=1e-8)
    assert conv[0]


@pytest.mark.parametrize("name", PATHS)
def test_an_infinite_value_in_x_is_never_converged(tmp_path, name):
    x, _ = _data()
    x[3, 2] = np.inf
    for kw in (dict(n_lambdas=3), dict(lambdas=np.array([0.05, 0.0]))):
        out = _run(name, tmp_path, x, **kw)
        if out is not None:
            assert not _unpack(out)[3].any()


@pytest.mark.parametrize("name", [n for n in PATHS
                                  if parse_path_name(n)[0] in ("ls", "multitask", "huber")])
def test_an_objective_that_overflows_is_never_converged(tmp_path, name):
    x, _ = _data()
    for grid in (dict(n_lambdas=3), dict(lambdas=np.array([1e190, 0.0]))):
        out = _run(name, tmp_path, x, y=x[:, 0] * 1e200, **grid)
        if out is not None:
            assert_honest(out)


def _run(name, tmp_path, x, **kw):
    """The call's result, or None when it refuses its arguments: a ValueError, or the internal
    error by which the sparse-group paths report an alpha outside [0, 1]."""
    try:
        return _call(name, tmp_path, x, **kw)
    except ValueError:
        return None
    except BaseException as e:  # noqa: B036 (the internal error is no Exception)
        if type(e).__name__ == "InternalError" and str(e).startswith("alpha must be in [0, 1]"):
            return None
        raise


# Values of the options the functions leave unchecked: non-finite, and the smallest positive
# double (lambda_max = gradient / weight overflows).
ODD_VALUES = (np.inf, -np.inf, np.nan, 5e-324)


def _unchecked_options(name):
    params = _params(name)
    cases = []
    for key in ("gamma", "a", "alpha", "q", "eps"):
        if key in params:
            cases += [{key: v} for v in ODD_VALUES]
    for key in ("weights", "coord_weights"):
        if key in params:
            for v in ODD_VALUES:
                w = np.ones(P)
                w[1] = v
                cases.append({key: w})
    return cases


@pytest.mark.parametrize("name", PATHS)
def test_unchecked_option_values_are_never_converged_with_non_finite_values(tmp_path, name):
    x, _ = _data()
    for kw in _unchecked_options(name):
        for grid in (dict(n_lambdas=3), dict(lambdas=np.array([0.1, 0.01]))):
            out = _run(name, tmp_path, x, **grid, **kw)
            if out is not None:
                assert_honest(out)
                # a grid generated from finite options is finite (or the call refuses them)
                if "n_lambdas" in grid and all(np.isfinite(v).all() for v in kw.values()):
                    assert np.isfinite(out[2]).all(), (kw, out[2])


@pytest.mark.parametrize("name", PATHS)
def test_a_lambda_without_a_sweep_or_step_is_not_converged(tmp_path, name):
    x, _ = _data()
    for key in ("max_iter", "max_outer"):
        if key not in _params(name):
            continue
        for grid in (dict(n_lambdas=3), dict(lambdas=np.array([0.1, 0.0]))):
            assert_honest(_call(name, tmp_path, x, **grid, **{key: 0}), ran=False)


LAMBDA_MAX_OVERFLOW = (r"^lambda_max is not finite: the penalty weights \(times alpha\) are too "
                       r"small for the gradient at the null model; use larger weights or give "
                       r"lambdas$")


@pytest.mark.parametrize("name", PATHS)
def test_a_tiny_weight_gives_a_finite_grid_or_the_lambda_max_error(tmp_path, name):
    # |gradient| / 5e-324 overflows: no grid of NaN and infinite lambdas
    x, _ = _data()
    for kw in ({"weights": np.full(P, 5e-324)}, {"alpha": 5e-324}):
        if not set(kw) <= set(_params(name)):
            continue
        try:
            out = _call(name, tmp_path, x, n_lambdas=3, **kw)
        except ValueError as e:
            assert re.match(LAMBDA_MAX_OVERFLOW, str(e)) or str(e).startswith("alpha"), str(e)
            continue
        assert np.isfinite(out[2]).all(), out[2]
        assert_honest(out)


@pytest.mark.parametrize("name", [n for n in PATHS if not n.endswith("_f32")])
def test_a_huge_finite_column_gives_a_finite_grid_or_the_scale_error(tmp_path, name):
    # squares of 1e160 overflow while the column and its gradients stay finite
    x, _ = _data()
    x[:, 1] *= 1e160
    for standardize_x in (False, True):
        if standardize_x and "standardize_x" not in _params(name):
            continue
        try:
            out = _call(name, tmp_path, x, n_lambdas=3, standardize_x=standardize_x)
        except BaseException as e:  # noqa: B036 (the internal error is no Exception)
            assert standardize_x and type(e).__name__ == "InternalError", repr(e)
            assert str(e) == "x_scale[1] = inf must be > 0 and finite"
            continue
        assert np.isfinite(out[2]).all(), out[2]
        assert_honest(out)


def _single(name, x, y, lam, **kw):
    shape = 3.0 if name == "solve_mcp_ls" else 3.7
    return getattr(_core, name)(x, y, lam, shape, **kw)


def _with(a, index, value):
    a = a.copy()
    a[index] = value
    return a


def _single_cases():
    x, y = _data()
    y = y + 0.3 * x[:, 1]
    w = np.ones(P)
    return {
        "weight -inf": (x, y, 0.1, dict(weights=_with(w, 0, -np.inf))),
        "weight +inf": (x, y, 0.1, dict(weights=_with(w, 0, np.inf))),
        "weight nan": (x, y, 0.1, dict(weights=_with(w, 0, np.nan))),
        "weight -1": (x, y, 0.1, dict(weights=_with(w, 0, -1.0))),
        "x inf": (_with(x, (3, 1), np.inf), y, 0.1, {}),
        "x nan": (_with(x, (3, 1), np.nan), y, 0.1, {}),
        "x 1e200": (x * 1e200, y, 0.1, {}),
        "y inf": (x, _with(y, 2, np.inf), 0.1, {}),
        "y nan": (x, _with(y, 2, np.nan), 0.1, {}),
        "y 1e200": (x, y * 1e200, 1e190, {}),
        "lambda huge": (x, y, 1e308, {}),
        "lambda tiny": (x, y, 5e-324, {}),
        "no sweep": (x, y, 0.1, dict(max_iter=0)),
    }


@pytest.mark.parametrize("name", ["solve_mcp_ls", "solve_scad_ls"])
def test_a_single_lambda_fit_is_never_converged_with_non_finite_values(name):
    """The single-lambda fits take the paths' settlement of flags: no converged flag with a
    non-finite objective or coefficient, nor without a sweep; a sound fit stays converged."""
    for case, (x, y, lam, kw) in _single_cases().items():
        coefs, info = _single(name, x, y, lam, **kw)
        finite = np.isfinite(info["final_obj"]) and np.isfinite(coefs).all()
        assert not (info["converged"] and not finite), (case, info, coefs)
        if case == "no sweep":
            assert not info["converged"], info
    x, y = _data()
    coefs, info = _single(name, x, y, 0.05)
    assert info["converged"] and np.isfinite(info["final_obj"]) and coefs.any(), info
    for lam in (np.inf, np.nan, -1.0):  # a lambda that is not finite is refused
        with pytest.raises(ValueError, match="lambda_ must be finite and non-negative"):
            _single(name, x, y, lam)


LAMBDA_MAX_NOT_FINITE = r"^lambda_max is not finite: "


@pytest.mark.parametrize("name", PATHS)
def test_extreme_finite_data_gives_a_sound_grid_or_the_lambda_max_error(tmp_path, name):
    """x or y at the largest double: the gradient at the null model may overflow (or the
    centring make it undefined); the grid is then refused, never [inf, nan, ...] or zeros."""
    x, y = _data()
    big = np.finfo(np.float32 if name.endswith("_f32") else np.float64).max
    cases = [(_with(x, (slice(None), 1), big * np.sign(x[:, 1])), None),
             (_with(x, (0, slice(None)), big), None)]
    if parse_path_name(name)[0] in ("ls", "multitask", "huber", "poisson"):
        cases.append((x, _with(y, slice(N // 2), big)))  # a valid response of every such loss
    for xx, yy in cases:
        try:
            with np.errstate(over="ignore"):  # (the Cox times made from a huge y)
                out = _call(name, tmp_path, xx, yy, n_lambdas=3)
        except ValueError as e:
            assert re.match(LAMBDA_MAX_NOT_FINITE, str(e)), str(e)
            continue
        lambdas = out[2]
        assert np.isfinite(lambdas).all() and lambdas[0] > 0, lambdas
        assert_honest(out)


@pytest.mark.parametrize("name", PATHS)
def test_a_grid_below_the_normal_range_keeps_its_log_spacing(tmp_path, name):
    """Tiny data: lambda_max scales with x (down to 1e-281, where the squares of a group's
    gradient underflow), and the grid keeps its spacing where lambda_max * ratio underflows;
    only that last value, beyond the doubles, is 0."""
    x, _ = _data()
    scale, ratio = (1e-30, 1e-300) if name.endswith("_f32") else (1e-280, 1e-44)
    lam_max = _call(name, tmp_path, x, n_lambdas=1)[2][0]
    out = _call(name, tmp_path, x * scale, n_lambdas=3, lambda_min_ratio=ratio)
    lambdas = out[2]
    assert lambdas[0] * ratio == 0.0  # (the case this test is about)
    np.testing.assert_allclose(lambdas[0], lam_max * scale, rtol=1e-6)
    np.testing.assert_allclose(lambdas[1], lambdas[0] * np.sqrt(ratio), rtol=1e-12)
    assert lambdas[2] == 0.0
    assert_honest(out)
