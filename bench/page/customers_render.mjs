// Benchmark: the customer-data view's first render over 100,000 master rows, in headless
// Chromium against the real program reading them from its sales master workbook, with
// 200 registered customers. It reports the time until the table and charts are shown and
// the longest main-thread task seen (PerformanceObserver "longtask"): the page must never
// freeze, so no task may take more than 200 ms.
//
//   node bench/page/customers_render.mjs       (after a build; uses build/src/quorin)
import { watchLongTasks, median, clearLongTasks, longTasks } from './env.mjs';
import { Verdict } from './verdict.mjs';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { customers, masterRows, masterWorkbook, MASTER_ROWS } from './sales_rows.mjs';

const { startStack, addServerAccount, signIn, goTo } = await import('../../tests/page/harness.mjs');
const XLSX = await import('../../web/node_modules/@e965/xlsx/xlsx.mjs');

const ENTRIES = 5;
const stack = await startStack();
const verdict = new Verdict();
try {
  await addServerAccount(stack, '13700000009', 'bench-secret-9', '销售');
  for (const c of customers) {
    const r = await stack.invoke('db_add', { payload: c });
    if (!r.ok) throw new Error(`db_add: ${JSON.stringify(r)}`);
  }
  const dir = path.join(stack.appData, 'morvanta');
  mkdirSync(dir, { recursive: true });
  writeFileSync(path.join(dir, '销售数据总表.xlsx'), masterWorkbook(XLSX, masterRows()));

  const context = await stack.browser.newContext({ viewport: { width: 1440, height: 900 }, locale: 'zh-CN' });
  await context.addInitScript(watchLongTasks);
  const page = await context.newPage();
  page.setDefaultTimeout(300000);
  await page.goto(stack.program.pageUrl);

  // Shown: the table, the figures and both charts; then, once the page is idle, every
  // task that ended.
  const shown = async (t0) => {
    await page.locator('.cust-table').waitFor();
    await page.locator('.donut-legend').waitFor();
    const wall = Date.now() - t0;
    const r = await longTasks(page);
    return { wall_ms: wall, longest_task_ms: Math.round(r.longest), long_tasks: r.tasks, customer_rows: await page.locator('.cust-row').count() };
  };
  const clear = () => clearLongTasks(page);

  // the first render, right after signing in
  await clear();
  const t0 = Date.now();
  await signIn(page, '13700000009', 'bench-secret-9');
  const first = await shown(t0);
  console.log(JSON.stringify({ rows: MASTER_ROWS, entry: 'after sign-in', ...first }));

  // the view entered again from another view: the rows read and figured afresh
  const runs = [first];
  for (let i = 0; i < ENTRIES; i++) {
    await goTo(page, '/settings');
    await longTasks(page); // the leaving's own tasks, over before the clear
    await clear();
    const t = Date.now();
    await goTo(page, '/customers');
    const r = await shown(t);
    console.log(JSON.stringify({ rows: MASTER_ROWS, entry: `again ${i + 1}`, ...r }));
    runs.push(r);
  }
  const longest = runs.map((r) => r.longest_task_ms);
  const walls = runs.map((r) => r.wall_ms);
  console.log(JSON.stringify({ longest_task_ms: { best: Math.min(...longest), median: median(longest), worst: Math.max(...longest) }, wall_ms: { best: Math.min(...walls), median: median(walls) } }));
  verdict.goal(Math.max(...longest) <= 200, 'no main-thread task over 200 ms (worst entry)');
} finally {
  await stack.stop();
}
process.exitCode = verdict.exitCode();
