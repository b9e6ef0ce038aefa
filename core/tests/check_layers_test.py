"""The include-order check catches what it is there for: each fault below is written into a
scratch copy of core/ (include/ and src/) and must be reported, and the copy without faults
passes. The copy lives in a folder made by mkdtemp and is removed by this process.

    python check_layers_test.py CORE_DIR
"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_layers import check  # noqa: E402

PREFIX = "dunmo-check-layers-"

# (what, {file below the copy: text appended or written}, a piece every report must hold)
FAULTS = [
    ("a design file includes a solver header in the python/ spelling",
     {"src/design/dense.cpp": '#include <dunmo/solver/cd_path.hpp>\n'}, "a later layer"),
    ("a design file includes a solver header by a relative path",
     {"src/design/dense.cpp": '#include "../solver/cd/screening.hpp"\n'}, "a later layer"),
    ("a relative include within one folder",
     {"src/solver/cd/screening.cpp": '#include "./outer_check.hpp"\n'}, "not relative"),
    ("three files of one folder include each other in a cycle",
     {"src/solver/cd/cycle_a.hpp": '#pragma once\n#include "solver/cd/cycle_b.hpp"\n',
      "src/solver/cd/cycle_b.hpp": '#pragma once\n#include "solver/cd/cycle_c.hpp"\n',
      "src/solver/cd/cycle_c.hpp": '#pragma once\n#include "solver/cd/cycle_a.hpp"\n'},
     "solver/cd/cycle_a -> solver/cd/cycle_b -> solver/cd/cycle_c -> solver/cd/cycle_a"),
    ("a header and its .cpp in two units that include each other",
     {"src/solver/cd/screening.hpp": '#include "solver/cd/outer_check.hpp"\n',
      "src/solver/cd/outer_check.cpp": '#include "solver/cd/screening.hpp"\n'},
     "units include each other"),
    ("a header of src/ included from another area",
     {"src/datafit/private_note.hpp": '#pragma once\n',
      "src/penalty/separable.cpp": '#include "datafit/private_note.hpp"\n'},
     "a header of src/ from another area"),
]


def scratch_copy(core, root):
    copy = os.path.join(root, "core")
    for part in ("include", "src"):
        shutil.copytree(os.path.join(core, part), os.path.join(copy, part))
    return copy


def write_fault(copy, files):
    for rel, text in files.items():
        path = os.path.join(copy, rel)
        with open(path, "a", encoding="utf-8") as f:
            f.write(text)


def run(core):
    failures = []
    root = tempfile.mkdtemp(prefix=PREFIX)
    try:
        clean = check(scratch_copy(core, os.path.join(root, "clean")))
        if clean:
            failures.append(f"the copy without faults fails: {clean}")
        for i, (what, files, expected) in enumerate(FAULTS):
            copy = scratch_copy(core, os.path.join(root, f"fault{i}"))
            write_fault(copy, files)
            errors = check(copy)
            if not any(expected in e for e in errors):
                failures.append(f"not caught: {what} (reports: {errors})")
            else:
                print(f"caught: {what}")
    finally:
        # remove only the folder made above, while its name is still the one mkdtemp gave
        if (os.path.isabs(root) and os.path.basename(root).startswith(PREFIX)
                and os.path.dirname(root) == os.path.abspath(tempfile.gettempdir())):
            shutil.rmtree(root)
    return failures


def main():
    core = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(
        os.path.dirname(os.path.abspath(__file__))))
    failures = run(core)
    for f in failures:
        print(f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
