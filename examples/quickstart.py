"""Fit an elastic-net least-squares path on a small synthetic problem."""

import numpy as np

import dunmo_glm

rng = np.random.default_rng(0)
n, p = 200, 50
x = rng.standard_normal((n, p))
beta = np.zeros(p)
beta[:5] = [3.0, -2.0, 1.5, 1.0, -1.0]
y = x @ beta + 0.5 * rng.standard_normal(n)

if hasattr(dunmo_glm, "solve_elastic_net_ls_path"):
    coefs, intercepts, lambdas, info = dunmo_glm.solve_elastic_net_ls_path(x, y, alpha=1.0)
    k = len(lambdas) // 2
    print(f"{len(lambdas)} lambdas from {lambdas[0]:.4g} to {lambdas[-1]:.4g}")
    print(f"lambda={lambdas[k]:.4g}: {np.count_nonzero(coefs[k])} non-zero coefficients, "
          f"intercept {intercepts[k]:.4f}, converged={info['converged'][k]}")
else:
    print("dunmo_glm imported; no solver registered yet")
