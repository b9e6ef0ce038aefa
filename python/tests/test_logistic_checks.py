"""Logistic path functions: each family's checks in its own order with the exact texts, for the
dense, CSC and file forms and the group signatures."""
import numpy as np
import pytest

from dunmo_glm import _core
from helpers import csc_args, internal_error, write_matrix
from logistic_common import GROUPS, logistic_data

LABEL_ERROR = "logistic regression requires y ∈ {0, 1}"


# ---- checks, in each family's order ------------------------------------------------------------

def _call(func, *args, **kw):
    try:
        func(*args, **kw)
    except ValueError as e:
        return str(e)
    return None


def test_dense_scalar_checks():
    x, y = logistic_data(n=10, p=3)
    f = _core.solve_logistic_scad_path
    bad_y = y.copy()
    bad_y[3] = 0.5
    cases = [
        ((x, y[:9]), {}, "y length 9 does not match n_samples 10"),
        ((x, y[:9]), dict(weights=np.ones(2)), "y length 9 does not match n_samples 10"),
        ((x, bad_y), dict(sample_weights=np.ones(3)), LABEL_ERROR),
        ((x, y), dict(sample_weights=np.ones(3), weights=np.ones(2)),
         "sample_weights length 3 does not match n_samples 10"),
        ((x, y), dict(sample_weights=np.r_[np.ones(9), -1e-310], weights=np.ones(2)),
         "sample_weights must be finite and non-negative"),
        ((x, y), dict(weights=np.ones(4)), "weights length 4 does not match n_features 3"),
    ]
    for args, kw, text in cases:
        assert _call(f, *args, **kw) == text
    for v in (2.0, -1.0, np.nan, np.inf):
        assert _call(f, x, np.r_[y[:9], v]) == LABEL_ERROR
    # -0.0 is class 0, and sample weights with standardize_x are accepted
    assert _call(f, x, np.r_[y[:9], -0.0], sample_weights=np.r_[np.zeros(5), np.ones(5)],
                 standardize_x=True) is None


def test_sparse_scalar_checks():
    x, y = logistic_data(n=10, p=3)
    data, indices, indptr, n, p = csc_args(x)
    f = _core.solve_logistic_mcp_path_sparse
    bad_y = np.r_[y[:9], 0.5]
    cases = [
        ((data, indices, indptr[:-1], n, p, y[:9]), {}, "y length 9 does not match n_rows 10"),
        ((data, indices, indptr[:-1], n, p, bad_y), dict(weights=np.ones(4)), LABEL_ERROR),
        ((data, indices, indptr[:-1], n, p, y), dict(weights=np.ones(4)),
         "weights length 4 does not match n_features 3"),
        ((data, indices, indptr[:-1], n, p, y), {},
         "indptr length 3 does not match n_cols + 1 = 4"),
    ]
    for args, kw, text in cases:
        assert _call(f, *args, **kw) == text
    bad = indices.copy()
    bad[0] = n  # a row index past the end: the structural assertion
    with pytest.raises(BaseException) as e:
        f(data, bad, indptr, n, p, y)
    assert internal_error(e)


def test_file_checks(tmp_path):
    x, y = logistic_data(n=10, p=3)
    path = write_matrix(tmp_path / "x.bin", x)
    short = tmp_path / "short.bin"
    short.write_bytes(b"\0" * (10 * 3 * 8 - 1))
    missing = str(tmp_path / "missing.bin")
    bad_y = np.r_[y[:9], 0.5]
    m = _core.solve_logistic_mcp_path_mmap
    cases = [
        ((missing, 10, 3, y[:9]), dict(weights=np.ones(4)), "y length 9 does not match n_rows 10"),
        ((missing, 10, 3, bad_y), dict(weights=np.ones(4)),  # weights before labels
         "weights length 4 does not match n_features 3"),
        ((missing, 10, 3, bad_y), {}, LABEL_ERROR),  # labels before the file
        ((str(short), 10, 3, y), {},
         "MmapMatrix::open failed: file size 239 bytes does not match expected 240 bytes for "
         "n_samples=10 n_features=3 f64"),
    ]
    for args, kw, text in cases:
        assert _call(m, *args, **kw) == text
    assert _call(m, missing, 10, 3, y).startswith("MmapMatrix::open failed: ")
    assert _call(_core.solve_logistic_mcp_path_mmap_f32, missing, 10, 3, y).startswith(
        "MmapMatrixF32::open failed: ")
    c = _core.solve_logistic_mcp_path_chunked
    assert _call(c, [], 3, bad_y[:2]) == "chunks list must not be empty"
    assert _call(c, [(path, 10), (missing, 2)], 3, bad_y[:2]).startswith(
        f"MmapMatrix::open failed for chunk 1 ({missing}): ")
    assert _call(c, [(path, 10)], 3, y[:9]) == "y length 9 does not match n_rows 10"
    assert _call(c, [(path, 10)], 3, bad_y, weights=np.ones(2)) == \
        "weights length 2 does not match n_features 3"
    assert _call(c, [(path, 10)], 3, bad_y) == LABEL_ERROR
    with pytest.raises(TypeError, match="argument 'chunks'"):
        c(path, 3, y)
    with pytest.raises(OverflowError):
        c([(path, -1)], 3, y)


