"""The joint graphical lassos over several populations: one population against the graphical
lasso, the group lasso and MCP optimality conditions at the defaults, collinear populations,
the result order, the edge-weight triangle, the checks and the inputs left unwritten."""
import re

import numpy as np
import pytest

from helpers import internal_error
from dunmo_glm import _core
from glasso_data import TIGHT, chain_cov


# The joint objective n (tr(S T) - log det T) + lambda sum_{i != j} |t_ij| is n times the graphical
# lasso's at lambda / n, so one population at the defaults must give the graphical lasso's
# precision, zero pattern included, across sample sizes, dimensions and penalties.
@pytest.mark.parametrize("n, p, lam_over_n", [
    (50, 15, 0.1), (1000, 15, 0.1), (50, 6, 0.1), (50, 30, 0.02), (1000, 30, 0.02),
    (200, 30, 0.3), (5000, 15, 0.1), (20, 6, 0.3),
])
def test_one_population_equals_the_graphical_lasso_at_lambda_over_n(n, p, lam_over_n):
    s = chain_cov(n, p, seed=6)
    ref = _core.solve_glasso_lasso(s, lam_over_n, **TIGHT)[0]
    (theta,), info = _core.solve_joint_glasso_lasso([s], [n], lam_over_n * n)
    assert info["converged"] and info["iter"] < 200
    assert list(info) == ["iter", "converged", "primal_residual", "dual_residual"]
    assert info["primal_residual"] < 1e-5 and info["dual_residual"] < 1e-5
    np.testing.assert_allclose(theta, ref, rtol=0, atol=1e-6)
    assert np.array_equal(theta == 0, ref == 0)
    assert np.array_equal(theta, theta.T)
    if p > 6:
        assert 0 < (ref == 0).sum() < p * p - p


def test_tighter_tolerances_reach_the_same_answer():
    n, p = 50, 15
    s = chain_cov(n, p, seed=7)
    ref = _core.solve_glasso_lasso(s, 0.1, **TIGHT)[0]
    for kw in [{}, dict(primal_tol=1e-9, dual_tol=1e-9, max_iter=1000)]:
        (theta,), info = _core.solve_joint_glasso_lasso([s], [n], 0.1 * n, **kw)
        assert info["converged"]
        assert np.array_equal(theta == 0, ref == 0) and (ref == 0).sum() > 0
        np.testing.assert_allclose(theta, ref, rtol=0, atol=1e-8)


def test_an_indefinite_precision_is_not_converged():
    # variances up to 3e7: the precision's entries (below 4e-4) are near the absolute tolerances,
    # and the sparse iterate meeting them has a negative eigenvalue
    s = np.array([[31415020.0, 4459909.0, -14565350.0, 7900353.0],
                  [4459909.0, 640979.6, -2067016.0, 1128820.0],
                  [-14565350.0, -2067016.0, 6756739.0, -3661903.0],
                  [7900353.0, 1128820.0, -3661903.0, 1997097.0]])
    (theta,), info = _core.solve_joint_glasso_lasso([s], [1.5], 0.06)
    assert info["iter"] < 200
    assert info["primal_residual"] < 1e-5 and info["dual_residual"] < 1e-5
    assert np.linalg.eigvalsh(theta).min() < 0
    assert info["converged"] is False
    # tolerances on the precision's own scale reach it, positive definite and converged
    (theta,), info = _core.solve_joint_glasso_lasso([s], [1.5], 0.06, primal_tol=1e-9,
                                                    dual_tol=1e-9)
    assert info["converged"] and np.linalg.eigvalsh(theta).min() > 0
    ref = _core.solve_glasso_lasso(s, 0.04, **TIGHT)[0]
    np.testing.assert_allclose(theta, ref, rtol=0, atol=1e-12)


@pytest.mark.parametrize("p, kw", [(6, dict(max_iter=5000, primal_tol=1e-10, dual_tol=1e-10)),
                                   (6, {}), (20, {})], ids=["tight", "defaults", "defaults-p20"])
