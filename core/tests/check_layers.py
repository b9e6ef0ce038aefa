"""Include order of core/: fails when a file includes a file of a later layer, or when two
units (a header and its .cpp) include each other.

Layers, lowest first: the base files (array, error, format, blas, groups, interrupt), linalg,
parallel, design and the helpers over designs beside the base files (intake, intercept, scales,
standardize), datafit, penalty, and the solver: its options and records (config, results), then
accel < path < gram < cd < block < newton < glasso < the face (the drivers and the null-model
start at the top of solver/). A file's layer is its folder's.

    python check_layers.py CORE_DIR
"""
import os
import re
import sys
from collections import defaultdict

LAYERS = ["base", "linalg", "parallel", "design", "design helpers", "datafit", "penalty",
          "solver records", "solver/accel", "solver/path", "solver/gram", "solver/cd", "solver/block",
          "solver/newton", "solver/glasso", "solver"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


DESIGN_HELPERS = {"intake", "intercept", "scales", "standardize"}
SOLVER_RECORDS = {"config", "results"}


def area(rel):
    """The layer of a path below include/dunmo/ or src/ ("solver/cd/x.hpp" -> "solver/cd")."""
    parts = rel.split("/")[:-1]
    stem = os.path.splitext(os.path.basename(rel))[0]
    if not parts:
        return "design helpers" if stem in DESIGN_HELPERS else "base"
    if parts == ["solver"] and stem in SOLVER_RECORDS:
        return "solver records"
    if parts[0] == "solver" and len(parts) > 1:
        return "solver/" + parts[1]
    return parts[0]


def scan(core):
    """{file: (layer, unit, [included core files])} for every header and source of core/."""
    files = {}
    for top, prefix in (("include/dunmo", "dunmo/"), ("src", "")):
        base = os.path.join(core, top)
        for dirpath, _, names in os.walk(base):
            for name in names:
                if name.endswith((".hpp", ".cpp")):
                    path = os.path.join(dirpath, name)
                    rel = os.path.relpath(path, base)
                    files[path] = (area(rel), os.path.splitext(rel)[0], prefix + rel)
    by_spelling = {spelling: path for path, (_, _, spelling) in files.items()}
    graph = {}
    for path, (layer, unit, _) in files.items():
        targets = []
        with open(path, encoding="utf-8") as f:
            for line in f:
                m = INCLUDE.match(line)
                if m and m.group(1) in by_spelling:
                    targets.append(by_spelling[m.group(1)])
        graph[path] = (layer, unit, targets)
    return graph


def check(core):
    graph = scan(core)
    rank = {name: i for i, name in enumerate(LAYERS)}
    errors = []
    unit_edges = defaultdict(set)
    for path, (layer, unit, targets) in sorted(graph.items()):
        if layer not in rank:
            errors.append(f"{path}: folder '{layer}' has no layer")
            continue
        for t in targets:
            t_layer, t_unit = graph[t][0], graph[t][1]
            if t_layer in rank and rank[t_layer] > rank[layer]:
                errors.append(f"{os.path.relpath(path, core)} ({layer}) includes "
                              f"{os.path.relpath(t, core)} ({t_layer}), a later layer")
            if t_unit != unit:
                unit_edges[unit].add(t_unit)
    for a in sorted(unit_edges):
        for b in sorted(unit_edges[a]):
            if a < b and a in unit_edges.get(b, ()):
                errors.append(f"units {a} and {b} include each other")
    return errors


def main():
    core = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(
        os.path.dirname(os.path.abspath(__file__))))
    errors = check(core)
    for e in errors:
        print(e)
    print(f"{len(errors)} include-order problem(s)")
    sys.exit(1 if errors else 0)


if __name__ == "__main__":
    main()
