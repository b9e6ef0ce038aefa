"""Fresh-process harness of the benchmarks: every timed fit runs in a new interpreter (imports,
first-touch and JIT costs are the user's first call), with one timeout behaviour and its own
temporary folder.

- run_fresh(argv): runs a command; a timed run gets its own session, and on timeout (or when
  the caller is interrupted) its whole process group is killed and reaped, and the result says
  so. Wall time from the parent, CPU time (user + system) from the child's rusage.
- call_fresh(module, function, kwargs): runs function(**kwargs) of a bench module in a fresh
  interpreter (`python harness.py MODULE FUNCTION ARGS OUT`) and returns its JSON result; the
  child's temporary folder is inside the call's own, so even a killed child leaves nothing.
- Clock: wall and CPU time of a block, inside a worker.
- private_dir(): a folder made by mkdtemp under an absolute path, removed on exit only by the
  process that made it and only if the folder at that path is still the one it made;
  write_new(): a cache file written under a unique name and renamed into place.
"""
from __future__ import annotations

import contextlib
import dataclasses
import importlib
import json
import os
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
THREAD_VARS = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
               "NUMBA_NUM_THREADS", "VECLIB_MAXIMUM_THREADS", "BLIS_NUM_THREADS")


def thread_env(threads: int = 1, base: dict | None = None, **extra: str) -> dict:
    """An environment with every BLAS/OpenMP/numba thread variable set to `threads`."""
    env = dict(os.environ if base is None else base)
    for v in THREAD_VARS:
        env[v] = str(threads)
    env.update(extra)
    return env


# ----------------------------------------------------------------------------- own folders


class PrivateDir:
    """A temporary folder of this process. remove() deletes it only from the process that made
    it (a forked child never removes its parent's folder) and only if the path still names the
    folder mkdtemp made: the folder is held open until then, so its inode cannot be reused, and
    a folder or link put in its place has another (device, inode)."""

    def __init__(self, prefix: str = "dunmo-bench-", base: str | os.PathLike | None = None):
        base = os.fspath(base) if base is not None else tempfile.gettempdir()
        if not os.path.isabs(base):
            raise ValueError(f"temporary folder base is not absolute: {base!r}")
        self.path = Path(tempfile.mkdtemp(prefix=prefix, dir=base))
        self._pid = os.getpid()
        self._fd = os.open(self.path, os.O_RDONLY | os.O_DIRECTORY)
        st = os.fstat(self._fd)
        self._id = (st.st_dev, st.st_ino)

    def remove(self) -> None:
        if os.getpid() != self._pid or self._fd is None:
            return
        try:
            st = os.lstat(self.path)
            if stat.S_ISDIR(st.st_mode) and (st.st_dev, st.st_ino) == self._id:
                shutil.rmtree(self.path)
        except FileNotFoundError:
            pass
        finally:
            os.close(self._fd)
            self._fd = None

    def __enter__(self) -> Path:
        return self.path

    def __exit__(self, *exc) -> None:
        self.remove()


def private_dir(prefix: str = "dunmo-bench-", base=None) -> PrivateDir:
    """`with private_dir() as d:` - d is a pathlib.Path of a fresh folder, removed on exit."""
    return PrivateDir(prefix, base)


def write_new(path, write) -> None:
    """Writes `path` through a uniquely named file beside it (made here by mkstemp, same
    suffix), then renames that into place: a reader sees the old file or the whole new one,
    and two runs writing the same cache file never truncate each other's."""
    path = Path(path)
    fd, tmp = tempfile.mkstemp(prefix=f".{path.name}.", suffix=path.suffix, dir=path.parent)
    os.close(fd)
    try:
        write(tmp)
        # mkstemp makes the file private (0600): give it the mode of the file it replaces
        try:
            mode = stat.S_IMODE(os.stat(path).st_mode)
        except FileNotFoundError:
            mode = 0o644
        os.chmod(tmp, mode)
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(tmp)
        raise


# ----------------------------------------------------------------------------- timing


class Clock:
    """Wall and CPU seconds of a `with` block (user and system from getrusage)."""

    def __enter__(self) -> "Clock":
        self._ru = resource.getrusage(resource.RUSAGE_SELF)
        self._c = time.process_time()
        self._w = time.perf_counter()
        return self

    def __exit__(self, *exc) -> None:
        self.wall = time.perf_counter() - self._w
        self.cpu = time.process_time() - self._c
        ru = resource.getrusage(resource.RUSAGE_SELF)
        self.user = ru.ru_utime - self._ru.ru_utime
        self.sys = ru.ru_stime - self._ru.ru_stime


# ----------------------------------------------------------------------------- fresh processes


