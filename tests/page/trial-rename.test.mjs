// The trial through the real page: with the refused password fixed, an all-months pull, a
// dealer renamed with 编辑 and a pull again leave every dealer-month stored once, as the
// portal serves it, under the dealer's one name; the views show the renamed dealer once
// with its whole history and keep its plan.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, signIn, addServerAccount, addTrialDealers, goTo, pullAllMonths, monthsBack, fetchOnce } from './harness.mjs';

// A dozen accounts through the throttled portal client, two years of months: minutes.
const CRAWL_WAIT = 900000;
const CURRENT = monthsBack(0).label;
const FAILING = monthsBack(5).label; // the trial fails this month for every dealer
const CHANGED = '泰安岱宗副食品商行';

let stack;
let page;
let accounts;
let renamed; // the dealer renamed with 编辑: { account, from, to }
before(async () => {
  stack = await startStack({ trial: true, portal: true });
  await addServerAccount(stack, '13700000045', 'secret-45', '更名');
  accounts = await addTrialDealers(stack);
  const first = accounts.find((a) => a.name !== CHANGED);
  renamed = { account: first.account, from: first.name, to: `${first.name}（新）` };
  page = await stack.openPage();
});
after(async () => {
  await stack?.stop();
});

async function pullEveryMonth() {
  const result = await pullAllMonths(page, CRAWL_WAIT);
  assert.match(await result.innerText(), new RegExp(`^全部月份拉取结束，以下月份抓取失败：${FAILING}（.*报表导出请求失败 HTTP 500）。其余月份已拉取完成`));
  await result.getByRole('button', { name: '关闭' }).click();
}

// Every dealer-month stored as the portal serves it, under the register's names, and
// nothing under any other name.
async function expectEveryDealerMonthAsThePortal() {
  const names = new Map(stack.sql('SELECT account, name FROM customers').map((r) => [r[0], r[1]]));
  const periods = stack.sql('SELECT DISTINCT period FROM sales ORDER BY period').map((r) => r[0]);
  assert.ok(periods.length >= 11, periods.join(' '));
  assert.equal(periods.includes(FAILING), false);
  for (const a of accounts) {
    for (const period of periods) {
      const served = await (await fetchOnce(`${stack.fakes.url}/__fake/portal/sales?account=${a.account}&period=${period}`)).json();
      const stored = stack.sql('SELECT materialCode, CAST(qtyEA AS INTEGER) FROM sales WHERE customer = ? AND period = ? ORDER BY id', [names.get(a.account), period]);
      assert.deepEqual(stored.map((r) => `${r[0]}:${r[1]}`), served.map((l) => `${l.materialCode}:${l.qtyEA}`), `${names.get(a.account)} ${period}`);
    }
  }
  const strangers = stack.sql('SELECT DISTINCT customer FROM sales WHERE customer NOT IN (SELECT name FROM customers)');
  assert.deepEqual(strangers, []);
}

test('with the refused password fixed, the all-months pull stores every dealer-month as the portal serves it', async () => {
  await signIn(page, '13700000045', 'secret-45');
  await page.locator('.cv-message', { hasText: /^抓取完成：成功 11 个账号/ }).waitFor({ timeout: CRAWL_WAIT });
  const warning = page.getByRole('alertdialog', { name: '客户凭证异常' });
  await warning.waitFor();
  await warning.getByRole('button', { name: '知道了' }).click();

  await goTo(page, '/credentials');
  await page.locator('.cred-table tbody tr', { hasText: CHANGED }).getByRole('button', { name: '编辑' }).click();
  await page.getByRole('dialog', { name: '编辑客户' }).waitFor();
  await page.locator('form[data-form="customer"] input[name="credential"]').fill(accounts.find((a) => a.name === CHANGED).currentPassword);
  await page.getByRole('button', { name: '保存', exact: true }).click();
  await page.locator('.crawl-result', { hasText: /^账号测试完成：成功 1 个，失败 0 个/ }).waitFor({ timeout: CRAWL_WAIT });

  await pullEveryMonth();
  await expectEveryDealerMonthAsThePortal();
});

