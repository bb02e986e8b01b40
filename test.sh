#!/usr/bin/env bash
# Install what is missing, build with tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# run every test through CTest. Arguments go to the CMake configure step (CI adds -DORVANE_WERROR=ON).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh test
# The clang that builds the fuzz targets builds the tests too: under the sanitizers it takes two
# thirds of g++'s time. g++ (CMake's choice) where there is none.
source tests/fuzz/lib.sh
cxx=$(fuzz_compiler)
compiler=()
if [[ -n $cxx ]]; then
  compiler=(-DCMAKE_CXX_COMPILER="$cxx")
  # a build directory made with another compiler starts afresh
  if [[ -f build/test/CMakeCache.txt ]] && ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=.*/$cxx\$" build/test/CMakeCache.txt; then
    rm -rf build/test
  fi
fi
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_TESTS=ON -DORVANE_SANITIZE=ON -DORVANE_WERROR=OFF \
  "${compiler[@]}" "$@" >/dev/null
cmake --build build/test
# The fuzz targets, built with clang in a directory of their own, each for a bounded number of runs.
if [[ -x tests/fuzz/run.sh ]]; then
  tests/fuzz/run.sh
fi
cd build/test
ctest --output-on-failure -j"$(nproc)" --timeout 900
