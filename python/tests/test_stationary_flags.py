"""The Newton paths' converged flags against the optimality conditions, relative to lambda, on
scikit-learn's breast_cancer as users pass it: a lambda flagged converged meets them, and a
lambda whose point meets them is flagged converged (not left to spend max_outer Newton steps).
Each row: the path, its data, the least share of lambda converged, the largest violation of a
converged lambda over lambda, and the violation over lambda below which a lambda must be flagged
converged."""
import numpy as np
import pytest

from dunmo_glm import _core
from glm_reference import separable_kkt
from helpers import glmnet_scales
from test_reweighted_newton import violation


def breast_cancer():
    from sklearn.datasets import load_breast_cancer
    x, y = load_breast_cancer(return_X_y=True)
    return x, y.astype(float)


def eta_gradient(family, eta, y):
    """d (mean loss) / d eta."""
    if family == "logistic":
        return (0.5 * (1.0 + np.tanh(0.5 * eta)) - y) / len(y)  # (the sigmoid, no overflow)
    return (np.exp(np.clip(eta, -30.0, 30.0)) - y) / len(y)


def violations(family, kind, x, y, groups, coefs, intercepts, lambdas, standardize_x):
    """Per lambda: the largest violation of the conditions of mean loss + penalty at the fit
    over its term's level (the scalar penalties: coefficient j times its column scale s_j
    under lambda / s_j; the groups: under lambda; the unpenalized intercept against lambda)."""
    s = glmnet_scales(x) if standardize_x else np.ones(x.shape[1])
    out = []
    for b, b0, lam in zip(coefs, intercepts, lambdas):
        ge = eta_gradient(family, x @ b + b0, y)
        g = (x / s).T @ ge
        if kind in ("mcp", "scad", "lasso"):
            shape = {"mcp": 3.0, "scad": 3.7, "lasso": 0.0}[kind]
            v = max(separable_kkt(kind, shape, [g[j]], [b[j] * s[j]], [lam / s[j]]) * s[j] / lam
                    for j in range(len(g)))
        else:  # sparse-group SCAD, alpha 0.5
            v = violation(g, b * s, groups, lam, "scad", 3.7, 0.5) / lam
        out.append(max(v, abs(ge.sum()) / lam))
    return np.array(out)


X, Y = breast_cancer()
GROUPS3 = (np.arange(X.shape[1]) // 3).astype(np.int64)
SINGLETONS = np.arange(X.shape[1], dtype=np.int64)

# (function, family, kind, response, groups, standardize_x, least share converged, largest
# violation / lambda at a converged lambda, violation / lambda under which a lambda converges)
CASES = [
    # SCAD and MCP: the first lambdas below lambda_max sat at a stationary point for ten
    # Newton steps each (their model's step jumped to the other basin): 0.95 and 0.97 converged
    ("solve_logistic_scad_path", "logistic", "scad", Y, None, True, 0.98, 1e-2, 1e-6),
    ("solve_logistic_mcp_path", "logistic", "mcp", Y, None, True, 0.98, 1e-2, 1e-6),
    # sparse-group SCAD in groups of three: steps of 1e-6 to 4e-5 at a point stationary to 6e-8
    ("solve_logistic_sparse_group_scad_path", "logistic", "sparse_group_scad", Y, GROUPS3, True,
     0.96, 1e-2, 1e-6),
    # a lasso (one group per column) on the raw columns: a lambda flagged after two Newton
    # steps at 2.1e-3 lambda
    ("solve_poisson_group_lasso_path", "poisson", "lasso", 1.0 - Y, SINGLETONS, False, 0.98,
     1e-3, 1e-6),
]


@pytest.mark.parametrize("name,family,kind,y,groups,standardize_x,share,worst,stationary",
                         CASES, ids=[c[0] for c in CASES])
def test_flags_follow_the_optimality_conditions(name, family, kind, y, groups, standardize_x,
                                                share, worst, stationary):
    args = (X, y) if groups is None else (X, y, groups)
    coefs, intercepts, lambdas, info = getattr(_core, name)(*args, standardize_x=standardize_x)
    conv = np.array(info["outer_converged"])
    v = violations(family, kind, X, y, groups, coefs, intercepts, lambdas, standardize_x)
    assert conv.mean() >= share, np.flatnonzero(~conv)
    assert v[conv].max() <= worst, (np.argmax(np.where(conv, v, 0.0)), v[conv].max())
    left = np.flatnonzero(~conv & (v <= stationary))
    assert left.size == 0, [(k, v[k], info["outer_iters"][k]) for k in left]
