// Replies through the headless door's shell object in the browser: read and parsed by its
// worker, a long list arrives whole and in order, and refusals arrive as before.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, writeSalesMaster } from './harness.mjs';

const HEADER = ['期间', '区域', '客户', '物料编码', '物料描述', '产品系列', '不含赠数量(EA)', '赠品数量(EA)', '净重(KG)', '含税收入', '税额', '不含税收入'];
// more rows than one slice, and not a whole number of slices
const ROWS = 1234;

let stack;
before(async () => {
  stack = await startStack({ fakes: false });
  const lines = Array.from({ length: ROWS }, (_, i) => [`2025-${String((i % 12) + 1).padStart(2, '0')}`, i % 3 ? '东区' : '', `客户<${i % 17}>`, `M-${i}`, `物料"${i}"`, '纯奶', i, i % 2, i * 2, i * 1.13, i * 0.13, i]);
  await writeSalesMaster(stack, HEADER, lines);
});
after(async () => {
  await stack?.stop();
});

test('a long reply arrives whole through the worker; an error still rejects with its text', async () => {
  const page = await stack.openPage();
  const direct = await stack.invoke('sales_read_master', {});
  assert.equal(direct.data.length, ROWS);
  const [viaPage, again] = await page.evaluate(() => Promise.all([window.__MV_SHELL__.invoke('sales_read_master', {}), window.__MV_SHELL__.invoke('db_get_all', {})]));
  assert.deepEqual(viaPage, direct);
  assert.deepEqual(again, await stack.invoke('db_get_all', {}));
  assert.ok(page.workers().some((w) => w.url().endsWith('/__mv/reply-reader.js')), 'the replies were read by the worker');

  const expected = await stack.invoke('no_such_command', {}).then(
    () => null,
    (e) => e.message,
  );
  assert.ok(expected);
  assert.equal(await page.evaluate(() => window.__MV_SHELL__.invoke('no_such_command', {}).then(() => null, (e) => e)), expected);
  assert.deepEqual(page.consoleErrors.filter((e) => !/favicon/.test(e)), []);
});

test('sums sent as columns cross from the worker as typed arrays of the same numbers and make the same rows', async () => {
  const { rowsOfCells } = await import('../../web/src/lib/sales.js');
  const ask = { periods: Array.from({ length: 12 }, (_, i) => `2025-${String(i + 1).padStart(2, '0')}`), by: ['material', 'region'], acrossMonths: true };
  const direct = await stack.invoke('sales_view_sums', ask);
  assert.equal(direct.ok, true);
  assert.equal(direct.cells.customer.length, ROWS, 'one cell per material and region of each dealer');
  const page = await stack.openPage();
  const columns = await page.evaluate(async (a) => {
    const r = await window.__MV_SHELL__.invoke('sales_view_sums', a);
    return Object.entries(r.cells).map(([k, v]) => [k, v.constructor.name, Array.from(v)]);
  }, ask);
  const viaPage = {};
  for (const [k, kind, values] of columns) {
    assert.equal(kind, k === 'texts' ? 'Array' : 'Float64Array', k);
    assert.deepEqual(values, direct.cells[k], k);
    viaPage[k] = k === 'texts' ? values : Float64Array.from(values);
  }
  assert.deepEqual(Object.keys(viaPage).sort(), Object.keys(direct.cells).sort());
  const rows = rowsOfCells(viaPage);
  assert.deepEqual(rows, rowsOfCells(direct.cells));
  // names with quotes and brackets come back as stored; no row lacks a text
  assert.ok(rows.some((r) => r.customer === '客户<5>' && r.materialName === '物料"5"' && r.region === '东区'));
  assert.ok(rows.every((r) => typeof r.customer === 'string' && typeof r.materialCode === 'string' && r.period === undefined));
  // every line in one cell: line i holds i EA
  assert.equal(rows.reduce((n, r) => n + r.qtyEA, 0), (ROWS * (ROWS - 1)) / 2);
  assert.deepEqual(page.consoleErrors.filter((e) => !/favicon/.test(e)), []);
});
