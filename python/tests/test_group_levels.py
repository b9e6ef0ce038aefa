"""The GLM group paths with user group weights: every lambda flagged converged meets the
optimality conditions relative to each group's own level (lambda w_g for the group term,
lambda ((1 - alpha) w_g + alpha) for a sparse group's group and L1 terms together), not
relative to lambda alone. Data in their own units (years, days, money, lab values, flags),
dense and CSC."""
import numpy as np
import pytest

from glm_reference import cox_eta_gradient, glm_path

ALPHA, GAMMA = 0.5, 3.0
BOUND = 1e-3  # the violation over its level a converged lambda may keep


def units_data(seed, n, r, support=None):
    """n rows of r columns each of years, ages in days, money, lab values, flags and counts;
    the responses from the standardized columns `support` (columns, coefficients), or from
    five drawn at random."""
    rng = np.random.default_rng(seed)
    x = np.column_stack([np.round(1990 + 15 * rng.standard_normal((n, r))),
                         np.round(20000 + 4000 * rng.standard_normal((n, r))),
                         1e6 + 2e5 * rng.standard_normal((n, r)),
                         5.0 + 1e-2 * rng.standard_normal((n, r)),
                         (rng.random((n, r)) < 0.3).astype(float),
                         rng.poisson(3.0, (n, r)).astype(float)])
    z = (x - x.mean(0)) / x.std(0)
    if support is None:
        cols = rng.choice(x.shape[1], 5, replace=False)
        support = (cols, rng.uniform(0.4, 0.9, 5) * rng.choice([-1, 1], 5))
    eta = z[:, support[0]] @ support[1]
    y_bin = (rng.random(n) < 1.0 / (1.0 + np.exp(-eta))).astype(float)
    y_cnt = rng.poisson(np.exp(0.5 + 0.5 * eta)).astype(float)
    t = rng.exponential(np.exp(-eta))
    c = rng.exponential(2.0 * np.median(t), n)
    time, event = np.minimum(t, c), (t <= c).astype(float)
    groups = (np.arange(x.shape[1]) // 3).astype(np.int64)
    return x, groups, {"logistic": (y_bin,), "poisson": (y_cnt,), "cox": (time, event)}


# (the lambdas the group paths flagged against lambda alone at weight 0.2: the Cox group
# lasso at 1.4e-3 of the level on the first, the Poisson sparse-group MCP at 1.4e-3 on the
# second)
DATA = {"150x18": units_data(4401, 150, 3, ([0, 4, 9, 12], [0.8, -0.6, 0.5, 0.7])),
        "200x24": units_data(1, 200, 4)}


def mcp_slope(u, t):
    return np.maximum(t - u / GAMMA, 0.0)


def eta_gradient(family, eta, response):
    """d (mean loss) / d eta."""
    if family == "logistic":
        return (0.5 * (1.0 + np.tanh(0.5 * eta)) - response[0]) / len(eta)
    if family == "poisson":
        return (np.exp(eta) - response[0]) / len(eta)
    return cox_eta_gradient(eta, *response) / len(eta)


def group_violation(penalty, g, b, lam, w):
    """The distance of -g from the penalty's subdifferential at b (one group, weight w) over
    the group's level."""
    nb = np.linalg.norm(b)
    if penalty == "group_lasso":
        level = lam * w
        return (np.linalg.norm(g + level * b / nb) if nb > 0
                else max(np.linalg.norm(g) - level, 0.0)) / level
    tg = mcp_slope(nb, lam * (1 - ALPHA) * w)
    tc = mcp_slope(np.abs(b), lam * ALPHA)
    level = lam * ((1 - ALPHA) * w + ALPHA)
    soft = np.sign(g) * np.maximum(np.abs(g) - tc, 0.0)
    if nb == 0:
        return max(np.linalg.norm(soft) - tg, 0.0) / level
    r = np.where(b != 0, g + tc * np.sign(b) + tg * b / nb, soft)
    return np.linalg.norm(r) / level


CASES = [(data, family, penalty, w, sparse)
         for data in DATA
         for family in ("logistic", "poisson", "cox")
         for penalty in ("group_lasso", "sparse_group_mcp")
         for w in (0.2, 5.0)
         for sparse in (False, True)]


@pytest.mark.parametrize("data,family,penalty,w,sparse", CASES,
                         ids=["-".join(map(str, c)) for c in CASES])
def test_converged_lambdas_meet_each_groups_level(data, family, penalty, w, sparse):
    x, groups, responses = DATA[data]
    response = responses[family]
    weights = np.full(groups.max() + 1, w)
    coefs, intercepts, lambdas, info = glm_path(family, penalty, x, *response, groups,
                                                sparse=sparse, weights=weights)
    conv = np.asarray(info["outer_converged"])
    assert conv.mean() >= 0.9, np.flatnonzero(~conv)
    worst = []
    for k in np.flatnonzero(conv):
        b, lam = coefs[k], lambdas[k]
        ge = eta_gradient(family, x @ b + (0.0 if family == "cox" else intercepts[k]), response)
        grad = x.T @ ge
        v = max(group_violation(penalty, grad[groups == g], b[groups == g], lam, w)
                for g in range(groups.max() + 1))
        # the unpenalized intercept against lambda
        worst.append((max(v, abs(ge.sum()) / lam), k))
    assert max(worst)[0] <= BOUND, max(worst)
