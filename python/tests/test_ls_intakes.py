"""The same least-squares problem given dense, as CSC arrays, as a matrix file and as chunk
lists: every intake fits the same path on the same explicit lambdas. Without an intercept the
problems are identical step for step; with one, the dense paths centre the data while the
others fit an unpenalized column of ones, which has the same minimiser; with tight solver
tolerances all meet to 1e-10."""
import numpy as np
import pytest

from dunmo_glm import _core
from helpers import FLAG_IDS, FLAGS, csc_args, sparse_data, write_matrix

LAMBDAS = np.array([0.5, 0.2, 0.07, 0.02])
SCALAR = {"mcp": ("gamma", 3.0), "scad": ("a", 3.7), "elastic_net": ("alpha", 0.7)}


def tolerance(flags):
    # at tol 1e-13 the two formulations of the intercept meet to ~1e-13
    return 1e-10


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_mcp_dense_sparse_mmap_chunked_agree(tmp_path, flags):
    x, y = sparse_data(n=50, p=8, seed=21)
    n, p = x.shape
    opts = dict(lambdas=LAMBDAS, tol=1e-13, max_iter=100000, gamma=3.0, **flags)
    dense = _core.solve_mcp_ls_path(x, y, **opts)
    fits = {
        "sparse": _core.solve_mcp_ls_path_sparse(*csc_args(x), y, **opts),
        "mmap": _core.solve_mcp_ls_path_mmap(write_matrix(tmp_path / "x.f64", x), n, p, y,
                                             **opts),
    }
    for sizes in ([50], [17, 33], [5, 0, 20, 25]):
        files, r0 = [], 0
        for k, m in enumerate(sizes):
            name = tmp_path / f"c{'_'.join(map(str, sizes))}_{k}.f64"
            files.append((write_matrix(name, x[r0:r0 + m]), m))
            r0 += m
        fits[f"chunked{sizes}"] = _core.solve_mcp_ls_path_chunked(files, p, y, **opts)
    tol = tolerance(flags)
    for name, fit in fits.items():
        np.testing.assert_allclose(fit[0], dense[0], atol=tol, err_msg=name)
        np.testing.assert_allclose(fit[1], dense[1], atol=tol, err_msg=name)
        np.testing.assert_array_equal(fit[2], dense[2])


@pytest.mark.parametrize("kind", ["scad", "elastic_net"])
@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_scalar_dense_and_sparse_agree(kind, flags):
    x, y = sparse_data(n=50, p=8, seed=22)
    name, value = SCALAR[kind]
    opts = {name: value, "lambdas": LAMBDAS, "tol": 1e-13, "max_iter": 100000, **flags}
    dense = getattr(_core, f"solve_{kind}_ls_path")(x, y, **opts)
    sparse = getattr(_core, f"solve_{kind}_ls_path_sparse")(*csc_args(x), y, **opts)
    np.testing.assert_allclose(sparse[0], dense[0], atol=tolerance(flags))
    np.testing.assert_allclose(sparse[1], dense[1], atol=tolerance(flags))


@pytest.mark.parametrize("fit_intercept", [False, True])
def test_bridge_dense_and_sparse_agree(fit_intercept):
    x, y = sparse_data(n=50, p=8, seed=23)
    opts = dict(lambdas=LAMBDAS, tol=1e-13, max_iter=100000, outer_tol=1e-12, max_outer=50,
                fit_intercept=fit_intercept)
    dense = _core.solve_bridge_ls_path(x, y, **opts)
    sparse = _core.solve_bridge_ls_path_sparse(*csc_args(x), y, **opts)
    np.testing.assert_allclose(sparse[0], dense[0], atol=1e-10)
    np.testing.assert_allclose(sparse[1], dense[1], atol=1e-10)


GROUPS = np.array([0, 0, 1, 1, 1, 2, 3, 3], dtype=np.int64)
GROUP_KINDS = {"group_lasso": {}, "group_elastic_net": {"alpha": 0.6},
               "sparse_group_lasso": {"alpha": 0.4}, "group_mcp": {}, "group_scad": {},
               "sparse_group_mcp": {"alpha": 0.3}, "sparse_group_scad": {"alpha": 0.3}}


@pytest.mark.parametrize("kind", list(GROUP_KINDS))
@pytest.mark.parametrize("fit_intercept", [False, True])
def test_group_dense_and_sparse_agree(kind, fit_intercept):
    x, y = sparse_data(n=50, p=8, seed=24)
    opts = dict(lambdas=LAMBDAS, tol=1e-13, max_iter=100000, fit_intercept=fit_intercept,
                weights=np.array([1.0, 0.5, 2.0, 1.0]), **GROUP_KINDS[kind])
    if kind in ("group_mcp", "group_scad", "sparse_group_mcp", "sparse_group_scad"):
        opts.update(outer_tol=1e-12, max_outer=50)
    dense = getattr(_core, f"solve_{kind}_ls_path")(x, y, GROUPS, **opts)
    sparse = getattr(_core, f"solve_{kind}_ls_path_sparse")(*csc_args(x), y, GROUPS, **opts)
    np.testing.assert_allclose(sparse[0], dense[0], atol=1e-10)
    np.testing.assert_allclose(sparse[1], dense[1], atol=1e-10)
