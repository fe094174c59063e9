// The daily/weekly report from the analytics view, in the browser against the real
// program: the preview of stored sales and plans, the layout editor with a custom field
// (a formula that does not parse keeps the form; one that does is added, saved and
// still there after a reload), the export read back from the workbook, and a plugin
// installed from the market's view chosen in the preview instead of the built-in layout.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import * as XLSX from '../../web/node_modules/@e965/xlsx/xlsx.mjs';
import { startStack, signIn, addServerAccount, goTo } from './harness.mjs';
import { cellText, previewLines } from '../../web/src/lib/report.js';

let stack;
before(async () => {
  stack = await startStack();
  await addServerAccount(stack, '13700000006', 'secret-6', '周报');
  const sales = [
    ['2025-06', '华东', '甲商贸', 1234567.0],
    ['2025-06', '华东', '乙超市', 456789.5],
    ['2025-06', '华南', '丙配送', 98765.0],
    // the month before, for 上期 and 环比: 592,250.00 yuan is 59.23 万, rounded half up
    ['2025-05', '华东', '甲商贸', 1000000.0],
    ['2025-05', '华东', '乙超市', 592250.0],
  ];
  for (const [period, region, customer, revenue] of sales) {
    stack.sql(
      "INSERT INTO sales (period, region, customer, owner, materialCode, materialName, qtyEA, qtyGiftEA, qtyNetWeight,"
      + " taxableRevenue, tax, netRevenue, productSeries, productCategory, productSubcategory)"
      + " VALUES (?, ?, ?, '王', 'M1', '纯牛奶', 10, 0, 1, ?, 0, ?, '常温', '奶', '白奶')",
      [period, region, customer, revenue, revenue],
    );
  }
  const r = await stack.invoke('plan_save', {
    payload: {
      period: '2025-06',
      dealers: [{ customer: '甲商贸', task: 150, target: 160 }, { customer: '乙超市', task: 40, target: 0 }],
      products: [],
    },
  });
  assert.equal(r.ok, true, JSON.stringify(r));
});
after(async () => {
  await stack?.stop();
});

function recordAlerts(page) {
  const seen = [];
  page.on('dialog', async (d) => {
    seen.push(d.message());
    if (d.type() === 'prompt') await d.dismiss();
    else await d.accept();
  });
  seen.next = async (count) => {
    for (let i = 0; i < 400 && seen.length < count; i++) await page.waitForTimeout(25);
    assert.equal(seen.length, count, JSON.stringify(seen));
    return seen[count - 1];
  };
  return seen;
}

async function openPreview(page) {
  await goTo(page, '/analytics');
  const button = page.getByRole('button', { name: '每日周报下载' });
  await button.waitFor();
  await page.waitForFunction(() => !document.querySelector('.report-open')?.disabled);
  const reminder = page.locator('.reminder');
  if (await reminder.count()) await reminder.getByRole('button', { name: '暂不' }).click();
  await button.click();
  await page.locator('.report-table, .report-editor').first().waitFor();
}

// Exports the shown report where the user would pick the file: the call goes out with a
// path in the test's folder. Answers the workbook's path.
async function exportInto(page, folder) {
  const outDir = path.join(stack.root, folder);
  mkdirSync(outDir, { recursive: true });
  await page.evaluate((dir) => {
    const send = window.report.exportWeekly;
    window.report.exportWeekly = (period, outPath, config, pluginId) => send(period, `${dir}/周报`, config, pluginId);
  }, outDir);
  await page.getByRole('button', { name: '导出 Excel' }).click();
  return path.join(outDir, '周报.xlsx');
}

// The table as shown: header texts and every line's cell texts.
const shownTable = (page) => page.locator('.report-table').evaluate((t) => ({
  head: [...t.tHead.rows[0].cells].map((c) => c.textContent),
  lines: [...t.tBodies[0].rows].map((r) => [...r.cells].map((c) => c.textContent)),
}));