def test_two_populations_meet_the_group_lasso_optimality_conditions(p, kw):
    lam = 9.0
    covs = (chain_cov(60, p, seed=8), chain_cov(90, p, seed=9))
    ns = [60.0, 90.0]
    i, j = np.indices((p, p))
    e = 1.0 + 0.2 * ((i + j) % 3)
    precisions, info = _core.solve_joint_glasso_lasso(covs, ns, lam, edge_weights=e, **kw)
    assert info["converged"]
    assert len(precisions) == 2
    assert assert_joint_lasso_optimal(precisions, covs, ns, lam * e, atol=1e-6) > 0


def assert_joint_lasso_optimal(precisions, covs, ns, lam, atol):
    """Checks the group-lasso optimality conditions of a joint fit (lam: a p x p matrix of pair
    strengths) and returns the number of zero pairs."""
    p = len(covs[0])
    # gradient of population k: n_k (S_k - T_k^-1); per pair the K gradients g form one
    # group: g = -lambda w t / ||t|| when the pair is non-zero, ||g|| <= lambda w when zero
    grads = [n * (s - np.linalg.inv(t)) for n, s, t in zip(ns, covs, precisions)]
    n_zero = 0
    for a in range(p):
        assert all(abs(g[a, a]) < atol for g in grads)
        for b in range(a + 1, p):
            t = np.array([m[a, b] for m in precisions])
            g = np.array([gr[a, b] for gr in grads])
            if np.all(t == 0):
                n_zero += 1
                assert np.linalg.norm(g) <= lam[a, b] + atol
            else:
                np.testing.assert_allclose(g, -lam[a, b] * t / np.linalg.norm(t), atol=atol)
    for t in precisions:
        assert np.array_equal(t, t.T) and np.linalg.eigvalsh(t).min() > 0
    return n_zero


