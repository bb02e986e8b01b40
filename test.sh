#!/usr/bin/env bash
# Install what is missing, build with tests, run every test through CTest.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_TESTS=ON >/dev/null
cmake --build build/test
cd build/test
ctest --output-on-failure -j"$(nproc)" --timeout 300
../../tests/fuzz/run.sh
