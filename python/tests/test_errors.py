"""Error translation at the module boundary: the internal-error exception and recovery."""
import subprocess
import sys
import textwrap


def test_internal_failure_is_a_base_exception_and_the_next_call_works():
    # NumPy's C API is looked up on the first array conversion; when numpy cannot be imported
    # the call fails with the internal-error exception, and a later call succeeds.
    code = textwrap.dedent("""
        import sys
        blocked = ["numpy", "numpy._core", "numpy._core._multiarray_umath",
                   "numpy.core", "numpy.core._multiarray_umath"]
        saved = {m: sys.modules.pop(m, None) for m in list(sys.modules) if m.startswith("numpy")}
        for m in blocked:
            sys.modules[m] = None
        from dunmo_glm import _core
        try:
            try:
                _core.solve_mcp_ls(1, 2, 3, 4)
            except Exception:
                print("caught by except Exception")
        except BaseException as e:
            t = type(e)
            print("internal", t.__name__, t.__bases__ == (BaseException,), str(e))
            print("doc", bool(t.__doc__), hasattr(_core, t.__name__))
        for m in blocked:
            del sys.modules[m]
        sys.modules.update({k: v for k, v in saved.items() if v is not None})
        import numpy as np
        coefs, info = _core.solve_mcp_ls(np.eye(3), np.ones(3), 0.1, 3.0)
        print("next", coefs.shape, info["converged"])
        try:
            _core.solve_mcp_ls(1, 2, 3, 4)
        except TypeError as e:
            print("then", e)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120)
    lines = out.stdout.splitlines()
    expected = "internal InternalError True NumPy's C API could not be obtained"
    assert lines[0].startswith(expected), out
    assert lines[1] == "doc True False"
    assert lines[2] == "next (3,) True"
    assert lines[3] == "then argument 'x': 'int' object cannot be converted to 'float64 2-D array'"
    assert "NumPy's C API could not be obtained" in out.stderr


def test_core_assertion_reaches_the_caller_as_the_internal_error(capfd):
    import numpy as np
    import pytest

    from dunmo_glm import _core

    if not hasattr(_core, "solve_mcp_ls_path_sparse"):
        pytest.skip("sparse entries not registered")
    data = np.array([1.0, 2.0])
    indices = np.array([0, 1], dtype=np.int64)
    bad_indptr = np.array([1, 1, 2], dtype=np.int64)  # must start at 0: a structural fault
    try:
        _core.solve_mcp_ls_path_sparse(data, indices, bad_indptr, 2, 2, np.ones(2))
    except Exception:  # noqa: BLE001
        pytest.fail("the internal error must not be an Exception")
    except BaseException as e:  # noqa: BLE001
        assert type(e).__bases__ == (BaseException,)
        assert len(e.args) == 1 and e.args[0].startswith("indptr[0] must be 0 (got 1)")
    assert "indptr[0] must be 0 (got 1)" in capfd.readouterr().err
    good = np.array([0, 1, 2], dtype=np.int64)
    out = _core.solve_mcp_ls_path_sparse(data, indices, good, 2, 2, np.ones(2), n_lambdas=3)
    assert out[0].shape == (3, 2)


def _malformed_csc_call(_):
    """Raises the internal-error exception (a CSC indptr that does not start at 0)."""
    import numpy as np

    from dunmo_glm import _core

    _core.solve_mcp_ls_path_sparse(np.array([1.0, 2.0]), np.array([0, 1], dtype=np.int64),
                                   np.array([1, 1, 2], dtype=np.int64), 2, 2, np.ones(2))


def test_the_internal_error_pickles_and_travels_between_processes(capfd):
    import concurrent.futures
    import multiprocessing
    import pickle
    import re

    import pytest

    from dunmo_glm import _core

    with pytest.raises(BaseException) as info:
        _malformed_csc_call(0)
    err = capfd.readouterr().err
    # the report names the source file relative to the source root
    where = re.search(r"dunmo internal error at (\S+):\d+: indptr\[0\] must be 0", err)
    assert where and not where.group(1).startswith("/"), err
    back = pickle.loads(pickle.dumps(info.value))
    assert type(back) is type(info.value) and back.args == info.value.args
    assert type(back).__name__ == "InternalError" and not isinstance(back, Exception)
    assert not any("InternalError" in name for name in dir(_core))  # still no attribute
    # from a worker process, with its type name and text (no PicklingError). (A
    # multiprocessing.Pool worker catches Exception only: a BaseException ends the worker.)
    ctx = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=ctx) as ex, \
            pytest.raises(BaseException) as from_executor:
        ex.submit(_malformed_csc_call, 0).result(timeout=120)
    assert type(from_executor.value).__name__ == "InternalError"
    assert from_executor.value.args[0].startswith("indptr[0] must be 0 (got 1)")


def test_memory_errors_say_what_and_how_much():
    import numpy as np
    import pytest

    from dunmo_glm import _core

    x, y = np.ones((5, 2)), np.arange(5.0)
    with pytest.raises(MemoryError,
                       match=r"^cannot allocate 8796093022208 bytes for 1099511627776 lambda "
                             r"values$"):
        _core.solve_mcp_ls_path(x, y, n_lambdas=2**40)


MALFORMED = ["1Q", "-1", "abc", " 4", "4 ", "99999999999999999999"]


def test_a_malformed_memory_budget_is_refused_by_name_and_an_empty_one_is_unset(tmp_path,
                                                                                 monkeypatch):
    import numpy as np
    import pytest

    from dunmo_glm import _core
    from helpers import write_matrix

    x = np.random.default_rng(0).standard_normal((20, 3))
    y = x[:, 0]

    def call():
        return _core.solve_mcp_ls_path_mmap(write_matrix(tmp_path / "x.f64", x), 20, 3, y,
                                            n_lambdas=2)

    for value in MALFORMED:
        monkeypatch.setenv("DUNMO_MEMORY_BUDGET", value)
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == (f'DUNMO_MEMORY_BUDGET="{value}" is not a byte count below '
                                   "2^64 (digits, then optionally K, M or G)")
    ref = _core.solve_mcp_ls_path(x, y, n_lambdas=2)
    for value in ["", "4K"]:  # and the module stays usable
        monkeypatch.setenv("DUNMO_MEMORY_BUDGET", value)
        np.testing.assert_allclose(call()[0], ref[0], atol=1e-12)


def test_a_malformed_thread_count_is_refused_by_name_and_the_pool_made_later():
    # the pool is made once per process: a fresh interpreter, whose parallel calls refuse each
    # malformed value until a valid one makes the pool
    code = textwrap.dedent(f"""
        import os
        import numpy as np
        from dunmo_glm import _core
        x = np.random.default_rng(0).standard_normal((20, 6))
        groups = np.repeat(np.arange(3), 2).astype(np.int64)
        def call(parallel):
            try:
                _core.solve_group_lasso_ls_path(x, x[:, 0], groups, n_lambdas=2,
                                                parallel=parallel)
                print("ran")
            except ValueError as e:
                print(e)
        os.environ["DUNMO_NUM_THREADS"] = "abc"
        call(False)  # a sequential call needs no pool
        for value in {MALFORMED + ["0", "1025"]!r} + ["3", "abc"]:
            os.environ["DUNMO_NUM_THREADS"] = value
            call(True)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120)
    refused = [f'DUNMO_NUM_THREADS="{v}" is not a thread count: an integer from 1 to 1024'
               for v in MALFORMED + ["0", "1025"]]
    # once made, the pool keeps its size
    assert out.stdout.splitlines() == ["ran"] + refused + ["ran", "ran"], out.stderr
