"""The Newton paths' converged flags against the optimality conditions, relative to lambda, on
scikit-learn's breast_cancer as users pass it: a lambda flagged converged meets them, and a
lambda whose point meets them is flagged converged (not left to spend max_outer Newton steps).
Each row: the path, its data, the least share of lambda converged, the largest violation of a
converged lambda over lambda, and the violation over lambda below which a lambda must be flagged
converged."""
import numpy as np
import pytest

from dunmo_glm import _core
from glm_reference import cox_loss, glm_path, separable_kkt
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


# ---- wide raw survival data ----------------------------------------------------------------

def wide_raw_survival(n=80, p=150, seed=21):
    """More columns than rows, in their own units: calendar years, ages in days and money near a
    million, in thirds; survival times from a sparse truth on the standardized columns, censored
    and rounded (ties)."""
    rng = np.random.default_rng(seed)
    k = p // 3
    x = np.column_stack([np.round(2000 + 12 * rng.standard_normal((n, k))),
                         np.round(15000 + 3000 * rng.standard_normal((n, k))),
                         1e6 + 2e5 * rng.standard_normal((n, p - 2 * k))])
    beta = np.zeros(p)
    beta[rng.choice(p, 5, replace=False)] = rng.choice([-1.0, 1.0], 5) * rng.uniform(0.4, 1, 5)
    eta = (x - x.mean(0)) / x.std(0) @ beta
    t = rng.exponential(np.exp(-eta / eta.std()))
    c = rng.exponential(2.5 * np.median(t), n)
    time = np.maximum(np.round(np.minimum(t, c) / 0.05) * 0.05, 0.05)
    return x, time, (t <= c).astype(float)


def breslow_gradient(eta, time, event):
    """d (mean Breslow loss) / d eta: each event time t with d_t events adds d_t e_k / S(t) to
    every sample k at risk (time_k >= t), S(t) the sum of e over them; each event adds -1."""
    e = np.exp(eta - eta.max())
    ts = np.unique(time[event == 1.0])
    risk = time[:, None] >= ts[None, :]
    d = (time[event == 1.0][:, None] == ts[None, :]).sum(0)
    return (e * (risk @ (d / (e @ risk))) - event) / len(time)


WIDE_DRAWS = {seed: wide_raw_survival(seed=seed) for seed in (21, 5, 19)}

# (penalty, kind, shape, alpha, draw, least share converged). The paths converged 0.53-0.61 of
# their lambdas, leaving 3-6 lambdas stationary to 1e-4 lambda each: from a support of about
# n / 2 on, the working weights' model contracts each Newton step by only 0.5-0.8 and the
# lambdas ran out of max_outer. The group paths kept the working weights' model on working sets
# of n columns and more, and left 0.11-0.12 of their lambdas 1-9 lambda off. On draw 5 the scalar
# paths' last lambdas ran every inner solve to its sweep cap at points stationary to 1e-6 to
# 1e-4 lambda, and 3-8 of them ran out of max_outer.
WIDE_CASES = [
    ("mcp", "mcp", 3.0, None, 21, 0.98),
    ("scad", "scad", 3.7, None, 21, 0.98),
    ("group_mcp", "mcp", 3.0, None, 21, 0.98),
    ("sparse_group_scad", "scad", 3.7, 0.5, 21, 0.98),
    ("sparse_group_mcp", "mcp", 3.0, 0.5, 21, 0.98),
    ("mcp", "mcp", 3.0, None, 5, 0.98),
    ("scad", "scad", 3.7, None, 5, 0.98),
    # draw 5's group and sparse-group MCP/SCAD: 0.89-0.95, their last lambdas' inner solves at
    # the sweep cap, block descent crawling on supports of 75-78 columns below n with no
    # Newton polish for a re-weighted penalty (the group lasso's norms alone had one)
    ("group_mcp", "mcp", 3.0, None, 5, 0.98),
    ("sparse_group_mcp", "mcp", 3.0, 0.5, 5, 0.98),
    ("sparse_group_scad", "scad", 3.7, 0.5, 5, 0.98),
    # draw 19 (working sets of 66-69 columns, solved on their Gram): the Gram sweeps judged
    # their moves in raw units where the descent's tolerance is in spreads, so money columns
    # (spread 2e5) stopped them at once and descent ran out of sweeps: 0.80-0.88, the group
    # lasso leaving a lambda stationary to 6e-5 lambda unconverged
    ("group_lasso", "mcp", np.inf, None, 19, 0.98),
    ("sparse_group_mcp", "mcp", 3.0, 0.5, 19, 0.98),
]


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "csc"])
@pytest.mark.parametrize("penalty,kind,shape,alpha,draw,share", WIDE_CASES,
                         ids=[f"{c[0]}-draw{c[4]}" for c in WIDE_CASES])
