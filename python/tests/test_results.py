"""Result layouts and ownership of the returned arrays."""
import gc

import numpy as np
import pytest

from helpers import regression_data
from dunmo_glm import _core

PATHS = ["solve_mcp_ls_path", "solve_scad_ls_path", "solve_elastic_net_ls_path"]
CD_KEYS = ["iters", "converged", "final_objs", "working_set_sizes", "kkt_passes"]


def check_owned_array(a, shape, inputs):
    assert type(a) is np.ndarray and a.dtype == np.float64 and a.shape == shape
    assert a.flags.writeable and not a.flags.owndata
    assert type(a.base).__name__ == "PyCapsule"
    for arr in inputs:
        assert not np.shares_memory(a, arr)


@pytest.mark.parametrize("name", PATHS)
@pytest.mark.parametrize("sample_weights", [False, True])
def test_path_result_layout(name, sample_weights):
    x, y = regression_data(n=30, p=5)
    kw = {"sample_weights": np.linspace(0.5, 2.0, 30)} if sample_weights else {}
    out = getattr(_core, name)(x, y, n_lambdas=7, **kw)
    assert type(out) is tuple and len(out) == 4
    coefs, intercepts, lambdas, info = out
    check_owned_array(coefs, (7, 5), [x, y])
    check_owned_array(intercepts, (7,), [x, y])
    check_owned_array(lambdas, (7,), [x, y])
    assert not np.shares_memory(coefs, intercepts) and not np.shares_memory(coefs, lambdas)
    assert type(info) is dict
    assert list(info) == CD_KEYS + (["sample_weights"] if sample_weights else [])
    for key, typ in zip(CD_KEYS, [int, bool, float, int, int]):
        assert type(info[key]) is list and len(info[key]) == 7
        assert all(type(v) is typ for v in info[key])
    if sample_weights:
        assert info["sample_weights"] is True


@pytest.mark.parametrize("name", ["solve_mcp_ls", "solve_scad_ls"])
def test_single_lambda_result_layout(name):
    x, y = regression_data(n=30, p=5)
    out = getattr(_core, name)(x, y, 0.1, 3.0)
    assert type(out) is tuple and len(out) == 2
    coefs, info = out
    check_owned_array(coefs, (5,), [x, y])
    assert list(info) == ["iter", "converged", "final_obj"]
    assert [type(v) for v in info.values()] == [int, bool, float]


def test_given_lambdas_come_back_unchanged_in_the_callers_order():
    x, y = regression_data()
    lambdas = np.array([0.01, 0.5, 0.1, 0.1, 2.0])
    out = _core.solve_mcp_ls_path(x, y, lambdas=lambdas, n_lambdas=3)
    np.testing.assert_array_equal(out[2], lambdas)
    assert out[0].shape == (5, x.shape[1])
    assert not np.shares_memory(out[2], lambdas)


def test_coefficients_are_writeable_and_outlive_the_other_results():
    x, y = regression_data()
    coefs = _core.solve_elastic_net_ls_path(x, y, n_lambdas=4)[0]
    gc.collect()
    expected = coefs.copy()
    view = coefs[1:]
    del coefs
    gc.collect()
    np.testing.assert_array_equal(view, expected[1:])
    view[:] = 7.0
    assert np.all(view == 7.0)


@pytest.mark.parametrize("name", PATHS)
@pytest.mark.parametrize("sample_weights", [False, True])
def test_no_intercept_gives_zero_intercepts(name, sample_weights):
    x, y = regression_data()
    kw = {"sample_weights": np.ones(len(y))} if sample_weights else {}
    intercepts = getattr(_core, name)(x, y, n_lambdas=5, fit_intercept=False, **kw)[1]
    np.testing.assert_array_equal(intercepts, np.zeros(5))


@pytest.mark.parametrize("kw", [dict(lambdas=np.array([])), dict(n_lambdas=0)])
def test_empty_path(kw):
    x, y = regression_data(p=4)
    coefs, intercepts, lambdas, info = _core.solve_mcp_ls_path(x, y, **kw)
    assert coefs.shape == (0, 4) and intercepts.shape == (0,) and lambdas.shape == (0,)
    assert all(info[k] == [] for k in CD_KEYS)


CALLS = [
    ("solve_mcp_ls", lambda x, y, w, sw: _core.solve_mcp_ls(x, y, 0.1, 3.0, weights=w)),
    ("solve_scad_ls", lambda x, y, w, sw: _core.solve_scad_ls(x, y, 0.1, 3.7, weights=w)),
    ("solve_mcp_ls_path", lambda x, y, w, sw: _core.solve_mcp_ls_path(
        x, y, weights=w, sample_weights=sw, lambdas=np.array([0.5, 0.1]))),
    ("solve_scad_ls_path", lambda x, y, w, sw: _core.solve_scad_ls_path(
        x, y, weights=w, standardize_x=True, n_lambdas=3)),
    ("solve_elastic_net_ls_path", lambda x, y, w, sw: _core.solve_elastic_net_ls_path(
        x, y, weights=w, sample_weights=sw, n_lambdas=3)),
]


@pytest.mark.parametrize("name,call", CALLS, ids=[c[0] for c in CALLS])
def test_inputs_are_never_written(name, call):
    x, y = regression_data(n=25, p=6)
    w = np.linspace(0.5, 1.5, 6)
    sw = np.linspace(0.1, 1.0, 25)
    saved = [a.copy() for a in (x, y, w, sw)]
    for a in (x, y, w, sw):
        a.flags.writeable = False  # any write through our views would fault
    call(x, y, w, sw)
    for a, b in zip((x, y, w, sw), saved):
        np.testing.assert_array_equal(a, b)


def test_no_reference_is_leaked_or_stolen():
    import sys
    x, y = regression_data(n=20, p=4)
    w = np.ones(4)
    counts = lambda: [sys.getrefcount(a) for a in (x, y, w)]  # noqa: E731
    before = counts()
    for _ in range(20):
        out = _core.solve_mcp_ls_path(x, y, weights=w, n_lambdas=3)
        with pytest.raises(TypeError):  # fails converting a later argument: views released
            _core.solve_mcp_ls_path(x, y, weights=w, standardize_x=1)
        with pytest.raises(ValueError):  # fails a check after every conversion
            _core.solve_mcp_ls_path(x, y, weights=w, screening="bad")
        _core.solve_mcp_ls(x, y, 0.1, 3.0, weights=w)
    assert counts() == before
    coefs, info = out[0], out[3]
    del out
    refs = [sys.getrefcount(coefs), sys.getrefcount(info), sys.getrefcount(info["iters"])]
    assert refs == [2, 2, 2]