def collinear_corr(n, p, seed, noise=0.15):
    """Correlation matrix of n draws of p features driven by three common factors."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, 3)) @ rng.standard_normal((3, p))
    return np.corrcoef(x + noise * rng.standard_normal((n, p)), rowvar=False)


@pytest.mark.parametrize("seed", [0, 1])
def test_collinear_populations_converge_at_the_defaults(seed):
    # precisions with condition numbers in the hundreds: the splitting's residuals shrink by a
    # few percent per iteration at small lambda, and 200 iterations do not reach 1e-5
    covs = [collinear_corr(120, 15, 2 * seed), collinear_corr(160, 15, 2 * seed + 1)]
    ns = [120.0, 160.0]
    lam_max = max(n * np.abs(c - np.diag(np.diag(c))).max() for c, n in zip(covs, ns))
    zeros = []
    for frac in (0.3, 0.1, 0.03):
        lam = frac * lam_max
        precisions, info = _core.solve_joint_glasso_lasso(covs, ns, lam)
        assert info["converged"] and info["iter"] < 200
        assert info["primal_residual"] < 1e-5 and info["dual_residual"] < 1e-5
        zeros.append(assert_joint_lasso_optimal(precisions, covs, ns, np.full((15, 15), lam),
                                                atol=1e-7 * lam))
    assert zeros[0] > zeros[-1] > 0


def assert_joint_mcp_stationary(precisions, covs, ns, lam, gamma, atol):
    """Checks the stationarity conditions of a joint group-MCP fit, p(u) = lambda u - u^2 /
    (2 gamma) up to u = gamma lambda, constant beyond: a non-zero pair has gradients
    g = -p'(u) t / u, a zero pair ||g|| <= lambda. Returns the kinds of pairs met ("zero",
    "inside" the concave range, "flat" beyond it)."""
    p = len(covs[0])
    grads = [n * (s - np.linalg.inv(t)) for n, s, t in zip(ns, covs, precisions)]
    kinds = set()
    for a in range(p):
        assert all(abs(g[a, a]) < atol for g in grads)
        for b in range(a + 1, p):
            t = np.array([m[a, b] for m in precisions])
            g = np.array([gr[a, b] for gr in grads])
            u = np.linalg.norm(t)
            if u == 0:
                kinds.add("zero")
                assert np.linalg.norm(g) <= lam + atol
            else:
                kinds.add("inside" if u < gamma * lam else "flat")
                np.testing.assert_allclose(g, -max(lam - u / gamma, 0.0) * t / u, atol=atol)
    for t in precisions:
        assert np.array_equal(t, t.T) and np.linalg.eigvalsh(t).min() > 0
    return kinds


def test_joint_mcp_meets_its_stationarity_conditions_at_the_defaults():
    p, lam, gamma = 12, 6.0, 3.0
    covs = (chain_cov(60, p, seed=17), chain_cov(90, p, seed=18))
    ns = [60.0, 90.0]
    precisions, info = _core.solve_joint_glasso_mcp(covs, ns, lam, gamma)
    assert info["converged"]
    assert {"zero", "inside"} <= assert_joint_mcp_stationary(precisions, covs, ns, lam, gamma,
                                                             atol=1e-8)


# Nearly collinear features at small lambda: the pairs of the collinear features leave MCP's
# concave range for its flat one, where their precisions grow to many times gamma lambda, and the
# splitting's iterates drift that way for thousands of iterations (200 did not converge). The
# lasso at the same lambda keeps those pairs penalized and converges as before.
@pytest.mark.parametrize("p, noise, seed, frac", [
    (8, 0.15, 0, 0.05),
    (10, 0.05, 2, 0.03),
    (12, 0.15, 1, 0.05),
])
def test_joint_mcp_on_collinear_features_reaches_a_stationary_point(p, noise, seed, frac):
    covs = [collinear_corr(60, p, 2 * seed, noise), collinear_corr(80, p, 2 * seed + 1, noise)]
    ns = [60.0, 80.0]
    lam = frac * max(n * np.abs(c - np.diag(np.diag(c))).max() for c, n in zip(covs, ns))
    precisions, info = _core.solve_joint_glasso_mcp(covs, ns, lam, 3.0)
    assert info["converged"] and info["iter"] < 200
    assert info["primal_residual"] < 1e-5 and info["dual_residual"] < 1e-5
    kinds = assert_joint_mcp_stationary(precisions, covs, ns, lam, 3.0, atol=1e-8 * lam)
    assert {"zero", "flat"} <= kinds
    precisions, info = _core.solve_joint_glasso_lasso(covs, ns, lam)
    assert info["converged"]
    assert assert_joint_lasso_optimal(precisions, covs, ns, np.full((p, p), lam),
                                      atol=1e-8 * lam) >= 0


def test_joint_mcp_with_a_huge_gamma_is_the_joint_lasso():
    covs = [chain_cov(60, 5, seed=10), chain_cov(80, 5, seed=11)]
    kw = dict(max_iter=5000, primal_tol=1e-10, dual_tol=1e-10)
    ref, _ = _core.solve_joint_glasso_lasso(covs, [60, 80], 8.0, **kw)
    got, info = _core.solve_joint_glasso_mcp(covs, [60, 80], 8.0, 1e9, **kw)
    assert info["converged"]
    for a, b in zip(got, ref):
        np.testing.assert_allclose(a, b, atol=1e-7)


def test_joint_results_keep_the_population_order_and_the_edge_weight_triangle_is_free():
    p = 5
    covs = [chain_cov(40, p, seed=12), chain_cov(70, p, seed=13), np.eye(p)]
    upper = np.triu(np.ones((p, p), dtype=bool), 1)
    e = np.where(upper, np.random.default_rng(1).uniform(0.5, 2.0, (p, p)), 0.0)
    out = [_core.solve_joint_glasso_lasso(c, [40.0, 70, 30.0], 5.0, edge_weights=w)
           for c, w in [(covs, e), (tuple(covs), e.T), (covs, (e + e.T) / 2)]]
    for precisions, info in out:
        assert isinstance(precisions, list) and len(precisions) == 3
        for a, b in zip(precisions, out[0][0]):
            assert np.array_equal(a, b)
        assert info == out[0][1]
    rev, _ = _core.solve_joint_glasso_lasso(covs[::-1], [30.0, 70, 40.0], 5.0, edge_weights=e)
    for a, b in zip(rev, out[0][0][::-1]):
        np.testing.assert_allclose(a, b, atol=1e-12)


def test_no_iteration_returns_identities():
    covs = [chain_cov(20, 3, seed=14), chain_cov(30, 3, seed=15)]
    precisions, info = _core.solve_joint_glasso_lasso(covs, [20, 30], 1.0, max_iter=0)
    assert info == {"iter": 0, "converged": False, "primal_residual": 0.0, "dual_residual": 0.0}
    assert all(np.array_equal(t, np.eye(3)) for t in precisions)


@pytest.mark.parametrize("covs, ns, text, internal", [
    ([], [], "sample_covs must contain at least one population", False),
    ([], [1.0], "sample_covs must contain at least one population", False),
    ([np.eye(2), np.eye(2)], [100.0], "sample_covs and n_samples must have the same length",
     False),
    ([np.eye(2)], [0.0], "n_samples must be positive", True),
    ([np.eye(2)], [np.nan], "n_samples must be positive", True),
    ([np.eye(2)], [np.inf], "n_samples must be finite", True),
    ([np.zeros((0, 0))], [10.0], "joint_glasso_solve: sample_covs must have at least one "
                                 "variable", True),
    ([np.eye(2), np.eye(3)], [1.0, 1.0], "sample covariance rows", True),
], ids=["empty", "empty-with-sizes", "length", "zero-n", "nan-n", "inf-n", "p0", "shapes"])
def test_joint_checks(covs, ns, text, internal):
    with pytest.raises(BaseException, match="^" + re.escape(text)) as e:
        _core.solve_joint_glasso_lasso(covs, ns, 1.0)
    assert internal_error(e) == internal
    if not internal:
        assert type(e.value) is ValueError


def test_joint_argument_conversion():
    with pytest.raises(TypeError, match="^argument 'sample_covs': "):
        _core.solve_joint_glasso_lasso("abc", [1.0], 1.0)
    with pytest.raises(TypeError, match="^argument 'sample_covs': "):
        _core.solve_joint_glasso_lasso([np.eye(2, dtype=np.int64)], [1.0], 1.0)
    with pytest.raises(TypeError, match="^argument 'n_samples': "):
        _core.solve_joint_glasso_mcp([np.eye(2)], "5", 1.0, 3.0)
    with pytest.raises(BaseException, match=r"^edge_weights must be \(p, p\)") as e:
        _core.solve_joint_glasso_lasso([np.eye(3)], [5], 1.0, edge_weights=np.ones((3, 4)))
    assert internal_error(e)
    # integer sample sizes are floats
    a, _ = _core.solve_joint_glasso_lasso([np.eye(2)], [50], 1.0)
    b, _ = _core.solve_joint_glasso_lasso([np.eye(2)], [50.0], 1.0)
    assert np.array_equal(a[0], b[0])


def test_inputs_are_not_written():
    s = chain_cov(30, 4, seed=16)
    e = np.ones((4, 4))
    before = (s.copy(), e.copy())
    _core.solve_glasso_scad(s, 0.1, 3.7, edge_weights=e, diag_offset=0.3)
    _core.solve_joint_glasso_mcp([s, s], [30, 30], 3.0, 3.0, edge_weights=e, diag_offset=0.3)
    assert np.array_equal(s, before[0]) and np.array_equal(e, before[1])
