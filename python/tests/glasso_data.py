"""Data shared by the graphical lasso tests."""
import numpy as np

TIGHT = dict(max_outer_iter=1000, outer_tol=1e-12, inner_max_iter=100000, inner_tol=1e-13)


def chain_cov(n, p, seed):
    """Sample covariance (divided by n) of n draws with a chain-structured dependence."""
    z = np.random.default_rng(seed).standard_normal((n, p))
    x = z.copy()
    for j in range(1, p):
        x[:, j] = z[:, j] + 0.6 * x[:, j - 1]
    return x.T @ x / n

