"""Group lasso path against skglm's GroupLasso (warm-started over the same lambdas): wall time
and the largest relative objective difference on the centred data.

    python bench/group_vs_skglm.py [n] [p] [group_size] [rho]
"""
import sys

import numpy as np
from skglm import GroupLasso

from dunmo_glm import _core

import datagen
import harness
import maths


def objective(xc, yc, beta, lam, k):
    norms = maths.group_norms(beta, np.arange(beta.shape[0]) // k)
    return maths.loss("ls", xc @ beta, {"y": yc}) + lam * np.sqrt(k) * norms.sum()


def main():
    n, p, k = (int(a) for a in (sys.argv[1:4] if len(sys.argv) > 3 else (2000, 1000, 5)))
    rho = float(sys.argv[4]) if len(sys.argv) > 4 else 0.64
    x, y = datagen.factor_groups_data(n, p, rho)
    g = (np.arange(p) // k).astype(np.int64)
    w = np.full(p // k, np.sqrt(k))
    xc, yc = x - x.mean(0), y - y.mean()

    for parallel in (False, True):
        with harness.Clock() as ours:
            coefs, _, lams, info = _core.solve_group_lasso_ls_path(
                x, y, g, weights=w, n_lambdas=20, lambda_min_ratio=0.01, tol=1e-8, max_iter=1000,
                parallel=parallel)
        print(f"dunmo group lasso path (parallel={parallel}): {ours.wall:.3f} s, "
              f"converged {sum(info['converged'])}/{len(lams)}")

    est = GroupLasso(groups=k, alpha=lams[0], weights=w, tol=1e-8, max_iter=1000,
                     fit_intercept=False, warm_start=True)
    GroupLasso(groups=k, alpha=lams[0], weights=w, fit_intercept=False).fit(xc[:50], yc[:50])  # JIT
    ref = []
    with harness.Clock() as peer:
        for lam in lams:
            est.alpha = lam
            est.fit(xc, yc)
            ref.append(est.coef_.copy())
    print(f"skglm GroupLasso, warm-started: {peer.wall:.3f} s")
    worst = max((objective(xc, yc, c, lam, k) - objective(xc, yc, r, lam, k))
                / objective(xc, yc, r, lam, k) for c, r, lam in zip(coefs, ref, lams))
    print(f"largest relative objective excess of dunmo over skglm: {worst:.2e}")


if __name__ == "__main__":
    main()
