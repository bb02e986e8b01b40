#!/usr/bin/env bash
# Install what is missing, build Release, start orvane in ./run (made from example/ once).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh run
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF >/dev/null
cmake --build build/release --target orvane
if [[ ! -d run ]]; then
  # the demo ships no session key: each run/ gets its own, before it takes its name
  rm -rf run.new && cp -r example run.new
  ./scripts/session-key.sh run.new/conf/server.json
  mv run.new run
fi
cd run
exec ../build/release/orvane
