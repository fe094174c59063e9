"""What a Python benchmark ends with, as the C++ ones (verdict.hpp) and the shell ones
(verdict.sh) end: goal() prints "goal WHAT: met" or "goal WHAT: MISSED", and a missed goal
fails the run. QUORIN_BENCH_MISS=1 counts every goal as missed, to see that a run whose goal
is missed fails. Imported, not run."""
import os


def goal(met, what):
    """Prints the goal's line; whether it counts as met."""
    forced = os.environ.get("QUORIN_BENCH_MISS") == "1"
    print(f"goal {what}: {'MISSED (QUORIN_BENCH_MISS=1)' if forced else 'met' if met else 'MISSED'}")
    return bool(met) and not forced
