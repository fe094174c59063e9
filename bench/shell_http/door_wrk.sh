#!/usr/bin/env bash
# Requests per second through the loopback door with wrk: one kept-alive connection, then
# 32. Starts the program with a fresh data folder on a free port and stops it after.
#   bench/shell_http/door_wrk.sh [path/to/quorin] [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="${1:-$here/../../build/src/quorin}"
secs="${2:-10}"
data="$(mktemp -d)"
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$data"' EXIT
APPDATA="$data" QUORIN_PORT_FILE="$data/port" "$bin" --serve --port 0 >/dev/null 2>"$data/err" &
pid=$!
for _ in $(seq 1 200); do [ -s "$data/morvanta/serve-url.txt" ] && break; sleep 0.05; done
url="$(cat "$data/morvanta/serve-url.txt")"
token="${url##*mv_token=}"
base="${url%%\?*}"
for conns in 1 32; do
  threads=$(( conns < 4 ? conns : 4 ))
  printf '%s connection(s): ' "$conns"
  wrk -t"$threads" -c"$conns" -d"${secs}s" -s "$here/invoke.lua" "$base" -- "$token" | awk '/Requests\/sec/ {print $2 " requests/s"}'
done
