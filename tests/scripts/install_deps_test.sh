#!/usr/bin/env bash
# The set-up script against a stand-in apt: a lock held by another apt run is waited for, at the
# update and at the install alike, and the run goes on once it is freed; any other failure ends
# the script at once. The stand-ins come first on PATH, so the machine's own apt is never asked.
set -euo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/install-deps.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"

# Nothing is installed, and no other fuzzing compiler is offered.
printf '#!/bin/sh\nexit 0\n' >"$tmp/bin/dpkg-query"
printf '#!/bin/sh\nexit 1\n' >"$tmp/bin/apt-cache"
printf '#!/bin/sh\nexec "$@"\n' >"$tmp/bin/sudo"
# apt-get: while $tmp/<verb>.held exists the verb fails as apt does on a held lock; $tmp/<verb>.broken
# makes it fail otherwise. Every call is written to $tmp/calls.
cat >"$tmp/bin/apt-get" <<STUB
#!/bin/bash
for verb in "\$@"; do case \$verb in update|install) break ;; esac; done
echo "\$verb" >>"$tmp/calls"
if [[ -e "$tmp/\$verb.held" ]]; then
  [[ \$verb == update ]] && lock=/var/lib/apt/lists/lock || lock=/var/cache/apt/archives/lock
  echo "E: Could not get lock \$lock. It is held by process 1 (apt-get)" >&2
  exit 100
fi
[[ -e "$tmp/\$verb.broken" ]] && { echo "E: Unable to locate package nothing" >&2; exit 100; }
exit 0
STUB
chmod +x "$tmp/bin/"*

fail() { echo "FAIL: $*" >&2; exit 1; }

# Runs the script with `verb`'s lock held until the script says it waits, then frees it.
held_then_freed() {
  local verb=$1 line=$2 pid rc
  : >"$tmp/calls"
  touch "$tmp/$verb.held"
  PATH="$tmp/bin:$PATH" bash "$script" run >"$tmp/out" 2>"$tmp/err" &
  pid=$!
  until grep -qF "$line" "$tmp/err"; do
    kill -0 "$pid" 2>/dev/null || { cat "$tmp/err" >&2; fail "$verb: ended without waiting"; }
    sleep 0.1
  done
  rm "$tmp/$verb.held"
  rc=0
  wait "$pid" || rc=$?
  ((rc == 0)) || { cat "$tmp/err" >&2; fail "$verb: exit $rc once the lock was freed"; }
  (($(grep -cF "$line" "$tmp/err") == 1)) || fail "$verb: the waiting line more than once"
  grep -qx install "$tmp/calls" || fail "$verb: nothing installed"
  echo "ok: $verb waits for its lock"
}

held_then_freed update "waiting for the package lists' lock, held by another apt run"
held_then_freed install "waiting for the package archives' lock, held by another apt run"

# A failure that is no lock is reported at once, with apt's own words.
touch "$tmp/install.broken"
rc=0
PATH="$tmp/bin:$PATH" bash "$script" run >"$tmp/out" 2>"$tmp/err" || rc=$?
((rc != 0)) || fail "a broken install passed"
grep -q "Unable to locate package" "$tmp/err" || fail "apt's error not shown"
! grep -q "waiting for" "$tmp/err" || fail "waited on a failure that is no lock"
echo "ok: other failures end the script"