test('preview, a custom field added and saved, the export read back', async () => {
  const page = await stack.openPage();
  await signIn(page, '13700000006', 'secret-6');
  const alerts = recordAlerts(page);
  await openPreview(page);

  // What the preview shows is the program's own report of the selected period.
  const reply = await stack.invoke('report_get_weekly_data', { period: '2025-06', config: null, pluginId: null });
  assert.equal(reply.ok, true);
  const tabs = await page.locator('.report-tab').allInnerTexts();
  assert.deepEqual(tabs, reply.sheets.map((s) => `${s.name}（${s.rows.length} 行）`));
  const first = reply.sheets[0];
  const table = await shownTable(page);
  assert.deepEqual(table.head, first.columns.map((c) => c.name));
  assert.deepEqual(table.lines.slice(0, first.rows.length), first.rows.map((r) => first.columns.map((c) => cellText(r[c.key], c.kind, c.key))));
  assert.ok(table.lines.some((l) => l[0] === '合计'), 'a total line');
  const dealers = table.lines.map((l) => l[first.columns.findIndex((c) => c.key === 'dealer')]);
  for (const name of ['甲商贸', '乙超市', '丙配送']) assert.ok(dealers.includes(name), `${name} in ${dealers}`);
  await stack.screenshot(page, 'report-preview');

  // The editor: a description that does not parse keeps the form and its texts.
  await page.getByRole('button', { name: '自定义', exact: true }).click();
  await page.locator('.report-editor').waitFor();
  assert.equal(await page.locator('.editor-source').innerText(), '数据源：客户任务达成');
  await page.getByRole('button', { name: '+ 添加自定义字段' }).click();
  const hint = page.locator('.cf-hint');
  assert.equal(await hint.innerText(), '提示：自动识别字段名与 加/减/乘/除/百分比 等描述，如「实际达成除以任务」');
  await page.getByRole('button', { name: '添加', exact: true }).click();
  assert.equal(await hint.innerText(), '请填写字段名称');
  await page.getByPlaceholder('字段名称，如：毛利达成率').fill('任务完成比');
  await page.getByPlaceholder('公式描述，如：实际达成除以任务').fill('（实际达成除以任务');
  await page.getByPlaceholder('作用说明（备注）').fill('实际除以任务');
  await page.getByRole('button', { name: '添加', exact: true }).click();
  await page.waitForFunction(() => document.querySelector('.cf-hint')?.textContent === '括号不匹配');
  assert.equal(await hint.getAttribute('class'), 'cf-hint error');
  assert.equal(await page.getByPlaceholder('字段名称，如：毛利达成率').inputValue(), '任务完成比');
  assert.equal(await page.locator('.custom-field').count(), 0);
  await stack.screenshot(page, 'report-editor-error');

  await page.getByPlaceholder('公式描述，如：实际达成除以任务').fill('实际达成除以任务');
  await page.getByRole('button', { name: '添加', exact: true }).click();
  const field = page.locator('.custom-field');
  await field.waitFor();
  assert.equal(await field.locator('.cf-name').innerText(), '任务完成比');
  assert.equal(await field.locator('.cf-expr').innerText(), '{actual} / {task}');
  assert.equal(await page.locator('.cf-form').count(), 0);
  await stack.screenshot(page, 'report-editor');

  await page.getByRole('button', { name: '保存配置' }).click();
  assert.equal(await alerts.next(1), '日报配置已保存，下次打开自动生效');
  await page.locator('.report-table').waitFor();
  const stored = await stack.invoke('report_get_config');
  const sheet = stored.config.sheets[0];
  const custom = sheet.customFields.find((f) => f.name === '任务完成比');
  assert.deepEqual({ ...custom, key: 'k' }, { key: 'k', name: '任务完成比', formulaText: '实际达成除以任务', note: '实际除以任务', expr: '{actual} / {task}', kind: 'num' });
  assert.equal(sheet.columns.at(-1), custom.key);

  // The refreshed preview has the new column: actual over task for each dealer. The table
  // shown before the save stays until the refreshed one replaces it.
  await page.waitForFunction(() => document.querySelector('.report-table')?.tHead?.rows[0]?.cells[document.querySelector('.report-table').tHead.rows[0].cells.length - 1]?.textContent === '任务完成比');
  const withField = await shownTable(page);
  assert.equal(withField.head.at(-1), '任务完成比');
  const col = (name) => withField.head.indexOf(name);
  const line = (dealer) => withField.lines.find((l) => l[col('经销商')] === dealer || l.includes(dealer));
  const ratio = (dealer) => Number(line(dealer).at(-1).replace(/,/g, ''));
  const saved = await stack.invoke('report_get_weekly_data', { period: '2025-06', config: null, pluginId: null });
  const rowOf = (dealer) => saved.sheets[0].rows.find((r) => r.dealer === dealer);
  for (const dealer of ['甲商贸', '乙超市']) {
    const r = rowOf(dealer);
    assert.ok(r.task > 0);
    assert.ok(Math.abs(ratio(dealer) - r.actual / r.task) < 0.006, `${dealer}: ${ratio(dealer)} vs ${r.actual}/${r.task}`);
  }
  assert.equal(line('丙配送').at(-1), '—', 'no task, no ratio');

  // Edits that are not saved: new sheets take the new-product source and the next free
  // name, the last sheet cannot be deleted, and the defaults come back without a save.
  await page.getByRole('button', { name: '自定义', exact: true }).click();
  const chips = page.locator('.sheet-chip');
  const before = await chips.allInnerTexts();
  assert.ok(before.includes('新品任务'), JSON.stringify(before));
  await page.getByRole('button', { name: '+ 新增' }).click();
  await page.getByRole('button', { name: '+ 新增' }).click();
  assert.deepEqual(await chips.allInnerTexts(), [...before, '新品任务2', '新品任务3']);
  assert.equal(await page.locator('.editor-source').innerText(), '数据源：新品任务');
  for (let n = before.length + 2; n > 1; n--) await page.getByRole('button', { name: '删除' }).click();
  assert.equal(await chips.count(), 1);
  assert.equal(await page.getByRole('button', { name: '删除' }).count(), 0);
  await page.getByRole('button', { name: '恢复默认' }).click();
  const defaults = await stack.invoke('report_get_default_config');
  await page.waitForFunction((n) => document.querySelectorAll('.sheet-chip').length === n, defaults.config.sheets.length);
  assert.deepEqual(await chips.allInnerTexts(), defaults.config.sheets.map((s) => s.name));
  assert.equal(await page.locator('.custom-field').count(), 0);
  await page.getByRole('button', { name: '自定义', exact: true }).click();
  await page.locator('.report-table').waitFor();
  assert.deepEqual((await stack.invoke('report_get_config')).config, stored.config);
  assert.equal((await shownTable(page)).head.at(-1), '任务完成比');

  // Without a window the export goes into the Downloads folder under its proposed name,
  // never over an earlier file, and the message says where: under the header, in view,
  // for as long as the user wants to read it.
  await page.clock.install();
  for (const name of ['每日周报_2025-06.xlsx', '每日周报_2025-06 (2).xlsx']) {
    if (!(await page.locator('.report-preview').count())) await page.getByRole('button', { name: '每日周报下载' }).click();
    await page.locator('.report-table').waitFor();
    await page.getByRole('button', { name: '导出 Excel' }).click();
    const where = path.join(stack.downloads, name);
    await page.locator('.report-message', { hasText: `✅ 每日周报已导出：${where}` }).waitFor();
    // The message takes the focus, named by itself: a screen reader says it as it comes, and
    // the focus is not left on the dialog's button, gone, nor on one disabled meanwhile.
    await page.waitForFunction((t) => document.activeElement?.getAttribute('role') === 'status'
      && document.activeElement.getAttribute('aria-label').startsWith(t), `✅ 每日周报已导出：${where}`);
    assert.ok(XLSX.read(readFileSync(where)).SheetNames.length > 0, where);
  }
  await page.clock.runFor(60000);
  const shownMessage = page.locator('.report-message');
  assert.equal(await shownMessage.locator('.report-message-text').innerText(),
    `✅ 每日周报已导出：${path.join(stack.downloads, '每日周报_2025-06 (2).xlsx')}\n（客户 3 家 · 新品任务组 ${saved.groupCount} 个）`);
  const box = await shownMessage.boundingBox();
  const head = await page.locator('.analytics-head').boundingBox();
  assert.ok(box.y >= head.y + head.height && box.y + box.height < 300, `under the header, in view: ${JSON.stringify(box)}`);
  await stack.screenshot(page, 'report-exported-headless');
  await shownMessage.getByRole('button', { name: '关闭' }).click();
  await shownMessage.waitFor({ state: 'detached' });
  await page.clock.resume();
  await page.getByRole('button', { name: '每日周报下载' }).click();
  await page.locator('.report-table').waitFor();

  const file = await exportInto(page, 'exports');
  const message = page.locator('.report-message');
  // The headless export's message may still be up until this export's answer replaces it.
  await message.filter({ hasText: file }).waitFor();
  assert.equal(await message.locator('.report-message-text').innerText(), `✅ 每日周报已导出：${file}\n（客户 3 家 · 新品任务组 ${saved.groupCount} 个）`);
  assert.equal(await page.locator('.report-preview').count(), 0);
  await stack.screenshot(page, 'report-exported');

  const wb = XLSX.read(readFileSync(file));
  assert.equal(wb.SheetNames[0], saved.sheets[0].name.slice(0, 31));
  const cells = XLSX.utils.sheet_to_json(wb.Sheets[wb.SheetNames[0]], { header: 1, raw: true });
  const header = cells[1];
  assert.equal(header.at(-1), '任务完成比');
  const dealerCol = header.indexOf('经销商');
  for (const dealer of ['甲商贸', '乙超市']) {
    const wrote = cells.find((l) => l[dealerCol] === dealer);
    assert.ok(wrote, `${dealer} in ${JSON.stringify(cells)}`);
    const r = rowOf(dealer);
    assert.ok(Math.abs(wrote.at(-1) - r.actual / r.task) < 0.006, `${dealer}: ${wrote.at(-1)}`);
  }

  // A reload starts the page anew: the saved layout is still the one previewed.
  await page.reload();
  await openPreview(page);
  assert.equal((await shownTable(page)).head.at(-1), '任务完成比');
  await page.keyboard.press('Escape');
  await page.locator('.report-preview').waitFor({ state: 'detached' });
  assert.deepEqual(page.consoleErrors, []);
});