@dataclasses.dataclass
class Finished:
    argv: list
    returncode: int | None   # None: stopped by the timeout
    timed_out: bool
    timeout: float | None
    wall: float              # seconds from start to exit, measured by the parent
    user: float              # CPU seconds of the child (and the children it waited for)
    sys: float
    max_rss_mb: float        # ru_maxrss (Linux carries the parent's peak over fork and exec)
    stdout: str
    stderr: str

    @property
    def cpu(self) -> float:
        return self.user + self.sys

    @property
    def ok(self) -> bool:
        return self.returncode == 0 and not self.timed_out

    def error(self) -> str:
        """One line saying why the run failed ('' when it did not)."""
        if self.timed_out:
            return f"no result within {self.timeout:.0f} s"
        if self.returncode == 0:
            return ""
        tail = (self.stderr or self.stdout).strip().splitlines()[-1:] or ["?"]
        return f"exit {self.returncode}: {tail[0][:300]}"


class Child:
    """What a poll callback sees of a running child: its pid and the output so far."""

    def __init__(self, pid: int, out):
        self.pid = pid
        self._out = out

    def stdout(self) -> str:
        if self._out is None:
            return ""
        fd = self._out.fileno()
        # pread leaves the offset that the child writes at alone
        return os.pread(fd, os.fstat(fd).st_size, 0).decode(errors="replace")


def _kill(pid: int, group: bool) -> None:
    # the child is not reaped yet, so its pid (and group id) cannot name another process
    try:
        if group:
            os.killpg(pid, signal.SIGKILL)
        else:
            os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def run_fresh(argv, *, timeout: float | None = None, env: dict | None = None,
              capture: bool = True, poll=None, interval: float = 0.01,
              preexec=None, cwd=None) -> Finished:
    """Runs argv to its end or until `timeout` seconds; never raises for the child's failure
    or timeout (see Finished.ok and .error()). A run with a timeout gets its own session, and
    the timeout kills that whole process group (the child and whatever it started); a run
    without one stays in the caller's group, so that a timeout of the caller reaches it too.
    capture: stdout and stderr are kept (else inherited). poll(child) is called every
    `interval` seconds while it runs."""
    own_group = timeout is not None
    with contextlib.ExitStack() as stack:
        out = err = None
        if capture:  # files, not pipes: a chatty child can never block on a full pipe
            out = stack.enter_context(tempfile.TemporaryFile())
            err = stack.enter_context(tempfile.TemporaryFile())
        t0 = time.perf_counter()
        argv = [os.fspath(a) if isinstance(a, os.PathLike) else str(a) for a in argv]
        proc = subprocess.Popen(argv, stdout=out, stderr=err, env=env,
                                cwd=cwd, preexec_fn=preexec, start_new_session=own_group)
        child = Child(proc.pid, out)
        timed_out = False
        try:
            while True:
                waiting = poll is not None or timeout is not None
                pid, status, ru = os.wait4(proc.pid, os.WNOHANG if waiting else 0)
                if pid:
                    break
                if poll is not None:
                    poll(child)
                if timeout is not None and time.perf_counter() - t0 > timeout:
                    _kill(proc.pid, own_group)
                    _, status, ru = os.wait4(proc.pid, 0)
                    timed_out = True
                    break
                time.sleep(interval)
        except BaseException:  # interrupted: leave no worker behind
            try:  # still our unreaped child (WNOWAIT reaps nothing), so its pid is its own
                os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
            except ChildProcessError:
                raise  # reaped already
            _kill(proc.pid, own_group)
            os.wait4(proc.pid, 0)
            proc.returncode = -signal.SIGKILL
            raise
        wall = time.perf_counter() - t0
        proc.returncode = os.waitstatus_to_exitcode(status)
        texts = []
        for f in (out, err):
            if f is None:
                texts.append("")
            else:
                f.seek(0)
                texts.append(f.read().decode(errors="replace"))
    return Finished(argv=list(argv), returncode=None if timed_out else proc.returncode,
                    timed_out=timed_out, timeout=timeout, wall=wall, user=ru.ru_utime,
                    sys=ru.ru_stime, max_rss_mb=ru.ru_maxrss / 1024, stdout=texts[0],
                    stderr=texts[1])


def call_fresh(module: str, function: str, kwargs: dict | None = None, *,
               timeout: float | None = None, env: dict | None = None,
               capture: bool = True) -> tuple[object, Finished]:
    """Runs function(**kwargs) of the bench module `module` in a fresh interpreter; returns
    (its JSON result, or None when it failed or timed out; the Finished record)."""
    with private_dir("call-") as d:
        out = d / "result.json"
        # the child's temporary files go in this folder, so a child stopped by the timeout
        # leaves none behind
        env = dict(os.environ if env is None else env, TMPDIR=str(d))
        fin = run_fresh([sys.executable, str(HERE / "harness.py"), module, function,
                         json.dumps(kwargs or {}), str(out)],
                        timeout=timeout, env=env, capture=capture)
        result = json.loads(out.read_text()) if fin.ok and out.exists() else None
    return result, fin


def _child_main(module: str, function: str, args: str, out: str) -> None:
    sys.path.insert(0, str(HERE))
    result = getattr(importlib.import_module(module), function)(**json.loads(args))
    # NumPy values as lists and numbers
    Path(out).write_text(json.dumps(result, default=lambda v: v.tolist()))


if __name__ == "__main__":
    _child_main(*sys.argv[1:5])