def test_wide_raw_cox_flags_follow_the_optimality_conditions(penalty, kind, shape, alpha, draw,
                                                             share, sparse):
    """Cox MCP and SCAD paths (and the group lasso, as group MCP with an infinite gamma) on
    80 x 150 raw columns at the defaults: every lambda flagged converged meets the optimality
    conditions of mean loss + penalty to 1e-3 lambda, and every lambda whose point meets them
    to 1e-4 lambda is flagged converged."""
    xw, tw, ew = WIDE_DRAWS[draw]
    groups = (np.arange(xw.shape[1]) // 3).astype(np.int64)
    lead = () if penalty in ("mcp", "scad") else (groups,)
    kw = {} if alpha is None else dict(alpha=alpha)
    coefs, _, lambdas, info = glm_path("cox", penalty, xw, tw, ew, *lead, sparse=sparse, **kw)
    conv = np.array(info["outer_converged"])
    v = np.empty(len(lambdas))
    for k, (b, lam) in enumerate(zip(coefs, lambdas)):
        g = xw.T @ breslow_gradient(xw @ b, tw, ew)
        if lead:
            v[k] = violation(g, b, groups, lam, kind, shape, alpha) / lam
        else:
            v[k] = separable_kkt(kind, shape, g, b, np.full(len(b), lam)) / lam
    assert conv.mean() >= share, np.flatnonzero(~conv)
    assert v[conv].max() <= 1e-3, (np.argmax(np.where(conv, v, 0.0)), v[conv].max())
    left = np.flatnonzero(~conv & (v <= 1e-4))
    assert left.size == 0, [(k, v[k], info["outer_iters"][k]) for k in left]


# ---- Cox group lasso at a loose tolerance --------------------------------------------------

def ar1_survival(n=400, p=96, seed=3):
    """AR(1) columns (correlation 0.6), survival times from the first 16, about 30% censored."""
    rng = np.random.default_rng(seed)
    z = rng.standard_normal((n, p))
    x = np.empty_like(z)
    x[:, 0] = z[:, 0]
    for j in range(1, p):
        x[:, j] = 0.6 * x[:, j - 1] + 0.8 * z[:, j]
    beta = np.zeros(p)
    beta[:16] = rng.uniform(-0.5, 0.5, 16)
    t = rng.exponential(np.exp(-x @ beta))
    c = rng.exponential(2.0 * np.median(t), n)
    return x, np.minimum(t, c), (t <= c).astype(float)


def group_lasso_violation(grad, b, groups, lam):
    """Largest violation of the group lasso's conditions (unit group weights) at b."""
    worst = 0.0
    for g in range(groups.max() + 1):
        m = groups == g
        nb = np.linalg.norm(b[m])
        if nb == 0:
            worst = max(worst, np.linalg.norm(grad[m]) - lam)
        else:
            worst = max(worst, np.abs(grad[m] + lam * b[m] / nb).max())
    return worst


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "csc"])
def test_cox_group_lasso_at_a_loose_tolerance_converges_every_lambda(sparse):
    # The exact model's inner solves once stopped at a share of the path's tolerance: at
    # tol 0.1 a lambda then took ten Newton steps of a sweep or two each, and 31 of 100 ran out
    # of max_outer short of the conditions.
    import scipy.sparse as sp
    x, t, e = ar1_survival()
    groups = (np.arange(x.shape[1]) // 8).astype(np.int64)
    if sparse:
        c = sp.csc_matrix(x)
        head = (c.data, c.indices.astype(np.int64), c.indptr.astype(np.int64), *x.shape)
        fn = _core.solve_cox_group_lasso_path_sparse
    else:
        head, fn = (x,), _core.solve_cox_group_lasso_path
    coefs, _, lambdas, info = fn(*head, t, e, groups, standardize_x=False, tol=0.1,
                                 outer_tol=0.1)
    conv = np.array(info["outer_converged"])
    assert conv.all(), np.flatnonzero(~conv)
    v = np.array([group_lasso_violation(x.T @ breslow_gradient(x @ b, t, e), b, groups, lam) / lam
                  for b, lam in zip(coefs, lambdas)])
    assert v.max() <= 1e-3, (np.argmax(v), v.max())


def wide_raw_binary(seed=5):
    """The wide raw columns above with a binary response from a sparse truth on their
    standardized form."""
    x, _, _ = wide_raw_survival(seed=seed)
    rng = np.random.default_rng(seed + 100)
    beta = np.zeros(x.shape[1])
    beta[rng.choice(x.shape[1], 5, replace=False)] = rng.choice([-1.0, 1.0], 5)
    eta = (x - x.mean(0)) / x.std(0) @ beta
    y = (rng.random(len(x)) < 1.0 / (1.0 + np.exp(-1.5 * eta / eta.std()))).astype(float)
    return x, y


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "csc"])
def test_wide_raw_logistic_sparse_group_lasso_ends_its_stationary_lambdas(sparse):
    """The logistic sparse-group lasso (groups of 3, alpha 0.5) on 80 x 150 raw columns: steps
    of 2e-6 to 2e-4 crawled at points stationary to 1e-5 lambda until max_outer ran out (3 of
    100 lambdas). Every lambda converges, each within 1e-3 lambda of its conditions (the lasso
    terms as MCP of an infinite gamma, the intercept's mean gradient)."""
    x, y = wide_raw_binary()
    groups = (np.arange(x.shape[1]) // 3).astype(np.int64)
    coefs, b0, lambdas, info = glm_path("logistic", "sparse_group_lasso", x, y, groups,
                                        sparse=sparse)
    conv = np.array(info["outer_converged"])
    v = np.empty(len(lambdas))
    for k, (b, c, lam) in enumerate(zip(coefs, b0, lambdas)):
        ge = eta_gradient("logistic", x @ b + c, y)
        v[k] = max(violation(x.T @ ge, b, groups, lam, "mcp", np.inf, 0.5), abs(ge.sum())) / lam
    assert v[conv].max() <= 1e-3, (np.argmax(np.where(conv, v, 0.0)), v[conv].max())
    left = np.flatnonzero(~conv & (v <= 1e-4))
    assert left.size == 0, [(k, v[k], info["outer_iters"][k]) for k in left]
    assert conv.all(), np.flatnonzero(~conv)


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "csc"])
@pytest.mark.parametrize("penalty,kind,shape", [("sparse_group_mcp", "mcp", 3.0),
                                                ("sparse_group_scad", "scad", 3.7)])
