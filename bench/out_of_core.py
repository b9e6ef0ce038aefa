"""Out-of-core benchmark: the default MCP least-squares path on one memory-mapped matrix file
(_mmap), on the same data cut into row chunks (_chunked) and, for comparison, in memory
(the dense function on the same bytes).

    python bench/out_of_core.py --rows 400000 --cols 1000 --dir /tmp/ooc [--chunks 8]

Each fit runs in a fresh process with the file evicted from the page cache first
(posix_fadvise DONTNEED on our own files only). With --memory-limit-mb the file-backed fits run
in a memory cgroup of that size (cgroup v1, created and removed by this script), so that the
page cache they may use is a fraction of the file and the file is really read out of core; the
in-memory fit runs without the limit (it could not fit in it). Reported per fit: wall time, peak RSS (VmHWM),
peak anonymous RSS (sampled; the memory the process allocates, as opposed to file pages it
maps and the kernel may drop), the implied number of full passes over the file, and the
largest coefficient difference to the in-memory fit.
"""
import argparse
import json
import os
import subprocess
import sys
import threading
import time

import numpy as np


def generate(directory, n, p, n_chunks, seed=0):
    """Writes x column by column (and the same columns cut into row chunks) without holding
    the matrix in memory; returns the response and the chunk list."""
    os.makedirs(directory, exist_ok=True)
    rng = np.random.default_rng(seed)
    bounds = np.linspace(0, n, n_chunks + 1).astype(int)
    full = open(os.path.join(directory, "x.f64"), "wb")
    parts = [open(os.path.join(directory, f"chunk{k}.f64"), "wb") for k in range(n_chunks)]
    beta = np.zeros(p)
    beta[: min(10, p)] = rng.uniform(-2, 2, min(10, p))
    y = 0.5 + 0.5 * rng.standard_normal(n)
    for j in range(p):
        col = rng.standard_normal(n) * (1.0 + j % 3) + 0.1 * (j % 5)
        y += beta[j] * col
        raw = col.astype("<f8")
        full.write(raw.tobytes())
        for k, f in enumerate(parts):
            f.write(raw[bounds[k]:bounds[k + 1]].tobytes())
    full.close()
    for f in parts:
        f.close()
    np.save(os.path.join(directory, "y.npy"), y)
    chunks = [(os.path.join(directory, f"chunk{k}.f64"), int(bounds[k + 1] - bounds[k]))
              for k in range(n_chunks)]
    with open(os.path.join(directory, "chunks.json"), "w") as f:
        json.dump(chunks, f)


