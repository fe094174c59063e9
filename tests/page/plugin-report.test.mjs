// A plugin from the market over stored sales, through the real program and the fake
// server: installed, run for the weekly report, exported to a path, and the workbook read
// back by LibreOffice with the same figures as the preview.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { startStack } from './harness.mjs';
import { cellText, previewLines } from '../../web/src/lib/report.js';

let stack;
before(async () => {
  stack = await startStack();
});
after(async () => {
  await stack?.stop();
});

// Sales rows as the crawl stores them, written straight into the program's database.
function seedSales(dbPath) {
  const rows = [
    ['2025-06', '华东', '甲商贸', 1234567.0, 10],
    ['2025-06', '华东', '乙超市', 456789.5, 4],
    ['2025-06', '华南', '丙配送', 98765.0, 2],
    ['2025-06', null, '丁批发', 5000.0, 1],
    ['2025-05', '华东', '甲商贸', 1000000.0, 8],
  ];
  const script = `
import json, sqlite3, sys
con = sqlite3.connect(sys.argv[1], timeout=10)
for p, region, customer, revenue, qty in json.loads(sys.argv[2]):
    con.execute("INSERT INTO sales (period, region, customer, owner, materialCode, materialName, qtyEA, qtyGiftEA,"
                " qtyNetWeight, taxableRevenue, tax, netRevenue, productSeries, productCategory, productSubcategory)"
                " VALUES (?, ?, ?, '王', 'M1', '纯牛奶', ?, 0, 1, ?, 0, ?, '常温', '奶', '白奶')",
                (p, region, customer, qty, revenue, revenue))
con.execute("INSERT INTO sales_plan (period, customer, task, target) VALUES ('2025-06', '甲商贸', 150, 160)")
con.commit()
`;
  execFileSync('/usr/bin/python3', ['-c', script, dbPath, JSON.stringify(rows)]);
}

// The first worksheet of a workbook as LibreOffice reads it, one array of cells per line.
function libreOfficeCells(xlsx, outDir) {
  // The converter's own start-up takes minutes on a busy machine; a limit it outlasts is
  // named as the converter's, not taken for a fault of the workbook.
  const limit = 900000;
  try {
    execFileSync('soffice', [`-env:UserInstallation=file://${outDir}/lo-profile`, '--headless', '--convert-to', 'csv:Text - txt - csv (StarCalc):44,34,76,1',
      '--outdir', outDir, xlsx], { stdio: 'ignore', timeout: limit });
  } catch (e) {
    if (e.code === 'ETIMEDOUT' || e.signal === 'SIGTERM') throw new Error(`LibreOffice (the outside converter) did not convert ${path.basename(xlsx)} within ${limit / 60000} minutes; the workbook itself was written`);
    throw e;
  }
  const csv = readFileSync(path.join(outDir, path.basename(xlsx).replace(/\.xlsx$/, '.csv')), 'utf8');
  return csv.split(/\r?\n/).filter((l) => l.length).map((line) => {
    const cells = [];
    const re = /("(?:[^"]|"")*"|[^,]*)(,|$)/g;
    let m;
    while ((m = re.exec(line)) && m[0] !== '') {
      cells.push(m[1].startsWith('"') ? m[1].slice(1, -1).replace(/""/g, '"') : m[1]);
      if (m[2] === '') break;
    }
    return cells;
  });
}

// A cell as the workbook shows it against the preview's text: group separators dropped, an
// empty cell standing for the preview's "—".
const asShown = (text) => String(text).replace(/,/g, '') || '—';

const numberOf = (text) => {
  const t = String(text).replace(/,/g, '').trim();
  if (t.endsWith('%')) return Number(t.slice(0, -1)) / 100;
  return t === '' ? NaN : Number(t);
};

