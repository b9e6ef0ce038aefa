"""Cox paths: optimality of mean negative log partial likelihood + lambda * penalty at every
lambda (Breslow and Efron, against gradients written in the tests) and an independent solver in
the lasso limit."""
import numpy as np
import pytest

from cox_support import KEYS, TIGHT, GROUPS, survival_data, cox, lead_of, grad_b
from glm_reference import (PENALTIES, cox_eta_gradient, cox_loss, group_lasso_kkt, separable_kkt,
                           sparse_group_kkt)
from helpers import solved_problem


# ---- optimality --------------------------------------------------------------------------

@pytest.mark.parametrize("ties", ["breslow", "efron"])
@pytest.mark.parametrize("kind,shape", [("mcp", 3.0), ("scad", 3.7)])
@pytest.mark.parametrize("standardize_x", [False, True])
def test_scalar_paths_satisfy_kkt_at_every_lambda(ties, kind, shape, standardize_x):
    x, time, event = survival_data(seed=1)
    p = x.shape[1]
    weights = np.linspace(0.5, 1.5, p)
    weights[4] = 0.0  # an unpenalized feature
    shape_name = "gamma" if kind == "mcp" else "a"
    coefs, intercepts, lambdas, info = cox(
        kind, x, time, event, **{shape_name: shape}, ties=ties, weights=weights, n_lambdas=10,
        lambda_min_ratio=0.05, standardize_x=standardize_x, **TIGHT)
    assert list(info) == KEYS and all(info["outer_converged"])
    assert np.all(intercepts == 0.0) and intercepts.shape == lambdas.shape == (10,)
    for k, lam in enumerate(lambdas):
        z, b, s = solved_problem(x, coefs[k], 0.0, standardize_x, False)
        viol = separable_kkt(kind, shape, grad_b(z, b, time, event, ties), b, lam * weights / s)
        assert viol < 1e-7, (k, viol)
        assert info["final_losses"][k] == pytest.approx(cox_loss(x @ coefs[k], time, event, ties),
                                                        rel=1e-12, abs=1e-14)


@pytest.mark.parametrize("ties", ["breslow", "efron"])
@pytest.mark.parametrize("standardize_x", [False, True])
def test_group_paths_satisfy_kkt_at_every_lambda(ties, standardize_x):
    x, time, event = survival_data(seed=2)
    gw = np.array([1.0, 0.5, 2.0])  # not divided by the scales
    alpha = 0.4
    for penalty in ("group_lasso", "sparse_group_lasso", "sparse_group_mcp"):
        kw = dict(alpha=alpha) if penalty != "group_lasso" else {}
        coefs, _, lambdas, info = cox(penalty, x, time, event, GROUPS, ties=ties, weights=gw,
                                      n_lambdas=8, lambda_min_ratio=0.05,
                                      standardize_x=standardize_x, **kw, **TIGHT)
        assert all(info["outer_converged"]), penalty
        for k, lam in enumerate(lambdas):
            z, b, _ = solved_problem(x, coefs[k], 0.0, standardize_x, False)
            g = grad_b(z, b, time, event, ties)
            if penalty == "group_lasso":
                viol = group_lasso_kkt(g, b, GROUPS, lam * gw)
            elif penalty == "sparse_group_lasso":
                viol = sparse_group_kkt(g, b, GROUPS, lam, alpha, gw)
            else:
                # a fixed point of the re-weighting: b solves the sparse-group lasso whose
                # weights the MCP rule derives from b itself
                gamma = 3.0
                norms = np.array([np.linalg.norm(b[GROUPS == j]) for j in range(3)])
                gwd = np.maximum(gw - norms / (gamma * lam * (1 - alpha)), 0.0)
                cwd = np.maximum(1.0 - np.abs(b) / (gamma * lam * alpha), 0.0)
                viol = sparse_group_kkt(g, b, GROUPS, lam, alpha, gwd, cwd)
            assert viol < 1e-7, (penalty, k, viol)


