// Views that read the sales master workbook show what was just changed without waiting
// for a crawl: regions filled by the settings' "一键修复" appear in the pivot at once, and
// a plan saved in the analytics view's own plan tab shows in its "达成情况".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, signIn, addServerAccount, goTo, recordDialogs, writeSalesMaster } from './harness.mjs';

const HEADER = ['期间', '区域', '客户', '物料编码', '物料描述', '产品系列', '不含赠数量(EA)', '赠品数量(EA)', '净重(KG)', '含税收入', '税额', '不含税收入', '含赠数量(EA)'];
const LINES = [
  ['2025-09', '甲超市', '100234', '纯牛奶', 30, 100000],
  ['2025-09', '乙商行', '100235', '酸牛奶', 5, 65000],
];

let stack;
let page;
let dialogs;
before(async () => {
  stack = await startStack();
  await addServerAccount(stack, '13700000032', 'secret-32', '区域');
  for (const [name, district] of [['甲超市', '东区'], ['乙商行', '西区']]) {
    const added = await stack.invoke('db_add', { payload: { name, account: `acc-${name}`, credential: 'pw', district } });
    assert.equal(added.ok, true, JSON.stringify(added));
  }
  // Rows crawled before the register had districts: no region in the table or the workbook.
  for (const [period, customer, code, name, qty, net] of LINES) {
    stack.sql(
      'INSERT INTO sales (period, region, customer, materialCode, materialName, productSeries, qtyEA, qtyGiftEA, qtyNetWeight, taxableRevenue, tax, netRevenue) VALUES (?, NULL, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?)',
      [period, customer, code, name, '纯奶', qty, qty * 2, net * 1.13, net * 0.13, net],
    );
  }
  await writeSalesMaster(stack, HEADER, LINES.map(([p, c, code, name, qty, net]) => [p, '', c, code, name, '纯奶', qty, 0, qty * 2, net * 1.13, net * 0.13, net, qty]));
  page = await stack.openPage();
  dialogs = recordDialogs(page);
  await signIn(page, '13700000032', 'secret-32');
});
after(async () => {
  await stack?.stop();
});

test('the pivot shows the regions right after "一键修复"', async () => {
  await goTo(page, '/pivot');
  await page.locator('.pv-table tbody td', { hasText: '未知区域' }).first().waitFor();

  await goTo(page, '/settings');
  await page.getByRole('button', { name: '立即体检' }).click();
  const fix = page.getByRole('button', { name: /^一键修复/ });
  await fix.click();
  const end = Date.now() + 30000;
  while (!dialogs.seen.some((t) => /修复/.test(t))) {
    if (Date.now() > end) throw new Error(`no fix summary; seen ${JSON.stringify(dialogs.seen)}`);
    await new Promise((r) => setTimeout(r, 50));
  }

  await goTo(page, '/pivot');
  await page.locator('.pv-table tbody td', { hasText: '东区' }).first().waitFor();
  await page.locator('.pv-table tbody td', { hasText: '西区' }).first().waitFor();
  assert.equal(await page.locator('.pv-table tbody td', { hasText: '未知区域' }).count(), 0);
  await stack.screenshot(page, 'pivot-after-region-fix');
});

test('"达成情况" shows a plan saved in the analytics view\'s own plan tab', async () => {
  await goTo(page, '/analytics');
  const tabs = page.locator('.analytics-tabs');
  await tabs.getByRole('tab', { name: '计划值维护' }).click();
  const row = page.locator('.plan-dealers tbody tr', { hasText: '甲超市' });
  await row.locator('.plan-task').fill('12.5');
  await row.locator('.plan-target').fill('15');
  const saved = page.waitForResponse((res) => res.url().includes('/__mv/invoke') && (res.request().postData() || '').includes('"plan_save"'));
  await page.locator('.plan-save').click();
  await saved;
  await page.locator('.plan-save:enabled').waitFor();

  await tabs.getByRole('tab', { name: '达成情况' }).click();
  const reach = page.locator('.reach-panel tr', { hasText: '甲超市' });
  await reach.first().waitFor();
  const cells = await reach.first().locator('td.num').allInnerTexts();
  assert.deepEqual(cells.slice(0, 2).map((t) => Number.parseFloat(t)), [12.5, 15]);
  await stack.screenshot(page, 'analytics-after-plan-save');
});
