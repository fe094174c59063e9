# What a shell benchmark ends with, as the C++ ones end (verdict.hpp): `goal MET WHAT` prints
# "goal WHAT: met" or "goal WHAT: MISSED" and counts a miss; `verdict_exit` exits non-zero
# when any goal was missed. QUORIN_BENCH_MISS=1 counts every goal as missed, to see that a
# run whose goal is missed fails. `take_args` and `take_count` refuse a wrong question as the
# C++ ones do. Sourced, not run.
missed=0
goal() {
  if [ "${QUORIN_BENCH_MISS:-}" = 1 ]; then echo "goal $2: MISSED (QUORIN_BENCH_MISS=1)"; missed=$((missed + 1))
  elif [ "$1" = 1 ]; then echo "goal $2: met"
  else echo "goal $2: MISSED"; missed=$((missed + 1)); fi
}
verdict_exit() {
  if [ "$missed" -gt 0 ]; then echo "FAILED: $missed goal(s) missed" >&2; exit 1; fi
  exit 0
}
# `take_args USAGE MAX "$@"`: no flag (an argument starting with "-") and at most MAX
# arguments, else the reason and "usage: USAGE" on stderr and exit 2: a run with a wrong
# question is refused, never measured.
take_args() {
  local usage=$1 max=$2 arg
  shift 2
  if [ "$#" -gt "$max" ]; then echo "unknown argument: ${*:max+1:1}" >&2; echo "usage: $usage" >&2; exit 2; fi
  for arg in "$@"; do
    case $arg in -*) echo "unknown argument: $arg" >&2; echo "usage: $usage" >&2; exit 2 ;; esac
  done
}
# `take_count WHAT TEXT LEAST USAGE`: TEXT a whole number from LEAST to 10^9, else the reason
# and "usage: USAGE" on stderr and exit 2.
take_count() {
  if ! [[ $2 =~ ^[0-9]{1,10}$ ]] || [ "$((10#$2))" -lt "$3" ] || [ "$((10#$2))" -gt 1000000000 ]; then
    echo "$1 $2: a whole number of at least $3" >&2; echo "usage: $4" >&2; exit 2
  fi
}