@pytest.mark.parametrize("ties", ["breslow", "efron"])
@pytest.mark.parametrize("tol", [1e-1, 1e-3])
def test_group_lasso_at_loose_tolerances_flags_only_stationary_lambdas(ties, tol):
    """At a loose tolerance (tol = outer_tol, 1e-1 and 1e-3) every lambda flagged converged
    still meets the group lasso's conditions to 1e-2 lambda on the gradient scale, on groups
    of 4 mixing raw columns (calendar years, ages in days, money, a lab value), 80 columns,
    dense and CSC alike, with nearly every lambda converged."""
    rng = np.random.default_rng(11)
    n, p = 150, 80
    x = rng.standard_normal((n, p))
    x[:, 0::4] = rng.integers(1990, 2021, (n, p // 4))
    x[:, 1::4] *= 5000.0
    x[:, 1::4] += 20000.0
    x[:, 2::4] = rng.lognormal(10.0, 1.0, (n, p // 4))
    eta = 0.04 * (x[:, 0] - 2005) + 1e-4 * (x[:, 1] - 20000) + 0.5 * x[:, 3] - 0.5 * x[:, 7]
    t = rng.exponential(np.exp(-eta))
    c = rng.exponential(np.median(t) * 2, n)
    time, event = np.round(np.minimum(t, c), 2), (t <= c).astype(float)
    groups = (np.arange(p) // 4).astype(np.int64)
    fits = []
    for sparse in (False, True):
        coefs, _, lambdas, info = cox("group_lasso", x, time, event, groups, ties=ties,
                                      sparse=sparse, tol=tol, outer_tol=tol,
                                      lambda_min_ratio=0.02, standardize_x=True)
        assert np.mean(info["outer_converged"]) >= 0.95, (sparse, info["outer_converged"])
        for k, lam in enumerate(lambdas):
            if not info["outer_converged"][k]:
                continue
            z, b, _ = solved_problem(x, coefs[k], 0.0, True, False)
            viol = group_lasso_kkt(grad_b(z, b, time, event, ties), b, groups,
                                   np.full(p // 4, lam))
            assert viol <= 1e-2 * lam, (sparse, k, viol / lam)
        fits.append(coefs)
    np.testing.assert_allclose(fits[1], fits[0], rtol=1e-6, atol=1e-9)


def _ar1_survival(seed, n=200, p=96):
    """Standardized AR(1) columns (0.8 between neighbours), three of them acting, and censored
    survival times rounded to 0.01 (ties)."""
    rng = np.random.default_rng(seed)
    x = np.empty((n, p))
    x[:, 0] = rng.standard_normal(n)
    for j in range(1, p):
        x[:, j] = 0.8 * x[:, j - 1] + 0.6 * rng.standard_normal(n)
    x = (x - x.mean(0)) / x.std(0)
    eta = x[:, [3, 10, 50]] @ np.array([0.7, -0.5, 0.4])
    t = rng.exponential(np.exp(-eta))
    c = rng.exponential(np.median(t) * 2, n)
    return x, np.round(np.minimum(t, c), 2), (t <= c).astype(float)


@pytest.mark.parametrize("size", [2, 8, 48])
@pytest.mark.parametrize("ties", ["breslow", "efron"])
def test_group_lasso_on_correlated_groups_flags_only_stationary_lambdas(size, ties):
    """Groups of correlated columns (AR(1), 0.8 between neighbours, standardized) step to their
    minimisers under blocks of the curvature that the path keeps and rescales as the model
    moves: at tol 1e-1 and at the defaults every lambda converges and meets the group lasso's
    conditions to 1e-3 lambda, dense and CSC alike."""
    x, time, event = _ar1_survival(3)
    groups = (np.arange(x.shape[1]) // size).astype(np.int64)
    level = np.ones(groups.max() + 1)
    for kw in (dict(tol=0.1, outer_tol=0.1), {}):
        fits = []
        for sparse in (False, True):
            coefs, _, lambdas, info = cox("group_lasso", x, time, event, groups, ties=ties,
                                          sparse=sparse, n_lambdas=30, lambda_min_ratio=0.01,
                                          **kw)
            assert all(info["outer_converged"]), (kw, sparse)
            for k in range(2, 30, 9):  # (the reference gradient is O(n^2) in Python)
                lam = lambdas[k]
                g = grad_b(x, coefs[k], time, event, ties)
                viol = group_lasso_kkt(g, coefs[k], groups, lam * level)
                assert viol <= 1e-3 * lam, (kw, sparse, k, viol / lam)
            fits.append(coefs)
        np.testing.assert_allclose(fits[1], fits[0], rtol=1e-6, atol=1e-9)


def _day_survival(seed, n=300, p=16, one_event=False):
    """Standardized columns and survival times in whole days (a median of 12), so that tie
    blocks hold about five samples and most of them several events; with `one_event` each
    day keeps only its first event (the others censored)."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, p))
    x = (x - x.mean(0)) / x.std(0)
    eta = x[:, [0, 5, 9]] @ np.array([0.6, -0.5, 0.4])
    t = rng.exponential(np.exp(-eta))
    c = rng.exponential(np.median(t) * 2, n)
    time = np.ceil(np.minimum(t, c) / np.median(np.minimum(t, c)) * 12.0)
    event = (t <= c).astype(float)
    if one_event:
        _, first = np.unique(np.where(event > 0, time, -1.0), return_index=True)
        keep = np.zeros(n, dtype=bool)
        keep[first] = True
        event = np.where(keep, event, 0.0)
    return x, time, event


@pytest.mark.parametrize("ties,one_event", [("breslow", False), ("efron", False),
                                            ("efron", True)])
def test_group_lasso_on_many_tied_samples_meets_the_conditions(ties, one_event):
    """Times in whole days on a few hundred samples (the risk-set passes then run in lanes,
    tie blocks across their ends; Efron's several events of a block, or one): groups of 2 and
    8 converge at every lambda to the group lasso's conditions on the tie rule's own
    gradient."""
    x, time, event = _day_survival(5, one_event=one_event)
    assert len(np.unique(time)) <= len(time) // 4
    for size in (2, 8):
        groups = (np.arange(x.shape[1]) // size).astype(np.int64)
        level = np.ones(groups.max() + 1)
        coefs, _, lambdas, info = cox("group_lasso", x, time, event, groups, ties=ties,
                                      n_lambdas=6, lambda_min_ratio=0.05, **TIGHT)
        assert all(info["outer_converged"]), size
        for k, lam in enumerate(lambdas):
            g = grad_b(x, coefs[k], time, event, ties)
            viol = group_lasso_kkt(g, coefs[k], groups, lam * level)
            assert viol < 1e-7, (size, k, viol)


def _rule(kind, base, u, level, shape):
    """The MCP or SCAD weight rule of a norm u at strength level * base (numpy arrays)."""
    t = level * base
    if kind.endswith("mcp"):
        return np.maximum(base - u / (shape * level), 0.0)
    return base * np.clip((shape * t - u) / ((shape - 1) * t), 0.0, 1.0)


def reweighted_violation(penalty, g, b, groups, lam, alpha=0.5, shape=3.0):
    """Largest violation at b of the conditions of a fixed point of the re-weighting: b solves
    the (sparse-)group lasso whose weights the kind's rule takes at b itself (g the loss's
    gradient at b)."""
    norms = np.array([np.linalg.norm(b[groups == j]) for j in range(groups.max() + 1)])
    if not penalty.startswith("sparse"):
        return group_lasso_kkt(g, b, groups, lam * _rule(penalty, 1.0, norms, lam, shape))
    gwd = _rule(penalty, 1.0, norms, lam * (1 - alpha), shape)
    cwd = _rule(penalty, 1.0, np.abs(b), lam * alpha, shape)
    return sparse_group_kkt(g, b, groups, lam, alpha, gwd, cwd)


@pytest.mark.parametrize("penalty", ["group_mcp", "sparse_group_mcp"])
def test_reweighted_group_paths_at_a_loose_tolerance_flag_only_stationary_lambdas(penalty):
    """At tol 0.1 a zero group outside the working set whose step was below tol in spreads
    still held a gradient up to 2.4 times its level: every lambda flagged converged meets the
    conditions of the MCP weights at its own point to 1e-3 lambda (AR(1) columns, 0.8 between
    neighbours, standardized, groups of 4)."""
    gamma, alpha = 3.0, 0.5
    x, time, event = _ar1_survival(0)
    groups = (np.arange(x.shape[1]) // 4).astype(np.int64)
    coefs, _, lambdas, info = cox(penalty, x, time, event, groups, tol=0.1, outer_tol=0.1,
                                  n_lambdas=30, lambda_min_ratio=0.01)
    assert np.mean(info["outer_converged"]) >= 0.9, info["outer_converged"]
    for k, lam in enumerate(lambdas):
        if not info["outer_converged"][k]:
            continue
        b = coefs[k]
        g = grad_b(x, b, time, event, "breslow")
        viol = reweighted_violation(penalty, g, b, groups, lam, alpha, gamma)
        assert viol <= 1e-3 * lam, (k, viol / lam)


@pytest.mark.parametrize("penalty", ["sparse_group_mcp", "sparse_group_scad"])
def test_sparse_group_mcp_and_scad_on_correlated_groups_converge_at_fixed_points(penalty):
    """Groups of 8 correlated columns (AR(1), 0.8 between neighbours, standardized), the steps'
    working sets solved on their Gram with exact steps on the groups' L1 terms and Newton steps
    with the penalty's own concave curvature: at the defaults every lambda converges, a few
    spread over the path meet the conditions of a fixed point of the re-weighting to 1e-3
    lambda, and dense and CSC agree."""
    x, time, event = _ar1_survival(4)
    groups = (np.arange(x.shape[1]) // 8).astype(np.int64)
    fits = []
    for sparse in (False, True):
        coefs, _, lambdas, info = cox(penalty, x, time, event, groups, sparse=sparse,
                                      n_lambdas=30, lambda_min_ratio=0.01)
        assert all(info["outer_converged"]), sparse
        for k in range(2, 30, 9):
            g = grad_b(x, coefs[k], time, event, "breslow")
            viol = reweighted_violation(penalty, g, coefs[k], groups, lambdas[k],
                                        shape=3.0 if penalty.endswith("mcp") else 3.7)
            assert viol <= 1e-3 * lambdas[k], (sparse, k, viol / lambdas[k])
        fits.append(coefs)
    np.testing.assert_allclose(fits[1], fits[0], rtol=1e-5, atol=1e-7)


@pytest.mark.parametrize("seed", [5, 6])
def test_sparse_group_path_meets_kkt_at_the_defaults_on_nearly_collinear_columns(seed):
    """Standardized columns sharing one factor (correlations near 0.999 across groups): at the
    default budgets every lambda converges at a point meeting its optimality conditions (block
    descent on the Newton model alone left violations of 3-7% of lambda, one lambda in 15
    unconverged)."""
    rng = np.random.default_rng(seed)
    n, p = 150, 9
    f = rng.standard_normal(n)
    x = (f[:, None] * rng.uniform(0.5, 2, p) + 0.05 * rng.standard_normal((n, p))
         + rng.uniform(-1, 1, p))
    beta = np.array([0.8, -0.6, 0.4, 0, 0, 0, 0.5, 0, -0.5])
    t = rng.exponential(1.0 / np.exp((x - x.mean(0)) @ beta / 3))
    c = rng.exponential(2.0, n)
    time, event = np.round(np.minimum(t, c), 1), (t <= c).astype(float)
    groups = np.repeat(np.arange(3), 3).astype(np.int64)
    coefs, _, lambdas, info = cox("sparse_group_lasso", x, time, event, groups, alpha=0.4,
                                  n_lambdas=30, standardize_x=True)
    assert all(info["outer_converged"])
    for k, lam in enumerate(lambdas):
        z, b, _ = solved_problem(x, coefs[k], 0.0, True, False)
        viol = sparse_group_kkt(grad_b(z, b, time, event, "breslow"), b, groups, lam, 0.4,
                                np.ones(3))
        assert viol < 1e-2 * lam, (k, viol / lam)


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "sparse"])
@pytest.mark.parametrize("ties", ["breslow", "efron"])
def test_group_paths_converge_at_their_defaults_on_a_wide_design(ties, sparse):
    """p = 3n: Newton steps whose model has the loss's exact curvature settle within the
    default Newton budget, and every lambda flagged converged meets its optimality
    conditions to a small share of lambda."""
    rng = np.random.default_rng(3)
    n, p = 80, 240
    x = rng.standard_normal((n, p))
    x[:, 1:] = 0.5 * x[:, :-1] + np.sqrt(0.75) * x[:, 1:]
    beta = np.zeros(p)
    beta[[0, 7, 30, 31]] = [1.0, -0.8, 0.6, 0.5]
    t, c = rng.exponential(1 / np.exp(x @ beta)), rng.exponential(2.0, n)
    time, event = np.round(np.minimum(t, c), 1), (t <= c).astype(float)
    groups = np.repeat(np.arange(p // 3), 3).astype(np.int64)
    gw = np.ones(p // 3)
    for penalty in ("group_lasso", "sparse_group_lasso"):
        coefs, _, lambdas, info = cox(penalty, x, time, event, groups, sparse=sparse, ties=ties,
                                      weights=gw, lambda_min_ratio=0.05)
        assert np.mean(info["outer_converged"]) >= 0.95, (penalty, info["outer_converged"])
        for k in np.flatnonzero(info["outer_converged"]):
            g = grad_b(x, coefs[k], time, event, ties)
            viol = (group_lasso_kkt(g, coefs[k], groups, lambdas[k] * gw)
                    if penalty == "group_lasso"
                    else sparse_group_kkt(g, coefs[k], groups, lambdas[k], 0.5, gw))
            assert viol < 1e-4 * lambdas[k], (penalty, k, viol / lambdas[k])


def cox_eta_hessian(eta, time, event):
    """Breslow Hessian of the summed negative log partial likelihood in eta, n x n."""
    e = np.exp(eta - eta.max())
    h = np.zeros((len(eta), len(eta)))
    for t in np.unique(time[event == 1.0]):
        d = np.sum((time == t) & (event == 1.0))
        u = e * (time >= t)
        h += d * (np.diag(u) / u.sum() - np.outer(u, u) / u.sum() ** 2)
    return h


def proximal_gradient_step(penalty, x, time, event, b, lam, groups, alpha=0.5):
    """The largest group move of one proximal-gradient step of the exact Breslow loss, each
    group stepped by 1 / (its exact curvature's top eigenvalue): 0 exactly at the optimum,
    and on the scale the Newton paths test against outer_tol."""
    n = x.shape[0]
    eta = x @ b
    g = x.T @ cox_eta_gradient(eta, time, event) / n
    h = cox_eta_hessian(eta, time, event)
    l1 = alpha * lam if penalty == "sparse_group_lasso" else 0.0
    l2 = (1.0 - alpha) * lam if penalty == "sparse_group_lasso" else lam
    worst = 0.0
    for j in range(groups.max() + 1):
        m = groups == j
        step = 1.0 / np.linalg.eigvalsh(x[:, m].T @ h @ x[:, m] / n).max()
        z = b[m] - step * g[m]
        z = np.sign(z) * np.maximum(np.abs(z) - step * l1, 0.0)
        nz = np.linalg.norm(z)
        z = z * max(0.0, 1.0 - step * l2 / nz) if nz > 0 else z
        worst = max(worst, np.linalg.norm(z - b[m]))
    return worst


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "sparse"])
def test_wide_fits_beyond_eta_30_are_optimal_where_flagged_converged(sparse):
    """p = 3n: at the smallest lambdas the fitted linear predictors spread beyond +-30. The
    loss there is the partial likelihood itself (no clamp of eta), and the supports grow wider
    than n, where the Newton steps polish the support on the model's factor: both paths
    converge at every lambda of the default grid, each optimal on the exact loss (a
    proximal-gradient step below the Newton tolerance) and within 1e-6 of the null objective
    of a tight solve's objective."""
    rng = np.random.default_rng(3)
    n, p = 50, 150
    x = rng.standard_normal((n, p))
    t = rng.exponential(np.exp(-(x[:, :4] @ np.array([1.0, -0.8, 0.6, 0.5]))))
    c = rng.exponential(2 * np.median(t), n)
    time, event = np.maximum(np.round(np.minimum(t, c) / 0.05) * 0.05, 0.05), (t <= c) * 1.0
    groups = np.repeat(np.arange(p // 3), 3).astype(np.int64)
    null = cox_loss(np.zeros(n), time, event)
    for penalty in ("group_lasso", "sparse_group_lasso"):
        coefs, _, lambdas, info = cox(penalty, x, time, event, groups, sparse=sparse)
        conv = np.array(info["outer_converged"])
        assert np.abs(x @ coefs.T).max(axis=0).max() > 30.0
        assert conv.all(), (penalty, np.flatnonzero(~conv))
        tight = cox(penalty, x, time, event, groups, sparse=sparse, lambdas=lambdas, tol=1e-10,
                    outer_tol=1e-9, max_iter=5000, max_outer=50)[0]
        for k in np.flatnonzero(conv):
            step = proximal_gradient_step(penalty, x, time, event, coefs[k], lambdas[k], groups)
            assert step < 2e-6, (penalty, k, step)

            def objective(b):
                norms = np.array([np.linalg.norm(b[groups == j]) for j in range(p // 3)])
                pen = (norms.sum() if penalty == "group_lasso"
                       else 0.5 * np.abs(b).sum() + 0.5 * norms.sum())
                return cox_loss(x @ b, time, event) + lambdas[k] * pen

            assert objective(coefs[k]) - objective(tight[k]) < 1e-6 * null, (penalty, k)


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "sparse"])
@pytest.mark.parametrize("ties", ["breslow", "efron"])
def test_groups_of_one_feature_give_the_weighted_lasso(ties, sparse):
    """With one feature per group the group lasso is the lasso at the group weights and the
    sparse-group lasso the lasso at alpha + (1 - alpha) gw: optimal at every lambda of the
    default grid, and the same path as the separable lasso (MCP with a huge gamma)."""
    x, time, event = survival_data(n=60, p=6, seed=4)
    x[x < -1.0] = 0.0  # stored zeros for the CSC intake
    labels = np.array([2, 0, 5, 1, 3, 4], dtype=np.int64)  # group g is not feature g
    gw = np.array([1.0, 0.0, 2.0, 0.5, 1.5, 1.0])  # feature 3 free under the group lasso
    fw = gw[labels]
    for penalty, kw, w in (("group_lasso", {}, fw),
                           ("sparse_group_lasso", dict(alpha=0.3), 0.3 + 0.7 * fw)):
        coefs, _, lambdas, info = cox(penalty, x, time, event, labels, sparse=sparse, ties=ties,
                                      weights=gw, n_lambdas=8, lambda_min_ratio=0.02, **kw,
                                      **TIGHT)
        assert all(info["outer_converged"]), penalty
        assert np.count_nonzero(coefs[-1]) >= 3, penalty
        for k, lam in enumerate(lambdas):
            g = grad_b(x, coefs[k], time, event, ties)
            assert separable_kkt("lasso", None, g, coefs[k], lam * w) < 1e-7, (penalty, k)
        lasso = cox("mcp", x, time, event, sparse=sparse, ties=ties, weights=w, gamma=1e12,
                    lambdas=lambdas, **TIGHT)[0]
        np.testing.assert_allclose(coefs, lasso, atol=1e-8, err_msg=penalty)


@pytest.mark.parametrize("ties", ["breslow", "efron"])
@pytest.mark.parametrize("penalty", PENALTIES)
def test_fits_do_not_depend_on_the_column_means(penalty, ties):
    """The partial likelihood ignores a shift of all of eta, so adding a constant to a column
    (up to 1e4: calendar years, ages in days) changes neither the problem nor the path: the
    same lambdas, flags and coefficients to 1e-8 at the defaults, dense and CSC, standardized
    or not (the loss had clamped eta to +-30 and returned wrong fits flagged converged). The
    re-weighted group penalties agree to 1e-7: x + c holds x only to 1e-12, and an
    extrapolated re-weighting that wins by 2e-14 of the objective in one fit and not in the
    other moves a point by less than its tolerance."""
    x, time, event = survival_data(n=200, p=12, seed=0)
    shift = np.random.default_rng(5).uniform(-1e4, 1e4, 12)
    lead = lead_of(penalty, np.repeat(np.arange(4), 3).astype(np.int64))
    for sparse in (False, True):
        for standardize_x in (False, True):
            kw = dict(sparse=sparse, ties=ties, standardize_x=standardize_x)
            plain = cox(penalty, x, time, event, *lead, **kw)
            shifted = cox(penalty, x + shift, time, event, *lead, **kw)
            np.testing.assert_allclose(shifted[2], plain[2], rtol=1e-12)
            assert shifted[3]["outer_converged"] == plain[3]["outer_converged"]
            assert np.mean(plain[3]["outer_converged"]) >= 0.95
            atol = 1e-7 if penalty in ("group_mcp", "sparse_group_mcp",
                                       "sparse_group_scad") else 1e-8
            np.testing.assert_allclose(shifted[0], plain[0], rtol=0, atol=atol,
                                       err_msg=f"{sparse} {standardize_x}")


def test_unpenalized_fit_of_far_off_covariates_matches_statsmodels():
    """Calendar years and ages in days put |x beta| far beyond 30: at lambda = 0 every Cox
    function gives statsmodels' Breslow fit (it was 0.475 for z's 0.580, flagged converged)."""
    phreg = pytest.importorskip("statsmodels.duration.hazard_regression")
    rng = np.random.default_rng(0)
    n = 300
    year = rng.integers(1990, 2021, n).astype(float)
    age = rng.uniform(20 * 365.25, 80 * 365.25, n)
    z = rng.standard_normal(n)
    x = np.column_stack([year, age, z])
    eta = 0.03 * (year - 2005) + 0.02 * (age / 365.25 - 50) + 0.6 * z
    t = rng.exponential(np.exp(-eta))
    c = rng.exponential(np.median(t) * 2, n)
    time, event = np.minimum(t, c), (t <= c).astype(float)
    ref = phreg.PHReg(time, x, status=event, ties="breslow").fit().params
    assert np.abs(x @ ref).max() > 30.0
    scale = np.abs(x).max(axis=0)  # compare the coefficients on the scale of x beta
    for penalty in PENALTIES:
        for sparse in (False, True):
            coefs, _, _, info = cox(penalty, x, time, event, *lead_of(penalty, np.arange(3)),
                                    sparse=sparse, lambdas=np.array([0.0]))
            assert info["outer_converged"] == [True], penalty
            np.testing.assert_allclose(coefs[0] * scale, ref * scale, rtol=0, atol=1e-4,
                                       err_msg=penalty)
            tight = cox(penalty, x, time, event, *lead_of(penalty, np.arange(3)), sparse=sparse,
                        lambdas=np.array([0.0]), **TIGHT)[0]
            np.testing.assert_allclose(tight[0], ref, rtol=1e-6, err_msg=penalty)


def test_lasso_limit_matches_scikit_survival():
    """MCP with a huge gamma is the lasso; scikit-survival's CoxnetSurvivalAnalysis minimises
    the same mean negative log partial likelihood (Breslow) + alpha * ||b||_1."""
    sksurv = pytest.importorskip("sksurv.linear_model")
    x, time, event = survival_data(n=60, p=5, seed=3)
    lambdas = np.array([0.1, 0.05, 0.02, 0.01])
    coefs, _, _, info = cox("mcp", x, time, event, gamma=1e9, lambdas=lambdas, **TIGHT)
    assert all(info["outer_converged"])
    y = np.array(list(zip(event.astype(bool), time)), dtype=[("e", bool), ("t", float)])
    for k, lam in enumerate(lambdas):
        ref = sksurv.CoxnetSurvivalAnalysis(l1_ratio=1.0, alphas=[lam], normalize=False,
                                            tol=1e-12, max_iter=1000000).fit(x, y)
        np.testing.assert_allclose(coefs[k], ref.coef_[:, 0], atol=2e-6)
