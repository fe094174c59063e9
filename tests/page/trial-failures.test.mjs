// The trial's portal fails one month for every dealer and refuses one dealer's changed
// password. Through the real page: the refused account is named, the all-months pull runs
// behind a progress strip while the view stays usable, its result names the failing month
// and stays until closed, and the month after it compares with "抓取失败", not "无数据".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, signIn, addServerAccount, goTo, pullAllMonths, monthsBack } from './harness.mjs';

// A dozen accounts through the throttled portal client: minutes.
const CRAWL_WAIT = 400000;
// The trial fails the month five months before today's.
const FAILING = monthsBack(5);
const AFTER = monthsBack(4);
const CHANGED = '泰安岱宗副食品商行';

let stack;
let page;
let accounts;
before(async () => {
  stack = await startStack({ trial: true, portal: true });
  await addServerAccount(stack, '13700000031', 'secret-31', '试用');
  const res = await fetch(`${stack.fakes.url}/__fake/portal/accounts`);
  accounts = await res.json();
  assert.equal(accounts.length, 12);
  for (const a of accounts) {
    const added = await stack.invoke('db_add', { payload: { name: a.name, account: a.account, credential: a.password, district: a.region } });
    assert.equal(added.ok, true, JSON.stringify(added));
  }
  page = await stack.openPage();
});
after(async () => {
  await stack?.stop();
});

async function closeWarningNaming(name, shot = '') {
  const warning = page.getByRole('dialog', { name: '客户凭证异常' });
  await warning.waitFor({ timeout: CRAWL_WAIT });
  if (shot) await stack.screenshot(page, shot);
  assert.match(await warning.innerText(), new RegExp(`以下 1 个客户凭证登录失败[\\s\\S]*${name}[\\s\\S]*登录失败：账号或密码错误`));
  await warning.getByRole('button', { name: '知道了' }).click();
  await warning.waitFor({ state: 'detached' });
}

test('the first crawl names the refused account', async () => {
  await signIn(page, '13700000031', 'secret-31');
  await page.locator('.cv-message', { hasText: /^抓取完成：成功 11 个账号，新增 [1-9]\d* 行数据，失败 1 个$/ }).waitFor({ timeout: CRAWL_WAIT });
  await closeWarningNaming(CHANGED, 'trial-credential-warning');
});

test('the all-months pull shows its progress, leaves the view usable and names the failing month', async () => {
  await page.locator('.cust-row').first().waitFor();
  await page.locator('.ms-button', { hasText: '月份' }).click();
  await page.locator('.ms-option', { hasText: '全部' }).click();
  const ask = page.getByRole('dialog', { name: '拉取所有月份数据？' });
  await ask.getByRole('button', { name: '确认拉取' }).click();
  await ask.waitFor({ state: 'detached' });

  const strip = page.locator('.cv-strip');
  await strip.waitFor();
  assert.match(await strip.innerText(), /正在后台拉取全部月份/);
  // The progress arrives from the crawl's events.
  await strip.locator('span', { hasText: /^\d+\/\d+$/ }).waitFor({ timeout: 60000 });
  // Nothing covers the view: its buttons answer while the pull runs.
  assert.equal(await page.locator('.waiting-overlay').count(), 0);
  await page.getByRole('button', { name: '📦 数据存储位置' }).click();
  await page.locator('.cv-note', { hasText: '销售数据总表.xlsx' }).waitFor();
  await page.getByRole('button', { name: '📦 数据存储位置' }).click();
  await stack.screenshot(page, 'trial-all-months-progress');

  const result = page.locator('.cv-result');
  await result.waitFor({ timeout: CRAWL_WAIT });
  await closeWarningNaming(CHANGED);
  assert.match(await result.innerText(), new RegExp(`^全部月份拉取结束，以下月份抓取失败：${FAILING.label}（.*报表导出请求失败 HTTP 500）`));
  assert.equal(await strip.count(), 0);
  // It stays until closed.
  await new Promise((r) => setTimeout(r, 6000));
  assert.equal(await result.isVisible(), true);
  await stack.screenshot(page, 'trial-all-months-result');
  await result.getByRole('button', { name: '关闭' }).click();
  await result.waitFor({ state: 'detached' });

  const failed = stack.sql("SELECT COUNT(*) FROM fetch_log WHERE kind = 'sale' AND period = ? AND status = 'fail' AND reason = '报表导出请求失败 HTTP 500'", [FAILING.label]);
  assert.equal(failed[0][0], 11);
  assert.equal(stack.sql("SELECT COUNT(*) FROM fetch_log WHERE status = 'no_data'")[0][0], 0);
});

