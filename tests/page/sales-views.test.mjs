// The customer-data, customer-detail and pivot views in the browser, over a sales master
// workbook of two months and their comparison months.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, openSignedIn, addServerAccount, addDealers, writeSalesMaster, MASTER_HEADER, masterLine, goTo, holds, stubDesktop, gate } from './harness.mjs';

const HEADER = MASTER_HEADER;
const line = masterLine;
const MASTER = [
  line('2025-10', '东区', '甲', '纯牛奶250ml', '纯奶', 100, 10, 30000),
  line('2025-10', '东区', '甲超市', '草莓酸奶<b>', '酸奶', 50, 0, 12000),
  line('2025-10', '', '乙商行', '纯牛奶250ml', '纯奶', 200, 20, 50000),
  line('2025-09', '东区', '甲超市', '纯牛奶250ml', '纯奶', 80, 0, 20000),
  line('2024-10', '西区', '乙商行', '纯牛奶250ml', '纯奶', 150, 0, 40000),
];

let stack;
before(async () => {
  stack = await startStack();
  await addServerAccount(stack, '13700000002', 'secret-2', '销售');
  await addDealers(stack, [
    { name: '甲超市', alias: '甲', district: '东区', account: 'a1', owner: '王五' },
    { name: '乙商行', district: '西区', account: 'a2' },
    { name: '丙店<i>', district: '东区', account: 'a3' },
  ]);
  await writeSalesMaster(stack, HEADER, MASTER);
});
after(async () => {
  await stack?.stop();
});

const signedIn = () => openSignedIn(stack, '13700000002', 'secret-2');

const cellTexts = (locator) => locator.locator('td').allInnerTexts();

test('customer data: ranked table with region summaries, comparisons, charts and a saved filter', async () => {
  const page = await signedIn();
  const table = page.locator('.cust-table');
  await table.waitFor();
  // the latest period is chosen: 2025-10, compared with 2025-09 and 2024-10
  assert.deepEqual(await page.locator('.sales-tag').allInnerTexts().then((t) => t.slice(0, 2)), ['2025年', '10月']);
  const lines = await table.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.innerText.trim())));
  assert.match(lines[0][0], /^西区\s*区域汇总 · 1 家$/);
  // every 万 with two decimals, as every view shows it; a month never read is "—"
  assert.deepEqual(lines[1], ['1', '西区', '乙商行', '5.00', '200', '220', '—', '4.00', '—', '+25.0%']);
  assert.match(lines[2][0], /^东区\s*区域汇总 · 2 家$/);
  assert.deepEqual(lines[3], ['2', '东区', '甲超市', '4.20', '150', '160', '2.00', '—', '+110.0%', '—']);
  assert.match(lines[4][2], /丙店<i>\s*暂无本月数据/);
  assert.deepEqual(lines[4].slice(3, 6), ['—', '—', '—']);
  assert.deepEqual(await page.locator('.cv-figure b').allInnerTexts(), ['真实抓取', '3', '¥9.20']);
  assert.deepEqual(await page.locator('.donut-legend .legend-name').allInnerTexts(), ['西区', '东区']);
  assert.deepEqual(await page.locator('.bar-label').allInnerTexts(), ['纯奶', '酸奶']);
  // the load's overlay stays a moment after the rows are in: the picture is of the view
  await page.locator('.waiting-overlay').waitFor({ state: 'detached' });
  await stack.screenshot(page, 'customers-view');
  // what the comparisons measure: whole months for a month that is over, the cut-off for this one
  await page.getByRole('button', { name: '口径说明' }).click();
  await page.getByText('（已结束的月份按整月不含税收入取数；本月按本月开票截至日的同口径估算）').waitFor();
  await stack.screenshot(page, 'customers-basis');

  // a region choice survives a reload
  await page.locator('.ms-button', { hasText: '区域' }).click();
  await page.locator('.ms-option', { hasText: '东区' }).click();
  await page.keyboard.press('Escape');
  await page.reload();
  await page.locator('.cust-table').waitFor();
  assert.deepEqual(await page.locator('.cust-name').allInnerTexts().then((t) => t.map((s) => s.replace(/\s*暂无本月数据$/, '').trim())), ['甲超市', '丙店<i>']);
  assert.deepEqual(page.consoleErrors.filter((e) => !/favicon/.test(e)), []);

  // a customer row opens its month
  await page.locator('.cust-row', { hasText: '甲超市' }).click();
  await page.waitForFunction(() => window.location.hash.startsWith('#/customers/%E7%94%B2%E8%B6%85%E5%B8%82?'));
  assert.match(page.url(), /y=2025&m=10/);
});

