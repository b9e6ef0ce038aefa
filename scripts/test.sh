#!/usr/bin/env bash
# Runs every test: the core GoogleTest suite through ctest, then the Python package under pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

# GoogleTest (and CMake, a compiler) from the system packages when missing: installed here on a
# Debian or Ubuntu machine where we are root or sudo needs no password; otherwise say what to run.
have_gtest() { [ -f /usr/include/gtest/gtest.h ] || [ -f /usr/local/include/gtest/gtest.h ]; }
if ! have_gtest || ! command -v cmake >/dev/null || ! command -v g++ >/dev/null; then
    if [ "$(id -u)" = 0 ]; then sudo_=""; elif sudo -n true 2>/dev/null; then sudo_="sudo -n"
    else sudo_="none"; fi
    if [ "$sudo_" != none ] && command -v apt-get >/dev/null; then
        echo "test.sh: installing libgtest-dev, cmake and g++ with apt-get"
        $sudo_ env DEBIAN_FRONTEND=noninteractive apt-get update -qq
        $sudo_ env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev cmake g++ >/dev/null
    fi
    if ! have_gtest; then
        echo "test.sh: GoogleTest is missing; run 'sudo apt-get install libgtest-dev cmake g++' (or install GoogleTest under /usr/local) and try again" >&2
        exit 1
    fi
fi

# DUNMO_TEST_JOBS caps the build and test parallelism on a shared machine.
jobs="${DUNMO_TEST_JOBS:-$(nproc)}"

python -m pip install -q "scipy-openblas32==0.3.34.481.6" numpy
cmake -S . -B build/core-tests -DDUNMO_BUILD_TESTS=ON -DDUNMO_BUILD_PYTHON=OFF \
      -DDUNMO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/core-tests -j "$jobs"
ctest --test-dir build/core-tests --output-on-failure -j "$jobs"

# The same suite under the address and undefined-behaviour sanitizers.
cmake -S . -B build/core-asan -DDUNMO_BUILD_TESTS=ON -DDUNMO_BUILD_PYTHON=OFF \
      -DDUNMO_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/core-asan -j "$jobs"
ctest --test-dir build/core-asan --output-on-failure -j "$jobs"

python -m pip install -q ".[test]"
if [ -n "$(ls python/tests/test_*.py 2>/dev/null)" ]; then
    (cd python/tests && python -m pytest -q -p no:cacheprovider .)
fi
