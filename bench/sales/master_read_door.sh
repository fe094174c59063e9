#!/usr/bin/env bash
# Memory and time of `sales_read_master` through the loopback door, as the page calls it:
# a master workbook of ROWS sales rows (100,000 by default) is written into a fresh data
# folder, the program serves it, and the command is posted to /__mv/invoke twice per
# server start, RUNS server starts (3 by default). For each call it prints the wall time
# (curl's), the server's CPU seconds over the call, the reply's size, the server's resident
# memory before the call (idle), its peak during the call and what it holds after it, each
# above idle, and the peak over the reply's size. A reply that is not answered 200, is not
# whole JSON, is not "ok":true or does not hold exactly ROWS rows fails the run. Then the
# goals, each judged on the median over the calls (min / median / max printed), and a missed
# one fails the run as bench/support/verdict.hpp does (QUORIN_BENCH_MISS=1 counts every goal
# as missed): the peak above idle at most twice the reply, plus 2 MB; what the server still
# holds above idle after a call at most a tenth of that call's peak above idle, plus 1 MB,
# the rest given back; the first call after a start within 1.2 s. The fixed allowances are
# what a call costs whatever its size: a first call keeps about 0.6 MB for good (the worker
# thread's allocator arena, the reader's and the door's buffers) and a call of a few rows
# peaks about 1 MB above idle, which would be several times a 2,000-row reply (0.5 MB);
# at 100,000 rows (a reply of about 25 MB) they are under a tenth of what the ratios allow,
# so the goals still judge the reading itself. They are set for 100,000 rows and hold at
# 2,000 and 20,000 too; with another ROWS they are judged at that size, as the goal lines say.
#   bench/sales/master_read_door.sh [path/to/quorin] [path/to/bench_sales_master] [ROWS] [RUNS>=3]
set -euo pipefail
# Whatever command fails ends the run saying which, with status 1.
trap 'status=$?; echo "FAILED: line $LINENO: \`$BASH_COMMAND\` exited $status" >&2; exit 1' ERR
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=../support/verdict.sh
. "$here/../support/verdict.sh"
usage="bench/sales/master_read_door.sh [path/to/quorin] [path/to/bench_sales_master] [ROWS] [RUNS>=3]"
take_args "$usage" 4 "$@"
bin="${1:-$here/../../build/src/quorin}"
maker="${2:-$here/../../build/bench/sales/bench_sales_master}"
rows="${3:-100000}"
runs="${4:-3}"
take_count ROWS "$rows" 1 "$usage"
take_count RUNS "$runs" 3 "$usage"
data="$(mktemp -d)"
pid=
trap '[ -n "$pid" ] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }; rm -rf "$data"' EXIT
if ! APPDATA="$data" "$maker" --make-master "$rows" >"$data/maker.out" 2>&1; then
  echo "FAILED: the master workbook maker did not make $rows rows: $maker --make-master $rows" >&2
  cat "$data/maker.out" >&2
  exit 1
fi
ticks="$(getconf CLK_TCK)"
kb() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# "min / median / max" of numbers, one a line on stdin; the median is the upper middle of an
# even count, as the C++ benchmarks take it.
mmm() { sort -g | awk '{ v[NR] = $1 } END { printf "%.2f / %.2f / %.2f", v[1], v[int(NR / 2) + 1], v[NR] }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int(NR / 2) + 1] }'; }
first_wall=() peak_reply=() after_peak=() peak_budget=() held_budget=()