def evict(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def worker(mode, directory, n, p, n_lambdas):
    from dunmo_glm import _core

    y = np.load(os.path.join(directory, "y.npy"))
    path = os.path.join(directory, "x.f64")
    with open(os.path.join(directory, "chunks.json")) as f:
        chunks = [tuple(c) for c in json.load(f)]
    peak_anon = [status_kb("RssAnon")]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak_anon[0] = max(peak_anon[0], status_kb("RssAnon"))
            time.sleep(0.02)

    threading.Thread(target=sample, daemon=True).start()
    t0 = time.perf_counter()
    if mode == "dense":  # the same bytes read into memory, then the dense function
        x = np.fromfile(path, dtype="<f8").reshape(p, n).T
        out = _core.solve_mcp_ls_path(x, y, n_lambdas=n_lambdas)
    else:
        # the dense path's grid (its lambda_max is taken on centred data, the file paths' with
        # the intercept column at zero), so that the paths are comparable
        lambdas = np.load(os.path.join(directory, "lambdas_dense.npy"))
        if mode == "mmap":
            out = _core.solve_mcp_ls_path_mmap(path, n, p, y, lambdas=lambdas)
        else:
            out = _core.solve_mcp_ls_path_chunked(chunks, p, y, lambdas=lambdas)
    wall = time.perf_counter() - t0
    done.set()
    peak_anon[0] = max(peak_anon[0], status_kb("RssAnon"))
    np.save(os.path.join(directory, f"coefs_{mode}.npy"), out[0])
    np.save(os.path.join(directory, f"intercepts_{mode}.npy"), out[1])
    np.save(os.path.join(directory, f"lambdas_{mode}.npy"), out[2])
    info = out[3]
    # one pass at open (column norms), one for lambda_max (dense only: the file paths are
    # given the dense grid), one full gradient per KKT pass
    passes = 1 + int(sum(info["kkt_passes"]))
    print(json.dumps(dict(mode=mode, wall_s=wall, vm_hwm_mb=status_kb("VmHWM") / 1024,
                          peak_anon_mb=peak_anon[0] / 1024, implied_passes=passes,
                          sweeps=int(sum(info["iters"])), n_path=len(out[2]))))


class MemoryCgroup:
    """A cgroup v1 memory group whose limit covers anonymous memory and page cache."""

    def __init__(self, limit_mb):
        self.path = f"/sys/fs/cgroup/memory/dunmo_ooc_{os.getpid()}"
        os.mkdir(self.path)
        with open(os.path.join(self.path, "memory.limit_in_bytes"), "w") as f:
            f.write(str(limit_mb * 2**20))

    def enter(self):  # runs in the child before exec
        with open(os.path.join(self.path, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))

    def remove(self):
        for _ in range(50):
            try:
                os.rmdir(self.path)
                return
            except OSError:
                time.sleep(0.1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=400_000)
    ap.add_argument("--cols", type=int, default=1000)
    ap.add_argument("--chunks", type=int, default=8)
    ap.add_argument("--n-lambdas", type=int, default=100)
    ap.add_argument("--dir", default="/tmp/dunmo_ooc")
    ap.add_argument("--worker")
    ap.add_argument("--keep", action="store_true", help="keep the generated files")
    ap.add_argument("--memory-limit-mb", type=int, default=0,
                    help="run the file-backed fits in a memory cgroup of this size")
    a = ap.parse_args()
    if a.worker:
        worker(a.worker, a.dir, a.rows, a.cols, a.n_lambdas)
        return
    size_gb = a.rows * a.cols * 8 / 2**30
    print(f"generating {a.rows} x {a.cols} ({size_gb:.2f} GiB) in {a.dir}", flush=True)
    generate(a.dir, a.rows, a.cols, a.chunks)
    results = []
    group = MemoryCgroup(a.memory_limit_mb) if a.memory_limit_mb else None
    try:
        for mode in ("dense", "mmap", "chunked"):
            evict(os.path.join(a.dir, "x.f64"))
            for k in range(a.chunks):
                evict(os.path.join(a.dir, f"chunk{k}.f64"))
            limited = group is not None and mode != "dense"
            out = subprocess.run([sys.executable, __file__, "--worker", mode, "--dir", a.dir,
                                  "--rows", str(a.rows), "--cols", str(a.cols),
                                  "--n-lambdas", str(a.n_lambdas)],
                                 capture_output=True, text=True, check=True,
                                 preexec_fn=group.enter if limited else None)
            results.append(json.loads(out.stdout.strip().splitlines()[-1]))
            results[-1]["limit"] = f"{a.memory_limit_mb} MB" if limited else "none"
    finally:
        if group is not None:
            group.remove()
    ref = np.load(os.path.join(a.dir, "coefs_dense.npy"))
    ref_b0 = np.load(os.path.join(a.dir, "intercepts_dense.npy"))
    print(f"file {size_gb:.2f} GiB; default MCP path, n_lambdas={a.n_lambdas}")
    print(f"{'mode':8} {'limit':>8} {'wall s':>8} {'VmHWM MB':>9} {'anon MB':>8} {'passes':>7} "
          f"{'sweeps':>7} {'max |coef - dense|':>19} {'max |b0 - dense|':>17}")
    for r in results:
        diff = np.abs(np.load(os.path.join(a.dir, f"coefs_{r['mode']}.npy")) - ref).max()
        diff_b0 = np.abs(np.load(os.path.join(a.dir, f"intercepts_{r['mode']}.npy")) - ref_b0)
        print(f"{r['mode']:8} {r['limit']:>8} {r['wall_s']:8.1f} {r['vm_hwm_mb']:9.0f} {r['peak_anon_mb']:8.0f} "
              f"{r['implied_passes']:7d} {r['sweeps']:7d} {diff:19.3g} {diff_b0.max():17.3g}")
    if not a.keep:
        for name in os.listdir(a.dir):
            os.remove(os.path.join(a.dir, name))
        os.rmdir(a.dir)


if __name__ == "__main__":
    main()
