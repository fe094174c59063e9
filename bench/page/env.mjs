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
