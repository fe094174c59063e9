// The built page (web/dist, written by the build before the tests run): both Vite builds
// keep every script under Vite's default size warning of 500 kB without raising it, and
// the order-statistics page's entry leaves the spreadsheet library to the chunks it loads
// when a workbook is needed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = process.env.QUORIN_SOURCE_DIR || join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const web = join(root, 'web');
const dist = join(web, 'dist');
// Vite warns about a chunk above this many bytes (its 500 kB, counted in thousands).
const WARNED_ABOVE = 500 * 1000;

const scriptsIn = (dir) => readdirSync(join(dist, dir)).filter((f) => f.endsWith('.js')).map((f) => join(dir, f));

test('both page builds keep the default chunk warning and every script stays under it', () => {
  for (const config of ['vite.config.js', 'vite.order-stats.config.js']) {
    assert.doesNotMatch(readFileSync(join(web, config), 'utf8'), /chunkSizeWarningLimit/, config);
  }
  const scripts = [...scriptsIn('assets'), ...scriptsIn('order-stats')];
  assert.ok(scripts.some((f) => f.startsWith('order-stats/')) && scripts.some((f) => f.startsWith('assets/')), JSON.stringify(scripts));
  const large = scripts.map((f) => [f, statSync(join(dist, f)).size]).filter(([, size]) => size > WARNED_ABOVE);
  assert.deepEqual(large, []);
});

test('the order-statistics page starts with its own entry only', () => {
  const html = readFileSync(join(dist, 'order-stats', 'order-stats.html'), 'utf8');
  const started = [...html.matchAll(/<(?:script|link)[^>]+(?:src|href)="([^"]+\.js)"/g)].map((m) => m[1]);
  assert.equal(started.length, 1, JSON.stringify(started));
  assert.match(started[0], /^\/order-stats\/order-stats-[\w-]+\.js$/);
  const entry = readFileSync(join(dist, started[0]), 'utf8');
  // The library's own banner and the code page tables are in the chunks loaded later.
  assert.ok(!entry.includes('SheetJS') && !entry.includes('cpexcel'), 'no spreadsheet library in the entry');
  assert.ok(statSync(join(dist, started[0])).size < 200 * 1000);
});