// Every command runs first; LibreOffice, slow under load, reads the workbooks afterwards,
// so no request waits on a connection the program has long since closed as idle.
test('a market plugin and the built-in report export what they preview', async () => {
  seedSales(path.join(stack.appData, 'morvanta', 'customers.db'));

  const market = await stack.invoke('plugin_list_market', {});
  assert.equal(market.ok, true, JSON.stringify(market));
  const entry = market.list.find((e) => e.id === 'region-summary');
  assert.ok(entry, 'the market lists the region plugin');

  const installed = await stack.invoke('plugin_download_market', { id: entry.id, ver: entry.version });
  assert.deepEqual(installed, { ok: true, plugin: { id: 'region-summary', name: '区域汇总', version: '1.1.0' } });
  const list = await stack.invoke('plugin_list', {});
  assert.deepEqual(list.list.map((p) => [p.id, p.enabled]), [['region-summary', 1]]);

  const preview = await stack.invoke('report_get_weekly_data', { period: '2025-06', config: null, pluginId: entry.id });
  assert.equal(preview.ok, true, JSON.stringify(preview));
  assert.equal(preview.plugin, true);
  const sheet = preview.sheets[0];
  assert.deepEqual(sheet.rows.map((r) => r.region), ['华东', '华南', '']);
  assert.equal(preview.reachCount, 3);

  const outDir = path.join(stack.root, 'exports');
  mkdirSync(outDir, { recursive: true });
  const exported = await stack.invoke('report_export_weekly', {
    period: '2025-06', outPath: path.join(outDir, 'weekly.xls'), config: null, pluginId: entry.id,
  });
  assert.deepEqual(exported, { ok: true, path: path.join(outDir, 'weekly.xls.xlsx'), alt: false, plugin: true, rowCount: 3 });

  const builtin = await stack.invoke('report_get_weekly_data', { period: '2025-06', config: null, pluginId: null });
  assert.equal(builtin.ok, true);
  const customerSheet = builtin.sheets[0];
  assert.equal(customerSheet.rows.length, 4);
  const builtinDir = path.join(stack.root, 'builtin');
  mkdirSync(builtinDir, { recursive: true });
  const builtinExport = await stack.invoke('report_export_weekly', {
    period: '2025-06', outPath: path.join(builtinDir, 'report.xlsx'), config: null, pluginId: '',
  });
  assert.equal(builtinExport.ok, true, JSON.stringify(builtinExport));

  const cells = libreOfficeCells(exported.path, outDir);
  for (const row of sheet.rows) {
    // a row without a region reads "—", as the preview shows it
    const line = cells.find((c) => c[0] === (row.region || '—') && c.length >= 3 && !Number.isNaN(numberOf(c[1])));
    assert.ok(line, `a line for region "${row.region}" in ${JSON.stringify(cells)}`);
    assert.ok(Math.abs(numberOf(line[1]) - row.total) < 0.005, `${line[1]} vs ${row.total}`);
    assert.equal(numberOf(line[2]), row.customers);
  }

  // The total line the preview draws is the workbook's, cell for cell.
  const totalOf = (spec) => previewLines(spec).find((l) => l.type === 'total').cells.map((c) => asShown(c.text));
  const workbookTotal = (grid) => grid.find((c) => c.includes('合计'));
  assert.ok(sheet.totalRow && typeof sheet.totalRow === 'object', JSON.stringify(sheet.totalRow));
  assert.deepEqual(workbookTotal(cells).slice(0, sheet.columns.length).map(asShown), totalOf(sheet));

  const builtinCells = libreOfficeCells(builtinExport.path, builtinDir);
  assert.deepEqual(workbookTotal(builtinCells).slice(0, customerSheet.columns.length).map(asShown), totalOf(customerSheet));
  const keyColumn = customerSheet.columns.findIndex((c) => c.key === 'dealer');
  assert.ok(keyColumn >= 0);
  for (const row of customerSheet.rows) {
    const line = builtinCells.find((c) => c[keyColumn] === row.dealer);
    assert.ok(line, `a line for ${row.dealer} in ${JSON.stringify(builtinCells)}`);
    // Every cell shows the preview's text: percents with one decimal, amounts with two.
    customerSheet.columns.forEach((col, i) => {
      assert.equal(asShown(line[i]), asShown(cellText(row[col.key], col.kind, col.key)), `${row.dealer} ${col.key}`);
    });
  }
});
