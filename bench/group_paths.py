"""Wall time of the dense group-lasso and sparse-group-lasso paths, sequential and parallel
(pool sized by DUNMO_NUM_THREADS in a fresh process per setting), on correlated groups.

    python bench/group_paths.py [n] [p] [group_size]

The least-squares group MCP path (groups of k, default 1 2 4 8) against the scalar MCP path
on the same data and penalty (2000 x 512 of the ls recipe below, defaults; CPU seconds of fresh
processes, rounds interleaved, medians):

    python bench/group_paths.py mcp [k ...] [--rounds R]

The least-squares, logistic, Poisson and Cox group-lasso paths (family ls, logistic, poisson,
cox; CPU seconds of the call in fresh processes,
one thread, AR(1) designs with standardized columns, dense and CSC), optionally beside adelie
on the same λ, and each fit saved for comparison across builds:

    python bench/group_paths.py glm [family:n:p:k:form ...] [--peer] [--save DIR]
"""
import os
import sys

import datagen
import harness

def fit(n, p, k, parallel, name) -> dict:
    """Wall seconds of a 50-λ path after a 3-λ warm-up (pool creation), in a fresh process."""
    import numpy as np
    from dunmo_glm import _core
    x, y = datagen.factor_groups_data(n, p)
    g = (np.arange(p) // k).astype(np.int64)
    fn = getattr(_core, name)
    fn(x, y, g, n_lambdas=3, parallel=parallel)  # warm-up (pool creation)
    with harness.Clock() as clock:
        c, _, lam, info = fn(x, y, g, n_lambdas=50, parallel=parallel)
    return {"seconds": clock.wall, "sweeps": int(sum(info["iters"])),
            "unconverged": int(sum(not v for v in info["converged"])),
            "passes": int(sum(info["kkt_passes"]))}


# ----------------------------------------------------------------------------- GLM group paths


def _glm_data(family, n, p, seed=0, tie_days=None):
    """AR(1) design (standardized columns), 1% true coefficients; y, and the Poisson offset or
    the Cox event flags (Cox with `tie_days`: times in whole days, datagen.day_times)."""
    import numpy as np
    x, y, extra = datagen.glm_compare_data("logistic" if family == "ls" else family, n, p, seed,
                                           None)
    x = np.asfortranarray((x - x.mean(0)) / x.std(0))
    if family == "ls":  # a few true groups' columns and unit noise
        rng = np.random.default_rng(seed + 1)
        y, extra = x[:, : min(p, 10)].sum(axis=1) * 0.3 + rng.standard_normal(n), None
    if tie_days and family == "cox":
        y = datagen.day_times(y, tie_days)
    return x, y, extra


def glm_data_dict(family, y, extra) -> dict:
    """The data dict of maths.py for (y, extra) of _glm_data / datagen.tall_glm_data."""
    if family == "cox":
        return {"y": y, "time": y, "event": extra}
    d = {"y": y, "n_classes": int(y.max()) + 1 if family == "multinomial" else 1}
    if family == "poisson":
        d["offset"] = extra
    return d


def path_objectives(family, x, y, extra, k, lambdas, coefs, icpts, duals) -> dict:
    """maths.glm_path_objectives of a returned path, as lists (a worker's JSON result)."""
    import numpy as np
    import maths
    acc = maths.glm_path_objectives(family, x, glm_data_dict(family, y, extra),
                                    np.asarray(lambdas), np.asarray(coefs),
                                    None if icpts is None else np.asarray(icpts), k, duals)
    return {key: v.tolist() for key, v in acc.items()}


def glm_fit(family, n, p, k, form="dense", save=None, tol=None, lambdas=None,
            objectives=False, duals=False, tie_days=None) -> dict:
    """CPU seconds of our 100-λ group-lasso path in this process: at the default options, or
    with tol = outer_tol = `tol` on the given λ; `objectives` adds each λ's objective (and with
    `duals` the profiled objective and a dual bound), computed after the clock stops."""
    import numpy as np
    import scipy.sparse as sp
    from dunmo_glm import _core
    x, y, extra = _glm_data(family, n, p, tie_days=tie_days)
    g = (np.arange(p) // k).astype(np.int64)
    name = {"ls": "solve_group_lasso_ls_path",
            "logistic": "solve_logistic_group_lasso_path",
            "poisson": "solve_poisson_group_lasso_path",
            "cox": "solve_cox_group_lasso_path"}[family]
    suffix = "_sparse" if form == "csc" else ""
    fn = getattr(_core, name + suffix)
    if form == "csc":
        c = sp.csc_matrix(x)
        head = (c.data, c.indices.astype(np.int64), c.indptr.astype(np.int64), n, p)
    else:
        head = (x,)
    if family == "cox":
        args = head + (y, extra, g)
        kw = {}
    else:
        args = head + (y, g)
        kw = {"offset": extra} if family == "poisson" else {}
    if tol is not None:
        kw.update(tol=tol, outer_tol=tol)
    if lambdas is not None:
        kw["lambdas"] = np.asarray(lambdas, dtype=float)
    with harness.Clock() as clock:
        coefs, icpt, lam, info = fn(*args, **kw)
    losses = info.get("final_losses", info.get("final_objs"))
    converged = info.get("outer_converged", info.get("converged"))
    if save:
        np.savez(save, coefs=coefs, intercepts=icpt, lambdas=lam, losses=np.asarray(losses),
                 converged=np.asarray(converged))
    out = {"cpu": clock.cpu, "wall": clock.wall,
           "converged": int(sum(converged)), "n_lambdas": len(lam),
           "lambdas": np.asarray(lam).tolist()}
    if objectives:
        out.update(path_objectives(family, x, y, extra, k, lam, coefs,
                                   None if family == "cox" else icpt, duals))
    return out


def adelie_fit(family, n, p, k, lambdas, tol=None, objectives=False, duals=False,
               tie_days=None) -> dict:
    """CPU seconds of adelie's group lasso on the same data, λ and penalty (unit group weights:
    adelie's default is the square root of the group size), one thread; `tol` sets its
    coordinate-descent and IRLS tolerances (its defaults otherwise)."""
    import numpy as np
    import adelie as ad
    # importing adelie binds this process to CPU 0: concurrent workers would share one core
    os.sched_setaffinity(0, range(os.cpu_count() or 1))
    x, y, extra = _glm_data(family, n, p, tie_days=tie_days)
    starts = np.arange(0, p, k)
    # our mean losses against adelie's: its λ is on the same (mean) scale
    if family == "ls":
        glm = ad.glm.gaussian(y)
    elif family == "logistic":
        glm = ad.glm.binomial(y)
    elif family == "poisson":
        glm = ad.glm.poisson(y)
    else:
        glm = ad.glm.cox(np.zeros(n), y, extra, tie_method="breslow")
    kw = dict(offsets=extra) if family == "poisson" else {}
    if tol is not None:
        kw.update(tol=tol, irls_tol=tol, max_iters=10 ** 7)
    with harness.Clock() as clock:
        state = ad.grpnet(ad.matrix.dense(x, method="naive", n_threads=1), glm, groups=starts,
                          penalty=np.ones(len(starts)),
                          lmda_path=np.asarray(lambdas), intercept=family != "cox",
                          n_threads=1, early_exit=False, progress_bar=False,
                          adev_tol=1.0, ddev_tol=0.0, **kw)
    out = {"cpu": clock.cpu, "wall": clock.wall, "n_lambdas": int(state.betas.shape[0])}
    if objectives:
        if out["n_lambdas"] != len(lambdas):
            raise RuntimeError(f"adelie returned {out['n_lambdas']} of {len(lambdas)} λ")
        out.update(path_objectives(family, x, y, extra, k, lambdas, state.betas.toarray(),
                                   None if family == "cox" else np.asarray(state.intercepts),
                                   duals))
    return out


def glm_main(argv):
    """python bench/group_paths.py glm [family:n:p:k:form ...] [--peer] [--save DIR]"""
    peer = "--peer" in argv
    save = argv[argv.index("--save") + 1] if "--save" in argv else None
    cases = [a for a in argv if ":" in a] or [
        f"{f}:2000:512:{k}:{form}" for f in ("logistic", "poisson", "cox")
        for k in (2, 8, 32, 64) for form in ("dense", "csc")]
    for case in cases:
        family, n, p, k, form = case.split(":")
        n, p, k = int(n), int(p), int(k)
        out = f"{save}/{family}-{n}x{p}-{k}-{form}.npz" if save else None
        r, fin = harness.call_fresh("group_paths", "glm_fit",
                                    dict(family=family, n=n, p=p, k=k, form=form, save=out),
                                    env=harness.thread_env(1), timeout=600)
        if r is None:
            print(f"{case:34s} failed: {fin.error()}", flush=True)
            continue
        line = (f"{case:34s} ours {r['cpu']:7.2f} s cpu  converged {r['converged']}/"
                f"{r['n_lambdas']}")
        if peer:
            a, fin = harness.call_fresh("group_paths", "adelie_fit",
                                        dict(family=family, n=n, p=p, k=k,
                                             lambdas=r["lambdas"]),
                                        env=harness.thread_env(1), timeout=600)
            line += (f"  adelie {a['cpu']:7.2f} s  x{a['cpu'] / r['cpu']:.2f}" if a
                     else f"  adelie failed: {fin.error()}")
        print(line, flush=True)


def mcp_fit(k) -> dict:
    """CPU seconds of the least-squares group MCP path with groups of k columns, or (k = 0) of
    the scalar MCP path, on 2000 x 512 of the ls recipe, at the defaults."""
    import numpy as np
    from dunmo_glm import _core
    n, p = 2000, 512
    x, y, _ = _glm_data("ls", n, p)
    with harness.Clock() as clock:
        if k == 0:
            _, _, lam, info = _core.solve_mcp_ls_path(x, y)
            conv = info["converged"]
        else:
            g = (np.arange(p) // k).astype(np.int64)
            _, _, lam, info = _core.solve_group_mcp_ls_path(x, y, g)
            conv = info["outer_converged"]
    return {"cpu": clock.cpu, "converged": int(sum(conv)), "n_lambdas": len(lam)}


def mcp_main(argv):
    """python bench/group_paths.py mcp [k ...] [--rounds R]"""
    import statistics
    rest, rounds = list(argv), 5
    if "--rounds" in rest:
        i = rest.index("--rounds")
        rounds = int(rest[i + 1])
        del rest[i:i + 2]
    cases = [0] + ([int(a) for a in rest] or [1, 2, 4, 8])
    cpu = {k: [] for k in cases}
    for _ in range(rounds):
        for k in cases:
            r, fin = harness.call_fresh("group_paths", "mcp_fit", dict(k=k),
                                        env=harness.thread_env(1), timeout=600)
            if r is None:
                raise SystemExit(f"groups of {k}: {fin.error()}")
            cpu[k].append(r["cpu"])
    scalar = statistics.median(cpu[0])
    for k in cases:
        name = "scalar MCP path" if k == 0 else f"group MCP, groups of {k}"
        med = statistics.median(cpu[k])
        print(f"{name:26s} {med:7.3f} s cpu (median of {rounds})  x{med / scalar:.2f} scalar")


def main():
    if sys.argv[1:2] == ["glm"]:
        return glm_main(sys.argv[2:])
    if sys.argv[1:2] == ["mcp"]:
        return mcp_main(sys.argv[2:])
    n, p, k = (int(a) for a in (sys.argv[1:4] if len(sys.argv) > 3 else (2000, 1000, 5)))
    for name in ("solve_group_lasso_ls_path", "solve_sparse_group_lasso_ls_path"):
        for parallel, threads in ((0, 1), (1, 1), (1, 4), (1, 8)):
            r, fin = harness.call_fresh(
                "group_paths", "fit", dict(n=n, p=p, k=k, parallel=bool(parallel), name=name),
                env=dict(os.environ, DUNMO_NUM_THREADS=str(threads)))
            if r is None:
                raise SystemExit(f"{name} {threads} threads: {fin.error()}")
            mode = f"parallel x{threads}" if parallel else "sequential"
            print(f"{name:34s} n={n} p={p} k={k} {mode:12s} {r['seconds']:7.3f} s  "
                  f"sweeps {r['sweeps']:6d}  passes {r['passes']:4d}  unconverged {r['unconverged']}")


if __name__ == "__main__":
    main()
