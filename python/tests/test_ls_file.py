"""Least-squares MCP paths on matrix files and chunk lists: the same fit as the CSC intake on
the same data, binary32 files as the float64 fit of the rounded data, and the intake's order
of checks and texts."""
import collections
import os
import re

import numpy as np
import pytest

from dunmo_glm import _core
from helpers import (FLAG_IDS, FLAGS, csc_args, intercept_column_kkt, internal_error, sparse_data,
                     write_matrix)

LAMBDAS = np.array([0.6, 0.25, 0.08, 0.02])
OPTS = dict(lambdas=LAMBDAS, tol=1e-12, max_iter=10000, gamma=2.5)


def chunk_files(tmp_path, x, sizes, dtype="<f8", tag="c"):
    out, r0 = [], 0
    for k, m in enumerate(sizes):
        out.append((write_matrix(tmp_path / f"{tag}{k}.bin", x[r0:r0 + m], dtype), m))
        r0 += m
    return out


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_every_intake_fits_the_same_path(tmp_path, flags):
    x, y = sparse_data(n=45, p=8, seed=11)
    n, p = x.shape
    ref = _core.solve_mcp_ls_path_sparse(*csc_args(x), y, **OPTS, **flags)
    path = write_matrix(tmp_path / "x.f64", x)
    fits = {"mmap": _core.solve_mcp_ls_path_mmap(path, n, p, y, **OPTS, **flags)}
    for sizes in ([45], [20, 25], [1, 44], [10, 0, 17, 18], [9] * 5):
        files = chunk_files(tmp_path, x, sizes, tag="s" + "_".join(map(str, sizes)))
        fits[f"chunked{sizes}"] = _core.solve_mcp_ls_path_chunked(files, p, y, **OPTS, **flags)
    for name, fit in fits.items():
        np.testing.assert_allclose(fit[0], ref[0], atol=1e-10, err_msg=name)
        np.testing.assert_allclose(fit[1], ref[1], atol=1e-10, err_msg=name)
        np.testing.assert_array_equal(fit[2], LAMBDAS)
    for k, lam in enumerate(LAMBDAS):
        viol = intercept_column_kkt("mcp", 2.5, x, y, fits["mmap"][0][k], fits["mmap"][1][k],
                                    lam, np.ones(p), flags["standardize_x"],
                                    flags["fit_intercept"])
        assert viol < 1e-7


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_binary32_files_fit_the_rounded_data(tmp_path, flags):
    x, y = sparse_data(n=30, p=6, seed=12)
    n, p = x.shape
    x32 = x.astype(np.float32).astype(np.float64)
    ref = _core.solve_mcp_ls_path_mmap(write_matrix(tmp_path / "r.f64", x32), n, p, y, **OPTS,
                                       **flags)
    single = _core.solve_mcp_ls_path_mmap_f32(write_matrix(tmp_path / "x.f32", x, "<f4"), n, p,
                                              y, **OPTS, **flags)
    chunked = _core.solve_mcp_ls_path_chunked_f32(
        chunk_files(tmp_path, x, [13, 17], "<f4"), p, y, **OPTS, **flags)
    for fit in (single, chunked):
        np.testing.assert_allclose(fit[0], ref[0], atol=1e-10)
        np.testing.assert_allclose(fit[1], ref[1], atol=1e-10)


def test_default_grid_and_weights_match_the_sparse_intake(tmp_path):
    x, y = sparse_data(n=40, p=7, seed=13)
    w = np.array([1.0, 0.0, 2.0, 0.5, 1.0, 1.0, 3.0])
    path = write_matrix(tmp_path / "x.f64", x)
    a = _core.solve_mcp_ls_path_mmap(path, 40, 7, y, weights=w, n_lambdas=8, standardize_x=True)
    b = _core.solve_mcp_ls_path_sparse(*csc_args(x), y, weights=w, n_lambdas=8,
                                       standardize_x=True)
    np.testing.assert_allclose(a[2], b[2], rtol=1e-14)  # lambda_max from the same scales
    # (the CSC form fits the intercept as a free shift, the file form as a column of ones: the
    # same problem, each solved to tol)
    np.testing.assert_allclose(a[0], b[0], atol=1e-6 * np.max(np.abs(b[0])))
    assert list(a[3]) == ["iters", "converged", "final_objs", "working_set_sizes", "kkt_passes"]


def test_no_columns_fits_the_mean(tmp_path):
    y = np.array([1.0, 2.0, 6.0])
    path = write_matrix(tmp_path / "empty.f64", np.zeros((3, 0)))
    coefs, intercepts, _, _ = _core.solve_mcp_ls_path_mmap(path, 3, 0, y, lambdas=np.array([1.0]))
    assert coefs.shape == (1, 0)
    np.testing.assert_allclose(intercepts, 3.0)


