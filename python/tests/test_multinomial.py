"""Multinomial logistic paths, dense and CSC: the optimality conditions of the mean multinomial
loss + lambda * group penalty at every lambda, the unpenalized fit against scikit-learn, dense
against CSC, the first lambda at the null model, the converged flags on raw columns, the labels
at the edges and the checks of each form."""
import re

import numpy as np
import pytest

from dunmo_glm import _core
from helpers import (FLAG_IDS, FLAGS, GROUP_FORMS, csc_args, glmnet_scales, group_shape_kw,
                     group_slope, group_zero_threshold)

# tight tolerances for optimality checks to 1e-6 and agreement between solvers
TIGHT = dict(tol=1e-12, max_iter=10000, max_outer=2000, outer_tol=1e-9)


def dense(form):
    return getattr(_core, f"solve_multinomial_{form}_path")


def sparse(form):
    return getattr(_core, f"solve_multinomial_{form}_path_sparse")


def sparse_args(x, labels, K):
    data, indices, indptr, n, p = csc_args(x)
    return (n, p, data, indices, indptr, labels, K)


def class_data(n=80, p=5, K=3, seed=0, density=1.0):
    """Labels drawn from a softmax of features 0 and 1, non-centred columns."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, p)) * rng.uniform(0.5, 2.0, p) + rng.uniform(-1, 1, p)
    if density < 1.0:
        x[rng.uniform(size=(n, p)) > density] = 0.0
    coef = np.zeros((p, K))
    coef[0] = rng.uniform(-1.5, 1.5, K)
    coef[1] = rng.uniform(-1.5, 1.5, K)
    eta = x @ coef
    prob = np.exp(eta - eta.max(1, keepdims=True))
    prob /= prob.sum(1, keepdims=True)
    labels = np.array([rng.choice(K, p=pr) for pr in prob], dtype=np.float64)
    return x, labels


def softmax(eta):
    e = np.exp(eta - eta.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def kkt_violation(form, shape, x, labels, K, coefs, intercepts, lam, weights, standardize_x,
                  fit_intercept):
    """Largest violation of the optimality conditions of the mean multinomial loss
    + sum_j pen(||b_j||; lambda w_j / s_j), b_j = s_j B_j (the K coefficients of feature j)."""
    n, p = x.shape
    # the elastic net under standardize_x fits the caller's-scale model: check it there
    s = glmnet_scales(x) if standardize_x and form != "elastic_net" else np.ones(p)
    B = coefs.reshape(p, K)
    Y = np.eye(K)[labels.astype(int)]
    R = softmax(x @ B + intercepts) - Y
    worst = np.abs(R.sum(axis=0)).max() / n if fit_intercept else 0.0
    for j in range(p):
        g = (x[:, j] / s[j]) @ R / n
        b = B[j] * s[j]
        u = np.linalg.norm(b)
        lam_w = lam * weights[j] / s[j]
        if u == 0.0:
            v = np.linalg.norm(g) - group_zero_threshold(form, shape, lam_w)
        else:
            v = np.linalg.norm(g + group_slope(form, shape, u, lam_w) * b / u)
        worst = max(worst, v)
    return worst


@pytest.mark.parametrize("form", list(GROUP_FORMS))
@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_paths_satisfy_the_kkt_conditions(form, flags):
    x, labels = class_data(n=70, p=5, K=3, seed=2, density=0.8)
    weights = np.array([1.0, 0.5, 1.5, 0.0, 1.0])  # feature 3 unpenalized
    kw = dict(group_shape_kw(form), weights=weights, n_lambdas=6, lambda_min_ratio=0.05, **TIGHT,
              **flags)
    shape = GROUP_FORMS[form][1]
    for fit in (dense(form)(x, labels, 3, **kw), sparse(form)(*sparse_args(x, labels, 3), **kw)):
        coefs, intercepts, lambdas, info = fit
        assert coefs.shape == (6, 15) and intercepts.shape == (6, 3)
        assert list(info) == ["outer_iters", "outer_converged", "inner_iters", "final_losses",
                              "n_classes", "n_features"]
        assert info["n_classes"] == 3 and info["n_features"] == 5
        if not flags["fit_intercept"]:
            assert np.all(intercepts == 0.0)
        assert all(info["outer_converged"])
        for k, lam in enumerate(lambdas):
            if not info["outer_converged"][k]:
                continue
            viol = kkt_violation(form, shape, x, labels, 3, coefs[k], intercepts[k], lam, weights,
                                 flags["standardize_x"], flags["fit_intercept"])
            assert viol < 1e-6, (k, lam, viol)


def test_kkt_helper_rejects_a_perturbed_solution():
    x, labels = class_data(seed=4)
    coefs, intercepts, lambdas, _ = dense("lasso")(x, labels, 3, n_lambdas=4, **TIGHT)
    w = np.ones(5)
    args = ("lasso", None, x, labels, 3)
    assert kkt_violation(*args, coefs[2], intercepts[2], lambdas[2], w, False, True) < 1e-7
    bad = coefs[2].copy()
    bad[0] += 1e-3
    assert kkt_violation(*args, bad, intercepts[2], lambdas[2], w, False, True) > 1e-5


def test_tiny_lambda_matches_the_unpenalized_fit_of_scikit_learn():
    from sklearn.linear_model import LogisticRegression
    x, labels = class_data(n=200, p=3, K=3, seed=8)
    coefs, intercepts, _, _ = dense("lasso")(x, labels, 3, lambdas=np.array([1e-10]), **TIGHT)
    ref = LogisticRegression(C=1e12, tol=1e-12, max_iter=10000).fit(x, labels)  # unpenalized
    ours = softmax(x @ coefs[0].reshape(3, 3) + intercepts[0])
    np.testing.assert_allclose(ours, ref.predict_proba(x), atol=1e-6)


@pytest.mark.parametrize("form", list(GROUP_FORMS))
@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_dense_and_csc_give_the_same_path(form, flags):
    x, labels = class_data(n=60, p=6, K=4, seed=9, density=0.6)
    kw = dict(group_shape_kw(form), n_lambdas=5, **TIGHT, **flags)
    d = dense(form)(x, labels, 4, **kw)
    s = sparse(form)(*sparse_args(x, labels, 4), **kw)
    np.testing.assert_allclose(d[2], s[2], rtol=1e-12)
    np.testing.assert_allclose(d[0], s[0], atol=1e-7)
    np.testing.assert_allclose(d[1], s[1], atol=1e-7)


@pytest.mark.parametrize("form", list(GROUP_FORMS))
def test_first_lambda_is_the_null_model(form):
    x, labels = class_data(n=90, p=4, K=3, seed=1)
    freq = np.bincount(labels.astype(int), minlength=3) / 90
    for func, args in ((dense(form), (x, labels, 3)), (sparse(form), sparse_args(x, labels, 3))):
        coefs, intercepts, _, _ = func(*args, **group_shape_kw(form), n_lambdas=3, **TIGHT)
        np.testing.assert_allclose(coefs[0], 0.0, atol=1e-12)
        # the intercepts are the log class frequencies up to a shared constant
        c = intercepts[0] - np.log(freq)
        np.testing.assert_allclose(c - c.mean(), 0.0, atol=1e-8)
        assert np.any(coefs[1] != 0.0)


@pytest.mark.parametrize("K", [3, 5])
@pytest.mark.parametrize("form", ["lasso", "elastic_net"])
def test_default_call_converges(form, K):
    """Default tolerances and Newton-step limit: almost every lambda converges, to optimality,
    and the intercept-only fit is the log class frequencies."""
    x, labels = class_data(n=300, p=20, K=K, seed=K)
    coefs, intercepts, lambdas, info = dense(form)(x, labels, K, **group_shape_kw(form))
    assert np.mean(info["outer_converged"]) >= 0.95
    shape = GROUP_FORMS[form][1]
    for k, lam in enumerate(lambdas):
        if info["outer_converged"][k]:
            viol = kkt_violation(form, shape, x, labels, K, coefs[k], intercepts[k], lam,
                                 np.ones(20), False, True)
            assert viol < 1e-5, (k, viol)
    freq = np.bincount(labels.astype(int), minlength=K) / 300
    c = intercepts[0] - np.log(freq)
    np.testing.assert_allclose(c - c.mean(), 0.0, atol=1e-8)


def raw_classes(n=80, p=40, K=3, seed=0):
    """Wide raw columns in their own units, in turn a calendar year, an age in days, money near a
    million, a unit normal and a 0/1 flag; the classes from a softmax of the first six,
    standardized."""
    rng = np.random.default_rng(seed)
    kinds = [lambda: np.round(2000 + 12 * rng.standard_normal(n)),
             lambda: np.round(15000 + 3000 * rng.standard_normal(n)),
             lambda: np.round(1e6 + 2e5 * rng.standard_normal(n)),
             lambda: rng.standard_normal(n), lambda: (rng.random(n) < 0.4).astype(float)]
    x = np.column_stack([kinds[j % 5]() for j in range(p)])
    eta = ((x - x.mean(axis=0)) / x.std(axis=0))[:, :6] @ rng.uniform(-1.5, 1.5, (6, K))
    return x, np.argmax(eta + rng.gumbel(size=eta.shape), axis=1).astype(np.float64)


# Beside the intercept's group a column far from zero made the block steps crawl along the pair:
# on 80 x 150 raw columns 0.13 of lambda converged at the defaults (the same columns centred by
# hand: 1.00). The path equals the hand-centred one, intercepts mapped back to the raw columns.
@pytest.mark.parametrize("intake", ["dense", "csc"])
@pytest.mark.parametrize("form", ["lasso", "elastic_net"])
def test_raw_columns_fit_as_though_centred(form, intake):
    x, labels = raw_classes()
    K, (n, p) = 3, x.shape
    fn = dense(form) if intake == "dense" else sparse(form)
    call = lambda a, **kw: fn(*((a, labels, K) if intake == "dense" else sparse_args(a, labels, K)),
                              **group_shape_kw(form), **kw)
    coefs, intercepts, lambdas, info = call(x)
    assert all(info["outer_converged"])
    mean = x.mean(axis=0)
    ref, ref_b0, _, ref_info = call(x - mean, lambdas=lambdas)
    assert all(ref_info["outer_converged"])
    sd = np.repeat(x.std(axis=0), K)
    assert np.max(np.abs(coefs - ref) * sd) <= 1e-5 * np.max(np.abs(ref) * sd)
    # (the intercepts up to a constant shared by the classes)
    diff = intercepts + (coefs.reshape(-1, p, K) * mean[:, None]).sum(axis=1) - ref_b0
    np.testing.assert_allclose(diff - diff.mean(axis=1, keepdims=True), 0.0, atol=1e-5)
    shape = GROUP_FORMS[form][1]
    for k, lam in enumerate(lambdas):
        viol = kkt_violation(form, shape, x, labels, K, coefs[k], intercepts[k], lam, np.ones(p),
                             False, True)
        assert viol < 1e-3 * lam, (k, viol / lam)


def diabetes_classes(seed=4):
    """scikit-learn's diabetes columns as users pass them (age in years, sex 1/2, BMI, blood
    pressure, six serum values: 3-9 sd from zero) and three classes from a softmax of the
    first four, standardized."""
    from sklearn.datasets import load_diabetes
    x, _ = load_diabetes(return_X_y=True, scaled=False)
    rng = np.random.default_rng(seed)
    eta = ((x - x.mean(axis=0)) / x.std(axis=0))[:, :4] @ rng.uniform(-1.0, 1.0, (4, 3))
    eta *= 1.5 / eta.std()
    return x, np.argmax(eta + rng.gumbel(size=eta.shape), axis=1).astype(np.float64)


# Every lambda flagged converged meets its optimality conditions to 1e-3 of its level: the
# Newton steps stopped on their own size, and lambdas sat at 1.4e-3 lambda (the elastic net
# here, the lasso on other draws). Column j's condition is read on the caller's raw column;
# the intercepts' residual rho (their mean gradient), itself held to 1e-3 lambda, enters it
# scaled by the column's mean, as the fit measures the columns it centres about their means.
@pytest.mark.parametrize("intake", ["dense", "csc"])
@pytest.mark.parametrize("form", list(GROUP_FORMS))
def test_raw_columns_flag_only_stationary_lambdas(form, intake):
    x, labels = diabetes_classes()
    K, (n, p) = 3, x.shape
    args = (x, labels, K) if intake == "dense" else sparse_args(x, labels, K)
    coefs, intercepts, lambdas, info = (dense if intake == "dense" else sparse)(form)(
        *args, **group_shape_kw(form))
    conv = np.flatnonzero(info["outer_converged"])
    assert len(conv) >= 0.98 * len(lambdas)
    shape = GROUP_FORMS[form][1]
    Y = np.eye(K)[labels.astype(int)]
    mean = np.abs(x.mean(axis=0))
    for k in conv:
        lam, B = lambdas[k], coefs[k].reshape(p, K)
        R = softmax(x @ B + intercepts[k]) - Y
        rho = np.linalg.norm(R.sum(axis=0)) / n
        assert rho <= 1e-3 * lam, (k, rho / lam)
        G = x.T @ R / n
        for j in range(p):
            u = np.linalg.norm(B[j])
            v = (np.linalg.norm(G[j]) - group_zero_threshold(form, shape, lam) if u == 0.0 else
                 np.linalg.norm(G[j] + group_slope(form, shape, u, lam) * B[j] / u))
            assert v <= 1e-3 * lam + mean[j] * rho, (k, j, v / lam)


def separates(x, labels, coefs, intercepts, K):
    """Whether the fit ranks every sample's own class strictly first."""
    eta = x @ coefs.reshape(x.shape[1], K) + intercepts
    own = eta[np.arange(len(labels)), labels.astype(int)]
    eta[np.arange(len(labels)), labels.astype(int)] = -np.inf
    return bool(np.all(own > eta.max(axis=1)))


