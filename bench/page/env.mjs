// What the page benchmarks need before they load the browser test harness: the built
// program, the fakes, Debian's Chromium and the page's node_modules, unless the caller
// set them already. Whatever the harness writes (pictures) goes to a temporary folder of
// the run's own, removed at its end, unless QUORIN_ARTIFACTS_DIR names one to keep.
import path from 'node:path';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { fileURLToPath } from 'node:url';
import Module from 'node:module';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
// The page benchmarks take no arguments: one given is refused with the usage line, never
// measured.
if (process.argv.length > 2) {
  console.error(`unknown argument: ${process.argv[2]}\nusage: node ${path.relative(root, process.argv[1])}`);
  process.exit(2);
}
process.env.QUORIN_SOURCE_DIR ??= root;
process.env.QUORIN_BIN ??= path.join(root, 'build/src/quorin');
process.env.QUORIN_FAKES_BIN ??= path.join(root, 'build/tests/fakes/quorin-fakes');
process.env.CHROMIUM ??= '/usr/bin/chromium';
process.env.NODE_PATH ??= path.join(root, 'web/node_modules');
if (!process.env.QUORIN_ARTIFACTS_DIR) {
  const artifacts = mkdtempSync(path.join(tmpdir(), 'quorin-bench-page-'));
  process.env.QUORIN_ARTIFACTS_DIR = artifacts;
  process.on('exit', () => rmSync(artifacts, { recursive: true, force: true }));
}
// the harness loads playwright-core through NODE_PATH, which node reads at start
Module._initPaths();

// The longest main-thread task since the page last cleared it, kept in window.__longest;
// an init script, so it watches from the page's first moment.
export function watchLongTasks() {
  window.__longest = 0;
  window.__tasks = [];
  const take = (entries) => {
    for (const e of entries) {
      window.__longest = Math.max(window.__longest, e.duration);
      window.__tasks.push(Math.round(e.duration));
    }
  };
  const observer = new PerformanceObserver((list) => take(list.getEntries()));
  observer.observe({ type: 'longtask', buffered: true });
  // The entries of tasks that ended but are not delivered yet, counted now.
  window.__takeLongTasks = () => take(observer.takeRecords());
}

// Forgets the long tasks seen so far, those that ended but were not delivered yet included.
export const clearLongTasks = (page) => page.evaluate(() => {
  window.__takeLongTasks();
  window.__longest = 0;
  window.__tasks = [];
});

// Once the page's main thread is idle (every task the last step started is over): the
// longest task since the last clear, and each task's length.
export async function longTasks(page) {
  await page.evaluate(() => new Promise((r) => requestIdleCallback(() => r())));
  return page.evaluate(() => {
    window.__takeLongTasks();
    return { longest: window.__longest, tasks: window.__tasks };
  });
}

export const median = (list) => {
  const s = [...list].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