def test_wide_raw_logistic_sparse_group_nonconvex_paths_leave_a_larger_budget_unused(
        penalty, kind, shape, sparse):
    """The logistic sparse-group MCP and SCAD (groups of 3, alpha 0.5) on the 80 x 150 raw
    columns at 100 times the default budgets: the inner solves of the last lambdas ran 300-650
    sweeps each (the Newton steps of their Gram solves left the intercept, small beside the
    money columns, to sweeps that crawled along those columns). Each lambda ends within the
    sweeps of a default step or so, converged, within 1e-3 lambda of its conditions."""
    x, y = wide_raw_binary()
    groups = (np.arange(x.shape[1]) // 3).astype(np.int64)
    coefs, b0, lambdas, info = glm_path("logistic", penalty, x, y, groups, sparse=sparse,
                                        max_iter=10000, max_outer=1000)
    conv = np.array(info["outer_converged"])
    assert conv.all(), np.flatnonzero(~conv)
    sweeps = np.array(info["inner_iters"])
    assert sweeps.max() <= 150, (np.argmax(sweeps), sweeps.max())
    v = np.empty(len(lambdas))
    for k, (b, c, lam) in enumerate(zip(coefs, b0, lambdas)):
        ge = eta_gradient("logistic", x @ b + c, y)
        v[k] = max(violation(x.T @ ge, b, groups, lam, kind, shape, 0.5), abs(ge.sum())) / lam
    assert v.max() <= 1e-3, (np.argmax(v), v.max())


# ---- Cox lasso (the scalar Newton path) at loose tolerances ------------------------------

@pytest.mark.parametrize("tol", [0.1, 1e-2])
@pytest.mark.parametrize("shift", [0.0, 2000.0], ids=["centred", "years"])
@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "csc"])
def test_cox_lasso_flags_meet_the_conditions_at_loose_tolerances(tol, shift, sparse):
    # At a loose tolerance a Newton step's solve stops early, and the loss's own test at its
    # solution decides whether the lambda is done: a flagged lambda must meet the conditions of
    # the loss, not only of the step's quadratic model (columns in their own units: years).
    # Each lambda's reported loss is the loss at its coefficients: the read that tests the loss
    # also forms the product X beta that the line search and the loop's last loss take. Where
    # that test finds a few coordinates off, the next step solves those alone (its product from
    # their columns) and the test reads every working column again: dense and CSC alike.
    x, t, e = ar1_survival(n=1000, p=100, seed=11)
    x = x * 3.0 + shift
    groups = np.arange(x.shape[1], dtype=np.int64)
    coefs, _, lambdas, info = glm_path("cox", "group_lasso", x, t, e, groups, sparse=sparse,
                                       standardize_x=False, tol=tol, outer_tol=tol)
    conv = np.array(info["outer_converged"])
    v = np.array([separable_kkt("lasso", None, x.T @ breslow_gradient(x @ b, t, e), b,
                                np.full(len(b), lam)) / lam
                  for b, lam in zip(coefs, lambdas)])
    assert conv.mean() >= 0.95, np.flatnonzero(~conv)
    assert v[conv].max() <= 1e-3, (np.argmax(np.where(conv, v, 0.0)), v[conv].max())
    losses = np.array([cox_loss(x @ b, t, e) for b in coefs])
    np.testing.assert_allclose(info["final_losses"], losses, rtol=1e-12)


