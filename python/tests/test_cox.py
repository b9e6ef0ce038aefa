"""Cox paths: closed-form losses on tiny tied data sets, dense = CSC, the path's shape and
the checks."""
import re

import numpy as np
import pytest

from dunmo_glm import _core
from cox_support import KEYS, TIGHT, GROUPS, survival_data, cox, lead_of, grad_b
from glm_reference import (PENALTIES, call_kwargs, cox_loss, design_check_cases, raises_value_error,
                           separable_kkt)
from helpers import glmnet_scales, internal_error


# ---- ties ----------------------------------------------------------------------------------

def loss_at_zero(time, event, ties, penalty="mcp"):
    x = np.ones((len(time), 1))
    lead = lead_of(penalty, np.zeros(1, dtype=np.int64))
    out = cox(penalty, x, time, event, *lead, ties=ties, lambdas=np.array([1.0]), max_outer=0)
    assert out[3]["outer_iters"] == [0] and out[3]["outer_converged"] == [False]
    return out[3]["final_losses"][0]


@pytest.mark.parametrize("penalty", ["mcp", "group_lasso"])
def test_closed_form_losses_on_tiny_tied_data(penalty):
    # two tied events and one later event, all at b = 0: Breslow 2 ln 3 / 3, Efron ln 6 / 3
    time, event = np.array([1.0, 1.0, 2.0]), np.ones(3)
    assert loss_at_zero(time, event, "breslow", penalty) == pytest.approx(2 * np.log(3) / 3,
                                                                          rel=1e-14)
    assert loss_at_zero(time, event, "efron", penalty) == pytest.approx(np.log(6) / 3, rel=1e-14)
    # a censored sample at the tied event time stays in the risk set: R = 4, not 3
    time, event = np.array([1.0, 1.0, 1.0, 2.0]), np.array([1.0, 0.0, 1.0, 1.0])
    assert loss_at_zero(time, event, "breslow") == pytest.approx(2 * np.log(4) / 4, rel=1e-14)
    assert loss_at_zero(time, event, "efron") == pytest.approx(np.log(12) / 4, rel=1e-14)
    # the same from the reference
    assert cox_loss(np.zeros(4), time, event, "efron") == pytest.approx(np.log(12) / 4)


@pytest.mark.parametrize("ties", ["breslow", "efron"])
def test_signed_zero_times_share_a_block(ties):
    x, time, event = survival_data(n=20, p=3, seed=4)
    time[:4] = 0.0
    event[:4] = 1.0
    neg = time.copy()
    neg[[1, 3]] = -0.0
    a = cox("mcp", x, time, event, ties=ties, n_lambdas=5)
    b = cox("mcp", x, neg, event, ties=ties, n_lambdas=5)
    for u, v in zip(a[:3], b[:3]):
        np.testing.assert_array_equal(u, v)
    assert a[3] == b[3]


def test_efron_and_breslow_agree_without_ties_and_differ_with_them():
    x, time, event = survival_data(n=30, p=4, seed=5)
    untied = time + np.arange(30) * 1e-4  # distinct times, same order within a tied block
    lambdas = np.array([0.1, 0.03])
    a = cox("mcp", x, untied, event, ties="breslow", lambdas=lambdas, **TIGHT)
    b = cox("mcp", x, untied, event, ties="efron", lambdas=lambdas, **TIGHT)
    np.testing.assert_allclose(a[0], b[0], atol=1e-10)
    c = cox("mcp", x, time, event, ties="efron", lambdas=lambdas, **TIGHT)
    d = cox("mcp", x, time, event, ties="breslow", lambdas=lambdas, **TIGHT)
    assert np.max(np.abs(c[0] - d[0])) > 1e-4


# ---- storage, weights, scales and the path's shape ------------------------------------------