test('customer detail: figures, table and the share image saved', async () => {
  const page = await signedIn();
  const sent = await stubDesktop(page);
  await page.evaluate(() => {
    window.location.hash = '#/customers/%E7%94%B2%E8%B6%85%E5%B8%82';
  });
  await page.locator('.dv-figures').waitFor();
  // 2025-09 is over and read whole: its revenue without invoices, as 客户数据 shows it;
  // 2024-10 was never fetched.
  assert.deepEqual(await page.locator('.dv-figure b').allInnerTexts(), ['4.20', '150', '10', '2.00', '—', '+110.0%', '—']);
  // the rows crawled under the alias "甲" count as this customer's
  assert.deepEqual(await page.locator('.dv-mname').allInnerTexts(), ['纯牛奶250ml', '草莓酸奶<b>']);
  await page.getByRole('button', { name: '分享图片' }).click();
  const dialog = page.getByRole('dialog', { name: '分享图片' });
  await dialog.locator('img.share-preview').waitFor();
  assert.match(await dialog.locator('img.share-preview').getAttribute('src'), /^data:image\/png;base64,/);
  await dialog.getByRole('button', { name: '保存' }).click();
  await page.locator('.toast-top', { hasText: '已保存到：/home/u/Downloads/x.png' }).waitFor();
  assert.equal(sent[0].cmd, 'app_save_image_file');
  assert.equal(sent[0].args.payload.defaultName, 'Quorin工作台_客户详情_甲超市_2025年10月.png');
  await stack.screenshot(page, 'customer-detail-view');
});

