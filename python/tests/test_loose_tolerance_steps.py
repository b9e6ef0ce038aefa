"""Newton paths at a loose tolerance: every lambda's steps settle where its conditions hold."""
import numpy as np
import pytest

from dunmo_glm import _core
from glm_reference import separable_kkt


def counts_with_offset(n=600, p=400, density=0.02, seed=0):
    """Sparse normal columns (12 stored rows each), counts from 10 true coefficients, and an
    offset: at small lambdas most columns are in the model, their coefficients far from zero."""
    import scipy.sparse as sp
    rng = np.random.default_rng(seed)
    x = sp.random(n, p, density=density, format="csc", random_state=rng,
                  data_rvs=rng.standard_normal)
    x.sort_indices()
    beta = np.zeros(p)
    beta[:10] = rng.uniform(0.5, 1.5, 10) * rng.choice([-1.0, 1.0], 10)
    y = rng.poisson(np.exp(0.5 * (x @ beta + 0.3))).astype(float)
    return x, y, 0.2 * rng.standard_normal(n)


@pytest.mark.parametrize("sparse", [True, False])
@pytest.mark.parametrize("penalty,kind,shape", [("group_lasso", "lasso", 0.0),
                                                ("mcp", "mcp", 3.0), ("scad", "scad", 3.7)])
@pytest.mark.parametrize("seed", [0, 2])
def test_poisson_paths_with_an_offset_converge_every_lambda_at_a_loose_tolerance(
        penalty, kind, shape, sparse, seed):
    # At tol 1e-1 the inner solves stop tightening at 1e-4 of it, far above what a small
    # lambda's level asks: Newton steps of one sweep each crept on at 2e-3 to 0.4 lambda until
    # max_outer ran out (31 of 100 lambdas on seed 0, the lasso as one-column groups). Seed 2:
    # solved on past that floor, the lasso's steps on 389 working columns of 600 rows stopped
    # at each tighter tolerance as soon as their step grew past the floor (from 6e-6 to 9e-5),
    # a third of the way to the conditions per Newton step: lambdas 80 and 81 ran out of
    # max_outer at 2.4e-3 and 1.4e-3 lambda (dense columns).
    x, y, off = counts_with_offset(seed=seed)
    n, p = x.shape
    groups = (np.arange(p, dtype=np.int64),) if penalty == "group_lasso" else ()
    kw = dict(offset=off, tol=0.1, outer_tol=0.1, standardize_x=False)
    if sparse:
        fn = getattr(_core, f"solve_poisson_{penalty}_path_sparse")
        head = (x.data, x.indices.astype(np.int64), x.indptr.astype(np.int64), n, p)
    else:
        fn = getattr(_core, f"solve_poisson_{penalty}_path")
        head = (np.asfortranarray(x.toarray()),)
    coefs, b0, lambdas, info = fn(*head, y, *groups, **kw)
    conv = np.array(info["outer_converged"])
    assert conv.all(), [(k, info["outer_iters"][k]) for k in np.flatnonzero(~conv)]
    v = np.array([max(separable_kkt(kind, shape, x.T @ ge, b, np.full(p, lam)), abs(ge.sum())) / lam
                  for b, c, lam in zip(coefs, b0, lambdas)
                  for ge in [(np.exp(x @ b + c + off) - y) / n]])
    assert v.max() <= 1e-3, (np.argmax(v), v.max())