// Every cell of the exported workbook reads as the preview shows it: figures rounded once
// (59.23, "+23.5%"), "—" where there is no figure (上期 and 同期 not held, 任务 and
// 预估目标 without a plan), the total line included; only the digit grouping differs.
test('the exported workbook shows what the preview shows, "—" included', async () => {
  const page = await stack.openPage();
  await signIn(page, '13700000006', 'secret-6');
  recordAlerts(page);
  await openPreview(page);
  const shown = await shownTable(page);
  const file = await exportInto(page, 'exports-equal');
  await page.locator('.report-message').filter({ hasText: file }).waitFor();
  await stack.screenshot(page, 'report-exported-equal');
  const wb = XLSX.read(readFileSync(file));
  const grid = XLSX.utils.sheet_to_json(wb.Sheets[wb.SheetNames[0]], { header: 1, raw: false, defval: '' });
  const header = grid[1];
  assert.deepEqual(header, shown.head);
  const dealer = header.indexOf('经销商');
  const lineOf = (cells) => (cells.includes('合计') ? '合计' : cells[dealer]);
  const book = new Map(grid.slice(2).map((r) => [lineOf(r), r.map(String)]));
  for (const line of shown.lines) {
    const key = lineOf(line);
    assert.deepEqual(book.get(key), line.map((t) => t.replace(/,/g, '')), key);
  }
  const prev = header.indexOf('上期');
  const mom = header.indexOf('环比');
  const row = (name) => shown.lines.find((l) => l[dealer] === name);
  assert.deepEqual([row('乙超市')[prev], row('甲商贸')[mom]], ['59.23', '+23.5%']);
  assert.deepEqual([row('丙配送')[header.indexOf('任务')], row('丙配送')[prev], row('丙配送')[header.indexOf('同期')]], ['—', '—', '—']);
});

