"""Fit a lasso path and an MCP path on a small simulated problem and print a summary."""
import numpy as np

import dunmo_glm

rng = np.random.default_rng(0)
n, p = 200, 30
x = rng.standard_normal((n, p))
beta = np.zeros(p)
beta[:4] = [3.0, -2.0, 1.5, 1.0]
y = x @ beta + 0.5 + 0.3 * rng.standard_normal(n)

# lasso: the elastic net with alpha = 1, on a 50-value grid from lambda_max down
coefs, intercepts, lambdas, info = dunmo_glm.solve_elastic_net_ls_path(
    x, y, alpha=1.0, n_lambdas=50, lambda_min_ratio=1e-3)
print(f"lasso: {len(lambdas)} lambdas from {lambdas[0]:.3g} to {lambdas[-1]:.3g}, "
      f"all converged: {all(info['converged'])}")
k = 25
print(f"  at lambda={lambdas[k]:.3g}: {np.count_nonzero(coefs[k])} non-zero coefficients, "
      f"intercept {intercepts[k]:.3f}")

# MCP on the same data: less shrinkage of the large coefficients
coefs, intercepts, lambdas, info = dunmo_glm.solve_mcp_ls_path(x, y, gamma=3.0, n_lambdas=50)
print("MCP at the smallest lambda:", np.round(coefs[-1, :5], 3))
