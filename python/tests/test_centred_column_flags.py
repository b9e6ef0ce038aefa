"""The group and multinomial Newton paths on raw columns far from zero, which the intake centres
beside the intercept: every lambda flagged converged meets the optimality conditions in the
caller's columns (each column's gradient, not its centred copy's), relative to its term's
level. There a column's gradient is its centred copy's plus its mean times the intercept's, so
an intercept a hair off its optimum (2e-9 lambda) reads, times a mean of 1e6, as 2e-3 lambda.
Dense and CSC."""
import numpy as np
import pytest

from dunmo_glm import _core
from glm_reference import glm_path
from helpers import csc_args

ALPHA, GAMMA, A = 0.5, 3.0, 3.7  # the paths' default shapes
BOUND = 1e-3  # the violation over its level a converged lambda may keep


def slope(kind, u, level):
    """The derivative of the term along |b| at u > 0; at u = 0 it is the zero's floor."""
    if kind == "lasso":
        return level + 0.0 * u
    if kind == "mcp":
        return np.maximum(level - u / GAMMA, 0.0)
    return np.where(u <= level, level, np.maximum(A * level - u, 0.0) / (A - 1.0))


def norm_violation(kind, g, b, level):
    """Distance of -g from the subdifferential of level pen(||b||) (one group)."""
    nb = np.linalg.norm(b)
    if nb == 0:
        return max(np.linalg.norm(g) - level, 0.0)
    return np.linalg.norm(g + slope(kind, nb, level) * b / nb)


def sparse_group_violation(kind, g, b, lam, w):
    """Distance of -g from the subdifferential of the L1 term at lambda alpha plus the group
    term at lambda (1 - alpha) w, over their level together."""
    l1, lg = lam * ALPHA, lam * (1 - ALPHA) * w
    nb = np.linalg.norm(b)
    if nb == 0:
        soft = np.sign(g) * np.maximum(np.abs(g) - l1, 0.0)
        v = max(np.linalg.norm(soft) - lg, 0.0)
    else:
        r = g + slope(kind, nb, lg) * b / nb
        r = np.where(b != 0, r + slope(kind, np.abs(b), l1) * np.sign(b),
                     np.sign(r) * np.maximum(np.abs(r) - l1, 0.0))
        v = np.linalg.norm(r)
    return v / (l1 + lg)


def wide_poisson():
    """80 rows of 150 columns: years, ages in days and money (1e6 +- 2e5) in thirds; counts
    from five standardized columns; groups in runs of 3 to 5."""
    rng = np.random.default_rng(1414)
    n, p = 80, 150
    x = np.column_stack([np.round(2000 + 12 * rng.standard_normal((n, 50))),
                         np.round(15000 + 3000 * rng.standard_normal((n, 50))),
                         1e6 + 2e5 * rng.standard_normal((n, 50))])
    z = (x - x.mean(0)) / x.std(0)
    rng = np.random.default_rng(9000 + sum(map(ord, "poissonwide")))
    beta = np.zeros(p)
    idx = rng.choice(p, 5, replace=False)
    beta[idx] = rng.choice([-1.0, 1.0], 5) * rng.uniform(0.4, 1.0, 5)
    eta = z @ beta
    y = rng.poisson(np.exp(1.0 + 0.5 * (eta - eta.mean()) / eta.std())).astype(float)
    rng = np.random.default_rng(7)
    groups, g, j = np.empty(p, dtype=np.int64), 0, 0
    while j < p:
        m = int(rng.integers(3, 6))
        m = p - j if p - j - m < 3 else m
        groups[j:j + m] = g
        g, j = g + 1, j + m
    return x, y, groups


def diabetes_labels(seed):
    """load_diabetes raw (ages, sex 1/2, BMI, blood pressure, serum values of mean up to 189)
    with three classes drawn from five standardized columns."""
    from sklearn.datasets import load_diabetes
    x, _ = load_diabetes(return_X_y=True, scaled=False)
    rng = np.random.default_rng(seed)
    p = x.shape[1]
    z = (x - x.mean(0)) / x.std(0)
    B = np.zeros((p, 3))
    idx = rng.choice(p, 5, replace=False)
    B[idx] = rng.choice([-1.0, 1.0], (5, 3)) * rng.uniform(0.5, 1.0, (5, 3))
    e = z @ B
    e = e / e.std() * 1.5
    return x, np.argmax(e + rng.gumbel(size=e.shape), axis=1).astype(float)


WIDE = wide_poisson()


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "csc"])
@pytest.mark.parametrize("kind", ["lasso", "mcp", "scad"])
def test_poisson_sparse_group_flags_hold_in_the_callers_columns(kind, sparse):
    # every group weight 5: 6 lambdas were flagged at 1.0-1.8e-3 of their level
    x, y, groups = WIDE
    w = 5.0
    coefs, intercepts, lambdas, info = glm_path(
        "poisson", f"sparse_group_{kind}", x, y, groups, sparse=sparse,
        weights=np.full(groups.max() + 1, w))
    conv = np.asarray(info["outer_converged"])
    assert conv.mean() >= 0.95, np.flatnonzero(~conv)
    worst = []
    for k in np.flatnonzero(conv):
        b, lam = coefs[k], lambdas[k]
        ge = (np.exp(x @ b + intercepts[k]) - y) / len(y)
        grad = x.T @ ge
        v = max(sparse_group_violation(kind, grad[groups == g], b[groups == g], lam, w)
                for g in range(groups.max() + 1))
        worst.append((max(v, abs(ge.sum()) / lam), k))
    assert max(worst)[0] <= BOUND, max(worst)


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "csc"])
@pytest.mark.parametrize("kind, seed", [("mcp", 18), ("scad", 21), ("scad", 31), ("mcp", 63)])
def test_multinomial_flags_hold_in_the_callers_columns(kind, seed, sparse):
    # each column's three class coefficients one group; serum values of mean 189 beside the
    # class intercepts: lambdas were flagged at 1.04-1.32e-3 of lambda
    x, labels = diabetes_labels(seed)
    n, p = x.shape
    if sparse:
        data, indices, indptr, rows, cols = csc_args(x)
        out = getattr(_core, f"solve_multinomial_{kind}_path_sparse")(
            rows, cols, data, indices, indptr, labels, 3)
    else:
        out = getattr(_core, f"solve_multinomial_{kind}_path")(x, labels, 3)
    coefs, intercepts, lambdas, info = out
    conv = np.asarray(info["outer_converged"])
    assert conv.mean() >= 0.95, np.flatnonzero(~conv)
    onehot = np.eye(3)[labels.astype(int)]
    worst = []
    for k in np.flatnonzero(conv):
        b, lam = coefs[k].reshape(p, 3), lambdas[k]
        eta = x @ b + intercepts[k]
        e = np.exp(eta - eta.max(1, keepdims=True))
        ge = (e / e.sum(1, keepdims=True) - onehot) / n
        grad = x.T @ ge
        v = max(norm_violation(kind, grad[j], b[j], lam) for j in range(p))
        worst.append((max(v, np.abs(ge.sum(0)).max()) / lam, k))
    assert max(worst)[0] <= BOUND, max(worst)
