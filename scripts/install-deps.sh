#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Only runs apt-get when something is missing, so it is quick on a ready machine.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libnghttp2-dev libfmt-dev libssl-dev
  zlib1g-dev libbrotli-dev libzstd-dev
  libpugixml-dev libicu-dev
  libgtest-dev libgmock-dev libcurl4-openssl-dev
  libbenchmark-dev wrk
  ffmpeg nginx-light libnginx-mod-rtmp sip-tester curl openssl
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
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
