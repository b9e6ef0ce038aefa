"""Data shared by the logistic path tests: a small seeded problem with features on their own
scales and three groups of two."""
import numpy as np

GROUPS = np.array([0, 0, 1, 1, 2, 2], dtype=np.int64)


def logistic_data(n=60, p=6, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, p)) * rng.uniform(0.5, 2.0, p) + rng.uniform(-1.0, 1.0, p)
    eta = 0.3 + x[:, 0] - 0.8 * x[:, 1]
    y = (rng.uniform(size=n) < 1.0 / (1.0 + np.exp(-eta))).astype(float)
    return x, y
