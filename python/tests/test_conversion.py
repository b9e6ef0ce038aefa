"""Matching of call arguments to the parameter lists and conversion of each argument."""
import numpy as np
import pytest

from dunmo_glm import _core

X = np.arange(12, dtype=float).reshape(4, 3) % 5
Y = np.array([1.0, 2.0, 0.5, -1.0])


def mcp(*args, **kw):
    return _core.solve_mcp_ls(*args, **kw)


def path(*args, **kw):
    return _core.solve_mcp_ls_path(*args, **kw)


def enet(*args, **kw):
    return _core.solve_elastic_net_ls_path(*args, **kw)


class FloatRaisingTypeError:
    def __float__(self):
        raise TypeError("no float here") from KeyError("the cause")


class TypeErrorSubclass(TypeError):
    pass


class FloatRaisingSubclass:
    def __float__(self):
        raise TypeErrorSubclass("subclass kept")


class Idx:
    def __index__(self):
        return 3


# (call, exception type, exact message)
MATCHING = [
    (lambda: mcp(X, Y, 0.1), TypeError,
     "solve_mcp_ls() missing 1 required positional argument: 'gamma'"),
    (lambda: mcp(), TypeError,
     "solve_mcp_ls() missing 4 required positional arguments: 'x', 'y', 'lambda_', and 'gamma'"),
    (lambda: path(), TypeError,
     "solve_mcp_ls_path() missing 2 required positional arguments: 'x' and 'y'"),
    (lambda: mcp(X, Y, 0.1, 3.0, None), TypeError,
     "solve_mcp_ls() takes 4 positional arguments but 5 were given"),
    (lambda: path(X, Y, 3.0), TypeError,
     "solve_mcp_ls_path() takes 2 positional arguments but 3 were given"),
    (lambda: path(X, Y, x=X), TypeError,
     "solve_mcp_ls_path() got multiple values for argument 'x'"),
    (lambda: path(X, Y, foo=1), TypeError,
     "solve_mcp_ls_path() got an unexpected keyword argument 'foo'"),
    # matching comes before any conversion
    (lambda: path([1.0], Y, foo=1), TypeError,
     "solve_mcp_ls_path() got an unexpected keyword argument 'foo'"),
    (lambda: path(y=[1.0]), TypeError,
     "solve_mcp_ls_path() missing 1 required positional argument: 'x'"),
    (lambda: mcp(X, Y, 0.1, gamma=3.0, lambda_=1.0), TypeError,
     "solve_mcp_ls() got multiple values for argument 'lambda_'"),
]

