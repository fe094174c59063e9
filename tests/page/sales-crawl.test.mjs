// The customer-data and pivot views after a real crawl of two months from the fake
// portal: the figures the page shows are the sums of the rows the crawl stored.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, signIn, addServerAccount } from './harness.mjs';

const CUSTOMER = '菏泽鲜达商贸有限公司';
let stack;
before(async () => {
  stack = await startStack({ portal: true });
  await addServerAccount(stack, '13700000003', 'secret-3', '抓取');
  const added = await stack.invoke('db_add', { payload: { name: CUSTOMER, account: 'kd1001', credential: 'pass1001', district: '东区' } });
  assert.equal(added.ok, true, JSON.stringify(added));
  const run = await stack.invoke('crawler_run_period', { payload: { months: [{ y: '2025', mo: '08' }, { y: '2025', mo: '09' }], force: true } });
  assert.equal(run.ok, true, JSON.stringify(run));
});
after(async () => {
  await stack?.stop();
});

const wan = (v) => {
  const x = v / 10000;
  if (x === 0) return '0.00';
  if (Number.isInteger(x)) return String(x);
  for (let d = 2; d <= 6; d += 1) if (/[1-9]/.test(x.toFixed(d).split('.')[1])) return x.toFixed(d);
  return x.toFixed(2);
};

test('after a crawl of two months the views show the stored figures', async () => {
  const master = await stack.invoke('sales_read_master', {});
  assert.equal(master.ok, true);
  const rows = master.data.filter((r) => r.customer === CUSTOMER);
  assert.ok(rows.some((r) => r.period === '2025-08') && rows.some((r) => r.period === '2025-09'), 'both months stored');
  const sum = (p, k) => rows.filter((r) => r.period === p).reduce((s, r) => s + (r[k] || 0), 0);

  const page = await stack.openPage();
  await signIn(page, '13700000003', 'secret-3');
  const row = page.locator('.cust-row', { hasText: CUSTOMER });
  await row.waitFor();
  // the latest month, compared with the month before it
  const cells = await row.locator('td').allInnerTexts();
  assert.deepEqual(cells.slice(1, 4), ['东区', CUSTOMER, wan(sum('2025-09', 'netRevenue'))]);
  assert.equal(cells[6], wan(sum('2025-08', 'netRevenue')));
  const rate = ((sum('2025-09', 'netRevenue') - sum('2025-08', 'netRevenue')) / sum('2025-08', 'netRevenue')) * 100;
  assert.equal(cells[8], `${rate >= 0 ? '+' : ''}${rate.toFixed(1)}%`);

  await page.evaluate(() => {
    window.location.hash = '#/pivot';
  });
  await page.locator('.pv-chip', { hasText: '月份' }).click();
  await page.locator('.ms-button', { hasText: '月份' }).click();
  await page.locator('.ms-option', { hasText: '8月' }).click();
  await page.keyboard.press('Escape');
  const total = page.locator('.pv-total td');
  await page.waitForFunction(() => document.querySelectorAll('.pv-table tbody tr').length >= 4);
  const totalCells = await total.allInnerTexts();
  assert.equal(totalCells[1], ((sum('2025-08', 'netRevenue') + sum('2025-09', 'netRevenue')) / 10000).toFixed(2));
  await stack.screenshot(page, 'pivot-after-crawl');
});