test('the month after the failing one compares with "抓取失败" and its reason', async () => {
  // The view shows the new months once it reads the workbook again.
  const refresh = page.locator('.cv-actions button').nth(1);
  await refresh.click();
  await refresh.filter({ hasText: '🔄 自动刷新' }).waitFor();
  await page.locator('.waiting-overlay').waitFor({ state: 'detached' });
  await page.locator('.ms-button', { hasText: '月份' }).click();
  await page.locator('.ms-option', { hasText: new RegExp(`^${AFTER.month}月$`) }).click();
  await page.keyboard.press('Escape');
  const row = page.locator('.cust-row').first();
  await row.waitFor();
  const prev = row.locator('td').nth(6);
  await prev.filter({ hasText: '抓取失败' }).waitFor();
  assert.equal(await prev.getAttribute('title'), `该客户上一月（${FAILING.label}）抓取失败：报表导出请求失败 HTTP 500`);
  assert.equal(await page.locator('.cust-row td', { hasText: '无数据' }).count(), 0);
  // The refused dealer could not read the selected month either: a failure, not "暂无本月数据".
  const refused = page.locator('.cust-row', { hasText: CHANGED }).locator('.no-data-tag');
  assert.equal(await refused.innerText(), '抓取失败');
  assert.equal(await refused.getAttribute('title'), `该客户所选期间（${AFTER.label}）抓取失败：登录失败：账号或密码错误`);
  await stack.screenshot(page, 'trial-failed-month');

  // The customer's detail says the same of its previous month.
  await row.click();
  const figure = page.locator('.dv-figure.dv-failed', { hasText: '上期' });
  await figure.waitFor();
  assert.equal(await figure.locator('b').innerText(), '抓取失败');
  assert.equal(await figure.getAttribute('title'), '报表导出请求失败 HTTP 500');
  await stack.screenshot(page, 'trial-failed-month-detail');
});

test('达成情况 shows the refused dealer\'s months as "抓取失败" with the reason', async () => {
  await goTo(page, '/analytics');
  const row = page.locator('.reach-table tbody tr', { hasText: CHANGED });
  await row.waitFor();
  for (const column of [4, 6]) {
    const cell = row.locator('td').nth(column);
    assert.equal(await cell.innerText(), '抓取失败');
    assert.equal(await cell.getAttribute('title'), '登录失败：账号或密码错误');
  }
  await page.locator('.waiting-overlay').waitFor({ state: 'detached' });
  await stack.screenshot(page, 'trial-refused-dealer-analytics');
});

test('with its password fixed, the next all-months pull brings the dealer every month it lacks', async () => {
  await goTo(page, '/credentials');
  const entry = page.locator('.cred-table tbody tr', { hasText: CHANGED });
  await entry.getByRole('button', { name: '编辑' }).click();
  await page.getByRole('dialog', { name: '编辑客户' }).waitFor();
  const changed = accounts.find((a) => a.name === CHANGED);
  await page.locator('form[data-form="customer"] input[name="credential"]').fill(changed.currentPassword);
  await page.getByRole('button', { name: '保存', exact: true }).click();
  await page.locator('.toast', { hasText: '保存成功' }).waitFor();
  await page.locator('.crawl-result', { hasText: /^抓取完成：成功 1 个，失败 0 个/ }).waitFor({ timeout: CRAWL_WAIT });

  const result = await pullAllMonths(page, CRAWL_WAIT);
  // The month the portal fails for everyone is still named; no dealer is refused now.
  assert.match(await result.innerText(), new RegExp(`^全部月份拉取结束，以下月份抓取失败：${FAILING.label}（.*报表导出请求失败 HTTP 500）。其余月份已拉取完成`));
  assert.equal(await page.getByRole('dialog', { name: '客户凭证异常' }).count(), 0);
  await stack.screenshot(page, 'trial-fixed-password-result');
  await result.getByRole('button', { name: '关闭' }).click();

  const periods = stack.sql('SELECT DISTINCT period FROM sales WHERE customer = ? ORDER BY period', [CHANGED]).map((r) => r[0]);
  const status = new Map(stack.sql("SELECT period, status FROM fetch_log WHERE customer = ? AND kind = 'sale'", [CHANGED]).map((r) => [r[0], r[1]]));
  for (let n = 1; n <= 11; n += 1) {
    const { label } = monthsBack(n);
    if (label === FAILING.label) {
      assert.equal(periods.includes(label), false);
      assert.equal(status.get(label), 'fail');
    } else {
      assert.ok(periods.includes(label), `${label} of ${periods.join(' ')}`);
      assert.equal(status.get(label), 'ok', label);
    }
  }

  // The failing month selected: every dealer, this one included, reads "抓取失败".
  const refresh = page.locator('.cv-actions button').nth(1);
  await refresh.click();
  await refresh.filter({ hasText: '🔄 自动刷新' }).waitFor();
  await page.locator('.waiting-overlay').waitFor({ state: 'detached' });
  await page.locator('.ms-button', { hasText: '月份' }).click();
  await page.locator('.ms-option', { hasText: new RegExp(`^${FAILING.month}月$`) }).click();
  await page.keyboard.press('Escape');
  const tag = page.locator('.cust-row', { hasText: CHANGED }).locator('.no-data-tag');
  await tag.filter({ hasText: '抓取失败' }).waitFor();
  assert.equal(await tag.getAttribute('title'), `该客户所选期间（${FAILING.label}）抓取失败：报表导出请求失败 HTTP 500`);
  assert.equal(await page.locator('.cust-row .no-data-tag', { hasText: '暂无本月数据' }).count(), 0);
  await stack.screenshot(page, 'trial-selected-failed-month');

  await page.locator('.cust-row', { hasText: CHANGED }).click();
  const empty = page.locator('.dv-empty');
  await empty.waitFor();
  assert.match(await empty.locator('.dv-empty-title').innerText(), new RegExp(`^${CHANGED} \\d+年${FAILING.month}月 抓取失败$`));
  assert.equal(await empty.getAttribute('title'), '报表导出请求失败 HTTP 500');
  await stack.screenshot(page, 'trial-selected-failed-month-detail');
});