test('a plugin installed from the market view runs in the preview and keeps its place on reopening', async () => {
  const page = await stack.openPage();
  await signIn(page, '13700000006', 'secret-6');
  const alerts = recordAlerts(page);
  await goTo(page, '/plugins');
  await page.locator('.view-tabs button', { hasText: '插件市场' }).click();
  const card = page.locator('.market-card', { hasText: '区域汇总' });
  await card.getByRole('button', { name: '安装' }).click();
  assert.equal(await alerts.next(1), '插件「区域汇总」安装成功');

  await openPreview(page);
  const select = page.locator('.report-plugin');
  assert.deepEqual(await select.locator('option').allInnerTexts(), ['内置配置（默认）', '区域汇总 v1.1.0']);
  await select.selectOption('region-summary');
  const run = await stack.invoke('report_get_weekly_data', { period: '2025-06', config: null, pluginId: 'region-summary' });
  assert.equal(run.ok, true, JSON.stringify(run));
  const sheet = run.sheets[0];
  await page.waitForFunction((t) => document.querySelector('.report-tab')?.textContent === t, `${sheet.name}（${sheet.rows.length} 行）`);
  const lines = await page.locator('.report-table tbody tr').evaluateAll((rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
  assert.deepEqual(lines.slice(0, sheet.rows.length).map((l) => l[0]), ['华东', '华南']);
  // The plugin's total line carries the sums its workbook shows.
  assert.deepEqual(lines.at(-1), previewLines(sheet).at(-1).cells.map((c) => c.text));
  assert.equal(lines.at(-1)[0], '合计');
  assert.ok(lines.at(-1).slice(1).every((t) => /^[\d,.]+$/.test(t)), JSON.stringify(lines.at(-1)));
  await stack.screenshot(page, 'report-plugin');

  await page.getByRole('button', { name: '关闭' }).last().click();
  await page.locator('.report-preview').waitFor({ state: 'detached' });
  await page.getByRole('button', { name: '每日周报下载' }).click();
  await page.locator('.report-table').waitFor();
  assert.equal(await select.inputValue(), 'region-summary');
  assert.equal(await page.locator('.report-tab').innerText(), `${sheet.name}（${sheet.rows.length} 行）`);

  // A click on the dimmed area closes the preview; one inside it does not.
  await page.locator('.report-table').click();
  assert.equal(await page.locator('.report-preview').count(), 1);
  await page.mouse.click(10, 10);
  await page.locator('.report-preview').waitFor({ state: 'detached' });
  assert.deepEqual(page.consoleErrors, []);
});

// A plugin of the user's own over the whole sales table: codes of digits in a column
// formatted as text read as typed in the preview and the workbook ("007", never 7.00;
// 100222, never 100,222.00), and its 万 round half up as every view does (10,050 元 is 1.01).
test('a plugin\'s text column keeps codes of digits as typed; its 万 round half up', async () => {
  for (const [code, revenue] of [['007', 10050], ['100222', 20000]]) {
    stack.sql(
      "INSERT INTO sales (period, region, customer, materialCode, materialName, qtyEA, netRevenue) VALUES ('2023-01', '华东', '甲商贸', ?, ?, 1, ?)",
      [code, `物料${code}`, revenue],
    );
  }
  const id = 'material-codes';
  const dir = path.join(stack.appData, 'morvanta', 'table-plugins', id);
  mkdirSync(dir, { recursive: true });
  writeFileSync(path.join(dir, 'manifest.json'), JSON.stringify({ apiVersion: 1, id, name: '物料编码汇总', version: '1.0.0', source: 'sales_total' }));
  writeFileSync(path.join(dir, 'config.json'), JSON.stringify({
    steps: [
      { type: 'filter', where: "{period} == '2023-01'" },
      { type: 'group', by: [{ field: 'materialCode' }], aggs: [{ fn: 'sum', field: 'netRevenue', as: 'revenue' }] },
      { type: 'format', fields: [{ field: 'materialCode', format: 'text' }, { field: 'revenue', format: 'wan', digits: 2 }] },
      { type: 'output', sheet: '物料编码', columns: [{ key: 'materialCode', name: '物料编码' }, { key: 'revenue', name: '收入(万元)' }] },
    ],
  }));
  stack.sql("INSERT INTO plugins (id, name, version, source, enabled, origin) VALUES (?, '物料编码汇总', '1.0.0', 'sales_total', 1, 'local')", [id]);

  const page = await stack.openPage();
  await signIn(page, '13700000006', 'secret-6');
  recordAlerts(page);
  await openPreview(page);
  await page.locator('.report-plugin').selectOption(id);
  await page.waitForFunction(() => document.querySelector('.report-tab')?.textContent === '物料编码（2 行）');
  const shown = await shownTable(page);
  assert.deepEqual(shown.head, ['物料编码', '收入(万元)']);
  assert.deepEqual(shown.lines.slice(0, 2), [['007', '1.01'], ['100222', '2.00']]);
  await stack.screenshot(page, 'report-plugin-codes');

  const file = await exportInto(page, 'exports-codes');
  await page.locator('.report-message').filter({ hasText: file }).waitFor();
  const sheet = XLSX.read(readFileSync(file)).Sheets['物料编码'];
  const cells = XLSX.utils.sheet_to_json(sheet, { header: 1, raw: true, defval: '' });
  const line = (code) => cells.find((r) => r[0] === code);
  assert.deepEqual([line('007'), line('100222')], [['007', 1.01], ['100222', 2]], JSON.stringify(cells));
});
