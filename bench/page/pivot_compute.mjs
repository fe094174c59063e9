// Benchmark: the pivot view's computation over 100,000 master rows in headless Chromium,
// against a single-pass reference measured in the same run: a bare Map grouping of the
// same rows by the same row fields with the same sums. The pivot also builds the tree,
// the subtotals and the "合计" line; it must take no more than twice the reference.
//
//   node bench/page/pivot_compute.mjs          (needs web/node_modules and /usr/bin/chromium)
import { root, median } from './env.mjs';
import { Verdict } from './verdict.mjs';
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { once } from 'node:events';

const { launchChromium } = await import('../../tests/page/harness.mjs');

// The page's own modules, served as they are in the source tree, on loopback only.
const mounts = { '/lib/': path.join(root, 'web/src/lib'), '/bench/': path.join(root, 'bench/page') };
const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname === '/') {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    return res.end('<!doctype html><meta charset="utf-8"><title>pivot</title>');
  }
  const mount = Object.keys(mounts).find((m) => url.pathname.startsWith(m));
  const file = mount && path.resolve(mounts[mount], url.pathname.slice(mount.length));
  if (!file || !file.startsWith(mounts[mount] + path.sep)) return res.writeHead(404).end();
  try {
    const text = await readFile(file);
    res.writeHead(200, { 'Content-Type': 'text/javascript; charset=utf-8' });
    res.end(text);
  } catch {
    res.writeHead(404).end();
  }
});
server.listen(0, '127.0.0.1');
await once(server, 'listening');

const CASES = [
  { name: 'region → customer', rowFields: ['region', 'customer'], valueFields: ['netRevenue', 'qtyEA'] },
  { name: 'region → customer → series → material', rowFields: ['region', 'customer', 'productSeries', 'material'], valueFields: ['netRevenue', 'taxableRevenue', 'qtyEA', 'qtyGiftEA', 'qtyNet'] },
];
const ROUNDS = 15;

const browser = await launchChromium();
const verdict = new Verdict();
try {
  const page = await (await browser.newContext()).newPage();
  page.setDefaultTimeout(300000);
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  for (const c of CASES) {
    const r = await page.evaluate(
      async ({ c, rounds }) => {
        const { pivotRows, ROW_FIELDS } = await import('/lib/pivot.js');
        const { masterRows } = await import('/bench/sales_rows.mjs');
        const rows = (window.__rows ??= masterRows());
        const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
        const keyOf = ROW_FIELDS.filter((f) => c.rowFields.includes(f.key)).map((f) => f.value);
        // one pass, one Map, one key per row, the same sums
        const reference = () => {
          const groups = new Map();
          for (const r of rows) {
            let key = keyOf[0](r);
            for (let i = 1; i < keyOf.length; i++) key += '\u0001' + keyOf[i](r);
            let s = groups.get(key);
            if (!s) groups.set(key, (s = { netRevenue: 0, taxableRevenue: 0, qtyEA: 0, qtyGiftEA: 0, qtyNet: 0 }));
            s.netRevenue += num(r.netRevenue);
            s.taxableRevenue += num(r.taxableRevenue);
            s.qtyEA += num(r.qtyEA);
            s.qtyGiftEA += num(r.qtyEA) + num(r.qtyGiftEA);
            s.qtyNet += num(r.qtyNetWeight);
          }
          return groups;
        };
        const pivot = () => pivotRows({ rows, rowFields: c.rowFields, valueFields: c.valueFields, comparisons: null, estimates: null, label: '' });
        const time = (fn) => {
          const t0 = performance.now();
          const out = fn();
          return [performance.now() - t0, out];
        };
        for (let i = 0; i < 3; i++) time(reference), time(pivot);
        const ref = [];
        const piv = [];
        let groups;
        let table;
        for (let i = 0; i < rounds; i++) {
          let t;
          [t, groups] = time(reference);
          ref.push(t);
          [t, table] = time(pivot);
          piv.push(t);
        }
        // the two must agree, or the comparison means nothing
        const total = table[table.length - 1].sums.netRevenue;
        let refTotal = 0;
        for (const s of groups.values()) refTotal += s.netRevenue;
        const leaves = table.filter((t) => !t.total && t.level === c.rowFields.length - 1).length;
        return { ref, piv, agree: Math.abs(total - refTotal) < 1e-6 * Math.abs(refTotal) && leaves === groups.size, groups: groups.size, lines: table.length };
      },
      { c, rounds: ROUNDS },
    );
    const out = {
      case: c.name,
      rows: 100000,
      groups: r.groups,
      table_lines: r.lines,
      reference_ms: { best: Math.min(...r.ref), median: median(r.ref) },
      pivot_ms: { best: Math.min(...r.piv), median: median(r.piv) },
      ratio_median: +(median(r.piv) / median(r.ref)).toFixed(2),
      ratio_best: +(Math.min(...r.piv) / Math.min(...r.ref)).toFixed(2),
    };
    console.log(JSON.stringify(out));
    if (!r.agree) verdict.fail(`${c.name}: the pivot and the reference disagree`);
    else verdict.goal(out.ratio_median <= 2, `${c.name}: the pivot within 2x the reference (median)`);
  }
} finally {
  await browser.close();
  server.close();
}
process.exitCode = verdict.exitCode();
