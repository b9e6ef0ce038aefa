"""Module registration: names, order, text signatures, import behaviour."""
import subprocess
import sys
import textwrap

import pytest

from signature_rules import REGISTRATION_ORDER, VERBATIM, expected_signature
from dunmo_glm import _core

REGISTERED = list(_core.__all__)


def test_rules_reproduce_the_verbatim_signatures():
    for name, text in VERBATIM.items():
        assert expected_signature(name) == text
    assert len(REGISTRATION_ORDER) == 97 == len(set(REGISTRATION_ORDER))


def test_all_follows_registration_order_and_lists_every_public_name():
    assert isinstance(_core.__all__, list)
    assert REGISTERED == [n for n in REGISTRATION_ORDER if n in REGISTERED]
    public = sorted(n for n in dir(_core) if not n.startswith("_"))
    assert public == sorted(REGISTERED)
    assert _core.__doc__ == ""


def test_the_dense_least_squares_functions_are_registered():
    assert REGISTERED[:5] == [
        "solve_mcp_ls", "solve_scad_ls", "solve_mcp_ls_path", "solve_scad_ls_path",
        "solve_elastic_net_ls_path",
    ]


@pytest.mark.parametrize("name", REGISTERED)
def test_registered_function(name):
    func = getattr(_core, name)
    sig = expected_signature(name)
    assert func.__name__ == name
    assert func.__module__ == "dunmo_glm._core"
    assert func.__self__ is _core
    assert func.__text_signature__ == sig[len(name):]
    assert func.__doc__ is None
    # every function refuses a wrong type for its first argument, naming it (the required
    # keyword-only arguments given)
    first = sig[len(name) + 1:].split(",")[0]
    keyword_only = sig[sig.index("*") + 1:-1].split(",")
    required = {k.strip(): 1.0 for k in keyword_only if k.strip() and "=" not in k}
    with pytest.raises(TypeError, match=rf"^argument '{first}': 'object' object cannot be"):
        func(*([object()] * sig[: sig.index("*")].count(",")), **required)


def test_signature_of_mcp_ls_as_the_interpreter_reports_it():
    assert _core.solve_mcp_ls.__text_signature__ == (
        "(x, y, lambda_, gamma, *, weights=None, max_iter=100, tol=1e-6)")
    for name in REGISTERED:
        if "_path" in name:
            assert "acceleration=..." in getattr(_core, name).__text_signature__


def _run(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=120)


def test_repeated_import_returns_the_cached_module():
    out = _run("""
        import sys, importlib
        import dunmo_glm._core as a
        f = a.solve_mcp_ls
        del sys.modules["dunmo_glm._core"]
        b = importlib.import_module("dunmo_glm._core")
        assert a is b and b.solve_mcp_ls is f
        assert b.__all__ == a.__all__ and len(set(b.__all__)) == len(b.__all__)
        print("ok")
    """)
    assert out.stdout.strip() == "ok", out.stderr


def test_import_from_a_sub_interpreter_fails():
    out = _run("""
        import _xxsubinterpreters as interp
        import dunmo_glm._core
        sid = interp.create()
        try:
            interp.run_string(sid, "import dunmo_glm._core")
        except Exception as e:
            print(type(e).__name__, e)
        else:
            print("imported")
    """)
    assert "ImportError" in out.stdout and "sub-interpreters" in out.stdout, out


@pytest.mark.parametrize("numpy_first", [True, False])
@pytest.mark.parametrize("setting", [None, "3"])
def test_import_starts_no_blas_threads_and_keeps_the_callers_blas_setting(setting, numpy_first):
    # (Linux: a process's threads are its /proc/self/task entries; numpy's BLAS, loaded before
    # or after ours, keeps the thread count it has in a process without us)
    if not sys.platform.startswith("linux"):
        pytest.skip("counts threads through /proc")
    pytest.importorskip("threadpoolctl")
    env = "" if setting is None else f"os.environ['OPENBLAS_NUM_THREADS'] = {setting!r}"
    head = f"""
        import os
        {env}
        from threadpoolctl import threadpool_info
        def numpy_blas():
            return sorted((i["filepath"], i["num_threads"]) for i in threadpool_info()
                          if "numpy" in i["filepath"])
    """
    alone = _run(head + """
        import numpy
        print(numpy_blas())
    """)
    out = _run(head + f"""
        {"import numpy" if numpy_first else ""}
        before = len(os.listdir("/proc/self/task"))
        import dunmo_glm
        print(len(os.listdir("/proc/self/task")) - before,
              os.environ.get("OPENBLAS_NUM_THREADS"))
        import numpy
        print(numpy_blas())
    """)
    assert alone.stdout.strip().startswith("[("), alone
    assert out.stdout.split("\n")[:2] == [f"0 {setting}", alone.stdout.strip()], out
