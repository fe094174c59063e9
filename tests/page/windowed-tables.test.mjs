// Tables longer than the screen in the browser: 客户数据's dealer table, 达成情况's region
// tables and the 客户 + 物料 pivot over a store of hundreds of dealers put only about a
// screenful of rows in the page, scrolling brings the later ones, and the pivot's export
// and copy still hold every row.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, openSignedIn, addServerAccount, addDealers, writeSalesMaster, MASTER_HEADER, masterLine, goTo, stubDesktop } from './harness.mjs';

const DEALERS = 400;
const MATERIALS = ['纯牛奶250ml', '草莓酸奶', '高钙奶', '早餐奶', '巧克力奶', '低脂奶', '原味酸奶', '核桃奶'];
const dealer = (n) => `经销商${String(n).padStart(3, '0')}`;
// every dealer buys every material in 2025-10; dealer n's revenue grows with n, so the
// table's order (by revenue) puts dealer 400 first and dealer 1 last
const lines = [];
for (let n = 1; n <= DEALERS; n++)
  MATERIALS.forEach((m, i) => lines.push(masterLine('2025-10', n % 2 ? '东区' : '西区', dealer(n), m, i < 4 ? '纯奶' : '酸奶', 10 + i, 0, 1000 * n + i)));
// 400 dealers under 客户 and 8 materials under each, then 合计
const PIVOT_ROWS = DEALERS * (1 + MATERIALS.length) + 1;

let stack;
before(async () => {
  stack = await startStack();
  await addServerAccount(stack, '13700000002', 'secret-2', '销售');
  const list = [];
  for (let n = 1; n <= DEALERS; n++) list.push({ name: dealer(n), district: n % 2 ? '东区' : '西区', account: `acc${n}` });
  await addDealers(stack, list);
  await writeSalesMaster(stack, MASTER_HEADER, lines);
});
after(async () => {
  await stack?.stop();
});

const signedIn = () => openSignedIn(stack, '13700000002', 'secret-2');

test('客户数据 with 400 dealers: a screenful of rows in the page, the later ones on scrolling', async () => {
  const page = await signedIn();
  await page.locator('.cv-figure', { hasText: '客户数' }).locator('b', { hasText: String(DEALERS) }).waitFor();
  const rows = page.locator('.cust-table tbody tr.cust-row');
  await rows.first().waitFor();
  const first = await rows.count();
  assert.ok(first > 0 && first < 80, `rows in the page: ${first}`);
  // the first dealer on screen is the largest; the smallest is not in the page yet
  assert.match(await rows.first().innerText(), new RegExp(dealer(DEALERS)));
  assert.equal(await page.locator('.cust-table tbody tr', { hasText: dealer(1) }).count(), 0);
  // the page is as long as every row would make it: scrolled to its end, the last dealer shows
  await page.locator('.content').evaluate((el) => {
    el.scrollTop = el.scrollHeight;
  });
  await page.locator('.cust-table tbody tr.cust-row', { hasText: dealer(1) }).waitFor();
  const last = await rows.count();
  assert.ok(last < 80, `rows in the page after scrolling: ${last}`);
  await stack.screenshot(page, 'windowed-customers-end');
  await page.locator('.content').evaluate((el) => {
    el.scrollTop = 0;
  });
  await page.locator('.cust-table tbody tr.cust-row', { hasText: dealer(DEALERS) }).waitFor();
  await stack.screenshot(page, 'windowed-customers');
});