def digits_0_to_4():
    from sklearn.datasets import load_digits
    x, y = load_digits(return_X_y=True)
    keep = y < 5
    return x[keep], y[keep].astype(np.float64)


def wide_classes(n=100, p=300, K=4, seed=1):
    """More features than samples: the classes separate on a handful of them."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, p))
    eta = x[:, :6] @ rng.uniform(-1.5, 1.5, (6, K))
    return x, np.argmax(eta + rng.gumbel(size=eta.shape), axis=1).astype(np.float64)


# Near separation the Newton models floored the softmax curvature of the well-classified samples
# at 1e-6, and their steps crawled: on digits 0-4 about half the lambdas of a finite minimiser
# ran out of Newton steps (82-300 were needed). Separated fits, whose MCP or SCAD objective only
# falls along the ray through them, were flagged converged wherever the loss had underflowed.
@pytest.mark.parametrize("form", ["mcp", "scad"])
@pytest.mark.parametrize("data,kw", [(digits_0_to_4, dict(standardize_x=True)),
                                     (wide_classes, {})], ids=["digits", "wide"])
def test_nonconvex_defaults_converge_where_the_fit_does_not_separate(form, data, kw):
    x, labels = data()
    K = int(labels.max()) + 1
    coefs, intercepts, lambdas, info = dense(form)(x, labels, K, **kw)
    conv = np.array(info["outer_converged"])
    split = np.array([separates(x, labels, coefs[k], intercepts[k], K)
                      for k in range(len(lambdas))])
    assert not np.any(conv & split)
    assert np.mean(conv[~split]) >= 0.9
    assert max(info["outer_iters"]) <= 10
    shape = GROUP_FORMS[form][1]
    for k in np.flatnonzero(conv):
        viol = kkt_violation(form, shape, x, labels, K, coefs[k], intercepts[k], lambdas[k],
                             np.ones(x.shape[1]), kw.get("standardize_x", False), True)
        assert viol < 1e-3 * lambdas[k], (k, viol / lambdas[k])


def test_labels_at_the_edges():
    x, labels = class_data(n=30, p=2, K=3, seed=3)
    base = dense("lasso")(x, labels, 3, n_lambdas=3)
    near = labels.copy()
    near[near == 1.0] = 1.0 + 5e-13  # within 1e-12 above an integer
    np.testing.assert_array_equal(dense("lasso")(x, near, 3, n_lambdas=3)[0], base[0])
    zero = labels.copy()
    zero[zero == 0.0] = -1e-13  # truncates to class 0
    np.testing.assert_array_equal(dense("lasso")(x, zero, 3, n_lambdas=3)[0], base[0])
    # a strided view is read in row order
    strided = np.empty(60)
    strided[::2] = labels
    np.testing.assert_array_equal(dense("lasso")(x, strided[::2], 3, n_lambdas=3)[0], base[0])
    for bad, shown in ((1.0 - 5e-13, "0.9999999999995"), (-0.5, "-0.5"), (3.0, "3"),
                       (np.inf, "inf"), (-np.inf, "-inf"), (np.nan, "NaN"), (2.5, "2.5")):
        lab = labels.copy()
        lab[4] = bad
        lab[7] = 2.5  # a later bad label is not the one reported
        msg = f"label {shown} at row 4 is not an integer in [0, 3)"
        with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
            dense("lasso")(x, lab, 3)
        with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
            sparse("mcp")(*sparse_args(x, lab, 3))


@pytest.mark.parametrize("form", list(GROUP_FORMS))
def test_layout_and_empty_paths(form):
    x, labels = class_data(n=30, p=3, K=3, seed=5)
    for func, args in ((dense(form), (x, labels, 3)), (sparse(form), sparse_args(x, labels, 3))):
        for kw in (dict(n_lambdas=0), dict(lambdas=np.array([]))):
            coefs, intercepts, lams, info = func(*args, **group_shape_kw(form), **kw)
            assert coefs.shape == (0, 9) and intercepts.shape == (0, 3) and lams.shape == (0,)
            assert info["n_classes"] == 3 and info["n_features"] == 3
        lambdas = np.array([0.05, 0.2, 0.1])
        coefs, intercepts, lams, _ = func(*args, **group_shape_kw(form), lambdas=lambdas,
                                          fit_intercept=False)
        np.testing.assert_array_equal(lams, lambdas)
        assert coefs.shape == (3, 9) and np.all(intercepts == 0.0)
        base = func(*args, **group_shape_kw(form), n_lambdas=3)
        for acc in (None, 0, 7):
            np.testing.assert_array_equal(
                func(*args, **group_shape_kw(form), n_lambdas=3, acceleration=acc)[0], base[0])


def test_standardize_scales_weights_and_coefficients():
    x, labels = class_data(n=40, p=3, K=3, seed=6)
    x[:, 2] = 0.0  # an all-zero column: scale 1, stays out
    w = np.array([1.0, 2.0, 1.0])
    lambdas = np.array([0.05, 0.02])
    std = dense("lasso")(x, labels, 3, weights=w, standardize_x=True, lambdas=lambdas, **TIGHT)
    # the same fit by hand: scaled columns, weights divided by the scales, coefficients scaled back
    s = glmnet_scales(x)
    ref = dense("lasso")(x / s, labels, 3, weights=w / s, lambdas=lambdas, **TIGHT)
    np.testing.assert_allclose(std[0], ref[0] / np.repeat(s, 3), atol=1e-8)
    np.testing.assert_allclose(std[1], ref[1], atol=1e-8)
    assert np.all(std[0][:, 6:] == 0.0)


def test_inputs_are_not_written():
    x, labels = class_data(n=20, p=3, K=3, seed=5)
    xs, ls = x.copy(), labels.copy()
    dense("scad")(x, labels, 3, n_lambdas=2, standardize_x=True)
    sparse("lasso")(*sparse_args(x, labels, 3), n_lambdas=2, standardize_x=True)
    np.testing.assert_array_equal(x, xs)
    np.testing.assert_array_equal(labels, ls)


# (form, kwargs, change, message); data: x 4 x 3, labels [0, 1, 2, 1], 3 classes
ERRORS = [
    ("scad", dict(a=2.0), dict(labels=np.zeros(3)), "SCAD shape parameter `a` must be > 2; got 2"),
    ("scad", dict(a=float("nan")), {}, "SCAD shape parameter `a` must be > 2; got NaN"),
    ("elastic_net", dict(alpha=1.1), {}, "alpha must be in [0, 1]; got 1.1"),
    ("elastic_net", dict(alpha=-0.1), {}, "alpha must be in [0, 1]; got -0.1"),
    ("lasso", {}, dict(labels=np.zeros(3), K=1), "labels length 3 does not match n_samples 4"),
    ("mcp", {}, dict(K=1), "n_classes must be ≥ 2"),
    ("lasso", dict(weights=np.ones(2)), dict(labels=np.array([0, 1, 2.5, 1])),
     "label 2.5 at row 2 is not an integer in [0, 3)"),
    ("lasso", {}, dict(labels=np.array([0, 2.5, 0, 0]), K=2**62),
     "label 2.5 at row 1 is not an integer in [0, 4611686018427387904)"),
    ("elastic_net", dict(weights=np.ones(4)), {}, "weights length 4 does not match n_features 3"),
]


@pytest.mark.parametrize("form,kw,change,message", ERRORS)
def test_checks_in_order(form, kw, change, message):
    x = np.arange(12.0).reshape(4, 3)
    labels = change.get("labels", np.array([0.0, 1.0, 2.0, 1.0]))
    K = change.get("K", 3)
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        dense(form)(x, labels, K, **kw)
    data, indices, indptr, n, p = csc_args(x)
    bad_indptr = np.array([0, 1], dtype=np.int64)  # the CSC check comes last
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        sparse(form)(4, 3, data, indices, bad_indptr, labels, K, **kw)


def test_csc_check_comes_last_and_counts_are_checked():
    data, indices, indptr, n, p = csc_args(np.arange(12.0).reshape(4, 3))
    with pytest.raises(ValueError, match=re.escape("indptr length 2 does not match n_cols + 1 = 4")):
        sparse("lasso")(4, 3, data, indices, np.array([0, 1], dtype=np.int64),
                        np.array([0.0, 1, 2, 1]), 3)
    with pytest.raises(TypeError, match="argument 'labels'"):
        dense("lasso")(np.ones((4, 3)), np.array([0, 1, 2, 1]), 3)
    # no samples and 2**62 classes: (p + 1) * K does not fit, refused before any allocation
    with pytest.raises(ValueError, match="overflows"):
        dense("lasso")(np.empty((0, 3)), np.empty(0), 2**62)
    with pytest.raises(ValueError, match="overflows"):
        sparse("lasso")(0, 3, np.empty(0), np.empty(0, dtype=np.int64),
                        np.zeros(4, dtype=np.int64), np.empty(0), 2**62)
