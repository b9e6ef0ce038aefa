"""Survival data and the Cox path calls the Cox test files share."""
import numpy as np

from glm_reference import cox_eta_gradient, glm_path

KEYS = ["outer_iters", "outer_converged", "inner_iters", "final_losses"]
TIGHT = dict(tol=1e-13, max_iter=20000, max_outer=200, outer_tol=1e-11)
GROUPS = np.array([0, 0, 1, 1, 1, 2], dtype=np.int64)


def survival_data(n=40, p=6, seed=0, censor=2.0):
    """Seeded survival data with a sparse truth, non-centred columns, censoring and ties (the
    times are rounded to one decimal)."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, p)) * rng.uniform(0.5, 2.0, p) + rng.uniform(-1, 1, p)
    beta = np.zeros(p)
    beta[:3] = [0.8, -0.6, 0.4][: min(3, p)]
    t = rng.exponential(1.0 / np.exp(x @ beta))
    c = rng.exponential(censor, n)
    time = np.round(np.minimum(t, c), 1)
    event = (t <= c).astype(float)
    return x, time, event


def cox(penalty, x, time, event, *lead, sparse=False, **kw):
    return glm_path("cox", penalty, x, time, event, *lead, sparse=sparse, **kw)


def lead_of(penalty, groups=GROUPS):
    """The positional group labels of the group penalties (none for MCP and SCAD)."""
    return () if penalty in ("mcp", "scad") else (groups,)


def grad_b(z, b, time, event, ties):
    return z.T @ cox_eta_gradient(z @ b, time, event, ties) / z.shape[0]
