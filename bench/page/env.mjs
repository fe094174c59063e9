// What the page benchmarks need before they load the browser test harness: the built
// program, the fakes, Debian's Chromium and the page's node_modules, unless the caller
// set them already.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import Module from 'node:module';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
process.env.QUORIN_SOURCE_DIR ??= root;
process.env.QUORIN_BIN ??= path.join(root, 'build/src/quorin');
process.env.QUORIN_FAKES_BIN ??= path.join(root, 'build/tests/fakes/quorin-fakes');
process.env.CHROMIUM ??= '/usr/bin/chromium';
process.env.NODE_PATH ??= path.join(root, 'web/node_modules');
// the harness loads playwright-core through NODE_PATH, which node reads at start
Module._initPaths();

// The longest main-thread task since the page last cleared it, kept in window.__longest;
// an init script, so it watches from the page's first moment.
export function watchLongTasks() {
  window.__longest = 0;
  window.__tasks = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      window.__longest = Math.max(window.__longest, e.duration);
      window.__tasks.push(Math.round(e.duration));
    }
  }).observe({ type: 'longtask', buffered: true });
}

export const median = (list) => {
  const s = [...list].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// What a page benchmark ends with, as bench/support/verdict.hpp's Verdict: a side that
// failed or a goal that was missed makes the run exit non-zero, so a figure printed
// beside a failure is never taken for a result. QUORIN_BENCH_MISS=1 counts every goal as
// missed, to see that a run whose goal is missed fails.
export function verdict() {
  let failures = 0;
  let missed = 0;
  return {
    fail(text) {
      console.error(`FAILED: ${text}`);
      failures += 1;
    },
    goal(met, what) {
      const forced = process.env.QUORIN_BENCH_MISS === '1';
      console.log(`goal ${what}: ${forced ? 'MISSED (QUORIN_BENCH_MISS=1)' : met ? 'met' : 'MISSED'}`);
      if (forced || !met) missed += 1;
      return met && !forced;
    },
    exitCode() {
      if (failures) console.error(`FAILED: ${failures} side(s) failed; the figures above do not count`);
      if (missed) console.error(`FAILED: ${missed} goal(s) missed`);
      return failures || missed ? 1 : 0;
    },
  };
}
