// With the portal down, "🔄 重新抓取最新数据" says that the update failed, with the first
// reason, instead of "更新完成" with zero counts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, signIn, addServerAccount, fetchOnce } from './harness.mjs';

const CUSTOMER = '菏泽鲜达商贸有限公司';
let stack;
before(async () => {
  stack = await startStack({ portal: true });
  await addServerAccount(stack, '13700000033', 'secret-33', '停机');
  const added = await stack.invoke('db_add', { payload: { name: CUSTOMER, account: 'kd1001', credential: 'pass1001', district: '东区' } });
  assert.equal(added.ok, true, JSON.stringify(added));
  const run = await stack.invoke('crawler_run_period', { payload: { months: [{ y: '2025', mo: '09' }], force: true } });
  assert.equal(run.ok, true, JSON.stringify(run));
});
after(async () => {
  await stack?.stop();
});

test('a re-crawl with the portal down reads as a failure', async () => {
  const page = await stack.openPage();
  await signIn(page, '13700000033', 'secret-33');
  await page.locator('.cust-row', { hasText: CUSTOMER }).waitFor();
  // Every page of the portal answers 503 from now on, saved sessions included.
  for (const p of ['entry', 'login', 'enter', 'index', 'main', 'sales', 'invoice']) {
    const res = await fetchOnce(`${stack.fakes.url}/__fake/portal/faults`, { method: 'POST', body: JSON.stringify({ page: p, kind: '503', times: 100000 }) });
    assert.equal(res.status, 200);
  }
  const button = page.locator('.cv-actions button').nth(0);
  await button.click();
  await button.filter({ hasText: '🔄 重新抓取最新数据' }).and(page.locator(':enabled')).waitFor({ timeout: 300000 });
  const message = page.locator('.cv-message');
  await message.filter({ hasText: new RegExp(`^更新失败：${CUSTOMER}：`) }).waitFor();
  assert.equal(await page.getByText('更新完成').count(), 0);
  assert.match(await message.getAttribute('class'), /cv-message-failed/);
  // The crawl's overlay and the reload's that follows it may both be up for a moment.
  await page.waitForFunction(() => document.querySelectorAll('.waiting-overlay').length === 0);
  await stack.screenshot(page, 'portal-down-recrawl');
});