@pytest.mark.parametrize("penalty", PENALTIES)
@pytest.mark.parametrize("ties", ["breslow", "efron"])
@pytest.mark.parametrize("standardize_x", [True, False])
def test_dense_and_csc_give_the_same_path(penalty, ties, standardize_x):
    x, time, event = survival_data(n=30, p=6, seed=6)
    zeros = np.random.default_rng(0).uniform(size=x.shape) < 0.4
    zeros[:, [1, 4]] = False  # columns that store every row
    x[zeros] = 0.0
    kw = dict(ties=ties, n_lambdas=6, lambda_min_ratio=0.05, standardize_x=standardize_x,
              tol=1e-12)
    a = cox(penalty, x, time, event, *lead_of(penalty), **kw)
    b = cox(penalty, x, time, event, *lead_of(penalty), sparse=True, **kw)
    np.testing.assert_allclose(b[2], a[2], rtol=1e-12)
    np.testing.assert_allclose(b[0], a[0], atol=1e-9)
    assert np.all(b[1] == 0.0) and b[3]["outer_iters"] == a[3]["outer_iters"]


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "sparse"])
def test_fits_that_order_every_risk_set_end_unconverged_without_further_steps(sparse):
    """Distinct times, more features than samples: below some lambda X beta puts every event
    above the rest of its risk set, the loss falls along the ray through beta and MCP (flat
    there) has no minimiser on it. Those lambdas end unconverged, the later ones without a
    Newton step; the lambdas before meet their optimality conditions."""
    rng = np.random.default_rng(2)
    n, p = 60, 70
    x = rng.standard_normal((n, p))
    time = rng.exponential(1.0 / np.exp(x[:, 0] - 0.5 * x[:, 1]))
    event = (rng.uniform(size=n) < 0.8).astype(float)
    coefs, _, lambdas, info = cox("mcp", x, time, event, sparse=sparse, n_lambdas=40,
                                  lambda_min_ratio=1e-3)
    order = np.argsort(time)

    def orders_risk_sets(b):
        eta = (x @ b)[order]
        later_max = np.maximum.accumulate(eta[::-1])[::-1]
        later_min = np.minimum.accumulate(eta[::-1])[::-1]
        ev = event[order] > 0.5
        return bool(np.all(later_max[ev] <= eta[ev]) and np.any(later_min[ev] < eta[ev]))

    ordered = [k for k in range(len(lambdas)) if orders_risk_sets(coefs[k])]
    assert ordered and ordered[0] < len(lambdas) - 5  # the fixture separates well before the end
    first = ordered[0]
    assert not any(info["outer_converged"][first:])
    assert all(s == 0 for s in info["outer_iters"][first + 1:])
    conv = [k for k in range(first) if info["outer_converged"][k]]
    assert len(conv) >= 3
    for k in conv:
        g = grad_b(x, coefs[k], time, event, "breslow")
        assert separable_kkt("mcp", 3.0, g, coefs[k], np.full(p, lambdas[k])) < 1e-3 * lambdas[k]


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "csc"])
@pytest.mark.parametrize("ties", ["breslow", "efron"])
def test_a_fit_running_off_along_a_column_ends_unconverged(ties, sparse):
    """Every event holds the largest value of a 0/1 column in its risk set (the column is 1
    for the earlier half of the times, with ties), so the partial likelihood rises without
    bound along that column. At lambda 0 (and under MCP or SCAD, flat past their knots) no
    finite fit exists: the lambda ends unconverged with finite coefficients, however many
    Newton steps it may take (with 200 the group and sparse-group lasso were flagged
    converged at a coefficient of 18 or 3e6, their steps shrunk by the underflowed
    curvature). At lambda 0.1 the lasso's penalty bounds the fit, which converges."""
    rng = np.random.default_rng(0)
    n = 80
    time = np.round(np.sort(rng.exponential(1.0, n)), 1)
    x = np.column_stack([(time <= np.median(time)).astype(float), rng.standard_normal(n),
                         rng.standard_normal(n)])
    event = (rng.random(n) < 0.7).astype(float)
    groups = np.array([0, 0, 1], dtype=np.int64)
    for penalty in PENALTIES:
        coefs, _, _, info = cox(penalty, x, time, event, *lead_of(penalty, groups),
                                sparse=sparse, ties=ties, lambdas=np.array([0.1, 0.0]),
                                max_outer=200)
        assert np.all(np.isfinite(coefs)), penalty
        assert not info["outer_converged"][1], penalty
        if penalty in ("group_lasso", "sparse_group_lasso"):
            assert info["outer_converged"][0], penalty
        else:  # flat past its knot: no finite minimiser at 0.1 either
            assert not info["outer_converged"][0], penalty


