// Benchmark: the AI view showing a full-size table answer (5,000 rows × 30 columns, the
// most a model-written query returns), in headless Chromium against the real program in
// mock mode with the answer scripted in place of the model's. It reports the longest
// main-thread task (PerformanceObserver "longtask") of the first display and of each
// return to the view, and of scrolling the table to its end: none may take 200 ms or more,
// or the page freezes in the user's hands.
//
//   node bench/page/ai_table_render.mjs       (after a build; uses build/src/quorin)
import { watchLongTasks, median, clearLongTasks, longTasks } from './env.mjs';
import { Verdict } from './verdict.mjs';

const { startStack, addServerAccount, signIn, goTo, sendsCommand } = await import('../../tests/page/harness.mjs');

const ROWS = 5000;
const COLUMNS = Array.from({ length: 30 }, (_, c) => (c === 0 ? 'customer' : `metric_${c}`));
const rows = Array.from({ length: ROWS }, (_, r) =>
  Object.fromEntries(COLUMNS.map((col, c) => [col, c === 0 ? `潍坊鲜达商贸有限公司${r}` : c % 4 ? (r * 37 + c) / 7 : r * c])));
const reply = JSON.stringify({ r: { ok: true, data: { summary: `共 ${ROWS} 行（仅显示前 5000 行）`, sql: 'SELECT * FROM sales', columns: COLUMNS, rows, truncated: true } } });
const RETURNS = 5;
const GOAL_MS = 200;

const v = new Verdict();
const stack = await startStack({ programEnv: { AI_DEV_MOCK: '1' } });
try {
  await addServerAccount(stack, '13700000010', 'bench-secret-10', '分析');
  const context = await stack.browser.newContext({ viewport: { width: 1440, height: 900 }, locale: 'zh-CN' });
  await context.addInitScript(watchLongTasks);
  const page = await context.newPage();
  page.setDefaultTimeout(300000);
  await page.route('**/__mv/invoke', (route) =>
    sendsCommand(route.request(), 'ai_ask') ? route.fulfill({ status: 200, contentType: 'application/json', body: reply }) : route.continue());
  await page.goto(stack.program.pageUrl);
  await signIn(page, '13700000010', 'bench-secret-10');
  await goTo(page, '/ai');
  await page.locator('.ai-view').waitFor();

  const clear = () => clearLongTasks(page);
  // Shown: the table's rows, once the page is idle again, with every task that ended.
  const shown = async (entry, t0) => {
    await page.locator('.ai-table tr.ai-row').first().waitFor();
    const wall = Date.now() - t0;
    const r = { ...(await longTasks(page)), drawn: await page.locator('.ai-table tr.ai-row').count() };
    const run = { entry, wall_ms: wall, longest_task_ms: Math.round(r.longest), long_tasks: r.tasks, rows_drawn: r.drawn };
    console.log(JSON.stringify(run));
    return run;
  };

  await clear();
  const box = page.locator('.ai-input textarea');
  await box.fill('全部明细');
  let t = Date.now();
  await box.press('Enter');
  const runs = [await shown('first display', t)];
  for (let i = 0; i < RETURNS; i += 1) {
    await goTo(page, '/settings');
    await page.locator('.ai-view').waitFor({ state: 'detached' });
    await longTasks(page); // the leaving's own tasks, over before the clear
    await clear();
    t = Date.now();
    await goTo(page, '/ai');
    runs.push(await shown(`return ${i + 1}`, t));
  }
  // Scrolled to the end in steps, as a reader's wheel would.
  await clear();
  t = Date.now();
  await page.locator('.ai-table-wrap').evaluate(async (el) => {
    for (let top = 0; top < el.scrollHeight; top += 2000) {
      el.scrollTop = top;
      await new Promise((r) => requestAnimationFrame(() => r()));
    }
  });
  await page.locator('.ai-table tr.ai-row td', { hasText: `潍坊鲜达商贸有限公司${ROWS - 1}` }).first().waitFor();
  runs.push(await shown('scrolled to the end', t));

  if (runs.some((r) => r.rows_drawn === 0 || r.rows_drawn >= ROWS)) v.fail('the table was not drawn as rows in view');
  const longest = runs.map((r) => r.longest_task_ms);
  console.log(JSON.stringify({ longest_task_ms: { best: Math.min(...longest), median: median(longest), worst: Math.max(...longest) } }));
  v.goal(Math.max(...longest) < GOAL_MS, `every main-thread task under ${GOAL_MS} ms (worst ${Math.max(...longest)} ms)`);
} catch (e) {
  v.fail(e.stack || String(e));
} finally {
  await stack.stop();
}
process.exitCode = v.exitCode();