@pytest.mark.skipif(not os.path.exists("/proc/self/maps"), reason="reads /proc (Linux)")
def test_the_file_is_left_unchanged_and_released(tmp_path):
    x, y = sparse_data(n=20, p=4, seed=14)
    path = write_matrix(tmp_path / "x.f64", x)
    before = open(path, "rb").read()
    _core.solve_mcp_ls_path_mmap(path, 20, 4, y, n_lambdas=3)
    assert open(path, "rb").read() == before
    with open("/proc/self/maps") as maps:
        assert path not in maps.read()
    fds = len(os.listdir("/proc/self/fd"))
    for _ in range(5):
        with pytest.raises(ValueError):
            _core.solve_mcp_ls_path_mmap(path, 20, 5, y)
    assert len(os.listdir("/proc/self/fd")) == fds


# ---- the order of checks --------------------------------------------------------------------

def test_single_file_checks(tmp_path):
    y = np.zeros(2)
    missing = str(tmp_path / "missing.f64")
    f40 = str(tmp_path / "f40.bin")
    with open(f40, "wb") as fh:
        fh.write(b"\0" * 40)
    f48 = str(tmp_path / "f48.bin")
    with open(f48, "wb") as fh:
        fh.write(b"\0" * 48)
    cases = [
        # y and weights are checked before the file is touched
        (_core.solve_mcp_ls_path_mmap, (missing, 3, 3, y), {},
         "y length 2 does not match n_rows 3"),
        (_core.solve_mcp_ls_path_mmap, (missing, 2, 3, y), dict(weights=np.ones(2)),
         "weights length 2 does not match n_features 3"),
        (_core.solve_mcp_ls_path_mmap, (missing, 2, 3, y), dict(screening="bad"),
         "MmapMatrix::open failed: No such file or directory (os error 2)"),
        (_core.solve_mcp_ls_path_mmap_f32, (missing, 2, 3, y), {},
         "MmapMatrixF32::open failed: No such file or directory (os error 2)"),
        (_core.solve_mcp_ls_path_mmap, (f40, 2, 3, y), {},
         "MmapMatrix::open failed: file size 40 bytes does not match expected 48 bytes for "
         "n_samples=2 n_features=3 f64"),
        (_core.solve_mcp_ls_path_mmap_f32, (f48, 2, 3, y), {},
         "MmapMatrixF32::open failed: file size 48 bytes does not match expected 24 bytes for "
         "n_samples=2 n_features=3 f32"),
        (_core.solve_mcp_ls_path_mmap, (f48, 2, 2 ** 62, y), dict(weights=None),
         "MmapMatrix::open failed: n_samples * n_features * 8 overflowed"),
        (_core.solve_mcp_ls_path_mmap, (f48 + "\0.f64", 2, 3, y), {},
         "MmapMatrix::open failed: file name contained an unexpected NUL byte"),
        (_core.solve_mcp_ls_path_mmap, (f48, 2, 3, y), dict(screening="Strong"),
         "screening must be one of 'off', 'strong', 'gap_safe' (got 'Strong')"),
    ]
    for func, args, kw, text in cases:
        with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
            func(*args, **kw)
    with pytest.raises(ValueError, match=re.escape("(os error ")):
        _core.solve_mcp_ls_path_mmap(str(tmp_path), 2, 3, y)  # a directory cannot be mapped


def test_chunked_checks(tmp_path):
    x = np.arange(32.0).reshape(8, 4)
    files = chunk_files(tmp_path, x, [3, 5])
    missing = str(tmp_path / "missing.f64")
    y7 = np.zeros(7)
    f = _core.solve_mcp_ls_path_chunked
    cases = [
        ([], 4, y7, ValueError, "chunks list must not be empty"),
        ([files[0], (missing, 5), (missing + "2", 1)], 4, y7, ValueError,
         f"MmapMatrix::open failed for chunk 1 ({missing}): No such file or directory "
         "(os error 2)"),
        # y is checked against the total only once every chunk opened
        (files, 4, y7, ValueError, "y length 7 does not match n_rows 8"),
        ([(files[0][0], 4)], 4, y7, ValueError,
         f"MmapMatrix::open failed for chunk 0 ({files[0][0]}): file size 96 bytes does not "
         "match expected 128 bytes for n_samples=4 n_features=4 f64"),
        ([(files[0][0] + "\0", 3)], 4, y7, ValueError,
         f"MmapMatrix::open failed for chunk 0 ({files[0][0]}\0): file name contained an "
         "unexpected NUL byte"),
        ([files[0] + (1,)], 4, y7, ValueError,
         "expected tuple of length 2, but got tuple of length 3"),
    ]
    for chunks, p, y, exc, text in cases:
        with pytest.raises(exc, match="^" + re.escape(text) + "$"):
            f(chunks, p, y)
    # weights too are checked only once every chunk opened, after y, before screening
    later = [
        (files + [(missing, 1)], dict(weights=np.ones(3)), "MmapMatrix::open failed for chunk 2"),
        (files, dict(weights=np.ones(3), screening="no"),
         "weights length 3 does not match n_features 4"),
        (files, dict(screening="no"), "screening must be one of"),
    ]
    for chunks, kw, text in later:
        with pytest.raises(ValueError, match="^" + re.escape(text)):
            f(chunks, 4, np.zeros(8), **kw)
    with pytest.raises(ValueError, match="^y length 7 does not match n_rows 8$"):
        f(files, 4, y7, weights=np.ones(3))
    with pytest.raises(ValueError, match=re.escape("MmapMatrixF32::open failed for chunk 0")):
        _core.solve_mcp_ls_path_chunked_f32(files, 4, np.zeros(8))
    for bad in ([list(files[0])], "x.f64", [(1, 3)], [("a", 1.5)], 5):
        with pytest.raises(TypeError, match="argument 'chunks'"):
            f(bad, 4, y7)
    with pytest.raises(OverflowError):
        f([(files[0][0], -1)], 4, y7)
    # chunk row counts whose total wraps around are refused, never accepted as a short design
    empty = write_matrix(tmp_path / "none.f64", np.zeros((0, 0)))
    with pytest.raises(ValueError, match="total chunk row count"):
        f([(empty, 2 ** 63), (empty, 2 ** 63)], 0, np.zeros(0))
    out = f(files, 4, np.arange(8.0), n_lambdas=2)
    assert out[0].shape == (2, 4)
    # any sequence of tuples, tuple subclasses included
    Chunk = collections.namedtuple("Chunk", "path rows")
    again = f(tuple(Chunk(*c) for c in files), 4, np.arange(8.0), n_lambdas=2)
    np.testing.assert_array_equal(again[0], out[0])