def test_first_row_of_the_default_grid_is_zero_and_the_second_is_not():
    x, time, event = survival_data(n=50, p=6, seed=7)
    for penalty in PENALTIES:
        coefs, _, lambdas, _ = cox(penalty, x, time, event, *lead_of(penalty), n_lambdas=20)
        assert np.all(coefs[0] == 0.0), penalty
        assert np.any(coefs[1] != 0.0), penalty
        assert lambdas[-1] == pytest.approx(lambdas[0] * 1e-3)


def test_lambdas_are_used_as_given_and_empty_paths_have_the_result_shapes():
    x, time, event = survival_data(n=20, p=3, seed=8)
    lambdas = np.array([0.01, 0.5, 0.5, 0.0])
    coefs, intercepts, out, info = cox("scad", x, time, event, lambdas=lambdas[::-1][::-1])
    np.testing.assert_array_equal(out, lambdas)
    assert coefs.shape == (4, 3) and intercepts.shape == (4,)
    for kw in (dict(lambdas=np.array([])), dict(n_lambdas=0)):
        for penalty in PENALTIES:
            c, i, lam, info = cox(penalty, x, time, event,
                                  *lead_of(penalty, np.array([0, 0, 1], dtype=np.int64)), **kw)
            assert c.shape == (0, 3) and i.shape == (0,) and lam.shape == (0,)
            assert info == {k: [] for k in KEYS}


def test_max_outer_zero_keeps_zero_coefficients():
    x, time, event = survival_data(n=20, p=3, seed=9)
    coefs, _, _, info = cox("group_mcp", x, time, event, np.array([0, 1, 1], dtype=np.int64),
                            n_lambdas=4, max_outer=0)
    assert np.all(coefs == 0.0)
    assert info["outer_iters"] == [0] * 4 and info["inner_iters"] == [0] * 4
    assert info["outer_converged"] == [False] * 4
    assert info["final_losses"] == [pytest.approx(cox_loss(np.zeros(20), time, event))] * 4


def test_standardize_x_divides_coefficients_and_scalar_weights_only():
    """Fitting x with standardize_x equals fitting x / s by hand (with the scalar weights
    divided by s, the group weights not), coefficients mapped back by / s."""
    x, time, event = survival_data(n=30, p=6, seed=10)
    x[:, 5] = 0.0  # scale 1
    s = glmnet_scales(x)
    lambdas = np.array([0.2, 0.05])
    w = np.linspace(0.5, 1.5, 6)
    a = cox("mcp", x, time, event, weights=w, lambdas=lambdas, standardize_x=True, **TIGHT)
    b = cox("mcp", x / s, time, event, weights=w / s, lambdas=lambdas, **TIGHT)
    np.testing.assert_allclose(a[0], b[0] / s, atol=1e-9)
    a = cox("group_lasso", x, time, event, GROUPS, weights=np.array([1.0, 2.0, 0.5]),
            lambdas=lambdas, standardize_x=True, **TIGHT)
    b = cox("group_lasso", x / s, time, event, GROUPS, weights=np.array([1.0, 2.0, 0.5]),
            lambdas=lambdas, **TIGHT)
    np.testing.assert_allclose(a[0], b[0] / s, atol=1e-9)