@pytest.mark.parametrize("shift", [0.0, 2000.0], ids=["centred", "years"])
def test_cox_lasso_pair_sweeps_reach_the_lasso_of_single_sweeps(shift):
    # The Cox lasso's working model ties every row (a free shift): on working sets past the
    # exact model's (65 to n / 4 columns) its dense sweeps take correlated neighbouring columns
    # in pairs on centred columns, the CSC ones (every row stored) one at a time. Both converge
    # every lambda meeting the conditions of the loss itself, agree to the level of those
    # conditions, and the pairs take fewer sweeps; in raw units far from zero too, where the
    # columns' means carry the updates.
    x, t, e = ar1_survival(n=1000, p=120, seed=5)
    x = x * 3.0 + shift
    groups = np.arange(x.shape[1], dtype=np.int64)
    fits = [glm_path("cox", "group_lasso", x, t, e, groups, sparse=sparse, standardize_x=False,
                     tol=1e-6, outer_tol=1e-6) for sparse in (False, True)]
    for coefs, _, lambdas, info in fits:
        assert all(info["outer_converged"])
        v = [separable_kkt("lasso", None, x.T @ breslow_gradient(x @ b, t, e), b,
                           np.full(len(b), lam)) / lam for b, lam in zip(coefs, lambdas)]
        assert max(v) <= 1e-3, (np.argmax(v), max(v))
    (dense, _, _, di), (csc, _, _, si) = fits
    assert np.count_nonzero(dense[-1]) > 100
    np.testing.assert_allclose(dense, csc, rtol=0, atol=1e-4 * np.abs(csc).max())
    assert np.sum(di["inner_iters"]) < 0.8 * np.sum(si["inner_iters"])


# ---- logistic and Poisson lassos on sparse columns at loose tolerances -------------------

