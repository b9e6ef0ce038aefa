"""pytest fixtures of the module tests; the plain helpers they share are in helpers.py."""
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