test('pivot: region → customer with subtotals, CSV bytes and tab-separated copy', async () => {
  const page = await signedIn();
  const sent = await stubDesktop(page);
  await page.evaluate(() => {
    window.location.hash = '#/pivot';
  });
  await page.locator('.pv-table').waitFor();
  await page.locator('.pv-chip', { hasText: '客户' }).click();
  const rows = await page.locator('.pv-table tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.innerText.trim())));
  // groups in the order of the store's rows: customers in byte order, 乙商行 before 甲
  // a key runs on over the columns of the deeper levels, so a region's cell spans both
  assert.deepEqual(rows, [
    ['未知区域', '5.00', '200'],
    ['', '乙商行', '5.00', '200'],
    ['东区', '4.20', '150'],
    ['', '甲超市', '4.20', '150'],
    ['合计', '9.20', '350'],
  ]);
  await page.getByRole('button', { name: '导出表格' }).click();
  await page.locator('.toast-top', { hasText: '表格已导出' }).waitFor();
  const csv = sent.find((s) => s.cmd === 'app_save_text_file').args.payload;
  assert.equal(csv.defaultName, '透视分析-2025-10.csv');
  assert.equal(
    csv.content,
    '\uFEFF"区域","客户","不含税收入(万)","不含赠数量(EA)"\r\n"未知区域","",5.00,200\r\n"未知区域","乙商行",5.00,200\r\n"东区","",4.20,150\r\n"东区","甲超市",4.20,150\r\n"合计","",9.20,350',
  );
  await page.getByRole('button', { name: '复制表格', exact: true }).click();
  await page.getByRole('dialog', { name: '复制表格预览' }).getByRole('button', { name: '复制到剪贴板' }).click();
  await page.locator('.toast-top', { hasText: '已复制 5 行表格，可直接粘贴到 Excel' }).waitFor();
  assert.equal(sent.find((s) => s.cmd === 'app_copy_text').args.text.split('\n')[1], '未知区域\t\t5.00\t200');
  await stack.screenshot(page, 'pivot-view');
});

// The figures are the store's sums, which name no material: the 物料 list still offers the
// materials of the months shown and compared, and a material chosen narrows the figures to it.
// With 物料 as a row the store sums the chosen month's cells by material, and till they come
// the table shows none of the sums it had.
test('pivot: 客户 + 物料 shows the store\'s cells of the chosen month, and nothing else while they are read', async () => {
  const page = await signedIn();
  const cells = gate();
  const asked = [];
  await page.route('**/__mv/invoke', async (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    if (body.cmd === 'sales_view_sums' && (body.args.by || []).includes('material')) {
      asked.push(body.args);
      await cells.opened;
    }
    return route.continue();
  });
  await goTo(page, '/pivot');
  await page.locator('.pv-table tbody tr', { hasText: '合计' }).waitFor();
  await page.locator('.pv-chip', { hasText: '区域' }).click();
  await page.locator('.pv-chip', { hasText: '客户' }).click();
  await page.locator('.pv-chip', { hasText: '物料' }).click();
  await page.locator('.pv-table tbody .dv-loading', { hasText: '数据加载中…' }).waitFor();
  assert.equal(await page.locator('.pv-table tbody tr', { hasText: '合计' }).count(), 0);
  cells.open();
  await page.locator('.pv-table tbody tr', { hasText: '合计' }).waitFor();
  const rows = await page.locator('.pv-table tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.innerText.trim()).filter(Boolean)));
  // 甲 is 甲超市's alias: its line and 甲超市's own are one dealer's
  assert.deepEqual(rows, [
    ['乙商行', '5.00', '200'],
    ['纯牛奶250ml', '5.00', '200'],
    ['甲超市', '4.20', '150'],
    ['纯牛奶250ml', '3.00', '100'],
    ['草莓酸奶<b>', '1.20', '50'],
    ['合计', '9.20', '350'],
  ]);
  assert.deepEqual(asked.map((a) => [a.periods, a.by, a.acrossMonths]), [[['2025-10'], ['material'], true]]);
});

test('customer data and pivot: the 物料 list offers the months\' materials and a choice narrows the figures', async () => {
  const page = await signedIn();
  await page.locator('.cust-table').waitFor();
  const pickMaterial = async () => {
    await page.locator('.ms-button', { hasText: '物料' }).click();
    const options = page.locator('.ms-option');
    await options.first().waitFor();
    assert.deepEqual(await options.allInnerTexts().then((t) => t.map((s) => s.trim())), ['纯牛奶250ml', '草莓酸奶<b>']);
    await page.locator('.ms-option', { hasText: '草莓酸奶<b>' }).click();
    await page.keyboard.press('Escape');
  };
  const total = page.locator('.cv-figure b').nth(2);
  assert.notEqual(await total.innerText(), '¥1.20');
  await pickMaterial();
  // only 甲超市 sold it: 12,000 in 2025-10, none in the months compared
  await page.waitForFunction(() => document.querySelectorAll('.cv-figure b')[2]?.innerText === '¥1.20');
  const dealer = page.locator('.cust-table tbody tr', { hasText: '甲超市' });
  assert.deepEqual((await cellTexts(dealer)).slice(3, 5), ['1.20', '50']);

  await goTo(page, '/pivot');
  await page.locator('.pv-table').waitFor();
  const pivotRows = () => page.locator('.pv-table tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.innerText.trim())));
  assert.deepEqual(await pivotRows(), [['未知区域', '5.00', '200'], ['东区', '4.20', '150'], ['合计', '9.20', '350']]);
  await pickMaterial();
  await page.waitForFunction(() => document.querySelectorAll('.pv-table tbody tr').length === 2);
  assert.deepEqual(await pivotRows(), [['东区', '1.20', '50'], ['合计', '1.20', '50']]);
  assert.deepEqual(page.consoleErrors.filter((e) => !/favicon/.test(e)), []);
});

// The all-months pull goes on behind every view: its strip comes back with 客户数据 while
// the pull runs, and its result stays, whatever view was open when it ended, until ✕.
test('customer data: the all-months strip and result survive leaving and re-entering the view', async () => {
  const page = await signedIn();
  let release;
  const held = new Promise((resolve) => {
    release = resolve;
  });
  const asked = [];
  await page.route('**/__mv/invoke', async (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    if (body.cmd === 'crawler_run_period') {
      asked.push(body);
      await held; // the pull runs until the test lets it end
      const r = { ok: true, data: { successCount: 3, failCount: 0, totalInserted: 0, failedPeriods: [{ period: '2025-07', reason: '甲超市：报表导出请求失败 HTTP 500' }] }, logs: [] };
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ r }) });
    }
    if (body.cmd === 'crawler_run_invoice_period') {
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ r: { ok: true, data: { successCount: 3, failCount: 0 } } }) });
    }
    return route.continue();
  });
  await page.locator('.cust-table').waitFor();
  await page.locator('.ms-button', { hasText: '月份' }).click();
  await page.locator('.ms-option', { hasText: '全部' }).click();
  await page.getByRole('alertdialog', { name: '拉取所有月份数据？' }).getByRole('button', { name: '确认拉取' }).click();
  const strip = page.locator('.cv-strip');
  await strip.waitFor();
  // The strip may show before the pull's request has reached the route.
  assert.ok(await holds(() => asked.length > 0));
  assert.equal(asked.length, 1);

  // away to 透视分析 and back: the pull still runs, and its strip says so
  await goTo(page, '/pivot');
  await page.locator('.cv-strip').waitFor({ state: 'detached' });
  await goTo(page, '/customers');
  await strip.waitFor();
  assert.match(await strip.innerText(), /正在后台拉取全部月份/);

  // it ends while another view is open; its result waits for 客户数据
  await goTo(page, '/pivot');
  await page.locator('.cv-strip').waitFor({ state: 'detached' });
  release();
  await goTo(page, '/customers');
  const result = page.locator('.cv-result');
  await result.waitFor();
  assert.match(await result.innerText(), /^全部月份拉取结束，以下月份抓取失败：2025-07（/);
  assert.equal(await strip.count(), 0);
  await goTo(page, '/pivot');
  await goTo(page, '/customers');
  await result.waitFor();
  await result.getByRole('button', { name: '关闭' }).click();
  await result.waitFor({ state: 'detached' });
  await goTo(page, '/pivot');
  await goTo(page, '/customers');
  await page.locator('.cust-table').waitFor();
  assert.equal(await result.count(), 0);
  assert.equal(asked.length, 1, 'one pull, not one per visit');
});