def sparse_counts(family, n=2000, p=400, density=0.02, seed=3, signed=False):
    """Sparse columns of counts in their own units (0-40 per stored entry), or of normal draws
    of either sign (`signed`), and a response from a sparse truth on them: the shape of the CSC
    logistic row of the benchmarks, small."""
    import scipy.sparse as sp
    rng = np.random.default_rng(seed)
    draw = ((lambda k: rng.standard_normal(k)) if signed
            else (lambda k: rng.integers(1, 41, k).astype(float)))
    x = sp.random(n, p, density=density, format="csc", random_state=rng, data_rvs=draw)
    beta = np.zeros(p)
    beta[rng.choice(p, 30, replace=False)] = rng.choice([-1.0, 1.0], 30) * 0.05
    eta = x @ beta
    eta = (eta - eta.mean()) / eta.std()
    if family == "logistic":
        y = (rng.random(n) < 1.0 / (1.0 + np.exp(-1.5 * eta))).astype(float)
    else:
        y = rng.poisson(np.exp(0.5 * eta)).astype(float)
    return x, y


# the counts above; signed normals at 12 of 6000 rows per column, where the checks' bound by a
# column's stored entries is far below the one by its norm over every row
SPARSE_DRAWS = {"counts": {}, "signed": dict(n=6000, p=300, density=0.002, seed=4, signed=True)}


@pytest.mark.parametrize("draw", list(SPARSE_DRAWS))
@pytest.mark.parametrize("tol", [0.1, 1e-2])
@pytest.mark.parametrize("family", ["logistic", "poisson"])
def test_sparse_lasso_flags_meet_the_loss_conditions_at_loose_tolerances(family, tol, draw):
    # From the floor of the inner tolerance on, a settled step's end is tested by one read of
    # the loss's own gradients at the solve's solution; a lambda flagged converged must meet
    # the loss's conditions there, not only its quadratic model's (one group per column: the
    # lasso). The same data dense meets them too, flagging the same lambdas: its sweeps take
    # the columns in pairs where the sparse ones take them one at a time, so the two fits agree
    # to the level of those conditions, not to rounding.
    x, y = sparse_counts(family, **SPARSE_DRAWS[draw])
    groups = np.arange(x.shape[1], dtype=np.int64)
    head = (x.data, x.indices.astype(np.int64), x.indptr.astype(np.int64), *x.shape)
    fn = getattr(_core, f"solve_{family}_group_lasso_path_sparse")
    coefs, b0, lambdas, info = fn(*head, y, groups, standardize_x=False, tol=tol, outer_tol=tol)
    conv = np.array(info["outer_converged"])
    v = np.array([max(separable_kkt("lasso", None, x.T @ ge, b, np.full(len(b), lam)),
                      abs(ge.sum())) / lam
                  for b, c, lam in zip(coefs, b0, lambdas)
                  for ge in [eta_gradient(family, x @ b + c, y)]])
    assert conv.mean() >= 0.95, np.flatnonzero(~conv)
    assert v[conv].max() <= 1e-3, (np.argmax(np.where(conv, v, 0.0)), v[conv].max())
    dense = getattr(_core, f"solve_{family}_group_lasso_path")(
        x.toarray(), y, groups, standardize_x=False, tol=tol, outer_tol=tol)
    np.testing.assert_array_equal(np.array(dense[3]["outer_converged"]), conv)
    vd = np.array([max(separable_kkt("lasso", None, x.T @ ge, b, np.full(len(b), lam)),
                       abs(ge.sum())) / lam
                   for b, c, lam in zip(dense[0], dense[1], dense[2])
                   for ge in [eta_gradient(family, x @ b + c, y)]])
    assert vd[conv].max() <= 1e-3, (np.argmax(np.where(conv, vd, 0.0)), vd[conv].max())
    # At the converged lambdas (one that ran out of max_outer meets no level, and either form
    # may stop nearer its optimum there), in each column's spread units, those of the tolerance:
    # a column of small spread (9 stored rows of 6000) leaves its coefficient that much less
    # determined by the conditions.
    u = np.sqrt(np.asarray(x.power(2).mean(axis=0))).ravel()
    np.testing.assert_allclose(dense[0][conv] * u, coefs[conv] * u, rtol=0,
                               atol=1e-3 * np.abs(coefs * u).max())


# ---- Poisson sparse-group paths at a loose tolerance --------------------------------------