test('a dealer renamed with 编辑 keeps one history; the next pull reads none of its months again', async () => {
  const planned = await stack.invoke('plan_save', {
    payload: { period: CURRENT, dealers: [{ customer: renamed.from, task: 12.5, target: 15 }], products: [] },
  });
  assert.equal(planned.ok, true, JSON.stringify(planned));
  const before = stack.sql('SELECT COUNT(*) FROM sales WHERE customer = ?', [renamed.from])[0][0];

  await goTo(page, '/credentials');
  await page.locator('.cred-table tbody tr', { hasText: renamed.from }).getByRole('button', { name: '编辑' }).click();
  await page.getByRole('dialog', { name: '编辑客户' }).waitFor();
  await page.locator('form[data-form="customer"] input[name="name"]').fill(renamed.to);
  await page.getByRole('button', { name: '保存', exact: true }).click();
  await page.locator('.toast', { hasText: '保存成功' }).waitFor();
  for (const table of ['sales', 'fetch_log', 'sales_plan']) {
    assert.equal(stack.sql(`SELECT COUNT(*) FROM ${table} WHERE customer = ?`, [renamed.from])[0][0], 0, table);
  }
  assert.equal(stack.sql('SELECT COUNT(*) FROM sales WHERE customer = ?', [renamed.to])[0][0], before);

  const requests = async () => (await fetchOnce(`${stack.fakes.url}/__fake/portal/requests`)).json();
  const seen = (await requests()).length;
  await pullEveryMonth();
  const asked = (await requests()).slice(seen)
    .filter((r) => r.page === 'sales' && r.account === renamed.account)
    .map((r) => r.period);
  // The month the portal keeps failing is asked again, like every dealer's; no other.
  assert.deepEqual([...new Set(asked)].sort(), [FAILING, CURRENT].sort());
  await expectEveryDealerMonthAsThePortal();
  assert.equal(stack.sql('SELECT COUNT(*) FROM sales WHERE customer = ?', [renamed.from])[0][0], 0);
});

test('客户数据, 达成情况 and the plan view show the renamed dealer once, with its history and plan', async () => {
  const master = await stack.invoke('sales_read_master', {});
  assert.equal(master.ok, true);
  const rows = master.data.filter((r) => r.customer === renamed.to);
  assert.equal(rows.length, stack.sql('SELECT COUNT(*) FROM sales WHERE customer = ?', [renamed.to])[0][0]);
  assert.equal(new Set(rows.map((r) => r.period)).size, stack.sql('SELECT COUNT(DISTINCT period) FROM sales WHERE customer = ?', [renamed.to])[0][0]);
  assert.equal(master.data.filter((r) => r.customer === renamed.from).length, 0);

  await goTo(page, '/customers');
  const refresh = page.locator('.cv-actions button').nth(1);
  await refresh.click();
  await refresh.filter({ hasText: '🔄 自动刷新' }).waitFor();
  await page.locator('.waiting-overlay').waitFor({ state: 'detached' });
  await page.locator('.cust-row', { hasText: renamed.to }).waitFor();
  assert.equal(await page.locator('.cust-row', { hasText: renamed.to }).count(), 1);
  assert.equal(await page.locator('.cust-row', { hasText: renamed.from }).count(), 1); // its new name starts with the old
  await page.locator('.cust-row', { hasText: renamed.to }).scrollIntoViewIfNeeded();
  await stack.screenshot(page, 'trial-renamed-dealer-customers');

  await goTo(page, '/analytics');
  const reach = page.locator('.reach-table tbody tr', { hasText: renamed.to });
  await reach.waitFor();
  assert.equal(await page.locator('.reach-table tbody tr', { hasText: renamed.from }).count(), 1);
  assert.equal(await reach.locator('td').nth(2).innerText(), '12.5');
  assert.equal(await reach.locator('td').nth(3).innerText(), '15.0');
  await page.locator('.waiting-overlay').waitFor({ state: 'detached' });
  await stack.screenshot(page, 'trial-renamed-dealer-analytics');

  await goTo(page, '/plan');
  await page.locator('.plan-dealers tbody tr').first().waitFor();
  await page.locator('.plan-period').selectOption(CURRENT);
  const planned = page.locator('.plan-dealers tbody tr', { hasText: renamed.to });
  await planned.waitFor();
  assert.equal(await page.locator('.plan-dealers tbody tr', { hasText: renamed.from }).count(), 1);
  assert.notEqual(await planned.locator('.plan-actual').innerText(), '—');
  await stack.screenshot(page, 'trial-renamed-dealer-plan');
});
