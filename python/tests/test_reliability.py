"""Long calls under stress, each in a child interpreter: Ctrl-C (SIGINT) stops every solver
family within a second with KeyboardInterrupt, on the main thread or another one, and a matrix
file truncated during a call gives a ValueError instead of killing the process by SIGBUS; in
both cases the module stays usable. A daemon thread ended inside a call at exit ends quietly."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from dunmo_glm import _core

# The child: builds a small problem and its matrix files, says "ready", runs the call given as
# an expression (in the way argv[3] names), and reports how it ended on one line (the time in
# the monotonic clock that parent and child share).
CHILD = textwrap.dedent(r'''
    import signal, sys, threading, time
    import numpy as np
    from dunmo_glm import _core
    expr, folder, how = sys.argv[1], sys.argv[2], sys.argv[3]
    rng = np.random.default_rng(0)
    n, p = 2000, 60
    x = rng.standard_normal((n, p))
    y = x[:, 0] - x[:, 1] + rng.standard_normal(n)
    labels = (y > 0).astype(np.float64)
    groups = np.repeat(np.arange(p // 3), 3).astype(np.int64)
    csc = (x.T.ravel().copy(), np.tile(np.arange(n, dtype=np.int64), p),
           np.arange(0, n * p + 1, n, dtype=np.int64), n, p)
    f64, f32 = folder + "/x.f64", folder + "/x.f32"
    np.asarray(x, "<f8").T.tofile(f64)
    np.asarray(x, "<f4").T.tofile(f32)
    half = n // 2
    c64 = [(folder + "/c0.f64", half), (folder + "/c1.f64", n - half)]
    c32 = [(folder + "/c0.f32", half), (folder + "/c1.f32", n - half)]
    for (name, m), (name32, _), part in zip(c64, c32, (x[:half], x[half:])):
        np.asarray(part, "<f8").T.tofile(name)
        np.asarray(part, "<f4").T.tofile(name32)
    forever = dict(tol=0.0, max_iter=2 ** 40)
    if "two_seconds" in expr:  # lambdas for a path of about two seconds here and now
        t = time.monotonic()
        _core.solve_mcp_ls_path(x[:20, :3], y[:20], n_lambdas=2 ** 12, tol=0.0)
        two_seconds = int(2 ** 13 / max(time.monotonic() - t, 1e-3))
    call = eval("lambda: " + expr)

    def report(e):
        t = time.monotonic()
        _core.solve_mcp_ls_path(x[:50, :5], y[:50], n_lambdas=3)  # still usable
        return "|".join([type(e).__name__, repr(t), str(e)])

    if how == "main":
        print("ready", flush=True)
        try:
            call()
            print("returned", flush=True)
        except BaseException as e:
            print(report(e), flush=True)
        sys.exit()

    # On another thread, the main thread waiting for it: "thread" as a script would run, else
    # under a Python handler of SIGINT, with SIGINT ignored, or after a Ctrl-C handled earlier.
    handled = []
    if how == "python handler":
        signal.signal(signal.SIGINT, lambda *_: handled.append(time.monotonic()))
    elif how == "ignored":
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    outcome, done = [], threading.Event()

    def work():
        try:
            if how != "handled earlier":
                print("ready", flush=True)  # from the thread that runs the call
            call()
            outcome.append(f"returned|{time.monotonic()!r}")
        except BaseException as e:
            outcome.append(report(e))
        done.set()

    if how == "handled earlier":
        print("ready", flush=True)
        try:
            time.sleep(30)
        except KeyboardInterrupt:
            pass
    worker = threading.Thread(target=work)
    in_main = "nothing"
    # (Python 3.11's Thread.join() interrupted by KeyboardInterrupt marks a running thread as
    # ended, so the main thread waits on an event and joins only once the thread is done)
    try:
        worker.start()
        done.wait()
        time.sleep(0.2)  # a KeyboardInterrupt still due here arrives
    except KeyboardInterrupt:
        in_main = "KeyboardInterrupt"
        done.wait()
    worker.join()
    print(f"main thread: {in_main}, handler calls: {len(handled)}", outcome[0], sep="\n",
          flush=True)
''')

# Calls that would run for hours: a tol of 0 is never met, and the iteration bounds are huge.
LONG_CALLS = {
    "cd": "_core.solve_mcp_ls_path(x, y, n_lambdas=1, **forever)",
    "many lambdas": "_core.solve_mcp_ls_path(x[:20, :3], y[:20], n_lambdas=2 ** 22, tol=0.0)",
    "sparse cd": "_core.solve_scad_ls_path_sparse(*csc, y, n_lambdas=1, **forever)",
    "block": "_core.solve_group_lasso_ls_path(x, y, groups, n_lambdas=1, **forever)",
    # one group of 900 columns of spreads 1e-2 to 1e6: its exact steps' eigendecomposition
    # (Jacobi rotations, seconds long) polls too
    "large exact group": "_core.solve_group_lasso_ls_path(rng.standard_normal((n, 900)) "
                         "* np.logspace(-2, 6, 900), y, np.zeros(900, np.int64), n_lambdas=1, "
                         "**forever)",
    # the same size of random walks at a small lambda: the sparse-group exact steps' Newton
    # finish (a Cholesky factor of the support, 900 members, per step) polls between factors
    "large sparse-group step": "_core.solve_sparse_group_lasso_ls_path(np.cumsum("
                               "rng.standard_normal((n, 900)), axis=1) * np.logspace(-2, 6, 900), "
                               "y, np.zeros(900, np.int64), lambdas=np.array([1e-3]), **forever)",
    "parallel block": "_core.solve_group_lasso_ls_path(x, y, groups, n_lambdas=1, "
                      "parallel=True, **forever)",
    "re-weighted": "_core.solve_bridge_ls_path(x, y, n_lambdas=1, max_outer=2 ** 40, "
                   "outer_tol=0.0, **forever)",
    "mmap": "_core.solve_mcp_ls_path_mmap(f64, n, p, y, n_lambdas=1, **forever)",
    "logistic prox-Newton": "_core.solve_logistic_mcp_path(x, labels, n_lambdas=1, "
                            "max_outer=2 ** 40, outer_tol=0.0, **forever)",
    "poisson prox-Newton": "_core.solve_poisson_mcp_path(x, labels, n_lambdas=1, "
                           "max_outer=2 ** 40, outer_tol=0.0, **forever)",
    "cox prox-Newton": "_core.solve_cox_mcp_path(x, np.arange(1.0, n + 1.0), labels, n_lambdas=1, "
                       "max_outer=2 ** 40, outer_tol=0.0, **forever)",
    "huber prox-Newton": "_core.solve_huber_mcp_path(x, y, delta=1.0, n_lambdas=1, "
                         "max_outer=2 ** 40, outer_tol=0.0, **forever)",
    "multinomial prox-Newton": "_core.solve_multinomial_mcp_path(x, np.arange(n) % 3.0, 3, "
                               "n_lambdas=1, max_outer=2 ** 40, outer_tol=0.0, **forever)",
    "multitask": "_core.solve_multitask_mcp_ls_path(x, np.column_stack([y, -y]), n_lambdas=1, "
                 "max_outer=2 ** 40, outer_tol=0.0, **forever)",
    "glasso": "_core.solve_glasso_lasso(np.cov(x.T), 0.01, max_outer_iter=2 ** 40, "
              "outer_tol=0.0, inner_tol=0.0)",
    "joint glasso": "_core.solve_joint_glasso_lasso([np.cov(x.T)] * 2, [2000.0, 2000.0], 0.01, "
                    "max_iter=2 ** 40, primal_tol=0.0, dual_tol=0.0)",
}


def run_child(tmp_path, expr, act, timeout=60, how="main"):
    """Starts the child on `expr`, waits for "ready" and a little more, calls act(proc) and
    returns (time of act, the lines the child wrote after "ready")."""
    # no memory budget: the file forms hold no copy of the file's data and read it on every
    # sweep, so that a file changed during the call is met
    # (the child starts with SIGINT at its default, whatever this process inherited: a suite run
    # in the background by a shell without job control ignores SIGINT, and so would the child)
    proc = subprocess.Popen([sys.executable, "-c", CHILD, expr, str(tmp_path), how],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, DUNMO_MEMORY_BUDGET="0"),
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        assert proc.stdout.readline().strip() == "ready", proc.stderr.read()
        time.sleep(0.5)  # well inside the call
        t0 = time.monotonic()
        act(proc)
        out, err = proc.communicate(timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, (proc.returncode, err, out)
    assert err == "", err  # nothing written to stderr
    return t0, out.strip().splitlines()


@pytest.mark.parametrize("kind", list(LONG_CALLS))
def test_ctrl_c_stops_a_long_call_within_a_second(tmp_path, kind):
    name = LONG_CALLS[kind].split("(")[0].split(".")[1]
    if name not in _core.__all__:
        pytest.skip(f"{name} is not registered")
    t0, lines = run_child(tmp_path, LONG_CALLS[kind], lambda proc: proc.send_signal(signal.SIGINT))
    exc, t, _ = lines[-1].split("|", 2)
    assert exc == "KeyboardInterrupt"
    assert float(t) - t0 < 1.0


@pytest.mark.parametrize("kind", ["cd", "parallel block", "logistic prox-Newton", "glasso"])
def test_ctrl_c_stops_a_long_call_on_another_thread_within_a_second(tmp_path, kind):
    # the call stops with KeyboardInterrupt, and the main thread gets its own as it always did
    t0, (status, outcome) = run_child(tmp_path, LONG_CALLS[kind],
                                      lambda proc: proc.send_signal(signal.SIGINT), timeout=30,
                                      how="thread")
    exc, t, _ = outcome.split("|", 2)
    assert (exc, status) == ("KeyboardInterrupt", "main thread: KeyboardInterrupt, handler calls: 0")
    assert float(t) - t0 < 1.0


@pytest.mark.parametrize("how, in_main, calls", [
    ("python handler", "nothing", 1),  # the handler, not the call, decides
    ("ignored", "nothing", 0),
    ("handled earlier", "nothing", 0),  # a Ctrl-C before the call does not stop it
])
def test_ctrl_c_stops_a_call_on_another_thread_only_under_the_default_handler(tmp_path, how,
                                                                              in_main, calls):
    t0, (status, outcome) = run_child(
        tmp_path, "_core.solve_mcp_ls_path(x[:20, :3], y[:20], tol=0.0, n_lambdas=two_seconds)",
        lambda proc: proc.send_signal(signal.SIGINT), how=how)
    assert status == f"main thread: {in_main}, handler calls: {calls}"
    exc, t = outcome.split("|")
    assert exc == "returned" and float(t) > t0  # it ran on after the signal


FILE_CALLS = {
    "mmap": ("_core.solve_mcp_ls_path_mmap(f64, n, p, y, n_lambdas=1, **forever)", "x.f64"),
    "mmap_f32": ("_core.solve_mcp_ls_path_mmap_f32(f32, n, p, y, n_lambdas=1, **forever)",
                 "x.f32"),
    "chunked": ("_core.solve_mcp_ls_path_chunked(c64, p, y, n_lambdas=1, **forever)", "c1.f64"),
    "chunked_f32": ("_core.solve_mcp_ls_path_chunked_f32(c32, p, y, n_lambdas=1, **forever)",
                    "c1.f32"),
    # a small lambda: the working set holds columns of the file's lost half, which every
    # Newton step reads (at lambda_max a screened solve reads no column until its final check)
    "logistic mmap": ("_core.solve_logistic_mcp_path_mmap(f64, n, p, labels, "
                      "lambdas=np.array([1e-3]), max_outer=2 ** 40, outer_tol=0.0, **forever)",
                      "x.f64"),
}


@pytest.mark.parametrize("kind", list(FILE_CALLS))
def test_file_truncated_during_a_call_is_a_clean_error(tmp_path, kind):
    expr, victim = FILE_CALLS[kind]
    name = expr.split("(")[0].split(".")[1]
    if name not in _core.__all__:
        pytest.skip(f"{name} is not registered")
    path = tmp_path / victim

    def shrink(proc):
        os.truncate(path, path.stat().st_size // 2)

    _, lines = run_child(tmp_path, expr, shrink)
    exc, _, text = lines[-1].split("|", 2)
    assert (exc, text) == ("ValueError", f"matrix file {path} changed size during the call")


def test_columns_whose_squares_overflow_are_refused_on_every_design(tmp_path):
    from helpers import csc_args, internal_error, write_matrix

    rng = np.random.default_rng(3)
    x = rng.standard_normal((30, 4))
    y = x[:, 0] + 0.1 * rng.standard_normal(30)
    x[:, 2] *= 1e200  # finite values whose squares overflow
    calls = {
        "dense": lambda **kw: _core.solve_mcp_ls_path(x, y, **kw),
        "dense group": lambda **kw: _core.solve_group_lasso_ls_path(
            x, y, np.arange(4, dtype=np.int64), **kw),
        "sparse": lambda **kw: _core.solve_mcp_ls_path_sparse(*csc_args(x), y, **kw),
        "mmap": lambda **kw: _core.solve_mcp_ls_path_mmap(
            write_matrix(tmp_path / "x.f64", x), 30, 4, y, **kw),
        "chunked": lambda **kw: _core.solve_mcp_ls_path_chunked(
            [(write_matrix(tmp_path / "c.f64", x), 30)], 4, y, **kw),
    }
    for kind, call in calls.items():
        for fit_intercept in (True, False):
            with pytest.raises(BaseException) as info:
                call(standardize_x=True, fit_intercept=fit_intercept, n_lambdas=3)
            assert internal_error(info), (kind, info.value)
            assert str(info.value) == "x_scale[2] = inf must be > 0 and finite", kind


def test_a_daemon_thread_ended_inside_a_call_at_interpreter_exit_ends_quietly():
    # Python code run inside a call (here an argument's __float__) lets the interpreter lock go;
    # taking it back while the interpreter finalizes ends the thread by pthread_exit, whose
    # unwinding must pass through the call (it crashed the process before)
    code = textwrap.dedent("""
        import threading, time
        import numpy as np
        from dunmo_glm import _core

        class Slow:
            def __float__(self, sleep=time.sleep):
                sleep(0.4)
                return 0.1

        class SlowTeardown:
            def __del__(self, sleep=time.sleep):
                sleep(1.0)  # in the last collection, once finalizing began

        threading.Thread(target=lambda: _core.solve_mcp_ls(np.eye(3), np.ones(3), Slow(), 3.0),
                         daemon=True).start()
        time.sleep(0.1)
        c = SlowTeardown()
        c.me = c  # a cycle: collected only at exit
        del c
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=60)
    assert (out.returncode, out.stderr) == (0, "")
