import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))

from dunmo_glm import _core  # noqa: E402


@pytest.fixture
def core():
    return _core


@pytest.fixture
def rng():
    return np.random.default_rng(12345)


def regression_data(n=40, p=8, seed=0, noise=0.1):
    """A small seeded regression problem with a sparse truth and non-centred columns."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, p)) * rng.uniform(0.5, 3.0, p) + rng.uniform(-2, 2, p)
    beta = np.zeros(p)
    beta[: min(3, p)] = [2.0, -1.5, 1.0][: min(3, p)]
    y = x @ beta + 0.7 + noise * rng.standard_normal(n)
    return x, y
