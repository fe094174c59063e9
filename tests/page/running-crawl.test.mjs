// 客户数据 opened while the scheduler's own crawl runs, through the real page with the
// scheduler on: the view says a crawl runs, and when it ends reads its figures again by
// itself, so what it read half-way does not stand.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, signIn, addServerAccount, addDealers, fetchOnce, monthsBack } from './harness.mjs';

const DEALER = { name: '菏泽鲜达商贸有限公司', account: 'kd1001', credential: 'pass1001', district: '东区' };

// The program's local hour set to noon, whatever the hour here: the morning slot has been
// missed today, so the start-up pass makes it up 20 seconds after start.
function noonZone() {
  const offset = 12 - new Date().getUTCHours();
  return `QZT${offset > 0 ? '-' : '+'}${Math.abs(offset)}`;
}

let stack;
after(async () => {
  await stack?.stop();
});

async function waitFor(check, ms, what) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`timed out waiting for ${what}\n${stack.logs()}`);
}

test('a view opened during the scheduler’s crawl says so and reads its figures again when it ends', async () => {
  stack = await startStack({ portal: true, programEnv: { QUORIN_SCHEDULER: '', TZ: noonZone() } });
  const portal = (route, body) =>
    fetchOnce(`${stack.fakes.url}/__fake/portal/${route}`, body && { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  // The crawl's first sales page waits until the test lets it answer.
  assert.equal((await portal('faults', { page: 'sales', kind: 'hold' })).status, 200);
  await addServerAccount(stack, '13700000091', 'secret-91', '销售');
  await addDealers(stack, [DEALER]);
  // A read logged before: the view opens on an empty store without starting a crawl of its own.
  stack.sql("INSERT INTO fetch_log (customer, period, kind, status, reason, written_at, stored_at) VALUES (?, ?, 'sale', 'fail', '门户维护', ?, NULL)", [
    DEALER.name,
    monthsBack(6).label,
    `${monthsBack(5).label}-02 08:00:00+08:00`,
  ]);
  const held = async () => (await (await portal('held')).json()).held > 0;
  await waitFor(held, 60000, 'the scheduler’s crawl to reach the portal');

  const page = await stack.openPage();
  await signIn(page, '13700000091', 'secret-91');
  const line = page.locator('.cv-other-crawl');
  await line.waitFor({ timeout: 10000 });
  assert.match(await line.innerText(), /^正在抓取数据.*完成后将自动刷新$/);
  assert.equal(await page.locator('tr.cust-row').count(), 0, 'nothing was stored yet');

  assert.equal((await portal('release', {})).status, 200);
  // The crawl stores the month and ends; the view reads again without being asked.
  await page.locator(`tr.cust-row[aria-label="${DEALER.name}"]`).waitFor({ timeout: 30000 });
  await line.waitFor({ state: 'detached', timeout: 5000 });
  assert.deepEqual(page.consoleErrors.filter((e) => !/favicon/.test(e)), []);
});
