#!/usr/bin/env bash
# Runs every test: the core GoogleTest suite through ctest, then the Python package under pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

python -m pip install -q "scipy-openblas32==0.3.34.481.6" numpy
cmake -S . -B build/core-tests -DDUNMO_BUILD_TESTS=ON -DDUNMO_BUILD_PYTHON=OFF \
      -DDUNMO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/core-tests -j "$(nproc)"
ctest --test-dir build/core-tests --output-on-failure -j "$(nproc)"

# The same suite under the address and undefined-behaviour sanitizers.
cmake -S . -B build/core-asan -DDUNMO_BUILD_TESTS=ON -DDUNMO_BUILD_PYTHON=OFF \
      -DDUNMO_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/core-asan -j "$(nproc)"
ctest --test-dir build/core-asan --output-on-failure -j "$(nproc)"

python -m pip install -q ".[test]"
if [ -n "$(ls python/tests/test_*.py 2>/dev/null)" ]; then
    (cd python/tests && python -m pytest -q -p no:cacheprovider .)
fi
