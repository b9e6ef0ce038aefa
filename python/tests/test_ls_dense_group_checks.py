"""Dense least-squares group, sparse-group, re-weighted group and bridge paths: each function's
checks in its own order with the exact texts, every argument converted before any check, and
empty or NaN input handled without a crash or a false converged flag."""
import numpy as np
import pytest

from helpers import internal_error
from ls_group_common import GROUP_FUNCS, LLA_FUNCS, SCAD_LLA, SPARSE_LLA, group_data


@pytest.fixture
def data():
    return group_data()


# ---- checks, in each function's own order ------------------------------------------------

def test_group_elastic_net_checks_alpha_first(core, data):
    x, y, _ = data
    bad_labels = np.array([0, -1], dtype=np.int64)
    for alpha, text in [(float("nan"), "NaN"), (1.5, "1.5"), (-0.1, "-0.1")]:
        with pytest.raises(ValueError, match=rf"^alpha must be in \[0, 1\]; got {text}$"):
            core.solve_group_elastic_net_ls_path(x, y, bad_labels, alpha=alpha)
    for alpha in (-0.0, 1.0):
        core.solve_group_elastic_net_ls_path(x, y, data[2], alpha=alpha, n_lambdas=2)


@pytest.mark.parametrize("name", GROUP_FUNCS + ["solve_group_mcp_ls_path",
                                                "solve_group_scad_ls_path"])
def test_convex_and_group_kinds_check_data_in_order(core, data, name):
    x, y, groups = data
    call = getattr(core, name)
    x3 = x[:, :3]
    lla = name in LLA_FUNCS
    # labels count is compared before any label is read (convex kinds); the re-weighted kinds
    # read the labels first
    if not lla:
        with pytest.raises(ValueError, match=r"^groups length 3 does not match n_features 4$"):
            call(x[:, :4], y, np.array([0, -1, 1], dtype=np.int64))
    else:
        with pytest.raises(ValueError, match=r"^groups labels must be non-negative$"):
            call(x[:, :4], y, np.array([0, -1, 1], dtype=np.int64))
        with pytest.raises(ValueError, match=r"^groups length 3 does not match n_features 4$"):
            call(x[:, :4], y, np.array([0, 0, 1], dtype=np.int64))
    with pytest.raises(ValueError, match=r"^groups labels must form 0\.\.n_groups \(no empty groups\)$"):
        call(x3, y, np.array([0, 0, 2], dtype=np.int64))
    with pytest.raises(ValueError, match=r"^groups labels must be non-negative$"):
        call(x3, y, np.array([0, -1, 1], dtype=np.int64))
    # a label far above the number of features is refused without sizing a table by it
    with pytest.raises(ValueError, match=r"no empty groups"):
        call(x3, y, np.array([0, 1, 2**62], dtype=np.int64))
    # weights before screening
    with pytest.raises(ValueError, match=r"^weights length 2 does not match n_groups 4$"):
        call(x, y, groups, weights=np.ones(2), screening="bogus")
    with pytest.raises(ValueError, match=r"^screening must be one of 'off', 'strong', 'gap_safe' \(got 'Strong'\)$"):
        call(x, y, groups, screening="Strong")
    with pytest.raises(TypeError, match=r"^argument 'groups': "):
        call(x, y, groups.astype(np.float64))
    with pytest.raises(TypeError, match=r"^argument 'x': "):
        call(x.tolist(), y, groups)
    with pytest.raises(TypeError):
        call(x, y, groups, None)


@pytest.mark.parametrize("name", SCAD_LLA)
def test_scad_kinds_check_a_before_labels(core, data, name):
    x, y, _ = data
    bad = np.array([0, -1], dtype=np.int64)
    for a, text in [(2.0, "2"), (float("nan"), "NaN"), (1.5, "1.5")]:
        with pytest.raises(ValueError, match=rf"^SCAD shape parameter `a` must be > 2; got {text}$"):
            getattr(core, name)(x, y, bad, a=a)
    getattr(core, name)(x, y, data[2], a=2.0000001, n_lambdas=2)


@pytest.mark.parametrize("name", SPARSE_LLA)
def test_sparse_group_kinds_check_weights_in_the_wrapper(core, data, name):
    x, y, groups = data
    call = getattr(core, name)
    wrong_labels = np.array([0, 0, 1], dtype=np.int64)  # wrong count, valid labels
    with pytest.raises(ValueError, match=r"^weights length 3 does not match n_groups 2$"):
        call(x, y, wrong_labels, weights=np.ones(3), coord_weights=np.ones(2))
    with pytest.raises(ValueError, match=r"^coord_weights length 2 does not match n_features 9$"):
        call(x, y, groups, coord_weights=np.ones(2))
    with pytest.raises(ValueError, match=r"^groups length 3 does not match n_features 9$"):
        call(x, y, wrong_labels, coord_weights=np.ones(9))
    # a bad alpha fails at the first re-weighting only
    with pytest.raises(BaseException, match=r"^alpha must be in \[0, 1\] \(got 1\.5\)$") as info:
        call(x, y, groups, alpha=1.5)
    assert internal_error(info)
    assert call(x, y, groups, alpha=1.5, max_outer=0, n_lambdas=3)[0].shape == (3, 9)
    assert call(x, y, groups, alpha=1.5, lambdas=np.array([]))[0].shape == (0, 9)


