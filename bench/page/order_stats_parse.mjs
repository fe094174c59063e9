// Benchmark: the order-statistics page parsing 5,000 order lines against a workbook of
// 2,000 products, in headless Chromium against the real program. It reports the parse's
// wall time and the longest main-thread task seen (PerformanceObserver "longtask"); the
// page must never freeze, so no task may take 200 ms or more.
//
//   node bench/page/order_stats_parse.mjs        (after a build; uses build/src/quorin)
import { watchLongTasks, clearLongTasks, longTasks } from './env.mjs';
import { Verdict } from './verdict.mjs';
import path from 'node:path';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';

const { startProgram, launchChromium } = await import('../../tests/page/harness.mjs');
const XLSX = await import('../../web/node_modules/@e965/xlsx/xlsx.mjs');

const PRODUCTS = 2000;
const LINES = 5000;
const flavours = ['原味', '草莓', '蓝莓', '黄桃', '芒果', '香草', '巧克力', '红枣', '燕麦', '核桃'];
const kinds = ['酸奶', '牛奶', '乳酸菌', '奶酪', '奶粉'];
const names = Array.from({ length: PRODUCTS }, (_, i) => `${100 + (i % 400)}g${flavours[i % 10]}${kinds[Math.floor(i / 10) % 5]}${i}`);
const rows = [['序号', '物料名称', '产品简称', '备注', '东门店'], ...names.map((n, i) => [i + 1, n, n, '', ''])];
const wb = XLSX.utils.book_new();
XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet(rows), '产品');
const bytes = Array.from(XLSX.write(wb, { type: 'buffer', bookType: 'xlsx' }));
const units = ['箱', '件', '', '提'];
const order = Array.from({ length: LINES }, (_, i) =>
  i % 7 === 6 ? `不认识的东西 ${i % 9}` : `${names[(i * 37) % PRODUCTS]} ${1 + (i % 9)}${units[i % 4]}`,
).join('\n');

const verdict = new Verdict();
const appData = mkdtempSync(path.join(tmpdir(), 'quorin-bench-'));
const program = await startProgram({ appData, token: 'bench-token-0123456789abcdef0123' });
const browser = await launchChromium();
try {
  const page = await (await browser.newContext({ viewport: { width: 1440, height: 900 } })).newPage();
  page.setDefaultTimeout(120000);
  await page.addInitScript(watchLongTasks);
  await page.goto(`${program.origin}/order-stats/order-stats.html`);
  await page.locator('.product-cell').first().waitFor();
  await page.evaluate((b) => {
    const file = new File([new Uint8Array(b)], 'bench.xlsx');
    window.showOpenFilePicker = async () => [{ getFile: async () => file }];
  }, bytes);
  await page.getByRole('button', { name: '选择自己的表格' }).click();
  await page.locator('.product-cell').nth(PRODUCTS - 1).waitFor();
  const panel = page.locator('.panel').first();
  await panel.locator('.store-field input').fill('东门店');
  // set the text the way a paste does, without the input tool typing 70 kB
  await panel.locator('textarea').evaluate((el, text) => {
    el.value = text;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }, order);
  await clearLongTasks(page);
  const t0 = Date.now();
  await panel.getByRole('button', { name: '解析订单' }).click();
  await panel.locator('.result-card').waitFor();
  const wall = Date.now() - t0;
  const res = { ...(await longTasks(page)), counters: await page.locator('.counters').first().textContent() };
  console.log(JSON.stringify({ products: PRODUCTS, lines: LINES, wall_ms: wall, longest_task_ms: res.longest, counters: res.counters }));
  verdict.goal(res.longest < 200, 'no main-thread task of 200 ms or more during the parse');
} finally {
  await browser.close();
  await program.stop();
  rmSync(appData, { recursive: true, force: true });
}
process.exitCode = verdict.exitCode();
