"""The dense least-squares functions: their checks, in order, and their mathematics."""
import numpy as np
import pytest

from helpers import regression_data
from dunmo_glm import _core

PATHS = ["solve_mcp_ls_path", "solve_scad_ls_path", "solve_elastic_net_ls_path"]

X, Y = regression_data(n=10, p=3)
GOOD_SW = np.ones(10)


def p(name=None, **kw):
    return lambda: getattr(_core, name or "solve_mcp_ls_path")(kw.pop("x", X), kw.pop("y", Y),
                                                               **kw)


WEIGHTS_MSG = "weights length 2 does not match n_features 3"
SW_LEN_MSG = "sample_weights length 9 does not match n_samples 10"
SW_VAL_MSG = "sample_weights must be finite and non-negative"
SCREEN_MSG = "screening must be one of 'off', 'strong', 'gap_safe' (got '{}')"
SW_STD_MSG = ("sample_weights with standardize_x=True is not yet supported; standardize X "
              "yourself before fitting (or fit with standardize_x=False)")


def bad_sw(value):
    sw = GOOD_SW.copy()
    sw[3] = value
    return sw


# (call, message); every case is a ValueError
CHECKS = [
    # each check alone
    (p(weights=np.ones(2)), WEIGHTS_MSG),
    (p(sample_weights=np.ones(9)), SW_LEN_MSG),
    (p(sample_weights=bad_sw(np.nan)), SW_VAL_MSG),
    (p(sample_weights=bad_sw(np.inf)), SW_VAL_MSG),
    (p(sample_weights=bad_sw(-np.inf)), SW_VAL_MSG),
    (p(sample_weights=bad_sw(-1e-300)), SW_VAL_MSG),
    (p(screening="Strong"), SCREEN_MSG.format("Strong")),
    (p(screening=" strong"), SCREEN_MSG.format(" strong")),
    (p(screening=""), SCREEN_MSG.format("")),
    (p(sample_weights=GOOD_SW, standardize_x=True), SW_STD_MSG),
    (p(sample_weights=GOOD_SW, standardize_x=True, fit_intercept=False), SW_STD_MSG),
    (p(y=Y[:9]), "y length 9 does not match n_samples 10"),
    (p(y=Y[:1]), "y length 1 does not match n_samples 10"),
    (p(y=Y[:9], sample_weights=GOOD_SW), "y length 9 does not match n_samples 10"),
    # the order of the checks
    (p(weights=np.ones(2), sample_weights=bad_sw(np.nan)), WEIGHTS_MSG),
    (p(sample_weights=bad_sw(-1.0)[:9]), SW_LEN_MSG),
    (p(sample_weights=GOOD_SW, standardize_x=True, screening="x"), SCREEN_MSG.format("x")),
    (p(y=Y[:9], screening="x"), SCREEN_MSG.format("x")),
    (p(y=Y[:9], sample_weights=GOOD_SW, standardize_x=True), SW_STD_MSG),
    # alpha of the elastic net: checked after conversion, before the builder's checks
    (p("solve_elastic_net_ls_path", alpha=2.0), "alpha must be in [0, 1]; got 2"),
    (p("solve_elastic_net_ls_path", alpha=1.5), "alpha must be in [0, 1]; got 1.5"),
    (p("solve_elastic_net_ls_path", alpha=-1e-7), "alpha must be in [0, 1]; got -0.0000001"),
    (p("solve_elastic_net_ls_path", alpha=float("nan")), "alpha must be in [0, 1]; got NaN"),
    (p("solve_elastic_net_ls_path", alpha=float("inf")), "alpha must be in [0, 1]; got inf"),
    (p("solve_elastic_net_ls_path", alpha=-0.5, weights=np.ones(2)),
     "alpha must be in [0, 1]; got -0.5"),
    # the single-lambda functions: y length and weights shorter than p
    (lambda: _core.solve_mcp_ls(X, Y[:9], 0.1, 3.0), "y length 9 does not match n_samples 10"),
    (lambda: _core.solve_scad_ls(X, Y[:1], 0.1, 3.7), "y length 1 does not match n_samples 10"),
    (lambda: _core.solve_mcp_ls(X, Y, 0.1, 3.0, weights=np.ones(2)),
     "weights length 2 is shorter than n_features 3"),
]


@pytest.mark.parametrize("call,message", CHECKS)
def test_checks(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert type(info.value) is ValueError and str(info.value) == message


@pytest.mark.parametrize("name", PATHS)
def test_every_path_function_makes_the_builder_checks(name):
    for kw, message in [(dict(weights=np.ones(2)), WEIGHTS_MSG),
                        (dict(sample_weights=np.ones(9)), SW_LEN_MSG),
                        (dict(screening="on"), SCREEN_MSG.format("on"))]:
        with pytest.raises(ValueError, match=f"^{message.replace('(', '.').replace(')', '.')}$"):
            getattr(_core, name)(X, Y, **kw)


@pytest.mark.parametrize("alpha", [0.0, -0.0, 1.0, 0.25])
def test_alpha_range_is_closed(alpha):
    out = _core.solve_elastic_net_ls_path(X, Y, alpha=alpha, n_lambdas=3)
    assert out[0].shape == (3, 3)


@pytest.mark.parametrize("sw", [0.0, -0.0])
def test_zero_sample_weights_are_accepted(sw):
    out = _core.solve_mcp_ls_path(X, Y, sample_weights=bad_sw(sw), n_lambdas=3)
    assert out[3]["sample_weights"] is True


@pytest.mark.parametrize("screening", ["off", "strong", "gap_safe"])
def test_screening_texts(screening):
    assert _core.solve_mcp_ls_path(X, Y, screening=screening, n_lambdas=3)[0].shape == (3, 3)


def test_longer_weights_are_accepted_by_the_single_lambda_functions():
    a = _core.solve_mcp_ls(X, Y, 0.1, 3.0, weights=np.array([1.0, 2.0, 0.5, 9.0]))[0]
    b = _core.solve_mcp_ls(X, Y, 0.1, 3.0, weights=np.array([1.0, 2.0, 0.5]))[0]
    np.testing.assert_array_equal(a, b)


def test_omitted_and_none_weights_are_ones():
    a = _core.solve_scad_ls(X, Y, 0.1, 3.7)[0]
    b = _core.solve_scad_ls(X, Y, 0.1, 3.7, weights=None)[0]
    c = _core.solve_scad_ls(X, Y, 0.1, 3.7, weights=np.ones(3))[0]
    np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(a, c)
