"""Out-of-core benchmark: the MCP least-squares and logistic paths on one matrix file (_mmap,
_mmap_f32), on the same data cut into row chunks (_chunked, _chunked_f32) and, for comparison,
in memory (the dense function on the same values).

    python bench/out_of_core.py generate --rows 50000 --cols 1000 --dir /work/ooc_data/t50k
    python bench/out_of_core.py run --dir /work/ooc_data/t50k --fits ls:mmap:f64,ls:dense:f64 \\
        --cache 0.25,0.125 [--n-lambdas 100]

Each fit runs in a fresh process with its files evicted from the page cache first
(posix_fadvise DONTNEED, our own files only). A cache limit c runs the file-backed fit in a
memory cgroup whose limit is c times the file plus a fixed allowance for the interpreter and
the fit's own arrays (--allowance-mb, 64 by default): page cache and anonymous memory share the
limit, so the file is read out of core. The cgroup is a v1 memory group made by hand, else a v2
group made by hand, else `systemd-run --scope -p MemoryMax=`; the script says which.

Reported per fit: bytes fetched from storage during the call (read_bytes of /proc/self/io,
before and after the call, in the child) as passes over the file, per lambda; CPU seconds of
the call (user + system, from getrusage in the child); peak anonymous and file-backed resident
memory above the baseline before the call (sampled every 10 ms from outside the process, since
the call holds the interpreter lock); the largest coefficient difference to the in-memory fit.
"""
import argparse
import json
import os
import shutil
import sys
import time

import numpy as np

import datagen
import harness

FORMS = {"ls": "solve_mcp_ls_path", "logistic": "solve_logistic_mcp_path"}


def generate(directory, n, p, n_chunks, dtypes, seed=0):
    """Writes x column by column (and the same columns cut into row chunks), for each dtype,
    without holding the matrix in memory; a least-squares and a 0/1 response. The folder must
    be new, empty or one that generate wrote before (its files are replaced, nothing else)."""
    os.makedirs(directory, exist_ok=True)
    if os.listdir(directory) and not os.path.exists(os.path.join(directory, "meta.json")):
        raise SystemExit(f"{directory} holds files that generate did not write: choose another")
    bounds = np.linspace(0, n, n_chunks + 1).astype(int)
    files = {}
    for dt in dtypes:
        files[dt] = (open(os.path.join(directory, f"x.{dt}"), "wb"),
                     [open(os.path.join(directory, f"chunk{k}.{dt}"), "wb")
                      for k in range(n_chunks)])

    def write_column(j, col):
        for dt, (full, parts) in files.items():
            raw = col.astype("<f8" if dt == "f64" else "<f4")
            full.write(raw.tobytes())
            for k, f in enumerate(parts):
                f.write(raw[bounds[k]:bounds[k + 1]].tobytes())

    ys = datagen.ooc_data(n, p, write_column, seed)
    for full, parts in files.values():
        full.close()
        for f in parts:
            f.close()
    np.save(os.path.join(directory, "y_ls.npy"), ys["ls"])
    np.save(os.path.join(directory, "y_logistic.npy"), ys["logistic"])
    chunks = [int(bounds[k + 1] - bounds[k]) for k in range(n_chunks)]
    with open(os.path.join(directory, "meta.json"), "w") as f:
        json.dump(dict(rows=n, cols=p, chunks=chunks, dtypes=list(dtypes)), f)


def meta(directory):
    with open(os.path.join(directory, "meta.json")) as f:
        return json.load(f)


def files_of(directory, intake, dt):
    m = meta(directory)
    if intake == "chunked":
        return [os.path.join(directory, f"chunk{k}.{dt}") for k in range(len(m["chunks"]))]
    return [os.path.join(directory, f"x.{dt}")]


