"""The report of run.py: results.md (first-call and steady-state tables with per-round ratios,
the speed targets, the thread table, every probe) and times.png, written from the results that
run.py keeps in results.json.
"""
from __future__ import annotations

from pathlib import Path

import numpy as np

import harness


def round_ratio(peer: dict | None, ours: dict | None, which: str) -> tuple[float | None, int]:
    """Median over the rounds that timed both of peer time / our time."""
    if not peer or not ours:
        return None, 0
    mine = {e["round"]: e for e in ours.get("rounds", []) if e.get("status") == "ok"}
    rs = [e[which] / mine[e["round"]][which] for e in peer.get("rounds", [])
          if e.get("status") == "ok" and e["round"] in mine and e.get(which) and mine[e["round"]].get(which)]
    return (float(np.median(rs)), len(rs)) if rs else (None, 0)


def fmt_s(t: float) -> str:
    return f"{t:.3g} s" if t >= 0.01 else f"{t * 1e3:.3g} ms"


def mb(v) -> str:
    return "" if v is None else f"{v:.0f} MB"


def median_time(r: dict | None, which: str = "first") -> float | None:
    """Median over the timing rounds of the first call ("first") or the steady state."""
    if r and r.get("status") in ("ok", "inaccurate"):
        return r.get("first_med" if which == "first" else "steady_med")
    return None


def cell(r: dict, ours: dict | None, which: str) -> str:
    st = r.get("status")
    t = median_time(r, which)
    if st in ("ok", "inaccurate") and t:
        s = fmt_s(t)
        ratio, _ = round_ratio(r, ours, which) if not r.get("ours") else (None, 0)
        if ratio:
            s += f" (×{ratio:.2f})"
        if st == "inaccurate":  # non-convex: timed at another stationary point
            s += f" † {r.get('worst', float('nan')):.2g}×"
        return s
    if st == "inaccurate":
        return f"inaccurate ({r.get('worst', float('nan')):.1e}×target)"
    if st == "ok":
        return "not timed"
    return {"unavailable": r.get("note", "n/a"), "timeout": "timeout",
            "unfinished": "not finished in time"}.get(st, "error")


# (problem kinds or names, peer, required peer-time / our-time); first calls, equal objective
# accuracy. An entry naming a problem overrides its kind's entry for the same peer.
TARGETS = [
    (("lasso", "enet"), "glmnet (R)", 2.0),
    (("lasso-1000x10000",), "glmnet (R)", 3.0),
    (("lasso", "enet"), "adelie", 1.2),
    (("lasso", "enet"), "sklearn", 1.5),
    (("lasso", "enet"), "sklearn+Gram", 1.5),
    (("lasso", "enet"), "skglm", 1.5),
    (("lasso", "enet"), "celer", 1.5),
    (("mcp", "scad"), "skglm", 2.0),
    (("group_lasso",), "skglm group", 2.0),
    (("group_lasso",), "adelie", 1 / 1.2),
    (("group_lasso-1000x10000",), "adelie", 1.5),
    (("sparse_lasso",), "glmnet (R)", 2.0),
    (("sparse_lasso",), "skglm", 1.5),
    (("logistic", "sparse_logistic", "poisson"), "glmnet (R)", 2.0),
    (("logistic", "sparse_logistic", "poisson"), "glum", 1.5),
    (("logistic", "sparse_logistic"), "skglm logistic", 1.5),
    (("cox",), "glmnet (R)", 2.5),
    (("cox",), "scikit-survival", 2.0),
    (("multinomial",), "glmnet (R)", 4.0),
    (("glasso",), "glasso (R)", 3.0),
    (("glasso",), "sklearn glasso", 3.0),
]


def target_applies(kinds, peer, pb) -> bool:
    if pb.name in kinds:
        return True
    named = any(pb.name in k and p == peer for k, p, _ in TARGETS)
    return pb.kind in kinds and not named