CONVERSION = [
    (lambda: path(X.astype(np.float32), Y), TypeError,
     "argument 'x': 'ndarray' object cannot be converted to 'float64 2-D array'"),
    (lambda: path(X[0], Y), TypeError,
     "argument 'x': 'ndarray' object cannot be converted to 'float64 2-D array'"),
    (lambda: path(X.astype(np.int64), Y), TypeError,
     "argument 'x': 'ndarray' object cannot be converted to 'float64 2-D array'"),
    (lambda: path(X.tolist(), Y), TypeError,
     "argument 'x': 'list' object cannot be converted to 'float64 2-D array'"),
    (lambda: path(X, Y.astype(">f8")), TypeError,
     "argument 'y': 'ndarray' object cannot be converted to 'float64 1-D array'"),
    (lambda: path(X, Y[:, None]), TypeError,
     "argument 'y': 'ndarray' object cannot be converted to 'float64 1-D array'"),
    (lambda: path(X, Y, weights=[1.0, 1.0, 1.0]), TypeError,
     "argument 'weights': 'list' object cannot be converted to 'float64 1-D array'"),
    (lambda: path(X, Y, lambdas=np.array(0.1)), TypeError,
     "argument 'lambdas': 'ndarray' object cannot be converted to 'float64 1-D array'"),
    (lambda: path(X, Y, n_lambdas=2.0), TypeError,
     "argument 'n_lambdas': 'float' object cannot be interpreted as an integer"),
    (lambda: path(X, Y, max_iter=None), TypeError,
     "argument 'max_iter': 'NoneType' object cannot be interpreted as an integer"),
    (lambda: path(X, Y, acceleration=1.5), TypeError,
     "argument 'acceleration': 'float' object cannot be interpreted as an integer"),
    (lambda: path(X, Y, fit_intercept=1), TypeError,
     "argument 'fit_intercept': 'int' object cannot be converted to 'bool'"),
    (lambda: path(X, Y, standardize_x=None), TypeError,
     "argument 'standardize_x': 'NoneType' object cannot be converted to 'bool'"),
    (lambda: path(X, Y, screening=b"strong"), TypeError,
     "argument 'screening': 'bytes' object cannot be converted to 'str'"),
    (lambda: path(X, Y, gamma="3"), TypeError,
     "argument 'gamma': must be real number, not str"),
    (lambda: path(X, Y, tol=None), TypeError,
     "argument 'tol': must be real number, not NoneType"),
    (lambda: mcp(X, Y, FloatRaisingTypeError(), 3.0), TypeError,
     "argument 'lambda_': no float here"),
    (lambda: mcp(X, Y, FloatRaisingSubclass(), 3.0), TypeErrorSubclass, "subclass kept"),
    (lambda: path(X, Y, n_lambdas=-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda: path(X, Y, max_iter=2**64), OverflowError, None),
    (lambda: path(X, Y, acceleration=-2), OverflowError, None),
    # arguments are converted in parameter order: the first failure is reported
    (lambda: path(X.tolist(), Y, standardize_x=1), TypeError,
     "argument 'x': 'list' object cannot be converted to 'float64 2-D array'"),
    (lambda: enet(X, Y, alpha=2.0, standardize_x=1), TypeError,
     "argument 'standardize_x': 'int' object cannot be converted to 'bool'"),
    (lambda: path(X, Y, n_lambdas=-1, tol="x"), OverflowError, None),
]


@pytest.mark.parametrize("call,exc,message", MATCHING + CONVERSION)
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    if exc is OverflowError:
        assert "argument" not in str(info.value)


def test_reworded_type_error_keeps_the_cause():
    with pytest.raises(TypeError) as info:
        mcp(X, Y, FloatRaisingTypeError(), 3.0)
    assert isinstance(info.value.__cause__, KeyError)


def test_text_that_cannot_be_encoded_raises_the_encoding_error():
    with pytest.raises(UnicodeEncodeError):
        path(X, Y, screening="\ud800")


ACCEPTED = [
    dict(weights=None, sample_weights=None, lambdas=None),
    dict(acceleration=None),
    dict(acceleration=0),
    dict(acceleration=np.int64(3)),
    dict(n_lambdas=True),
    dict(n_lambdas=Idx()),
    dict(max_iter=np.uint8(50)),
    dict(fit_intercept=np.True_, standardize_x=np.bool_(False)),
    dict(gamma=np.float32(2.5), tol=1, lambda_min_ratio=np.float64(0.01)),
    dict(gamma=True),
]


@pytest.mark.parametrize("kw", ACCEPTED)
def test_accepted_values(kw):
    coefs, intercepts, lambdas, info = path(X, Y, **kw)
    assert coefs.shape == (len(lambdas), 3)


def test_count_true_is_one_and_index_objects_are_counts():
    assert path(X, Y, n_lambdas=True)[2].shape == (1,)
    assert path(X, Y, n_lambdas=Idx())[2].shape == (3,)


def test_numeric_scalars_for_the_single_lambda_function():
    a = mcp(X, Y, np.int64(1), np.float32(3.0))[0]
    b = mcp(X, Y, 1.0, 3.0)[0]
    np.testing.assert_array_equal(a, b)


class SubArray(np.ndarray):
    pass


def layouts():
    """The same x and y in other memory layouts: transposed, reversed, strided, unaligned,
    read-only and subclass arrays."""
    x, y = X.copy(), Y.copy()
    big = np.zeros((8, 6))
    big[::2, ::2] = x
    unaligned = np.frombuffer(bytearray(x.size * 8 + 1), np.float64, x.size, 1).reshape(x.shape)
    unaligned_y = np.frombuffer(bytearray(y.size * 8 + 3), np.float64, y.size, 3)
    unaligned[...] = x
    unaligned_y[...] = y
    assert not unaligned.flags.aligned and not unaligned_y.flags.aligned
    readonly = x.copy()
    readonly.flags.writeable = False
    yield "fortran", np.asfortranarray(x), y
    yield "transposed", np.ascontiguousarray(x.T).T, y
    yield "reversed", np.ascontiguousarray(x[::-1, ::-1])[::-1, ::-1], y[::-1].copy()[::-1]
    yield "strided", big[::2, ::2], np.repeat(y, 3)[::3]
    yield "unaligned", unaligned, unaligned_y
    yield "readonly", readonly, y
    yield "subclass", x.view(SubArray), y.view(SubArray)


@pytest.mark.parametrize("label,x,y", list(layouts()), ids=[t[0] for t in layouts()])
def test_any_layout_is_read_in_logical_order(label, x, y):
    assert np.array_equal(x, X) and np.array_equal(y, Y)
    expected = path(X, Y, n_lambdas=5, tol=1e-10)
    got = path(x, y, n_lambdas=5, tol=1e-10)
    for a, b in zip(expected[:3], got[:3]):
        np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(mcp(X, Y, 0.1, 3.0)[0], mcp(x, y, 0.1, 3.0)[0])


def test_the_same_array_may_be_passed_twice():
    w = np.ones(4)
    out = path(X, w, sample_weights=w, n_lambdas=3)
    assert out[0].shape == (3, 3)