test('达成情况 with 200 dealers in each of two regions: a screenful of rows in the page, every dealer counted', async () => {
  const page = await signedIn();
  await goTo(page, '/analytics');
  await page.locator('.reach-table td.rate').first().waitFor();
  // each region's head counts and sums all its dealers, not the rows in the page
  const heads = await page.locator('.group-sum').allInnerTexts();
  assert.equal(heads.length, 2);
  for (const h of heads) assert.match(h, /^200 家 · 实际达成合计 [\d,.]+ 万$/);
  const rows = page.locator('.reach-table tbody tr:not(.wr-spacer)');
  const dealersIn = () => rows.evaluateAll((trs) => trs.map((tr) => tr.querySelector('td.dealer').textContent.trim()));
  const first = await dealersIn();
  assert.ok(first.length > 0 && first.length < 80, `rows in the page: ${first.length}`);
  // scrolled to the end, the last region's last dealers come into the page and nothing
  // stands below them
  await page.locator('.content').evaluate((el) => {
    el.scrollTop = el.scrollHeight;
  });
  await page.waitForFunction(() => {
    const spacers = document.querySelectorAll('.reach-table tbody tr.wr-spacer');
    const last = spacers[spacers.length - 1];
    return last && last.getBoundingClientRect().height < 1;
  });
  const end = await dealersIn();
  assert.ok(end.length < 80, `rows in the page after scrolling: ${end.length}`);
  assert.ok(end.some((d) => !first.includes(d)), 'scrolling brought dealers not in the page before');
  await stack.screenshot(page, 'windowed-reach-end');
});

test('透视分析 客户 + 物料 with 3,601 rows: a screenful in the page, export and copy whole', async () => {
  const page = await signedIn();
  const sent = await stubDesktop(page);
  await goTo(page, '/pivot');
  await page.locator('.pv-table').waitFor();
  await page.locator('.pv-chip', { hasText: '区域' }).click();
  await page.locator('.pv-chip', { hasText: '客户' }).click();
  await page.locator('.pv-chip', { hasText: '物料' }).click();
  await page.waitForFunction(() => document.querySelectorAll('.pv-table thead th').length === 4);
  const rows = page.locator('.pv-table tbody tr:not(.wr-spacer)');
  await page.locator('.pv-table tbody td', { hasText: MATERIALS[0] }).first().waitFor();
  const first = await rows.count();
  assert.ok(first > 0 && first < 80, `rows in the page: ${first}`);
  assert.equal(await page.locator('.pv-table tbody td', { hasText: '合计' }).count(), 0);
  // scrolled to the end of its box, the total comes into the page
  await page.locator('.pv-table-box').evaluate((el) => {
    el.scrollTop = el.scrollHeight;
  });
  await page.locator('.pv-table tbody tr.pv-total', { hasText: '合计' }).waitFor();
  assert.ok((await rows.count()) < 80, `rows in the page after scrolling: ${await rows.count()}`);
  await stack.screenshot(page, 'windowed-pivot-end');

  // export and copy take every row, not those in view
  await page.getByRole('button', { name: '导出表格' }).click();
  await page.locator('.toast-top', { hasText: '表格已导出' }).waitFor();
  const csv = sent.find((s) => s.cmd === 'app_save_text_file').args.payload.content.split('\r\n');
  assert.equal(csv.length, PIVOT_ROWS + 1);
  assert.equal(csv[0], '\uFEFF"客户","物料","不含税收入(万)","不含赠数量(EA)"');
  assert.match(csv.at(-1), /^"合计",""/);
  assert.equal(csv.filter((l) => l.startsWith(`"${dealer(1)}","${MATERIALS[7]}"`)).length, 1);
  await page.getByRole('button', { name: '复制表格', exact: true }).click();
  const preview = page.getByRole('dialog', { name: '复制表格预览' });
  await preview.getByText(`共 ${PIVOT_ROWS} 行 × 4 列`).waitFor();
  await preview.getByRole('button', { name: '复制到剪贴板' }).click();
  await page.locator('.toast-top', { hasText: `已复制 ${PIVOT_ROWS} 行表格` }).waitFor();
  const tsv = sent.find((s) => s.cmd === 'app_copy_text').args.text.split('\n');
  assert.equal(tsv.length, PIVOT_ROWS + 1);
  assert.deepEqual(tsv.at(-1).split('\t').slice(0, 2), ['合计', '']);
  await page.locator('.pv-table-box').evaluate((el) => {
    el.scrollTop = 0;
  });
  await page.locator('.pv-table tbody td', { hasText: MATERIALS[0] }).first().waitFor();
  await stack.screenshot(page, 'windowed-pivot');
});
