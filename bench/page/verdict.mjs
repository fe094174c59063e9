// What a page benchmark ends with, as the C++ benchmarks end (bench/support/verdict.hpp):
// a side that failed or a goal that was missed sets a non-zero exit code, so a figure
// printed beside a failure is never taken for a result. QUORIN_BENCH_MISS=1 in the
// environment counts every goal as missed, to see that a run whose goal is missed fails.
export class Verdict {
  #failures = 0;
  #missed = 0;

  // A side that did not do its work: the run's figures do not count.
  fail(text) {
    console.error(`FAILED: ${text}`);
    this.#failures++;
  }

  // Prints "goal <what>: met" or "goal <what>: MISSED"; a missed goal fails the run.
  goal(met, what) {
    const forced = process.env.QUORIN_BENCH_MISS === '1';
    console.log(`goal ${what}: ${forced ? 'MISSED (QUORIN_BENCH_MISS=1)' : met ? 'met' : 'MISSED'}`);
    if (forced || !met) this.#missed++;
    return met && !forced;
  }

  // 0 when every side ran and every goal was met; 1 otherwise, with the reason on stderr.
  exitCode() {
    if (this.#failures) console.error(`FAILED: ${this.#failures} side(s) failed; the figures above do not count`);
    if (this.#missed) console.error(`FAILED: ${this.#missed} goal(s) missed`);
    return this.#failures || this.#missed ? 1 : 0;
  }
}