def test_infinite_scale_is_an_internal_error(tmp_path):
    x = np.ones((2, 1))
    x[:, 0] = [1e200, -1e200]
    path = write_matrix(tmp_path / "big.f64", x)
    text = "x_scale[0] = inf must be > 0 and finite"
    with pytest.raises(BaseException, match=re.escape(text)) as e:
        _core.solve_mcp_ls_path_mmap(path, 2, 1, np.zeros(2), standardize_x=True)
    assert internal_error(e)


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_tall_files_read_in_small_row_blocks_fit_the_dense_path(tmp_path, monkeypatch, flags):
    # a small memory budget (G and its factor fit, 4 KB): the products over the file go in
    # blocks of 64 rows, across chunk boundaries, binary32 widened like the in-memory copy of the
    # rounded data
    monkeypatch.setenv("DUNMO_MEMORY_BUDGET", "4K")
    x, y = sparse_data(n=300, p=10, seed=14)
    x32 = x.astype(np.float32).astype(np.float64)
    n, p = x.shape
    opts = dict(OPTS, tol=1e-13, **flags)
    for xs, dtype, suffix in ((x, "<f8", ""), (x32, "<f4", "_f32")):
        ref = _core.solve_mcp_ls_path(xs, y, **opts)
        single = getattr(_core, f"solve_mcp_ls_path_mmap{suffix}")(
            write_matrix(tmp_path / f"x{suffix}.bin", x, dtype), n, p, y, **opts)
        chunked = getattr(_core, f"solve_mcp_ls_path_chunked{suffix}")(
            chunk_files(tmp_path, x, [70, 0, 130, 100], dtype, tag="t" + suffix), p, y, **opts)
        for fit in (single, chunked):
            np.testing.assert_allclose(fit[0], ref[0], atol=1e-9)
            np.testing.assert_allclose(fit[1], ref[1], atol=1e-9)
        for k, lam in enumerate(LAMBDAS):
            viol = intercept_column_kkt("mcp", 2.5, xs, y, chunked[0][k], chunked[1][k], lam,
                                        np.ones(p), flags["standardize_x"],
                                        flags["fit_intercept"])
            assert viol < 1e-7


# wide data stays on the coordinate-descent route: its working columns held in memory within
# the budget (none, a few replaced as the working set moves, all) give the same path
@pytest.mark.parametrize("budget", ["0", "2K", None], ids=["none", "some", "all"])
def test_wide_files_hold_working_columns_within_the_budget(tmp_path, monkeypatch, budget):
    if budget is not None:
        monkeypatch.setenv("DUNMO_MEMORY_BUDGET", budget)
    x, y = sparse_data(n=40, p=60, seed=15)
    n, p = x.shape
    opts = dict(OPTS, tol=1e-13)
    ref = _core.solve_mcp_ls_path_sparse(*csc_args(x), y, **opts)
    single = _core.solve_mcp_ls_path_mmap(write_matrix(tmp_path / "w.f64", x), n, p, y, **opts)
    chunked = _core.solve_mcp_ls_path_chunked(chunk_files(tmp_path, x, [15, 25], tag="w"), p, y,
                                              **opts)
    for fit in (single, chunked):
        np.testing.assert_allclose(fit[0], ref[0], atol=1e-10)
        np.testing.assert_allclose(fit[1], ref[1], atol=1e-10)