def targets_section(results: dict, problems) -> list[str]:
    lines = ["## Targets", "", "Peer first call / our first call (median over the rounds of the "
             "per-round ratios), one thread, equal objective accuracy. \"not measured\": this run "
             "has no time for one side (not installed, not available yet, missed the accuracy "
             "target, or not run).", "",
             "| problem | peer | required | measured (first call) | steady state | met |",
             "|---|---|---|---|---|---|"]
    for kinds, peer, need in TARGETS:
        for pb in problems:
            if not target_applies(kinds, peer, pb) or pb.name not in results:
                continue
            row = results[pb.name]
            ours = row.get("dunmo_glm")
            peer_row = row.get(peer) or {}
            ratio, k = round_ratio(peer_row, ours, "first")
            sratio, _ = round_ratio(peer_row, ours, "steady")
            if ratio and ours.get("status") == "ok" and peer_row.get("status") == "ok":
                got, met = f"{ratio:.2f}× ({k} round{'s' if k > 1 else ''})", "yes" if ratio >= need else "no"
            elif ratio:  # one side missed the target (non-convex: another stationary point)
                got, met = f"{ratio:.2f}× †", "-"
            elif median_time(ours) and peer_row.get("status") == "timeout":
                got, met = "peer timed out", "-"
            elif not peer_row:
                got, met = "not measured (not run)", "-"
            else:
                got, met = "not measured", "-"
            st = f"{sratio:.2f}×" if sratio else ""
            need_s = f"≥ {need:.2f}×" if need >= 1 else f"≥ {need:.2f}× (within {1 / need:.1f}×)"
            lines.append(f"| {pb.name} | {peer} | {need_s} | {got} | {st} | {met} |")
    return lines + [""]


def _table(results, problems, adapters, which) -> list[str]:
    cols = [a.name for a in adapters]
    lines = ["| problem | " + " | ".join(cols) + " |", "|---|" + "---|" * len(cols)]
    for pb in problems:
        if pb.name not in results:
            continue
        row = results[pb.name]
        ours = row.get("dunmo_glm")
        cells = []
        for a in adapters:
            r = row.get(a.name)
            if r is None:  # not asked for in this run
                cells.append("not run" if a.supports(pb) else "—")
            else:
                cells.append("—" if r.get("status") == "unsupported" else cell(r, ours, which))
        lines.append(f"| {pb.name} | " + " | ".join(cells) + " |")
    return lines