def test_inputs_are_read_in_logical_order_and_never_written():
    x, time, event = survival_data(n=20, p=4, seed=11)
    xs = np.asfortranarray(x)
    t2 = np.repeat(time, 2)[::2]
    e2 = np.repeat(event, 2)[::2]
    copies = [a.copy() for a in (xs, t2, e2)]
    a = cox("group_mcp", xs, t2, e2, np.array([0, 0, 1, 1], dtype=np.int64), n_lambdas=4)
    b = cox("group_mcp", x, time.copy(), event.copy(), np.array([0, 0, 1, 1], dtype=np.int64),
            n_lambdas=4)
    np.testing.assert_array_equal(a[0], b[0])
    for before, after in zip(copies, (xs, t2, e2)):
        np.testing.assert_array_equal(before, after)


@pytest.mark.parametrize("penalty", ["group_lasso", "mcp"])
def test_centred_column_major_design_fits_as_its_copy(penalty):
    # a standardized column-major design (read in place) against the same values row-major
    # (copied and centred), shifted by a year (centred back) and by a tenth of the spread (read
    # in place as it is): the same path to rounding, with every KKT condition of the group lasso
    # met, and the caller's arrays never written
    x, time, event = survival_data(n=60, p=6, seed=5)
    z = np.asfortranarray((x - x.mean(0)) / x.std(0))
    kept = z.copy()
    groups = np.arange(6, dtype=np.int64)
    lead = lead_of(penalty, groups)
    a = cox(penalty, z, time, event, *lead, n_lambdas=8)
    b = cox(penalty, np.ascontiguousarray(z), time, event, *lead, n_lambdas=8)
    c = cox(penalty, np.asfortranarray(z + 2024.0), time, event, *lead, n_lambdas=8)
    near = np.asfortranarray(z + 0.1)
    near_kept = near.copy()
    d = cox(penalty, near, time, event, *lead, n_lambdas=8)
    np.testing.assert_array_equal(z, kept)
    np.testing.assert_array_equal(near, near_kept)
    np.testing.assert_allclose(a[2], b[2], rtol=1e-12)
    np.testing.assert_allclose(a[2], d[2], rtol=1e-12)
    for other in (b, c, d):
        np.testing.assert_allclose(a[0], other[0], rtol=0, atol=1e-7)
    if penalty == "group_lasso":
        for lam, coef in zip(a[2], a[0]):
            g = grad_b(z, coef, time, event, "breslow")
            on = coef != 0
            assert np.all(np.abs(g[~on]) <= lam * (1 + 1e-3))
            np.testing.assert_allclose(g[on], -lam * np.sign(coef[on]), atol=1e-3 * lam)


# ---- checks -------------------------------------------------------------------------------

TIES_MSG = "ties must be 'breslow' or 'efron'; got "
BAD_TIME = "Cox PH requires time ≥ 0 (finite)"
BAD_EVENT = "Cox PH requires event ∈ {0, 1}"
NO_EVENT = "Cox PH requires at least one event (event = 1)"


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "sparse"])
@pytest.mark.parametrize("penalty", PENALTIES)
def test_check_order(penalty, sparse):
    x = np.arange(12.0).reshape(4, 3)
    time, event = np.array([1.0, 2.0, 2.0, 3.0]), np.array([1.0, 0.0, 1.0, 0.0])
    func = getattr(_core, f"solve_cox_{penalty}_path" + ("_sparse" if sparse else ""))
    n_of = "n_rows" if sparse else "n_samples"
    cases = [
        (dict(ties="Efron", time=time[:3]), TIES_MSG + '"Efron"'),
        (dict(time=time[:3], event=event[:2]), f"time length 3 does not match {n_of} 4"),
        (dict(event=event[:2]), f"event length 2 does not match {n_of} 4"),
        (dict(time=np.array([1.0, -1.0, 2.0, 3.0]), event=np.array([1.0, 0.5, 1.0, 0.0])),
         BAD_TIME),
        (dict(event=np.array([0.5, 1.0, 1.0, 0.0]), time=np.array([1.0, -1.0, 2.0, 3.0])),
         BAD_EVENT),
        (dict(event=np.zeros(4), weights=np.ones(9)), NO_EVENT),
    ]
    cases += design_check_cases(penalty, sparse)
    if penalty in ("sparse_group_mcp", "sparse_group_scad"):
        # the coordinate weights come before the tie rule
        cases.insert(0, (dict(coord_weights=np.ones(2), ties="no", time=time[:1]),
                         "coord_weights length 2 does not match n_features 3"))
    if penalty == "sparse_group_scad":
        cases.insert(0, (dict(a=2.0, coord_weights=np.ones(2), ties="no"),
                         "SCAD shape parameter `a` must be > 2; got 2"))
        cases.insert(0, (dict(a=float("nan")), "SCAD shape parameter `a` must be > 2; got NaN"))
    for over, text in cases:
        kw = call_kwargs(penalty, sparse, x, dict(time=time, event=event), over)
        raises_value_error(func, kw, text)


