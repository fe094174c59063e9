// Views over the trial's crawled rows: the new-product tab rates a task as the weekly
// report does (revenue in 10,000 yuan over the target), and the customer detail follows
// its address when the dealer and the month change in place.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, signIn, addServerAccount, addTrialDealers, goTo } from './harness.mjs';
import { cellText } from '../../web/src/lib/report.js';
import { wan2 } from '../../web/src/lib/sales.js';

// A dozen accounts through the throttled portal client: minutes.
const CRAWL_WAIT = 400000;

let stack;
let page;
before(async () => {
  stack = await startStack({ trial: true, portal: true });
  await addServerAccount(stack, '13700000032', 'secret-32', '试用');
  await addTrialDealers(stack);
  page = await stack.openPage();
  await signIn(page, '13700000032', 'secret-32');
  await page.locator('.cv-message', { hasText: /^抓取完成：/ }).waitFor({ timeout: CRAWL_WAIT });
  // The trial's dealer with the changed password is refused: the warning that names it
  // opens once the crawl and the load after it are over.
  const warning = page.getByRole('alertdialog', { name: '客户凭证异常' });
  await warning.waitFor();
  await warning.getByRole('button', { name: '知道了' }).click();
  await warning.waitFor({ state: 'detached' });
});
after(async () => {
  await stack?.stop();
});

// The month with most rows, and per dealer there its revenue, pieces and best material.
function busiestMonth() {
  const [[period]] = stack.sql('SELECT period FROM sales GROUP BY period ORDER BY COUNT(*) DESC, period DESC LIMIT 1');
  const pairs = stack.sql(
    `SELECT customer, materialName, SUM(netRevenue), SUM(qtyEA) FROM sales WHERE period = ? AND customer != '' AND materialName != ''
     GROUP BY customer, materialName HAVING SUM(netRevenue) > 0 ORDER BY SUM(netRevenue) DESC`, [period]);
  return { period, pairs };
}

test('新品达成 rates a task by revenue over its target in 万元, as the weekly report does', async () => {
  const { period, pairs } = busiestMonth();
  // Two tasks of different customers and materials; targets near what they sold, in 万元.
  const [a, b] = [pairs[0], pairs.find((p) => p[0] !== pairs[0][0] && p[1] !== pairs[0][1])];
  const tasks = [
    { material: a[1], customer: a[0], target: Math.round(a[2] / 10000 * 1.2 * 10) / 10 },
    { material: b[1], customer: b[0], target: Math.round(b[2] / 10000 * 0.9 * 10) / 10 },
  ];
  const saved = await stack.invoke('task_group_save', {
    payload: { name: '新品对照', period, items: tasks.map((t) => ({ material: t.material, label: '', customers: [{ customer: t.customer, target: t.target }] })) },
  });
  assert.equal(saved.ok, true, JSON.stringify(saved));

  const report = await stack.invoke('report_get_weekly_data', { period, config: null, pluginId: null });
  const sheet = report.sheets.find((s) => s.source === 'newproduct');
  const rateKind = sheet.columns.find((c) => c.key === 'rate').kind;

  await goTo(page, '/analytics');
  await page.locator('.analytics-tabs').waitFor();
  await page.locator('.sel-period').selectOption(period);
  await page.getByRole('tab', { name: '新品达成', exact: true }).click();
  await page.locator('.tg-summary', { hasText: '新品对照' }).click();
  for (const [t, sold] of [[tasks[0], a], [tasks[1], b]]) {
    const row = page.locator('.tg-card', { has: page.locator('.tg-material', { hasText: t.material }) })
      .locator('tbody tr', { has: page.locator('.tg-customer', { hasText: t.customer }) });
    const reported = sheet.rows.find((r) => r.material === t.material && r.customer === t.customer);
    const rate = row.locator('.tg-rate');
    // The tab asks for its sums by material when it opens: wait for them to stand.
    await row.locator('.tg-rate', { hasText: cellText(reported.rate, rateKind) }).waitFor({ timeout: 60000 }).catch(() => {});
    assert.equal(await rate.innerText(), cellText(reported.rate, rateKind), `${t.customer} · ${t.material}`);
    assert.equal(await rate.getAttribute('title'), `不含税收入 ${wan2(sold[2])} 万元`);
    assert.equal(await row.locator('.tg-achieved').innerText(), String(sold[3]), 'the quantity stays in 达成(EA)');
  }
  await stack.screenshot(page, 'trial-newproduct-rate');
  assert.deepEqual(page.consoleErrors, []);
});

test('客户详情 follows its address when the dealer and the month change in place', async () => {
  const months = stack.sql(
    `SELECT customer, period, SUM(netRevenue) FROM sales WHERE customer != '' GROUP BY customer, period ORDER BY SUM(netRevenue) DESC`);
  const first = months[0];
  const second = months.find((m) => m[0] !== first[0] && m[1] !== first[1]);
  const address = ([customer, p]) => `/customers/${encodeURIComponent(customer)}?y=${p.slice(0, 4)}&m=${p.slice(5, 7)}`;
  const shows = async ([customer, p, revenue]) => {
    await page.locator('.dv-name', { hasText: customer }).waitFor();
    const figure = page.locator('.dv-figure', { hasText: '不含税收入' }).locator('b');
    await figure.filter({ hasText: wan2(revenue) }).waitFor();
    assert.equal(await page.locator('.dv-head select').nth(1).inputValue(), p.slice(5, 7));
    assert.equal(await page.locator('.dv-total td').nth(3).innerText(), wan2(revenue));
  };
  await goTo(page, address(first));
  await shows(first);
  await goTo(page, address(second)); // the same view, its address changed in place
  await shows(second);
  await stack.screenshot(page, 'trial-detail-in-place');
  // And back through the history.
  await page.goBack();
  await shows(first);
  assert.deepEqual(page.consoleErrors, []);
});
