"""The README's Python examples run as written, on data of the kind each one names."""
import os
import re

import numpy as np
import pytest

import dunmo_glm

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def _blocks():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    blocks = re.findall(r"^( *)```python\n(.*?)^\1```", text, flags=re.S | re.M)
    return [re.sub(rf"^{indent}", "", code, flags=re.M) for indent, code in blocks]


def _data(code):
    """A namespace with the names the examples use: x, y (binary for the logistic ones),
    time and event."""
    rng = np.random.default_rng(7)
    x = rng.standard_normal((150, 12))
    eta = x[:, 0] - 2 * x[:, 1]
    y = eta + rng.standard_normal(150)
    if "logistic" in code:
        y = (y > 0).astype(np.float64)
    return {"np": np, "dunmo_glm": dunmo_glm, "x": x, "y": y,
            "time": rng.exponential(np.exp(-0.5 * eta)),
            "event": (rng.random(150) < 0.7).astype(np.float64)}


BLOCKS = _blocks()


def test_readme_has_examples():
    assert len(BLOCKS) >= 4


@pytest.mark.parametrize("code", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_readme_example_runs(code):
    ns = _data(code)
    exec(compile(code, README, "exec"), ns)  # noqa: S102 (our own README)
    if "beta" in ns and "info" in ns:  # the held-out recipe: a λ of the path, fitted
        k = ns["k"]
        assert 0 <= k < len(ns["lambdas"]) and ns["info"]["converged"][k]
        assert np.count_nonzero(ns["beta"][:2]) == 2
    if "solve_cox" in code:  # Cox fits have no intercept
        assert np.all(ns["intercepts"] == 0.0)