def test_ties_text_is_quoted_in_its_debug_form():
    x, time, event = survival_data(n=6, p=3, seed=0)
    event[0] = 1.0
    for given, shown in [("", '""'), (" breslow", '" breslow"'), ("BRESLOW", '"BRESLOW"'),
                         ('a"b\\c', r'"a\"b\\c"'), ("efron\n\t\r", r'"efron\n\t\r"'),
                         ("x\x00y\x1b\x7f", r'"x\0y\u{1b}\u{7f}"'), ("\u0085≥", '"\\u{85}≥"')]:
        raises_value_error(_core.solve_cox_mcp_path, dict(x=x, time=time, event=event,
                                                          ties=given), TIES_MSG + shown)


def test_outcome_values_at_the_edges():
    x = np.ones((3, 1))
    ok = [([0.0, -0.0, 5e-324], [1.0, -0.0, 0.0]), ([0.0], [1.0])]
    for time, event in ok:
        t, e = np.array(time), np.array(event)
        cox("mcp", x[: len(t)], t, e, n_lambdas=1)
    bad = [([-5e-324, 1, 1], [1, 1, 1], BAD_TIME), ([np.inf, 1, 1], [1, 1, 1], BAD_TIME),
           ([np.nan, 1, 1], [1, 1, 1], BAD_TIME), ([1, 1, 1], [1, 2, 1], BAD_EVENT),
           ([1, 1, 1], [1, np.nan, 1], BAD_EVENT), ([1, 1, 1], [1, 1, -1], BAD_EVENT),
           ([1, 1, 1], [0, 0, 0], NO_EVENT)]
    for time, event, text in bad:
        raises_value_error(_core.solve_cox_mcp_path, dict(x=x, time=np.array(time, float),
                                                          event=np.array(event, float)), text)
    # zero samples: the event rule, in the dense and the CSC forms
    empty = np.zeros(0)
    raises_value_error(_core.solve_cox_mcp_path, dict(x=np.zeros((0, 2)), time=empty,
                                                      event=empty), NO_EVENT)
    raises_value_error(_core.solve_cox_group_lasso_path_sparse,
                       dict(x_data=empty, x_indices=np.zeros(0, np.int64),
                            x_indptr=np.zeros(3, np.int64), n_rows=0, n_cols=2, time=empty,
                            event=empty, groups=np.array([0, 0], dtype=np.int64)), NO_EVENT)


@pytest.mark.parametrize("penalty", ["mcp", "scad", "sparse_group_mcp", "sparse_group_scad"])
def test_huge_n_cols_reports_the_indptr_length_not_memory(penalty):
    """Absent weights stay absent until the CSC arrays are read: nothing is sized by n_cols
    before it has been compared with x_indptr."""
    n_cols = 2**61
    kw = dict(x_data=np.zeros(0), x_indices=np.zeros(0, np.int64),
              x_indptr=np.zeros(1, np.int64), n_rows=2, n_cols=n_cols,
              time=np.array([1.0, 2.0]), event=np.array([1.0, 0.0]))
    if penalty.startswith("sparse_group"):
        kw["groups"] = np.zeros(0, dtype=np.int64)
        text = f"groups length 0 does not match n_features {n_cols}"
    else:
        text = f"indptr length 1 does not match n_cols + 1 = {n_cols + 1}"
    raises_value_error(getattr(_core, f"solve_cox_{penalty}_path_sparse"), kw, text)


