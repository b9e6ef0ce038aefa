"""GLM paths at lambda 0 on raw columns of mixed spread (a calendar year, an age in days, a
lab value near 8 000 for a third of the rows, a unit normal, a 0/1 flag) against statsmodels'
maximum-likelihood fits (the group lasso for logistic and Poisson, MCP for
Cox): the default call, flagged converged, within 1e-5 of them in units of
each column's spread."""
import numpy as np
import pytest

import dunmo_glm as d
from helpers import csc_args

sm = pytest.importorskip("statsmodels.api")


def raw_columns(n=300, seed=4):
    rng = np.random.default_rng(seed)
    x = np.column_stack([np.round(2000 + 12 * rng.standard_normal(n)),
                         np.round(20000 + 4400 * rng.standard_normal(n)),
                         np.where(rng.random(n) < 1 / 3, 8000 + 500 * rng.standard_normal(n), 0.0),
                         rng.standard_normal(n), (rng.random(n) < 0.4).astype(float)])
    sd = x.std(axis=0)
    eta = ((x - x.mean(axis=0)) / sd) @ np.array([0.5, -0.4, 0.3, 0.4, 0.3])
    return rng, x, sd, eta


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "csc"])
@pytest.mark.parametrize("family", ["logistic", "poisson", "cox-breslow", "cox-efron"])
def test_lambda_zero_matches_statsmodels(family, sparse):
    rng, x, sd, eta = raw_columns()
    n, p = x.shape
    groups = np.arange(p) // 2
    xs = csc_args(x) if sparse else (x,)
    if family == "logistic":
        y = (rng.random(n) < 1 / (1 + np.exp(-eta))).astype(float)
        ref = sm.Logit(y, sm.add_constant(x)).fit(disp=0, tol=1e-12, maxiter=200).params[1:]
        fn, resp, kw = "solve_logistic_group_lasso_path", (y,), {}
    elif family == "poisson":
        y = rng.poisson(np.exp(0.5 * eta)).astype(float)
        ref = sm.GLM(y, sm.add_constant(x), family=sm.families.Poisson()).fit(tol=1e-12).params[1:]
        fn, resp, kw = "solve_poisson_group_lasso_path", (y,), {}
    else:
        ties = family.split("-")[1]
        t = np.round(rng.exponential(np.exp(-eta)), 2)  # ties
        c = rng.exponential(2.0 * np.median(t), n)
        time, event = np.minimum(t, c), (t <= c).astype(float)
        ref = sm.PHReg(time, x, status=event, ties=ties).fit().params
        # (the scalar path: the Cox group paths' block steps crawl on these columns at lambda 0)
        fn, resp, kw = "solve_cox_mcp_path", (time, event), dict(ties=ties)
    lead = () if fn.endswith("mcp_path") else (groups,)
    coefs, _, _, info = getattr(d, fn + ("_sparse" if sparse else ""))(
        *xs, *resp, *lead, lambdas=np.array([0.0]), max_outer=50, **kw)
    assert info["outer_converged"][0]
    err = np.max(np.abs(coefs[0] - ref) * sd) / np.max(np.abs(ref) * sd)
    assert err < 1e-5, err