def test_sparse_group_lasso_alpha_fails_at_the_first_penalty(core, data):
    x, y, groups = data
    for kwargs in ({}, {"n_lambdas": 0}, {"lambdas": np.array([0.1])}):
        with pytest.raises(BaseException, match=r"^alpha must be in \[0, 1\] \(got 1\.5\)$") as info:
            core.solve_sparse_group_lasso_ls_path(x, y, groups, alpha=1.5, **kwargs)
        assert internal_error(info)
    out = core.solve_sparse_group_lasso_ls_path(x, y, groups, alpha=1.5, lambdas=np.array([]))
    assert out[0].shape == (0, 9) and out[3]["iters"] == []


def test_bridge_checks_in_order(core, data):
    x, y, _ = data
    for q, text in [(0.0, "0"), (1.5, "1.5"), (float("nan"), "NaN")]:
        with pytest.raises(ValueError, match=rf"^bridge q must be in \(0, 1\]; got {text}$"):
            core.solve_bridge_ls_path(x, y, q=q, eps=-1.0, weights=np.ones(2))
    for eps, text in [(0.0, "0"), (-1.0, "-1"), (float("nan"), "NaN")]:
        with pytest.raises(ValueError, match=rf"^bridge eps must be > 0; got {text}$"):
            core.solve_bridge_ls_path(x, y, eps=eps, weights=np.ones(2))
    with pytest.raises(ValueError, match=r"^weights length 2 does not match n_features 9$"):
        core.solve_bridge_ls_path(x, y, weights=np.ones(2))
    core.solve_bridge_ls_path(x, y, q=1.0, n_lambdas=2)


@pytest.mark.parametrize("name", GROUP_FUNCS + LLA_FUNCS + ["solve_bridge_ls_path"])
def test_response_length_is_checked(core, data, name):
    x, y, groups = data
    args = (x, y[:-1]) if name == "solve_bridge_ls_path" else (x, y[:-1], groups)
    with pytest.raises(ValueError, match=r"^y length 39 does not match n_samples 40$"):
        getattr(core, name)(*args)


@pytest.mark.parametrize("name", GROUP_FUNCS + LLA_FUNCS + ["solve_bridge_ls_path"])
def test_empty_and_nan_inputs_do_not_crash(core, name):
    call = getattr(core, name)

    def run(x, y, labels, **kw):
        args = (x, y) if name == "solve_bridge_ls_path" else (x, y, labels)
        return call(*args, **{"n_lambdas": 3, **kw})

    # no features: every lambda fits nothing
    coefs, intercepts, lambdas, _ = run(np.zeros((5, 0)), np.arange(5.0), np.zeros(0, np.int64))
    assert coefs.shape == (3, 0) and np.allclose(intercepts, 2.0)
    # no rows, and NaN data at given lambdas: never reported converged; NaN data makes no grid
    x = np.random.default_rng(0).standard_normal((10, 3))
    x[2, 1] = np.nan
    labels = np.array([0, 0, 1], dtype=np.int64)
    for xx, yy, kw in ((np.zeros((0, 3)), np.zeros(0), {}),
                       (x, np.arange(10.0), dict(lambdas=np.array([0.1, 0.01])))):
        info = run(xx, yy, labels, **kw)[3]
        flags = info.get("converged", info.get("outer_converged"))
        assert not any(flags)
    with pytest.raises(ValueError, match="^lambda_max is not finite: "):
        run(x, np.arange(10.0), labels)


BAD_LABELS = np.array([0, -1], dtype=np.int64)
CONVERSION_FIRST = [  # (function, positional labels, keywords, exception, message start)
    ("solve_group_elastic_net_ls_path", None, dict(alpha=2.0, standardize_x=1), TypeError,
     "argument 'standardize_x': "),
    ("solve_group_lasso_ls_path", BAD_LABELS, dict(weights=np.ones(2), parallel=1), TypeError,
     "argument 'parallel': "),
    ("solve_sparse_group_lasso_ls_path", BAD_LABELS, dict(alpha=9.0, acceleration=-1),
     OverflowError, ""),
    ("solve_group_scad_ls_path", BAD_LABELS, dict(a=2.0, outer_tol="x"), TypeError,
     "argument 'outer_tol': "),
    ("solve_group_mcp_ls_path", BAD_LABELS, dict(max_outer=-1), OverflowError, ""),
    ("solve_sparse_group_scad_ls_path", BAD_LABELS, dict(a=1.0, coord_weights=[1.0]),
     TypeError, "argument 'coord_weights': "),
    ("solve_sparse_group_mcp_ls_path", None, dict(weights=np.ones(1), max_outer=None),
     TypeError, "argument 'max_outer': "),
    ("solve_bridge_ls_path", None, dict(q=0.0, eps=-1.0, outer_tol=None), TypeError,
     "argument 'outer_tol': "),
]


@pytest.mark.parametrize("name,labels,kw,exc,start", CONVERSION_FIRST)
def test_every_argument_is_converted_before_any_check(core, data, name, labels, kw, exc,
                                                      start):
    x, y, groups = data
    lead = (x, y) if name == "solve_bridge_ls_path" else (
        x, y, groups if labels is None else labels)
    with pytest.raises(exc) as info:
        getattr(core, name)(*lead, **kw)
    assert type(info.value) is exc and str(info.value).startswith(start)