def ar1_counts(n=500, p=128, seed=2, rho=0.6):
    """AR(1) columns (correlation rho), counts from a truth on the first quarter."""
    rng = np.random.default_rng(seed)
    z = rng.standard_normal((n, p))
    x = np.empty_like(z)
    x[:, 0] = z[:, 0]
    for j in range(1, p):
        x[:, j] = rho * x[:, j - 1] + np.sqrt(1.0 - rho * rho) * z[:, j]
    beta = np.zeros(p)
    beta[:p // 4] = rng.uniform(-0.3, 0.3, p // 4)
    return x, rng.poisson(np.exp(0.3 + x @ beta)).astype(float)


@pytest.mark.parametrize("penalty,kind,shape", [("sparse_group_lasso", "mcp", np.inf),
                                                ("sparse_group_mcp", "mcp", 3.0),
                                                ("sparse_group_scad", "scad", 3.7)])
def test_poisson_sparse_group_paths_at_a_loose_tolerance_converge_every_lambda(penalty, kind,
                                                                                shape):
    # Groups of 8 correlated columns at tol 1e-1, 100 lambdas down to 0.01 lambda_max: the
    # inner tolerance stopped tightening at 1e-4 of the caller's, far above what a small
    # lambda's level asks, and Newton steps of one sweep each crept on at 1.1-2e-3 lambda
    # until max_outer ran out (1 to 3 lambdas a path).
    x, y = ar1_counts()
    groups = (np.arange(x.shape[1]) // 8).astype(np.int64)
    fn = getattr(_core, f"solve_poisson_{penalty}_path")
    coefs, b0, lambdas, info = fn(x, y, groups, tol=0.1, outer_tol=0.1, lambda_min_ratio=0.01)
    conv = np.array(info["outer_converged"])
    assert conv.all(), [(k, info["outer_iters"][k]) for k in np.flatnonzero(~conv)]
    v = np.array([max(violation(x.T @ ge, b, groups, lam, kind, shape, 0.5), abs(ge.sum())) / lam
                  for b, c, lam in zip(coefs, b0, lambdas)
                  for ge in [eta_gradient("poisson", x @ b + c, y)]])
    assert v.max() <= 1e-3, (np.argmax(v), v.max())


# ---- GLM group lasso on raw diabetes columns ----------------------------------------------

def raw_diabetes(family, seed=5):
    """scikit-learn's diabetes columns in their own units (ages, sex 1/2, BMI, blood pressure,
    serum values), a response drawn from the standardized columns."""
    from sklearn.datasets import load_diabetes
    x = load_diabetes(scaled=False).data
    rng = np.random.default_rng(seed)
    eta = (x - x.mean(0)) / x.std(0) @ (0.5 * rng.standard_normal(x.shape[1]))
    if family == "logistic":
        return x, (eta + rng.standard_normal(len(x)) > 0).astype(float)
    return x, rng.poisson(np.exp(0.5 * eta)).astype(float)


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "csc"])
@pytest.mark.parametrize("family", ["logistic", "poisson"])
def test_raw_group_lasso_flags_meet_the_conditions_over_the_whole_path(family, sparse):
    """The logistic and Poisson group lasso (groups of 2 and 3) on raw diabetes columns, 100
    lambdas at the defaults: every lambda flagged converged meets the conditions to 1e-3
    lambda. The path's checks may read X beta as the steps carried it (their residuals, the
    warm start's combination of two points' products); large column means against the
    intercept magnify the rounding those carry, and where they compounded over lambdas the
    last lambdas were flagged 1e-3 to 1e-2 of lambda off."""
    x, y = raw_diabetes(family)
    groups = np.array([0, 0, 1, 1, 2, 2, 3, 3, 3, 4], dtype=np.int64)
    coefs, intercepts, lambdas, info = glm_path(family, "group_lasso", x, y, groups,
                                                sparse=sparse)
    conv = np.array(info["outer_converged"])
    assert len(lambdas) == 100 and conv.mean() >= 0.98, np.flatnonzero(~conv)
    v = np.empty(len(lambdas))
    for k, (b, b0, lam) in enumerate(zip(coefs, intercepts, lambdas)):
        ge = eta_gradient(family, x @ b + b0, y)
        v[k] = max(violation(x.T @ ge, b, groups, lam, "mcp", np.inf, None), abs(ge.sum())) / lam
    assert v[conv].max() <= 1e-3, (np.argmax(np.where(conv, v, 0.0)), v[conv].max())