GROUP_SIGNATURE_FUNCS = ["group_lasso", "group_mcp", "sparse_group_lasso"]


def _expect_group_messages(dense, sparse, x, y, cases):
    """Each case ((y, groups), keywords, text) gives its text from the dense and the CSC form
    ("{}" names the rows), the CSC form with a bad x_indptr too; with good arguments the bad
    x_indptr is reported, after every other check."""
    data, indices, indptr, n, p = csc_args(x)
    for (yy, gg), kw, text in cases:
        assert _call(dense, x, yy, gg, **kw) == text.replace("{}", "n_samples")
        assert _call(sparse, data, indices, indptr[:-1], n, p, yy, gg, **kw) == \
            text.replace("{}", "n_rows")
    assert _call(sparse, data, indices, indptr[:-1], n, p, y, GROUPS) == \
        "indptr length 6 does not match n_cols + 1 = 7"


@pytest.mark.parametrize("name", GROUP_SIGNATURE_FUNCS)
def test_group_checks(name):
    x, y = logistic_data(n=10, p=6)
    bad_y = np.r_[y[:9], 0.5]
    dense = getattr(_core, f"solve_logistic_{name}_path")
    sparse = getattr(_core, f"solve_logistic_{name}_path_sparse")
    g = GROUPS
    cases = [
        ((y[:9], g[:5]), {}, "y length 9 does not match {} 10"),
        ((bad_y, g[:5]), {}, LABEL_ERROR),
        ((y, g[:5]), {}, "groups length 5 does not match n_features 6"),
        ((y, np.array([-1, 0, 5, 0, 0, 0])), {}, "groups labels must be non-negative"),
        ((y, np.array([0, 0, 2, 2, 2, 2])), {},
         "groups labels must form 0..n_groups (no empty groups)"),
        ((y, np.array([0, 0, 1, 1, 9, 9])), {},
         "groups labels must form 0..n_groups (no empty groups)"),
        ((y, g), dict(weights=np.ones(4)), "weights length 4 does not match n_groups 3"),
    ]
    _expect_group_messages(dense, sparse, x, y, cases)
    with pytest.raises(TypeError, match="argument 'groups'"):
        dense(x, y, g.astype(float))


@pytest.mark.parametrize("name", ["sparse_group_mcp", "sparse_group_scad"])
def test_reweighted_sparse_group_checks(name):
    x, y = logistic_data(n=10, p=6)
    bad_y = np.r_[y[:9], 0.5]
    dense = getattr(_core, f"solve_logistic_{name}_path")
    sparse = getattr(_core, f"solve_logistic_{name}_path_sparse")
    cases = [
        ((y[:9], GROUPS[:5]), dict(coord_weights=np.ones(5)),
         "coord_weights length 5 does not match n_features 6"),
        ((y[:9], GROUPS[:5]), {}, "y length 9 does not match {} 10"),
        ((bad_y, GROUPS[:5]), {}, LABEL_ERROR),
        ((y, GROUPS[:5]), {}, "groups length 5 does not match n_features 6"),
        ((y, GROUPS), dict(weights=np.ones(6)), "weights length 6 does not match n_groups 3"),
    ]
    if name == "sparse_group_scad":
        cases.insert(0, ((y[:9], GROUPS[:5]), dict(a=2.0, coord_weights=np.ones(5)),
                         "SCAD shape parameter `a` must be > 2; got 2"))
        assert _call(dense, x, y, GROUPS, a=np.nan) == \
            "SCAD shape parameter `a` must be > 2; got NaN"
    _expect_group_messages(dense, sparse, x, y, cases)
