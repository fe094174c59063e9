// A new user's first look at the customer data: no crawl has run, so there is no sales
// master workbook yet. The view takes that for no data and starts the automatic first
// crawl, then shows what it stored, instead of reporting an unreadable workbook.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, signIn, addServerAccount } from './harness.mjs';

const CUSTOMER = '菏泽鲜达商贸有限公司';
// A dealer whose password the portal refuses: the first crawl's failure, not a lack of sales.
const REFUSED = '曹县乳品配送中心';
let stack;
before(async () => {
  stack = await startStack({ portal: true });
  await addServerAccount(stack, '13700000005', 'secret-5', '新人');
  const added = await stack.invoke('db_add', { payload: { name: CUSTOMER, account: 'kd1001', credential: 'pass1001', district: '东区' } });
  assert.equal(added.ok, true, JSON.stringify(added));
  const refused = await stack.invoke('db_add', { payload: { name: REFUSED, account: 'kd1002', credential: 'not-its-password', district: '东区' } });
  assert.equal(refused.ok, true, JSON.stringify(refused));
});
after(async () => {
  await stack?.stop();
});

test('before any crawl the customer data view crawls by itself and shows the rows', async () => {
  const before = await stack.invoke('sales_read_master', {});
  assert.equal(before.ok, true, JSON.stringify(before));
  assert.deepEqual(before.data, []);
  const page = await stack.openPage();
  const sent = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/__mv/invoke')) sent.push(JSON.parse(r.postData() || '{}').cmd);
  });
  await signIn(page, '13700000005', 'secret-5');
  await page.getByText(/^抓取完成：成功 1 个账号，新增 [1-9]\d* 行数据，失败 1 个/).waitFor({ timeout: 120000 });
  await page.locator('.cust-row', { hasText: CUSTOMER }).waitFor();
  // What the first crawl logged comes with what it stored: the refused dealer's month failed.
  const tag = page.locator('.cust-row', { hasText: REFUSED }).locator('.no-data-tag');
  await tag.waitFor();
  assert.equal(await tag.innerText(), '抓取失败');
  assert.match(await tag.getAttribute('title'), /抓取失败：/);
  assert.ok(sent.includes('crawler_auto_run'), sent.join(','));
  assert.equal(await page.getByText('本地数据表读取失败').count(), 0);
  const master = await stack.invoke('sales_read_master', {});
  assert.equal(master.ok, true);
  assert.ok(master.data.length > 0);
  await stack.screenshot(page, 'first-crawl');
});
