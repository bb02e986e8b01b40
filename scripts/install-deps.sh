#!/usr/bin/env bash
# Installs the Debian packages of a set:
#   run   what building and running orvane need (./run.sh)
#   test  run, plus the test and benchmark libraries, the peers the tests drive, the fuzzing
#         compiler and the build accelerators (./test.sh, bench/); the default
# Only runs apt-get when something is missing, so it is quick on a ready machine.
set -euo pipefail

RUN=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libnghttp2-dev libfmt-dev libssl-dev
  zlib1g-dev libbrotli-dev libzstd-dev
  libpugixml-dev libicu-dev
  openssl
)
TEST=(
  "${RUN[@]}"
  libgtest-dev libgmock-dev libcurl4-openssl-dev
  libbenchmark-dev wrk
  ffmpeg nginx-light libnginx-mod-rtmp sip-tester curl
  clang-19 libfuzzer-19-dev
  ccache mold
)

case "${1:-test}" in
  run) PACKAGES=("${RUN[@]}") ;;
  test) PACKAGES=("${TEST[@]}") ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

# One dpkg-query for the whole set: the names it does not list as installed are missing.
installed=$(dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' "${PACKAGES[@]}" 2>/dev/null |
  awk '$1 == "ii" { sub(/:.*/, "", $2); print $2 }' || true)
missing=()
for p in "${PACKAGES[@]}"; do
  if ! grep -qxF "$p" <<<"$installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