def test_alpha_rule_of_the_sparse_group_paths():
    x, time, event = survival_data(n=20, p=3, seed=12)
    g = np.array([0, 1, 1], dtype=np.int64)
    for penalty in ("sparse_group_lasso", "sparse_group_mcp", "sparse_group_scad"):
        for alpha, shown in [(1.5, "1.5"), (-0.1, "-0.1"), (float("nan"), "NaN")]:
            with pytest.raises(BaseException,
                               match=re.escape(f"alpha must be in [0, 1] (got {shown})")) as e:
                cox(penalty, x, time, event, g, alpha=alpha)
            assert internal_error(e)
            # no Newton step: the call returns normally
            c = cox(penalty, x, time, event, g, alpha=alpha, n_lambdas=0)[0]
            assert c.shape == (0, 3)
            c, _, lam, info = cox(penalty, x, time, event, g, alpha=alpha, n_lambdas=3,
                                  max_outer=0)
            assert np.all(c == 0.0) and info["outer_converged"] == [False] * 3
            assert np.all(np.isfinite(lam)) and lam[0] > lam[-1]
        # value checks come before the alpha failure
        raises_value_error(getattr(_core, f"solve_cox_{penalty}_path"),
                           dict(x=x, time=time, event=event, groups=g, alpha=2.0,
                                weights=np.ones(5)), "weights length 5 does not match n_groups 2")
        for alpha in (0.0, -0.0, 1.0):
            assert np.all(np.isfinite(cox(penalty, x, time, event, g, alpha=alpha,
                                          n_lambdas=3)[0]))


def test_conversion_errors_name_the_argument():
    x, time, event = survival_data(n=6, p=3, seed=0)
    g = np.array([0, 1, 1], dtype=np.int64)
    with pytest.raises(TypeError, match="argument 'ties'"):
        _core.solve_cox_mcp_path(x, time, event, ties=1)
    with pytest.raises(TypeError, match="argument 'groups'"):
        _core.solve_cox_group_lasso_path(x, time, event, g.astype(float))
    with pytest.raises(TypeError, match="argument 'alpha'"):
        _core.solve_cox_sparse_group_lasso_path(x, time, event, g, alpha="x", ties="no")
    with pytest.raises(TypeError, match="argument 'time'"):
        _core.solve_cox_scad_path(x, list(time), event)
    with pytest.raises(TypeError):
        _core.solve_cox_mcp_path(x, time, event, fit_intercept=True)
    with pytest.raises(OverflowError):
        _core.solve_cox_mcp_path(x, time, event, max_outer=-1)


def test_nan_in_the_design_is_never_reported_converged():
    """Dense: the NaN reaches every linear predictor and no lambda converges. CSC: products
    skip zero coefficients, so a NaN column kept at zero may leave a finite fit; a lambda is
    reported converged only with finite coefficients and loss."""
    x, time, event = survival_data(n=20, p=6, seed=13)
    x[3, 1] = np.nan
    for penalty in PENALTIES:
        for sparse in (False, True):
            coefs, _, _, info = cox(penalty, x, time, event, *lead_of(penalty), sparse=sparse,
                                    lambdas=np.array([0.1, 0.05]))
            if not sparse:
                assert info["outer_converged"] == [False, False], penalty
            for k, ok in enumerate(info["outer_converged"]):
                if ok:
                    assert np.all(np.isfinite(coefs[k])) and np.isfinite(info["final_losses"][k])