// A material chosen reads its sums before any figure is filtered by it; a read the store
// refuses leaves every dealer's figures at "—" and says which months could not be read.
test('customer data: a material choice waits for its sums; a refused read is "—" per row and said', async () => {
  const page = await signedIn();
  await page.locator('.cust-table').waitFor();
  const sums = gate();
  let refuse = false;
  await page.route('**/__mv/invoke', async (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    if (body.cmd === 'sales_view_sums' && !body.args.readMonths) {
      if (refuse) return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ r: { ok: false, error: '数据库磁盘映像已损坏' } }) });
      if ((body.args.by || []).includes('material')) {
        sums.arrive();
        await sums.opened;
      }
    }
    return route.continue();
  });
  await page.locator('.ms-button', { hasText: '物料' }).click();
  await page.locator('.ms-option', { hasText: '草莓酸奶<b>' }).click();
  await page.keyboard.press('Escape');
  await sums.reached;
  // the sums at hand name no material: none of them is shown filtered by the choice
  await page.locator('.cv-empty', { hasText: '正在读取所选月份的数据…' }).waitFor();
  assert.equal(await page.locator('.cust-table').count(), 0);
  assert.equal(await page.locator('.cv-figures').count(), 0);
  sums.open();
  await page.waitForFunction(() => document.querySelectorAll('.cv-figure b')[2]?.innerText === '¥1.20');

  refuse = true;
  await page.locator('.cv-actions button', { hasText: '自动刷新' }).click();
  const said = page.locator('.cv-error[role=alert]', { hasText: '的销售数据读取失败：数据库磁盘映像已损坏' });
  await said.waitFor();
  assert.match(await said.innerText(), /^2025-10.* 的销售数据读取失败：数据库磁盘映像已损坏，下表各客户的数字暂以「—」显示/);
  const dealers = page.locator('.cust-table tbody tr.cust-row');
  await dealers.first().waitFor();
  assert.deepEqual(await dealers.locator('.cust-name').allInnerTexts().then((t) => t.map((s) => s.includes('读取失败'))), [true, true, true]);
  for (const cells of await dealers.evaluateAll((trs) => trs.map((tr) => [...tr.querySelectorAll('td')].slice(3).map((td) => td.innerText.trim()))))
    assert.deepEqual(cells, Array(cells.length).fill('—'), 'no 0.00 for a dealer whose figures were not read');
  const regions = await page.locator('.cust-table tr.region-row').evaluateAll((trs) => trs.map((tr) => [...tr.querySelectorAll('td')].slice(1).map((td) => td.innerText.trim())));
  assert.deepEqual(regions, [['—', '—', '—', '—', '—', '—', '—'], ['—', '—', '—', '—', '—', '—', '—']], 'each region\'s sums: no 0.00 over dealers not read');
  assert.equal(await page.locator('.cv-figure b').nth(2).innerText(), '—');
});
