"""The convex logistic and Poisson group paths start each lambda where the two previous
solutions point. Along a path where a group's coefficients pass through zero (it leaves the
support for a stretch and comes back with the other sign) that prediction points past zero:
every lambda must still converge to the optimality conditions of its own lambda, at the
defaults and at a loose tolerance, dense and CSC alike."""
import numpy as np
import pytest

from glm_reference import glm_path

ALPHA = 0.5
BOUND = 1e-3  # the violation over its level a converged lambda may keep
GROUPS = np.repeat(np.arange(3), 2).astype(np.int64)


def crossing_data(seed=0, n=300):
    """Two lab values; one duration in days and in weeks (group 1), which goes with the
    response alone but against it given the lab values; two flags' worth of noise."""
    rng = np.random.default_rng(seed)
    a = rng.standard_normal((n, 2))
    b = 0.7 * a.sum(1) + 0.5 * rng.standard_normal(n)
    c = rng.standard_normal((n, 2))
    eta = a.sum(1) - b + 0.3 * c[:, 0]
    x = np.column_stack([1990 + 2 * a, 700 + 30 * b, 100 + 30 * b / 7, 5 + 0.05 * c])
    y = {"logistic": (rng.random(n) < 1 / (1 + np.exp(-eta))).astype(float),
         "poisson": rng.poisson(np.exp(0.2 + 0.3 * eta)).astype(float)}
    return x, y


X, Y = crossing_data()


def violation(penalty, g, b, lam):
    """Distance of -g from the subdifferential of the group's term at b, over its level
    (unit group weight; the sparse group's L1 part at alpha)."""
    tg, tc = (lam, 0.0) if penalty == "group_lasso" else (lam * (1 - ALPHA), lam * ALPHA)
    nb = np.linalg.norm(b)
    soft = np.sign(g) * np.maximum(np.abs(g) - tc, 0.0)
    if nb == 0:
        return max(np.linalg.norm(soft) - tg, 0.0) / (tg + tc)
    r = np.where(b != 0, g + tc * np.sign(b) + tg * b / nb, soft)
    return np.linalg.norm(r) / (tg + tc)


def worst_violation(family, penalty, coefs, intercepts, lambdas, k):
    eta = X @ coefs[k] + intercepts[k]
    mu = 1 / (1 + np.exp(-eta)) if family == "logistic" else np.exp(eta)
    ge = (mu - Y[family]) / len(eta)
    grad = X.T @ ge
    v = max(violation(penalty, grad[GROUPS == g], coefs[k][GROUPS == g], lambdas[k])
            for g in range(3))
    return max(v, abs(ge.sum()) / lambdas[k])


CASES = [(family, penalty, tol)
         for family in ("logistic", "poisson")
         for penalty in ("group_lasso", "sparse_group_lasso")
         for tol in (1e-6, 1e-1)]


@pytest.mark.parametrize("family,penalty,tol", CASES, ids=["-".join(map(str, c)) for c in CASES])
def test_a_group_through_zero_leaves_every_lambda_stationary(family, penalty, tol):
    kw = dict(n_lambdas=80, lambda_min_ratio=1e-3, tol=tol, outer_tol=tol)
    if penalty == "sparse_group_lasso":
        kw["alpha"] = ALPHA
    fits = [glm_path(family, penalty, X, Y[family], GROUPS, sparse=s, **kw) for s in (False, True)]
    for coefs, intercepts, lambdas, info in fits:
        assert all(info["outer_converged"])
        # (the fixture: group 1 enters, leaves at zero and comes back with the other sign)
        on = np.array([np.any(c[2:4] != 0) for c in coefs])
        first, last = np.flatnonzero(on)[[0, -1]]
        assert not on[first:last].all()
        assert np.sign(coefs[first + 1, 2]) == -np.sign(coefs[-1, 2])
        worst = max(worst_violation(family, penalty, coefs, intercepts, lambdas, k)
                    for k in range(len(lambdas)))
        assert worst <= BOUND, (worst, info["outer_iters"])
    (dense, d_icpt, _, _), (csc, c_icpt, _, _) = fits
    scale = np.abs(dense).max(axis=0)
    # (at a loose tolerance each form stops where its own steps end: within the bound, not equal)
    assert np.all(np.abs(dense - csc).max(axis=0) <= (1e-5 if tol < 1e-3 else 1e-1) * scale)
