# What a shell benchmark ends with, as the C++ ones end (verdict.hpp): `goal MET WHAT` prints
# "goal WHAT: met" or "goal WHAT: MISSED" and counts a miss; `verdict_exit` exits non-zero
# when any goal was missed. QUORIN_BENCH_MISS=1 counts every goal as missed, to see that a
# run whose goal is missed fails. Sourced, not run.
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