def evict(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fdatasync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def proc_field(pid, name, field):
    try:
        with open(f"/proc/{pid}/{name}") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def sparse_worker(loss, n, p, density, acceleration=True):
    """The _sparse path on CSC arrays made here: the extra memory of the call over the
    arrays' bytes. Without acceleration: the solvers keep no history of residuals."""
    from dunmo_glm import _core

    x, y = datagen.ooc_sparse(loss, n, p, density)
    data, indices, indptr = x.data, x.indices.astype(np.int64), x.indptr.astype(np.int64)
    del x
    nbytes = data.nbytes + indices.nbytes + indptr.nbytes
    anon0 = proc_field("self", "status", "RssAnon")
    print(json.dumps(dict(event="start", anon0_kb=anon0, file0_kb=0)), flush=True)
    opts = {} if acceleration else dict(acceleration=None)
    with harness.Clock() as clock:
        out = getattr(_core, f"{FORMS[loss]}_sparse")(data, indices, indptr, n, p, y,
                                                      n_lambdas=20, **opts)
    print(json.dumps(dict(event="done", input_mb=nbytes / 2**20, n_path=len(out[2]),
                          user_s=clock.user, sys_s=clock.sys,
                          read_bytes=0, kkt_passes=0, converged=0)), flush=True)


def sample_child(argv, preexec=None, timeout=None):
    """Runs a worker; its peak anonymous and file-backed memory above its baseline, sampled
    from outside from the worker's "start" line on. A worker still running after `timeout`
    seconds is stopped: its reads and CPU time so far are reported, marked unfinished."""
    seen = {"start": None, "io0": 0, "read": 0, "anon": 0, "file": 0}

    def sample(child):
        # (systemd-run --scope execs the worker in place: the same pid)
        if seen["start"] is None:
            first = child.stdout().split("\n", 1)
            if len(first) < 2:
                return
            seen["start"] = json.loads(first[0])
            seen["io0"] = proc_field(child.pid, "io", "read_bytes") or 0
        seen["read"] = (proc_field(child.pid, "io", "read_bytes") or 0) - seen["io0"]
        a = proc_field(child.pid, "status", "RssAnon")
        f = proc_field(child.pid, "status", "RssFile")
        if a is not None:
            seen["anon"] = max(seen["anon"], a)
            seen["file"] = max(seen["file"], f or 0)

    fin = harness.run_fresh(argv, timeout=timeout, poll=sample, preexec=preexec)
    lines = fin.stdout.strip().splitlines()
    start = seen["start"] or json.loads(lines[0])
    peaks = dict(peak_anon_mb=max(0, seen["anon"] - start["anon0_kb"]) / 1024,
                 peak_file_mb=max(0, seen["file"] - start["file0_kb"]) / 1024)
    if fin.timed_out:
        return dict(unfinished=True, read_bytes=seen["read"], user_s=fin.user, sys_s=fin.sys,
                    n_path=0, kkt_passes=0, converged=0, **peaks)
    if fin.returncode != 0:
        raise SystemExit(f"{argv} failed ({fin.returncode})")
    done = json.loads(lines[-1])
    done.update(peaks)
    return done


def worker(directory, loss, intake, dt, n_lambdas, min_ratio=None):
    from dunmo_glm import _core

    m = meta(directory)
    n, p = m["rows"], m["cols"]
    y = np.load(os.path.join(directory, f"y_{loss}.npy"))
    name = FORMS[loss]
    grid = os.path.join(directory, f"lambdas_{loss}.npy")
    opts = dict(lambdas=np.load(grid)) if os.path.exists(grid) else dict(n_lambdas=n_lambdas)
    if min_ratio and "lambdas" in opts:  # the head of the dense fit's grid
        opts["lambdas"] = opts["lambdas"][opts["lambdas"] >= min_ratio * opts["lambdas"][0]]
    if intake == "dense":
        x = np.fromfile(files_of(directory, "mmap", dt)[0],
                        dtype="<f8" if dt == "f64" else "<f4").reshape(p, n).T
        x = np.asarray(x, dtype=np.float64)  # (binary32 widened; binary64 not copied)
    io0 = proc_field("self", "io", "read_bytes")
    anon0 = proc_field("self", "status", "RssAnon")
    file0 = proc_field("self", "status", "RssFile")
    # the parent samples memory from here on
    print(json.dumps(dict(event="start", anon0_kb=anon0, file0_kb=file0)), flush=True)
    suffix = "" if dt == "f64" else "_f32"
    chunks = list(zip(files_of(directory, intake, dt), m["chunks"])) if intake == "chunked" else None
    with harness.Clock() as clock:
        if intake == "dense":
            out = getattr(_core, name)(x, y, **opts)
        elif intake == "mmap":
            out = getattr(_core, f"{name}_mmap{suffix}")(files_of(directory, intake, dt)[0], n, p,
                                                         y, **opts)
        else:
            out = getattr(_core, f"{name}_chunked{suffix}")(chunks, p, y, **opts)
    io1 = proc_field("self", "io", "read_bytes")
    if intake == "dense" and not os.path.exists(grid):
        harness.write_new(grid, lambda t: np.save(t, out[2]))
    tag = f"{loss}_{intake}_{dt}"
    # runs on the same folder replace these whole, never write into each other's
    harness.write_new(os.path.join(directory, f"coefs_{tag}.npy"), lambda t: np.save(t, out[0]))
    harness.write_new(os.path.join(directory, f"b0_{tag}.npy"), lambda t: np.save(t, out[1]))
    info = out[3]
    print(json.dumps(dict(event="done", wall_s=clock.wall, user_s=clock.user, sys_s=clock.sys,
                          read_bytes=io1 - io0,
                          n_path=len(out[2]),
                          kkt_passes=int(np.sum(info.get("kkt_passes", info.get("outer_iters")))),
                          converged=int(np.sum(info.get("converged",
                                                        info.get("outer_converged")))))),
          flush=True)


class Cgroup:
    """A memory limit for one child: v1 or v2 group made by hand, else systemd-run."""

    def __init__(self, limit_bytes):
        self.limit = int(limit_bytes)
        self.path = None
        self.kind = None
        v1 = "/sys/fs/cgroup/memory"
        if os.path.isdir(v1) and self._make(v1, "memory.limit_in_bytes"):
            self.kind = "cgroup v1 (manual)"
            return
        if os.path.exists("/sys/fs/cgroup/cgroup.controllers") \
                and self._make("/sys/fs/cgroup", "memory.max"):
            self.kind = "cgroup v2 (manual)"
            return
        if shutil.which("systemd-run"):
            self.kind = "systemd-run scope"

    def _make(self, root, limit_file) -> bool:
        """Makes a group of this process under root with the limit. The path is kept (and
        later removed) only once mkdir made it: a group of that name that already exists
        belongs to someone else."""
        path = os.path.join(root, f"dunmo_ooc_{os.getpid()}")
        try:
            os.mkdir(path)
        except OSError:
            return False
        self.path = path
        try:
            with open(os.path.join(path, limit_file), "w") as f:
                f.write(str(self.limit))
        except OSError:
            self.remove()
            return False
        return True

    def command(self, argv):
        if self.kind == "systemd-run scope":
            return ["systemd-run", "--scope", "--quiet", "-p", f"MemoryMax={self.limit}"] + argv
        return argv

    def enter(self):  # in the child, before exec
        if self.path:
            with open(os.path.join(self.path, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))

    def remove(self):
        if not self.path:
            return
        for _ in range(50):
            try:
                os.rmdir(self.path)
                break
            except FileNotFoundError:
                break
            except OSError:
                time.sleep(0.1)
        self.path = None


def run_one(directory, loss, intake, dt, n_lambdas, limit_bytes, timeout=None, min_ratio=None):
    for f in files_of(directory, "mmap" if intake == "dense" else intake, dt):
        evict(f)
    group = Cgroup(limit_bytes) if limit_bytes else None
    argv = [sys.executable, os.path.abspath(__file__), "worker", "--dir", directory,
            "--loss", loss, "--intake", intake, "--dtype", dt, "--n-lambdas", str(n_lambdas)]
    if min_ratio:
        argv += ["--lambda-min-ratio", str(min_ratio)]
    if group is not None and group.kind is None:
        raise SystemExit("no memory cgroup available on this machine")
    try:
        done = sample_child(group.command(argv) if group else argv,
                            group.enter if group and group.path else None, timeout)
    finally:
        if group is not None:
            group.remove()
    done.update(loss=loss, intake=intake, dtype=dt, cgroup=group.kind if group else None)
    return done


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["generate", "run", "worker", "sparse", "sparse-worker"])
    ap.add_argument("--dir")
    ap.add_argument("--density", type=float, default=0.01)
    ap.add_argument("--rows", type=int, default=50_000)
    ap.add_argument("--cols", type=int, default=1000)
    ap.add_argument("--chunks", type=int, default=8)
    ap.add_argument("--dtypes", default="f64,f32")
    ap.add_argument("--n-lambdas", type=int, default=100)
    ap.add_argument("--loss", default="ls")
    ap.add_argument("--intake", default="mmap")
    ap.add_argument("--dtype", default="f64")
    ap.add_argument("--fits", default="ls:dense:f64,ls:mmap:f64,ls:chunked:f64",
                    help="loss:intake:dtype, comma separated (intake dense, mmap or chunked)")
    ap.add_argument("--cache", default="0,0.25,0.125",
                    help="cache limits as fractions of the file (0: no limit)")
    ap.add_argument("--allowance-mb", type=float, default=64)
    ap.add_argument("--no-acceleration", action="store_true",
                    help="sparse: the paths without Anderson acceleration")
    ap.add_argument("--json", help="append the results to this file")
    ap.add_argument("--timeout", type=float, help="stop a fit after this many seconds")
    ap.add_argument("--lambda-min-ratio", type=float,
                    help="a generated grid ending at this ratio instead of the dense fit's grid")
    a = ap.parse_args()
    if a.what == "generate":
        generate(a.dir, a.rows, a.cols, a.chunks, a.dtypes.split(","))
        return
    if a.what == "worker":
        worker(a.dir, a.loss, a.intake, a.dtype, a.n_lambdas, a.lambda_min_ratio)
        return
    if a.what == "sparse-worker":
        sparse_worker(a.loss, a.rows, a.cols, a.density, not a.no_acceleration)
        return
    if a.what == "sparse":
        for loss in ("ls", "logistic"):
            r = sample_child([sys.executable, os.path.abspath(__file__), "sparse-worker",
                              "--loss", loss, "--rows", str(a.rows), "--cols", str(a.cols),
                              "--density", str(a.density)]
                             + (["--no-acceleration"] if a.no_acceleration else []))
            print(f"{loss}_sparse {a.rows} x {a.cols} density {a.density}: CSC arrays "
                  f"{r['input_mb']:.0f} MB, peak extra anonymous {r['peak_anon_mb']:.0f} MB = "
                  f"{r['peak_anon_mb'] / r['input_mb']:.2f} x, CPU "
                  f"{r['user_s'] + r['sys_s']:.1f} s; load {os.getloadavg()[0]:.1f}", flush=True)
        return
    m = meta(a.dir)
    print(f"{m['rows']} x {m['cols']}, {len(m['chunks'])} chunks; load: "
          f"{os.getloadavg()[0]:.1f} (1 min)", flush=True)
    print(f"{'fit':>22} {'cache':>6} {'limit MB':>8} {'passes':>7} {'/lambda':>7} {'CPU s':>7} "
          f"{'sys s':>6} {'anon MB':>8} {'file MB':>8} {'KKT/Nwt':>7} {'max|dcoef|':>10}",
          flush=True)
    for fit in a.fits.split(","):
        loss, intake, dt = fit.split(":")
        file_bytes = m["rows"] * m["cols"] * (8 if dt == "f64" else 4)
        for c in map(float, a.cache.split(",")):
            if intake == "dense" and c > 0:
                continue
            limit = c * file_bytes + a.allowance_mb * 2**20 if c > 0 else 0
            r = run_one(a.dir, loss, intake, dt, a.n_lambdas, limit, a.timeout,
                        a.lambda_min_ratio)
            r.update(cache=c, limit_mb=limit / 2**20, file_bytes=file_bytes,
                     load=os.getloadavg()[0])
            r["passes"] = r["read_bytes"] / file_bytes
            ref = os.path.join(a.dir, f"coefs_{loss}_dense_{dt}.npy")
            mine = os.path.join(a.dir, f"coefs_{loss}_{intake}_{dt}.npy")
            if os.path.exists(ref) and not r.get("unfinished"):
                got = np.load(mine)
                r["max_dcoef"] = float(np.abs(got - np.load(ref)[:len(got)]).max())
            else:
                r["max_dcoef"] = float("nan")
            per = f"{r['passes'] / r['n_path']:7.3f}" if r["n_path"] else "unfin."
            print(f"{fit:>22} {c:6.3f} {r['limit_mb']:8.0f} {r['passes']:7.2f} "
                  f"{per:>7} {r['user_s'] + r['sys_s']:7.1f} "
                  f"{r['sys_s']:6.1f} {r['peak_anon_mb']:8.0f} {r['peak_file_mb']:8.0f} "
                  f"{r['kkt_passes']:7d} {r['max_dcoef']:10.2g}", flush=True)
            if a.json:
                with open(a.json, "a") as f:
                    f.write(json.dumps(r) + "\n")


if __name__ == "__main__":
    main()
