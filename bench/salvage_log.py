"""Recovers the finished solver rows of a problem whose run was stopped before the problem
ended (run.py writes results.json per problem), from the run's log lines, into its
results.json. Only status, tolerance, worst error and median time survive; such rows are
marked "from the log"."""
from __future__ import annotations

import json
import re
import sys
from pathlib import Path

import harness

LINE = re.compile(r"^\[[0-9:]+\]   (?P<solver>.+?)\s+tol=(?P<tol>\S+) -> (?P<status>\w+)"
                  r"(?: worst=(?P<worst>\S+)xtarget)?(?: median=(?P<median>[0-9.]+)s)?")
PROBLEM = re.compile(r"^\[[0-9:]+\] problem (?P<name>\S+)")


def salvage(log: Path, out_dir: Path) -> None:
    res_f = out_dir / "results.json"
    cur = json.loads(res_f.read_text()) if res_f.exists() else {
        "meta": {"notes": [], "references": {}, "wall_min": 0.0, "versions": {}}, "results": {}}
    problem = None
    rows: dict[str, dict] = {}
    for line in log.read_text().splitlines():
        m = PROBLEM.match(line)
        if m:
            problem = m.group("name")
            continue
        m = LINE.match(line)
        if not (m and problem) or problem in cur["results"]:
            continue
        r = {"status": m.group("status"), "tol": float(m.group("tol")),
             "note": "from the log (run stopped before the problem finished)"}
        if m.group("worst"):
            r["worst"] = float(m.group("worst"))
        if m.group("median"):
            r["times"] = [float(m.group("median"))]
        if r["status"] == "timeout":
            r["error"] = "no result within 400 s"
        name = m.group("solver").strip()
        r["ours"] = name == "dunmo_glm"
        rows.setdefault(problem, {})[name] = r
    for row in rows.values():
        for r in row.values():
            if r["status"] == "inaccurate" and "times" not in r:  # stopped mid-ladder
                r["status"] = "unfinished"
    for p, row in rows.items():
        cur["results"][p] = row
    harness.write_new(res_f, lambda t: Path(t).write_text(json.dumps(cur, indent=1)))
    print(f"{log}: salvaged {sorted(rows)}")


if __name__ == "__main__":
    salvage(Path(sys.argv[1]), Path(sys.argv[2]))
