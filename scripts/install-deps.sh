#!/usr/bin/env bash
# Installs the Debian packages of a set:
#   run   what building and running orvane need (./run.sh)
#   test  run, plus the test and benchmark libraries, the peers the tests drive, the fuzzing
#         compiler and the build accelerators (./test.sh, bench/), and the browser test's driver
#         (npm packages of tests/browser/, installed there); the default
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
  ccache mold
  chromium nodejs
)

# The fuzzing compiler: clang 19 with libFuzzer and the sanitizer runtimes (only recommended by
# clang, so named here), else the newest version the package lists offer.
fuzz_toolchain() {
  local v set19=(clang-19 libfuzzer-19-dev libclang-rt-19-dev)
  if [[ $(dpkg-query -W -f='${db:Status-Abbrev}\n' "${set19[@]}" 2>/dev/null | grep -c '^ii') == 3 ]]; then
    echo "${set19[*]}"
    return
  fi
  for v in 19 $(apt-cache pkgnames libfuzzer- 2>/dev/null | sed -n 's/^libfuzzer-\([0-9]*\)-dev$/\1/p' | sort -rn); do
    if apt-cache show "clang-$v" "libfuzzer-$v-dev" "libclang-rt-$v-dev" >/dev/null 2>&1; then
      echo "clang-$v libfuzzer-$v-dev libclang-rt-$v-dev"
      return
    fi
  done
  echo "clang-19 libfuzzer-19-dev libclang-rt-19-dev"
}

# The packages of the set that are not installed, in `missing`. One dpkg-query for the whole set.
find_missing() {
  case "${1:-test}" in
    run) PACKAGES=("${RUN[@]}") ;;
    test) PACKAGES=("${TEST[@]}" $(fuzz_toolchain)) ;;
    *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
  esac
  local installed p
  installed=$(dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' "${PACKAGES[@]}" 2>/dev/null |
    awk '$1 == "ii" { sub(/:.*/, "", $2); print $2 }' || true)
  missing=()
  for p in "${PACKAGES[@]}"; do
    if ! grep -qxF "$p" <<<"$installed"; then
      missing+=("$p")
    fi
  done
}

# Another apt run (a boot-time upgrade, an installation under way, a daily clean of the downloaded
# archives) holds the package locks: wait for them, up to this many seconds. apt waits for dpkg's
# locks itself; the lock of the package lists, which `apt-get update` takes, and that of the
# downloaded archives, which `apt-get install` takes, it does not wait for, so the run is tried
# again while such a lock is what stops it.
LOCK_WAIT=300
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi

# apt-get with the arguments after the first, tried again while a lock stops it until LOCK_WAIT
# seconds have passed since the first try; dpkg's locks are waited for within what is left. The
# first argument names the lock in the line that says, once, that the wait has begun.
apt_retry() {
  local lock=$1 deadline=$((SECONDS + LOCK_WAIT)) errors told="" status=0
  shift
  errors=$(mktemp)
  # The locale is fixed so that the lock's message reads the same everywhere.
  until $SUDO env LC_ALL=C DEBIAN_FRONTEND=noninteractive \
      apt-get -o DPkg::Lock::Timeout=$((deadline > SECONDS ? deadline - SECONDS : 0)) "$@" 2>"$errors"; do
    if ! grep -q '^E: Could not get lock' "$errors" || ((SECONDS >= deadline)); then
      status=1
      break
    fi
    if [[ -z $told ]]; then
      echo "waiting for the $lock lock, held by another apt run" >&2
      told=1
    fi
    sleep 3
  done
  cat "$errors" >&2
  rm -f "$errors"
  return "$status"
}

apt_install() {
  apt_retry "package archives'" install -y -qq --no-install-recommends "$@"
}

apt_update() {
  apt_retry "package lists'" update -qq
}

find_missing "$@"
if ((${#missing[@]})); then
  apt_update
  # Again with fresh lists: the fuzzing compiler's version depends on them.
  find_missing "$@"
  echo "installing: ${missing[*]}"
  apt_install "${missing[@]}"
fi

# The browser test drives Chromium with playwright-core, kept in tests/browser/node_modules as its
# lock file says; npm runs only when that is missing or older than the lock file.
if [[ "${1:-test}" == test ]]; then
  if ! command -v npm >/dev/null; then
    apt_install npm
  fi
  browser_dir="$(dirname "$0")/../tests/browser"
  if [[ ! -f "$browser_dir/node_modules/.package-lock.json" ||
        "$browser_dir/package-lock.json" -nt "$browser_dir/node_modules/.package-lock.json" ]]; then
    (cd "$browser_dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
