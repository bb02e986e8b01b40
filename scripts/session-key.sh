#!/usr/bin/env bash
# Writes a fresh random session_key (128 hexadecimal digits) into the web_server section of the
# server.json given, in place of one that is there. The key seals the console's session cookie:
# every installation needs its own, and nobody else may read it (the file becomes 0600).
# The file is edited as text, as pretty-printed JSON with "web_server": { ending its line.
set -euo pipefail
file=${1:?usage: session-key.sh conf/server.json}
key=$(openssl rand -hex 64)
[[ $key =~ ^[0-9a-f]{128}$ ]] || { echo "session-key.sh: openssl gave no key" >&2; exit 1; }

tmp=$(mktemp "$file.XXXXXX")
trap 'rm -f "$tmp"' EXIT
if grep -q '"session_key"[[:space:]]*:' "$file"; then
  sed -E 's/("session_key"[[:space:]]*:[[:space:]]*)"[^"]*"/\1"'"$key"'"/' "$file" > "$tmp"
else
  # first member of web_server, indented like the member after it
  awk -v key="$key" '
    open { match($0, /^[[:space:]]*/); print substr($0, 1, RLENGTH) "\"session_key\": \"" key "\","; open = 0 }
    { print }
    /"web_server"[[:space:]]*:[[:space:]]*\{[[:space:]]*$/ { open = 1 }
  ' "$file" > "$tmp"
fi
if [[ $(grep -c "\"session_key\": \"$key\"" "$tmp") != 1 ]]; then
  echo "session-key.sh: no web_server section to put the key in: $file" >&2
  exit 1
fi
chmod 600 "$tmp"
mv "$tmp" "$file"
trap - EXIT
