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
