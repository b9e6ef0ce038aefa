"""Include order of core/: fails when a file includes a file of a later layer, when a header
under src/ is included from another area, when an include is spelled relative ("../x.hpp"),
or when units (a header and its .cpp) include each other, directly or around a longer cycle.

Layers, lowest first: the base files (array, error, format, blas, groups, interrupt), linalg,
parallel, design and the helpers over designs beside the base files (intake, intercept, scales,
standardize), datafit, penalty, and the solver: its options and records (config, results,
solve_context), then accel < path < gram < cd < block < newton < glasso < the face (the drivers
and the null-model start at the top of solver/). A file's layer is its folder's. Its area is its
top folder (the base files and their helpers one area, solver/ with its kernel folders another).

Every include of a core file counts, whichever way it is written: "dunmo/x.hpp" or
<dunmo/x.hpp> for include/, "x/y.hpp" for src/, and a path relative to the including file
(which the preprocessor tries first for quoted includes).

    python check_layers.py CORE_DIR
"""
import os
import re
import sys
from collections import defaultdict

LAYERS = ["base", "linalg", "parallel", "design", "design helpers", "datafit", "penalty",
          "solver records", "solver/accel", "solver/path", "solver/gram", "solver/cd", "solver/block",
          "solver/newton", "solver/glasso", "solver"]
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
RELATIVE = re.compile(r'(^|/)\.\.?/')


DESIGN_HELPERS = {"intake", "intercept", "scales", "standardize"}
SOLVER_RECORDS = {"config", "results", "solve_context"}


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


def top_area(rel):
    """The area of a path below include/dunmo/ or src/: its top folder, "base" at the top."""
    parts = rel.split("/")
    return parts[0] if len(parts) > 1 else "base"


def scan(core):
    """{file: (layer, unit, [(included core file, spelling)], private, area)} for every header
    and source of core/, and the list of relative spellings met ((file, spelling) pairs)."""
    files = {}
    for top, prefix in (("include/dunmo", "dunmo/"), ("src", "")):
        base = os.path.join(core, top)
        for dirpath, _, names in os.walk(base):
            for name in names:
                if name.endswith((".hpp", ".cpp")):
                    path = os.path.normpath(os.path.join(dirpath, name))
                    rel = os.path.relpath(path, base).replace(os.sep, "/")
                    files[path] = (area(rel), os.path.splitext(rel)[0], prefix + rel,
                                   top == "src" and name.endswith(".hpp"), top_area(rel))
    by_spelling = {spelling: path for path, (_, _, spelling, _, _) in files.items()}
    graph = {}
    relative = []
    for path, (layer, unit, _, private, ar) in files.items():
        targets = []
        with open(path, encoding="utf-8") as f:
            for line in f:
                m = INCLUDE.match(line)
                if not m:
                    continue
                quote, spelling = m.group(1), m.group(2)
                if RELATIVE.search(spelling):
                    relative.append((path, spelling))
                beside = os.path.normpath(os.path.join(os.path.dirname(path), spelling))
                if quote == '"' and beside in files:
                    targets.append((beside, spelling))
                elif spelling in by_spelling:
                    targets.append((by_spelling[spelling], spelling))
        graph[path] = (layer, unit, targets, private, ar)
    return graph, relative


def cycles(edges):
    """Every strongly connected component of more than one node of {node: set(node)} (Tarjan
    1972), each shown as a cycle through its first node."""
    index, low, on_stack, stack, out = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(sorted(comp))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return [_cycle_through(comp, edges) for comp in out]


def _cycle_through(comp, edges):
    """A shortest path a -> ... -> a inside comp, a its first node."""
    start, members = comp[0], set(comp)
    prev, seen, frontier = {}, {start}, [start]
    while frontier:
        nxt = []
        for v in frontier:
            for w in sorted(edges.get(v, ())):
                if w == start:
                    path = [v]
                    while path[-1] != start:
                        path.append(prev[path[-1]])
                    return path[::-1] + [start]
                if w in members and w not in seen:
                    seen.add(w)
                    prev[w] = v
                    nxt.append(w)
        frontier = nxt
    return comp


def check(core):
    core = os.path.abspath(core)
    graph, relative = scan(core)
    rank = {name: i for i, name in enumerate(LAYERS)}
    errors = []
    unit_edges = defaultdict(set)
    for path, spelling in sorted(relative):
        errors.append(f"{os.path.relpath(path, core)} includes \"{spelling}\": spell an include "
                      "by its path below include/ or src/, not relative to the file")
    for path, (layer, unit, targets, _, ar) in sorted(graph.items()):
        if layer not in rank:
            errors.append(f"{path}: folder '{layer}' has no layer")
            continue
        for t, spelling in targets:
            t_layer, t_unit, _, t_private, t_area = graph[t]
            where = f"{os.path.relpath(path, core)} ({layer}) includes {os.path.relpath(t, core)}"
            if t_layer in rank and rank[t_layer] > rank[layer]:
                errors.append(f"{where} ({t_layer}), a later layer")
            if t_private and t_area != ar:
                errors.append(f"{where}, a header of src/ from another area ({t_area}): "
                              "move it to include/dunmo/")
            if t_unit != unit:
                unit_edges[unit].add(t_unit)
    for cycle in cycles(unit_edges):
        errors.append("units include each other: " + " -> ".join(cycle))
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
