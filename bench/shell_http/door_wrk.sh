#!/usr/bin/env bash
# Requests per second of one real command (region_get_all) posted to the loopback door's
# command route /__mv/invoke with the address's token, on one kept-alive connection, then
# 32. What it measures is the whole path a page's command takes: HTTP parsing, the token
# check, dispatch, the database read and the JSON reply. Starts the program with a fresh
# data folder on a free port and stops it after. A command that is not answered 200 with
# "ok":true before the run fails the run; during it every reply must be that same whole
# reply (status, length and body, checked by invoke.lua), and any other reply, non-2xx
# answer or socket error fails the run: refused or broken requests are no measure of speed.
# Goals: at least 1,000 requests/s on one connection, and 32 connections at least as fast
# as one (the door must not serialise its clients behind each other's sockets).
#   bench/shell_http/door_wrk.sh [path/to/quorin] [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=../support/verdict.sh
. "$here/../support/verdict.sh"
take_args "bench/shell_http/door_wrk.sh [path/to/quorin] [seconds]" 2 "$@"
bin="${1:-$here/../../build/src/quorin}"
secs="${2:-10}"
take_count seconds "$secs" 1 "bench/shell_http/door_wrk.sh [path/to/quorin] [seconds]"
data="$(mktemp -d)"
pid=
trap '[ -n "$pid" ] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }; rm -rf "$data"' EXIT
APPDATA="$data" QUORIN_SCHEDULER=off "$bin" --serve --port 0 >/dev/null 2>"$data/err" &
pid=$!
for _ in $(seq 1 200); do [ -s "$data/morvanta/serve-url.txt" ] && break; sleep 0.05; done
if [ ! -s "$data/morvanta/serve-url.txt" ]; then
  echo "FAILED: the program did not start serving" >&2
  cat "$data/err" >&2
  exit 1
fi
url="$(cat "$data/morvanta/serve-url.txt")"
token="${url##*mv_token=}"
base="${url%%\?*}"
invoke="${base%/}/__mv/invoke"
body='{"cmd":"region_get_all","args":{}}'

# One request first: the route, the token and the command must answer.
expected="$data/expected.json"
code="$(curl -sS -o "$expected" -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
  -H "X-MV-Token: $token" --data "$body" "$invoke")"
if [ "$code" != 200 ] || ! grep -q '"ok":true' "$expected"; then
  echo "FAILED: $invoke answered $code: $(head -c 300 "$expected")" >&2
  exit 1
fi

echo "POST $invoke {\"cmd\":\"region_get_all\"}, ${secs}s per run"
status=0
declare -A rates
for conns in 1 32; do
  threads=$(( conns < 4 ? conns : 4 ))
  c0="$(awk '{print $14 + $15}' "/proc/$pid/stat")"
  out="$(wrk -t"$threads" -c"$conns" -d"${secs}s" -s "$here/invoke.lua" "$invoke" -- "$token" "$body" "$expected")"
  c1="$(awk '{print $14 + $15}' "/proc/$pid/stat")"
  rate="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  total="$(awk '/requests in/ {print $1}' <<<"$out")"
  bad="$(awk '/Non-2xx or 3xx responses/ {print $NF}' <<<"$out")"
  sock="$(grep 'Socket errors' <<<"$out" || true)"
  wrong="$(awk '/Bad replies:/ {print $NF}' <<<"$out")"
  cpu="$(awk -v t="$(( c1 - c0 ))" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }')"
  printf '%s connection(s): %s requests/s (%s requests; the server used %s CPU s in %s s)\n' \
    "$conns" "$rate" "$total" "$cpu" "$secs"
  rates[$conns]="${rate:-0}"
  if [ -n "$bad" ] || [ -n "$sock" ] || [ -z "$rate" ] || [ "$wrong" != 0 ]; then
    echo "FAILED with $conns connection(s): ${bad:-0} non-2xx answers, ${wrong:-uncounted} replies not the whole reply; ${sock:-no socket errors}" >&2
    echo "$out" >&2
    status=1
  fi
done
if [ "$status" -eq 0 ]; then
  goal "$(awk -v r="${rates[1]}" 'BEGIN { print (r >= 1000) ? 1 : 0 }')" "one connection >= 1000 requests/s (${rates[1]})"
  goal "$(awk -v a="${rates[1]}" -v b="${rates[32]}" 'BEGIN { print (b >= a) ? 1 : 0 }')" "32 connections >= one connection's rate (${rates[32]} / ${rates[1]})"
else
  echo "FAILED: a side failed; no goal judged" >&2
fi
[ "$missed" -gt 0 ] && { echo "FAILED: $missed goal(s) missed" >&2; status=1; }
exit "$status"