def write_report(out_dir: Path, meta: dict, results: dict, thread_results: dict, problems,
                 adapters) -> None:
    # only the solvers that have a row somewhere
    adapters = [a for a in adapters if any(a.name in row and row[a.name].get("status") != "unsupported"
                                           for row in results.values())]
    lines = [f"# Benchmark results{' (quick)' if meta['quick'] else ''}", ""]
    lines += [f"Run {meta['date']} on {meta['cpu']} ({meta['cores']} cores), Python {meta['python']}.",
              "Versions: " + ", ".join(f"{k} {v}" for k, v in meta["versions"].items()) + ".", ""]
    if meta.get("load"):
        lines += [f"Machine load: {meta['load']}", ""]
    lines += ["Wall time of the whole path (100 λ from λ_max at the null model down to "
              "0.01·λ_max, the same grid passed to every solver; one λ for the graphical lasso), "
              "one thread for everyone, every solver at the loosest tolerance (half-decade grid, "
              "searched both ways) at which the objective at every λ is within 1e-6 of the null "
              "objective (‖y − ȳ‖²/(2n) for least squares, null deviance/(2n) for the GLMs, p "
              "for the graphical lasso) of a reference certified by its duality gap (≤ 1e-3 of "
              "that bound; MCP/SCAD: the best stationary point found). Timing: interleaved "
              "rounds, every solver once per round in a fresh process; (×r) is the median over "
              "rounds of the peer's time over ours within the same round: r > 1 means we are "
              "faster. See README.md for the method.", "",
              "### First call in a fresh process (what a user who calls once sees)", ""]
    lines += _table(results, problems, adapters, "first")
    lines += ["", "### Steady state (median of the further calls in the same process)", ""]
    lines += _table(results, problems, adapters, "steady")
    lines += ["", "— : the solver has no such problem. † k×: the path missed the accuracy "
              "target by the factor k at its worst λ however far its tolerance was tightened; "
              "for MCP/SCAD this is a different (higher-objective) stationary point than the "
              "reference's on some λ, timed anyway.", ""]

    lines += targets_section(results, problems)
    if thread_results:
        lines += ["## All threads", "", f"Solvers with a parallel mode, {meta['cores']} threads "
                  "(BLAS/OpenMP variables set to the core count), same tolerance as the one-thread "
                  "run, first call.", "",
                  "| problem | solver | 1 thread | all threads | speed-up |", "|---|---|---|---|---|"]
        for (pname, sname), r in sorted(thread_results.items()):
            t1 = median_time(results.get(pname, {}).get(sname))
            tn = r.get("first") if r.get("status") == "ok" else None
            sp_ = f"{(t1 / tn):.2f}×" if (t1 and tn) else "-"
            lines.append(f"| {pname} | {sname} | {fmt_s(t1) if t1 else '-'} | "
                         f"{fmt_s(tn) if tn else r.get('status')} | {sp_} |")
        lines.append("")

    lines += ["## Details", "", "tol: the loosest tolerance found that meets the target (the "
              "solver's own stopping parameter; ours: tol = outer_tol for the GLM paths); probes: "
              "the tolerances tried and the worst suboptimality of each (× target); subopt: max "
              "over λ of (objective − reference)/target at tol (the criterion); gap: max over λ "
              "of the duality gap of the returned point / target (reported, not the criterion); "
              "rounds: timing rounds; peak RSS: the solver process's high-water mark, data: RSS "
              "with the data loaded, before the first call.", "",
              "| problem | solver | status | tol | probes | subopt | gap | rounds | first call | steady | peak RSS | data |",
              "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for pb in problems:
        for a in adapters:
            r = results.get(pb.name, {}).get(a.name)
            if r is None or r.get("status") == "unsupported":
                continue
            st = r.get("status")
            if st == "unavailable":
                lines.append(f"| {pb.name} | {a.name} | {r.get('note')} | | | | | | | | | |")
                continue
            tf, ts = median_time(r, "first"), median_time(r, "steady")
            probes = ", ".join(f"{p['tol']:.0e}:{'-' if p.get('worst') is None else format(p['worst'], '.2g')}"
                               for p in r.get("tried", []))
            worst, gap = r.get("worst"), r.get("gap_worst")
            err = (": " + r["error"].replace("|", "/")) if r.get("error") else ""
            note = f" ({r['note']})" if r.get("note") else ""
            lines.append(
                f"| {pb.name} | {a.name} | {st}{err}{note} | {r.get('tol', float('nan')):.1e} | {probes} | "
                f"{'' if worst is None else format(worst, '.2g')} | "
                f"{'' if gap is None else format(gap, '.2g')} | {len(r.get('rounds', []))} | "
                f"{fmt_s(tf) if tf else ''} | {fmt_s(ts) if ts else ''} | "
                f"{mb(r.get('peak_rss_mb'))} | {mb(r.get('base_rss_mb'))} |")
    lines.append("")
    if meta.get("problem_load"):
        lines += ["Machine load when each problem started:", ""] + [
            f"- {k}: {v}" for k, v in meta["problem_load"].items()] + [""]
    if meta.get("references"):
        lines += ["References:", ""] + [f"- {k}: {v}" for k, v in meta["references"].items()] + [""]
    if meta.get("notes"):
        lines += ["Notes:", ""] + [f"- {n}" for n in meta["notes"]] + [""]
    lines += [f"Suite wall time: {meta['wall_min'] + meta.get('previous_wall_min', 0):.1f} min"
              + (" (over several --update runs)" if meta.get("previous_wall_min") else "")
              + (f" (summed over {meta['merged_parts']} runs made side by side and merged)"
                 if meta.get("merged_parts") else "") + ".", ""]
    harness.write_new(out_dir / "results.md", lambda t: Path(t).write_text("\n".join(lines)))


def plot(out_dir: Path, results: dict, problems, adapters) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker
    pbs = [pb for pb in problems if any(median_time(r) for r in results.get(pb.name, {}).values())]
    if not pbs:
        return
    ncol = 4
    nrow = (len(pbs) + ncol - 1) // ncol
    fig, axes = plt.subplots(nrow, ncol, figsize=(4.2 * ncol, 2.6 * nrow), squeeze=False)
    colors = {a.name: plt.cm.tab20(i % 20) for i, a in enumerate(adapters)}
    for ax, pb in zip(axes.flat, pbs):
        names, vals = [], []
        for a in adapters:
            t = median_time(results.get(pb.name, {}).get(a.name))
            if t:
                names.append(a.name)
                vals.append(t)
        ax.barh(range(len(vals)), vals, color=[colors[n] for n in names])
        ax.set_yticks(range(len(vals)), names, fontsize=7)
        ax.invert_yaxis()
        ax.set_xscale("log")
        ax.set_xlim(min(vals) / 3, max(vals) * 1.5)  # bars start well left of the shortest
        ax.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
        ax.set_title(pb.name, fontsize=9)
        ax.tick_params(axis="x", labelsize=7)
    for ax in list(axes.flat)[len(pbs):]:
        ax.axis("off")
    fig.suptitle("Path time, first call in a fresh process, one thread, equal objective accuracy "
                 "(s, log scale; lower is better)", fontsize=11)
    fig.tight_layout()
    fig.savefig(out_dir / "times.png", dpi=110)
