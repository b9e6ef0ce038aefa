#!/usr/bin/env bash
# Installs the benchmark's peers: a Python venv with scikit-learn, skglm, celer, adelie, glum,
# scikit-survival, matplotlib and py-spy, dunmo_glm built from this checkout, and R's glmnet
# and glasso from Debian.
# Idempotent: reruns only install what is missing. A peer that fails to install is left out
# here and reported as "not installed" in the results table by run.py.
#   BENCH_VENV=/path  venv to use (default: bench/.venv)
#   BENCH_SKIP_APT=1  do not touch apt (glmnet and glasso rows then report "not installed")
#   BENCH_SKIP_SELF=1 do not (re)build dunmo_glm
set -u
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
venv="${BENCH_VENV:-$here/.venv}"

if [ ! -x "$venv/bin/python" ]; then
    python3 -m venv "$venv" || { echo "setup: cannot create venv $venv" >&2; exit 1; }
fi
py="$venv/bin/python"
"$py" -m pip install -q --upgrade pip >/dev/null 2>&1 || true

# One package per call so that one failure does not hide the others.
for pkg in "numpy>=2.0" scipy scikit-learn matplotlib threadpoolctl skglm celer glum \
           scikit-survival ipython tqdm adelie py-spy; do
    name="${pkg%%[<>=]*}"
    mod="$name"
    case "$name" in scikit-learn) mod=sklearn ;; scikit-survival) mod=sksurv ;;
                    ipython) mod=IPython ;; py-spy) mod="" ;; esac
    if [ -n "$mod" ] && "$py" -c "import $mod" >/dev/null 2>&1; then continue; fi
    if [ -z "$mod" ] && [ -x "$venv/bin/py-spy" ]; then continue; fi
    echo "setup: installing $pkg"
    # adelie's wheel declares numpy<2 but runs on numpy 2, which dunmo_glm needs: no deps
    extra=""; [ "$name" = adelie ] && extra="--no-deps"
    "$py" -m pip install -q $extra "$pkg" || echo "setup: WARNING: $pkg could not be installed" >&2
done
"$py" -c 'import numpy, sys; sys.exit(int(numpy.__version__.split(".")[0]) < 2)' \
    || "$py" -m pip install -q "numpy>=2.0"

if [ "${BENCH_SKIP_SELF:-0}" != 1 ]; then
    echo "setup: building dunmo_glm from $repo"
    "$py" -m pip install -q "$repo" || echo "setup: WARNING: dunmo_glm could not be built" >&2
fi

# The C++ driver of the core solvers (profiling; opt-in row "dunmo core (C++)"). CMake needs
# a Python with scipy-openblas32 to find CBLAS; the venv gets it for the configure step.
if [ ! -x "$repo/build/bench-cpp/path_bench" ] && command -v cmake >/dev/null; then
    echo "setup: building the core driver bench/cpp"
    "$py" -m pip install -q "scipy-openblas32==0.3.34.481.6" >/dev/null 2>&1 || true
    cmake -S "$here/cpp" -B "$repo/build/bench-cpp" -DPython_EXECUTABLE="$py" >/dev/null \
        && cmake --build "$repo/build/bench-cpp" -j4 >/dev/null \
        || echo "setup: WARNING: core driver not built" >&2
fi

if [ "${BENCH_SKIP_APT:-0}" != 1 ]; then
    if ! Rscript -e 'suppressMessages(library(glmnet)); suppressMessages(library(glasso))' \
            >/dev/null 2>&1; then
        echo "setup: installing r-cran-glmnet and r-cran-glasso with apt-get"
        if [ "$(id -u)" = 0 ]; then sudo_=""; else sudo_="sudo"; fi
        $sudo_ apt-get update -qq && \
        DEBIAN_FRONTEND=noninteractive $sudo_ apt-get install -y -qq --no-install-recommends \
            r-base-core r-cran-glmnet r-cran-glasso >/dev/null \
            || echo "setup: WARNING: r-cran-glmnet/r-cran-glasso could not be installed" >&2
    fi
fi
echo "setup: done ($py)"