echo "sales_read_master of a $rows-row master workbook through the door; MB above the idle server"
printf '%-5s %-5s %8s %8s %9s %9s %9s %9s %11s\n' run call "wall s" "cpu s" "reply MB" "idle MB" "peak MB" "after MB" "peak/reply"
for run in $(seq 1 "$runs"); do
  rm -f "$data/morvanta/serve-url.txt"
  APPDATA="$data" QUORIN_SCHEDULER=off "$bin" --serve --port 0 >/dev/null 2>"$data/err" &
  pid=$!
  for _ in $(seq 1 400); do [ -s "$data/morvanta/serve-url.txt" ] && break; sleep 0.05; done
  [ -s "$data/morvanta/serve-url.txt" ] || { echo "FAILED: the program did not start serving" >&2; cat "$data/err" >&2; exit 1; }
  url="$(cat "$data/morvanta/serve-url.txt")"
  token="${url##*mv_token=}"
  base="${url%%\?*}"
  for call in 1 2; do
    idle="$(kb "$pid" VmRSS)"
    echo 5 > "/proc/$pid/clear_refs"  # the peak (VmHWM) starts again from now
    c0="$(cpu_ticks "$pid")"
    answer="$(curl -sS -o "$data/reply.json" -w '%{http_code} %{time_total}' -X POST -H 'Content-Type: application/json' \
      -H "X-MV-Token: $token" --data '{"cmd":"sales_read_master","args":{}}' "${base%/}/__mv/invoke")"
    code="${answer%% *}"
    wall="${answer##* }"
    c1="$(cpu_ticks "$pid")"
    peak="$(kb "$pid" VmHWM)"
    sleep 0.5  # let the door finish with the reply before looking at what stays
    after="$(kb "$pid" VmRSS)"
    bytes="$(stat -c %s "$data/reply.json")"
    if [ "$code" != 200 ] || ! /usr/bin/python3 -c '
import json, sys
r = json.load(open(sys.argv[1], encoding="utf-8"))["r"]
sys.exit(0 if r.get("ok") is True and isinstance(r.get("data"), list) and len(r["data"]) == int(sys.argv[2]) else 1)
' "$data/reply.json" "$rows"; then
      echo "FAILED: the reply (status $code) was not $rows rows: $(head -c 200 "$data/reply.json")" >&2
      exit 1
    fi
    awk -v run="$run" -v call="$call" -v wall="$wall" -v cpu="$(( c1 - c0 ))" -v hz="$ticks" -v b="$bytes" \
        -v idle="$idle" -v peak="$peak" -v after="$after" 'BEGIN {
      printf "%-5s %-5s %8.2f %8.2f %9.1f %9.1f %9.1f %9.1f %11.2f\n", run, call, wall, cpu / hz, b / 1048576,
             idle / 1024, (peak - idle) / 1024, (after - idle) / 1024, (peak - idle) * 1024 / b }'
    if [ "$call" = 1 ]; then first_wall+=("$wall"); fi
    peak_reply+=("$(awk -v p="$peak" -v i="$idle" -v b="$bytes" 'BEGIN { print (p - i) * 1024 / b }')")
    after_peak+=("$(awk -v p="$peak" -v i="$idle" -v a="$after" 'BEGIN { print (p > i) ? (a - i) / (p - i) : 1 }')")
    # Each goal's bound for this call, with its fixed allowance (kB): the share of it used.
    peak_budget+=("$(awk -v p="$peak" -v i="$idle" -v b="$bytes" 'BEGIN { print (p - i) / (2 * b / 1024 + 2048) }')")
    held_budget+=("$(awk -v p="$peak" -v i="$idle" -v a="$after" 'BEGIN { print (a - i) / ((p - i) / 10 + 1024) }')")
  done
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
done

printf 'first call wall s      %s\n' "$(printf '%s\n' "${first_wall[@]}" | mmm)"
printf 'peak above idle/reply  %s\n' "$(printf '%s\n' "${peak_reply[@]}" | mmm)"
printf 'held after/peak        %s\n' "$(printf '%s\n' "${after_peak[@]}" | mmm)"
at="$rows rows$([ "$rows" = 100000 ] || echo ', set for 100000')"
le() { awk -v a="$1" -v b="$2" 'BEGIN { print (a <= b) ? 1 : 0 }'; }
printf 'share of peak bound    %s   (peak above idle / (2x reply + 2 MB))\n' "$(printf '%s\n' "${peak_budget[@]}" | mmm)"
printf 'share of held bound    %s   (held above idle / (1/10 of the peak + 1 MB))\n' "$(printf '%s\n' "${held_budget[@]}" | mmm)"
goal "$(le "$(printf '%s\n' "${peak_budget[@]}" | median)" 1)" "peak above idle <= 2x the reply + 2 MB (median, $at)"
goal "$(le "$(printf '%s\n' "${held_budget[@]}" | median)" 1)" \
  "held above idle after the call <= 1/10 of its peak above idle + 1 MB (median, $at)"
goal "$(le "$(printf '%s\n' "${first_wall[@]}" | median)" 1.2)" "first call <= 1.2 s (median, $at)"
verdict_exit
