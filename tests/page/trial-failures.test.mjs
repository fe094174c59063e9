// The trial's portal fails one month for every dealer and refuses one dealer's changed
// password. Through the real page: the refused account is named, the all-months pull runs
// behind a progress strip while the view stays usable and reaches last year, its result
// names the failing month and the refused dealer and stays until closed; no figure is
// built from a failed month in 客户数据, 透视分析, 达成情况 or 每日周报 (preview and
// workbook), every sum says how many dealers it lacks, and the failing month is offered
// in every period list.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import * as XLSX from '../../web/node_modules/@e965/xlsx/xlsx.mjs';
import { startStack, signIn, addServerAccount, addTrialDealers, goTo, pullAllMonths, monthsBack } from './harness.mjs';
import { wan2, changeRate } from '../../web/src/lib/sales.js';
import { formatAmount } from '../../web/src/lib/analytics.js';

// A dozen accounts through the throttled portal client, two years of months: minutes.
const CRAWL_WAIT = 900000;
// The trial fails the month five months before today's.
const FAILING = monthsBack(5);
const AFTER = monthsBack(4);
const CURRENT = monthsBack(0);
const CHANGED = '泰安岱宗副食品商行';
const LAST_YEAR = new Date().getFullYear() - 1;
const FAILED_TIP = '报表导出请求失败 HTTP 500';

let stack;
let page;
let accounts;
before(async () => {
  stack = await startStack({ trial: true, portal: true });
  await addServerAccount(stack, '13700000031', 'secret-31', '试用');
  accounts = await addTrialDealers(stack);
  assert.equal(accounts.length, 12);
  page = await stack.openPage();
});
after(async () => {
  await stack?.stop();
});

// Sets a multi-select of the filter bar ("年份" or "月份") to exactly the given options.
async function choose(label, wanted) {
  await page.locator('.ms-button', { hasText: label }).click();
  for (const option of await page.locator('.ms-panel .ms-option').all()) {
    const text = (await option.innerText()).trim();
    if (text === '全部') continue;
    if ((await option.locator('input').isChecked()) !== wanted.includes(text)) await option.click();
  }
  await page.keyboard.press('Escape');
}
const chooseMonths = async (...months) => {
  await choose('年份', [...new Set(months.map((m) => `${m.label.slice(0, 4)}年`))]);
  await choose('月份', months.map((m) => `${m.month}月`));
};
const cellsOf = (rows) => rows.evaluateAll((list) => list.map((r) => [...r.cells].map((c) => c.textContent.trim())));
// What the database holds: a customer's revenue in a period, in yuan.
const revenue = (customer, period) => stack.sql('SELECT COALESCE(SUM(netRevenue), 0) FROM sales WHERE customer = ? AND period = ?', [customer, period])[0][0];

async function closeWarningNaming(name, shot = '') {
  const warning = page.getByRole('alertdialog', { name: '客户凭证异常' });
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
  const ask = page.getByRole('alertdialog', { name: '拉取所有月份数据？' });
  // From January of last year: every month of it is missing, and so is every month of
  // this year but those all twelve dealers read at the first crawl (none: 泰安 was refused).
  await ask.getByText(/按当前 \d+ 个客户与缺失的/).waitFor();
  assert.match(await ask.innerText(), new RegExp(`按当前 12 个客户与缺失的 ${12 + CURRENT.month} 个月份估算，预计耗时约 \\d+~\\d+ 分钟`));
  await stack.screenshot(page, 'trial-all-months-question');
  await ask.getByRole('button', { name: '确认拉取' }).click();
  await ask.waitFor({ state: 'detached' });

  const strip = page.locator('.cv-strip');
  await strip.waitFor();
  assert.match(await strip.innerText(), /正在后台拉取全部月份/);
  // The progress arrives from the crawl's events.
  // Every progress line the strip shows, kept for the end of the pull.
  await page.evaluate(() => {
    window.stripLines = [];
    const take = () => {
      const el = document.querySelector('.cv-strip-msg');
      if (el && el.textContent && window.stripLines.at(-1) !== el.textContent) window.stripLines.push(el.textContent);
    };
    new MutationObserver(take).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await strip.locator('span', { hasText: /^\d+\/\d+$/ }).waitFor({ timeout: 60000 });
  // Nothing covers the view: its buttons answer while the pull runs.
  assert.equal(await page.locator('.waiting-overlay').count(), 0);
  await page.getByRole('button', { name: '数据存储位置' }).click();
  await page.locator('.cv-note', { hasText: '销售数据总表.xlsx' }).waitFor();
  await page.getByRole('button', { name: '数据存储位置' }).click();
  await stack.screenshot(page, 'trial-all-months-progress');

  const result = page.locator('.cv-result');
  await result.waitFor({ timeout: CRAWL_WAIT });
  await closeWarningNaming(CHANGED);
  // The refused dealer failed every month asked of it: named, and the rest not called done.
  assert.match(await result.innerText(), new RegExp(
    `^全部月份拉取结束，以下月份抓取失败：${FAILING.label}（.*${FAILED_TIP}）；以下客户所有月份均抓取失败：${CHANGED}（登录失败：账号或密码错误）。其余客户的其余月份已拉取完成`));
  assert.equal(await strip.count(), 0);
  // A dealer's progress names it once.
  const lines = await page.evaluate(() => window.stripLines);
  assert.ok(lines.some((l) => /^菏泽鲜达商贸有限公司 完成：\d+ 行$/.test(l)), JSON.stringify(lines.slice(0, 40)));
  assert.ok(!lines.some((l) => /^(\S+) · \1 /.test(l)), JSON.stringify(lines.slice(0, 40)));
  // It stays until closed.
  await new Promise((r) => setTimeout(r, 6000));
  assert.equal(await result.isVisible(), true);
  await stack.screenshot(page, 'trial-all-months-result');
  await result.getByRole('button', { name: '关闭' }).click();
  await result.waitFor({ state: 'detached' });

  const failed = stack.sql("SELECT COUNT(*) FROM fetch_log WHERE kind = 'sale' AND period = ? AND status = 'fail' AND reason = '报表导出请求失败 HTTP 500'", [FAILING.label]);
  assert.equal(failed[0][0], 11);
  // Last year was asked of every dealer: the months the portal holds came in, the others
  // read as having no data.
  const lastYear = stack.sql("SELECT COUNT(DISTINCT period) FROM fetch_log WHERE kind = 'sale' AND period LIKE ?", [`${LAST_YEAR}-%`]);
  assert.equal(lastYear[0][0], 12);
  assert.ok(revenue('菏泽鲜达商贸有限公司', monthsBack(12).label) > 0);
});

test('the month after the failing one compares with "抓取失败" and its reason', async () => {
  // The view shows the new months once it reads the workbook again.
  const refresh = page.locator('.cv-actions button').nth(1);
  await refresh.click();
  await refresh.filter({ hasText: '🔄 自动刷新' }).waitFor();
  await page.locator('.waiting-overlay').waitFor({ state: 'detached' });
  await chooseMonths(AFTER);
  const row = page.locator('.cust-row').first();
  await row.waitFor();
  const prev = row.locator('td').nth(6);
  await prev.filter({ hasText: '抓取失败' }).waitFor();
  assert.equal(await prev.getAttribute('title'), `该客户上一月（${FAILING.label}）抓取失败：报表导出请求失败 HTTP 500`);
  // Last year's month of it the portal confirmed empty: its 同期 is 0.00, as every view
  // reads such a month (the refused dealer's failed), with why in the tooltip.
  const sames = page.locator('.cust-row td:nth-child(8)');
  assert.deepEqual([...new Set(await sames.allInnerTexts())].sort(), ['0.00', '抓取失败']);
  assert.equal(await sames.filter({ hasText: '0.00' }).first().getAttribute('title'), `该客户去年同期（${monthsBack(16).label}）已抓取确认门户无数据`);
  assert.equal(await page.locator('.cust-table td', { hasText: /无数据|未抓取/ }).count(), 0);
  // The refused dealer could not read the selected month either: a failure, not "暂无本月数据".
  const refused = page.locator('.cust-row', { hasText: CHANGED }).locator('.no-data-tag');
  assert.equal(await refused.innerText(), '抓取失败');
  assert.equal(await refused.getAttribute('title'), `该客户所选期间（${AFTER.label}）抓取失败：登录失败：账号或密码错误`);
  // Every dealer's previous month failed: no rate, and the region sums say so; last year's
  // month the portal confirmed empty, but for the refused dealer.
  assert.equal(await page.locator('.cust-row td', { hasText: /%$/ }).count(), 0);
  const refusedRegion = (await cellsOf(page.locator('.cust-row', { hasText: CHANGED })))[0][1];
  for (const line of await cellsOf(page.locator('.region-row'))) {
    const same = line[0].startsWith(refusedRegion) ? '0.00（缺 1 家）' : '0.00';
    assert.deepEqual(line.slice(4, 8), ['抓取失败', same, '—', '—'], JSON.stringify(line));
  }
  assert.match(await page.locator('.cv-figure', { hasText: '不含税收入合计' }).locator('b').innerText(), /^¥[\d.]+（缺 1 家）$/);
  await stack.screenshot(page, 'trial-failed-month');

  // The customer's detail says the same of its previous month.
  await row.click();
  const figure = page.locator('.dv-figure.dv-failed', { hasText: '上期' });
  await figure.waitFor();
  assert.equal(await figure.locator('b').innerText(), '抓取失败');
  assert.equal(await figure.getAttribute('title'), '报表导出请求失败 HTTP 500');
  await stack.screenshot(page, 'trial-failed-month-detail');
});

test('the failing month in 客户数据, alone and with other months: no figure from it, sums that say what they lack', async () => {
  await goTo(page, '/customers');
  await page.locator('.cust-row').first().waitFor();
  await chooseMonths(FAILING);
  await page.locator('.cust-row .no-data-tag', { hasText: '抓取失败' }).first().waitFor();
  assert.equal(await page.locator('.cust-row').count(), 12);
  assert.equal(await page.locator('.cv-figure', { hasText: '不含税收入合计' }).locator('b').innerText(), '抓取失败');
  for (const line of await cellsOf(page.locator('.cust-row'))) {
    assert.equal(line[3], '抓取失败', JSON.stringify(line));
    assert.deepEqual(line.slice(8), ['—', '—'], JSON.stringify(line));
  }
  for (const line of await cellsOf(page.locator('.region-row'))) {
    assert.deepEqual(line.slice(1, 4), ['抓取失败', '抓取失败', '抓取失败'], JSON.stringify(line));
    assert.deepEqual(line.slice(6), ['—', '—'], JSON.stringify(line));
  }
  // (上期 and 同期 are other months: one read empty is 0.00 there)
  const ownFigures = page.locator('.cust-row td:not(:nth-child(7)):not(:nth-child(8)), .region-row td:not(:nth-child(5)):not(:nth-child(6))');
  assert.equal(await ownFigures.filter({ hasText: /^-100\.0%$|^0\.00$/ }).count(), 0);
  await stack.screenshot(page, 'trial-failing-month-alone');

  await chooseMonths(FAILING, AFTER);
  await page.locator('.cv-figure b', { hasText: /（缺 12 家）$/ }).waitFor();
  for (const line of await cellsOf(page.locator('.region-row'))) assert.match(line[1], /^[\d.]+（缺 \d+ 家）$/, JSON.stringify(line));
  await stack.screenshot(page, 'trial-failing-month-with-another');
});

test('with last year fetched, 同期 and 同比 read the database', async () => {
  await chooseMonths(CURRENT);
  await page.locator('.cust-row').first().waitFor();
  const name = '菏泽鲜达商贸有限公司';
  const same = revenue(name, monthsBack(12).label);
  assert.ok(same > 0);

  // 客户数据, 客户详情 and 达成情况 compare the current month with last year's up to the
  // last bill day so far: the pull read those bills, and the figures follow the database.
  const lastYear = monthsBack(12).label;
  const day = (date) => Number(String(date).split('-')[2]);
  const today = new Date().getDate();
  const billDays = stack.sql('SELECT billDate FROM sales_invoice WHERE period = ?', [CURRENT.label]).map(([d]) => day(d)).filter((d) => d <= today);
  const cutoff = billDays.length ? Math.max(...billDays) : today;
  const bills = stack.sql('SELECT billDate, receivable FROM sales_invoice WHERE customer = ? AND period = ?', [name, lastYear]);
  assert.ok(bills.length > 0, 'last year\'s bills of the month were read');
  const all = bills.reduce((sum, [, r]) => sum + r, 0);
  const billed = bills.filter(([d]) => day(d) <= cutoff).reduce((sum, [, r]) => sum + r, 0);
  const estimate = (Math.abs(billed) * same) / Math.abs(all);
  assert.ok(estimate > 0);
  const line = (await cellsOf(page.locator('.cust-row', { hasText: name })))[0];
  assert.equal(line[7], wan2(estimate));
  assert.equal(line[9], changeRate(revenue(name, CURRENT.label), estimate));
  await stack.screenshot(page, 'trial-same-month-last-year');
  await goTo(page, `/customers/${encodeURIComponent(name)}`);
  const figure = page.locator('.dv-figure', { hasText: '同期' }).locator('b');
  await figure.waitFor();
  assert.equal(await figure.innerText(), wan2(estimate));
  assert.equal(await page.locator('.dv-figure', { hasText: '同比' }).locator('b').innerText(), changeRate(revenue(name, CURRENT.label), estimate));
  await stack.screenshot(page, 'trial-detail-same-month-last-year');
  // A month that is over is compared with last year's whole month (read for its sales).
  if (CURRENT.month > 1) {
    const [over, before] = [monthsBack(1).label, monthsBack(13).label];
    // Rows stored: their sum; read and found empty: 0; never read: "—".
    const stored = stack.sql('SELECT COUNT(*) FROM sales WHERE customer = ? AND period = ?', [name, before])[0][0];
    const [latest] = stack.sql("SELECT status FROM fetch_log WHERE customer = ? AND period = ? AND kind = 'sale' ORDER BY id DESC LIMIT 1", [name, before]);
    const expected = stored > 0 ? wan2(revenue(name, before)) : latest && latest[0] === 'no_data' ? wan2(0) : '—';
    await goTo(page, `/customers/${encodeURIComponent(name)}?y=${over.slice(0, 4)}&m=${over.slice(5)}`);
    await page.locator('.dv-figure', { hasText: '同期' }).locator('b', { hasText: new RegExp(`^${expected.replace(/[.]/g, '\\.')}$`) }).waitFor();
  }
  await goTo(page, '/analytics');
  const reach = page.locator('.reach-table tbody tr', { hasText: name });
  await reach.waitFor();
  assert.equal(await reach.locator('td').nth(8).innerText(), formatAmount(estimate / 10000));
  // 每日周报 compares the current month the same way: one figure for the dealer-month
  const report = await stack.invoke('report_get_weekly_data', { period: CURRENT.label, config: null, pluginId: null });
  const reported = report.sheets.find((s) => s.source === 'customer').rows.find((r) => r.dealer === name);
  assert.equal(formatAmount(reported.lastYear), formatAmount(estimate / 10000));
  // A dealer without rows still has its year to choose.
  await goTo(page, `/customers/${encodeURIComponent(CHANGED)}`);
  const years = page.locator('.dv-head .sales-select').first();
  await years.waitFor();
  assert.deepEqual(await years.locator('option').allInnerTexts(), [`${new Date().getFullYear()}年`]);
  await stack.screenshot(page, 'trial-detail-without-rows');
});

test('透视分析 says which dealers the failing month lacks', async () => {
  await goTo(page, '/pivot');
  await page.locator('.pv-table').waitFor();
  await chooseMonths(FAILING);
  const none = page.locator('.pv-failed');
  await none.waitFor();
  assert.equal(await none.innerText(), '所选期间抓取失败（12 家客户）');
  assert.match(await none.getAttribute('title'), new RegExp(`${CHANGED}（${FAILING.label}）：登录失败：账号或密码错误`));
  await stack.screenshot(page, 'trial-pivot-failing-month');
  await chooseMonths(AFTER);
  await page.locator('.pv-chip', { hasText: '上期(万)' }).click();
  const total = page.locator('.pv-total');
  await total.locator('td', { hasText: '合计（缺 1 家）' }).waitFor();
  assert.equal((await cellsOf(total))[0].at(-1), '抓取失败');
  await stack.screenshot(page, 'trial-pivot-after-failing-month');
});

test('达成情况 shows the refused dealer\'s months as "抓取失败" with the reason, without a rate, and its sums say so', async () => {
  await goTo(page, '/analytics');
  const row = page.locator('.reach-table tbody tr', { hasText: CHANGED });
  await row.waitFor();
  for (const column of [4, 6]) {
    const cell = row.locator('td').nth(column);
    assert.equal(await cell.innerText(), '抓取失败');
    assert.equal(await cell.getAttribute('title'), '登录失败：账号或密码错误');
  }
  const rate = row.locator('td').nth(5);
  assert.equal(await rate.innerText(), '—');
  assert.equal(await rate.getAttribute('class'), 'num rate');
  const head = page.locator('.group', { has: row }).locator('.group-sum');
  assert.match(await head.innerText(), /^\d+ 家 · 实际达成合计 [\d.]+ 万（缺 1 家）$/);
  await page.locator('.waiting-overlay').waitFor({ state: 'detached' });
  await stack.screenshot(page, 'trial-refused-dealer-analytics');

  // The month that failed for everyone is offered, and read as such.
  const periods = await page.locator('.sel-period option').allInnerTexts();
  assert.ok(periods.includes(FAILING.label), periods.join(' '));
  await page.locator('.sel-period').selectOption(FAILING.label);
  await page.locator('.panel-head h3', { hasText: FAILING.label }).waitFor();
  for (const sum of await page.locator('.group-sum').allInnerTexts()) assert.match(sum, /^\d+ 家 · 实际达成合计 抓取失败$/);
  assert.equal(await page.locator('.reach-table td.rate-low, .reach-table td.rate-mid, .reach-table td.rate-ok').count(), 0);
  await stack.screenshot(page, 'trial-analytics-failing-month');
});

// The weekly report's preview lines of the selected period, and its exported workbook's.
async function weekly(period) {
  await page.locator('.sel-period').selectOption(period);
  await page.getByRole('button', { name: '每日周报下载' }).click();
  const table = page.locator('.report-table');
  await table.waitFor();
  const header = await table.locator('thead th').allInnerTexts();
  const lines = await cellsOf(table.locator('tbody tr'));
  await stack.screenshot(page, `trial-weekly-preview-${period}`);
  const { grid } = await exported({ raw: false });
  return { header, lines, grid };
}

// Exports the shown report: the message's text and the first sheet of the workbook it names.
async function exported({ raw, shot = '' }) {
  await page.locator('.report-export').click();
  const message = page.locator('.report-message-text');
  await message.waitFor();
  const text = await message.innerText();
  if (shot) await stack.screenshot(page, shot);
  await page.locator('.report-message-close').click();
  const book = XLSX.read(readFileSync(/已导出：(.+)\n/.exec(text)[1]));
  return { text, grid: XLSX.utils.sheet_to_json(book.Sheets[book.SheetNames[0]], { header: 1, raw, defval: '' }) };
}

test('每日周报: a failed month reads "抓取失败" in preview and workbook, its totals say what they lack', async () => {
  const col = (header, name) => header.indexOf(name);
  const after = await weekly(AFTER.label);
  const [actual, prev, same, rate] = ['实际达成', '上期', '同期', '达成率'].map((n) => col(after.header, n));
  const refused = after.lines.find((l) => l.includes(CHANGED));
  assert.deepEqual([refused[actual], refused[rate], refused[prev]], ['抓取失败', '—', '抓取失败']);
  const total = after.lines.at(-1);
  assert.match(total[actual], /^[\d.]+（缺 1 家）$/);
  assert.equal(total[prev], '抓取失败');
  // last year's month: confirmed empty (0) for all but the refused dealer
  assert.equal(total[same], '0.00（缺 1 家）');
  // the workbook shows what the preview shows, its number cells without digit grouping
  const bookTotal = after.grid.find((r) => r.includes('合计'));
  assert.deepEqual([bookTotal[actual], bookTotal[prev], bookTotal[same]], [total[actual], '抓取失败', '0.00（缺 1 家）']);
  const bookRefused = after.grid.find((r) => r.includes(CHANGED));
  assert.deepEqual([bookRefused[actual], bookRefused[prev]], ['抓取失败', '抓取失败']);

  const failing = await weekly(FAILING.label);
  const rows = failing.lines.slice(0, -1);
  assert.equal(rows.length, 12);
  for (const l of rows) assert.deepEqual([l[actual], l[rate]], ['抓取失败', '—'], JSON.stringify(l));
  assert.equal(failing.lines.at(-1)[actual], '抓取失败');
  assert.equal(failing.grid.find((r) => r.includes('合计'))[actual], '抓取失败');
  assert.equal(failing.grid.filter((r) => r[actual] === '抓取失败').length, 13);
});

test('the trial market\'s plugins: titles, figures and messages agree', async () => {
  for (const id of ['region-summary', 'series-summary']) {
    const market = await stack.invoke('plugin_list_market', {});
    const entry = market.list.find((e) => e.id === id);
    const installed = await stack.invoke('plugin_download_market', { id, ver: entry.version });
    assert.equal(installed.ok, true, JSON.stringify(installed));
  }
  await page.locator('.sel-period').selectOption(CURRENT.label);
  // The rows between a sheet's header (its first cell `first`) and its total.
  const dataRows = (grid, first) => grid.slice(grid.findIndex((r) => r[0] === first) + 1, grid.findIndex((r) => r[0] === '合计'));
  const exportWith = async (id, tabText) => {
    await page.getByRole('button', { name: '每日周报下载' }).click();
    await page.locator('.report-plugin').selectOption(id);
    const tab = await page.locator('.report-tab', { hasText: tabText }).innerText();
    return { tab, ...(await exported({ raw: true, shot: `trial-plugin-${id}-exported` })) };
  };
  const regions = await exportWith('region-summary', /^区域汇总 v2（/);
  const regionRows = dataRows(regions.grid, '区域');
  assert.equal(regionRows.length, 4);
  assert.match(regions.text, /\n（插件结果 4 行）$/);
  assert.equal(regions.tab, '区域汇总 v2（4 行）');
  assert.equal(regions.grid[0][0], `每日周报 · 区域汇总 v2（${CURRENT.label}）单位：万元`);
  // 客户数 whole, summing to the twelve dealers
  assert.ok(regionRows.every((r) => Number.isInteger(r[2])), JSON.stringify(regionRows));
  assert.equal(regionRows.reduce((s, r) => s + r[2], 0), 12);

  const series = await exportWith('series-summary', /^系列汇总（/);
  const seriesRows = dataRows(series.grid, '系列');
  assert.ok(seriesRows.length >= 1);
  assert.equal(series.tab, `系列汇总（${seriesRows.length} 行）`);
  assert.match(series.text, new RegExp(`\\n（插件结果 ${seriesRows.length} 行）$`));
  // every month's rows, as the title says, in 万元 as it says too
  assert.equal(series.grid[0][0], '每日周报 · 系列汇总（全部月份）单位：万元');
  const all = stack.sql('SELECT SUM(netRevenue) FROM sales')[0][0] / 10000;
  const sum = seriesRows.reduce((s, r) => s + r[1], 0);
  assert.ok(Math.abs(sum - all) < 0.01 * seriesRows.length, `${sum} vs ${all}`);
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
  // The check crawl only tests the account: it says so, and stores nothing.
  const stored = stack.sql('SELECT COUNT(*) FROM sales WHERE customer = ?', [CHANGED])[0][0];
  const logged = stack.sql("SELECT COUNT(*) FROM fetch_log WHERE customer = ? AND status = 'ok'", [CHANGED])[0][0];
  // The overlay holding the result and the logs hides a few seconds after the check crawl
  // ends: the logs are read in the same wait that finds the result.
  const checked = await page.waitForFunction((pattern) => {
    const texts = [...document.querySelectorAll('.crawl-result')].map((r) => r.textContent.replace(/\s+/g, ' ').trim());
    if (!texts.some((text) => new RegExp(pattern).test(text))) return null;
    return { logs: document.querySelector('.crawl-logs')?.innerText ?? '' };
  }, /^账号测试完成：成功 1 个，失败 0 个，用时 \d\d:\d\d。测试读取的数据未存入本地，下次拉取时存入$/.source, { timeout: CRAWL_WAIT });
  assert.match((await checked.jsonValue()).logs, /以上 \d+ 行仅用于测试账号，未存入本地数据；下次拉取时存入/);
  await stack.screenshot(page, 'trial-check-crawl-after-edit');
  assert.equal(stack.sql('SELECT COUNT(*) FROM sales WHERE customer = ?', [CHANGED])[0][0], stored);
  assert.equal(stack.sql("SELECT COUNT(*) FROM fetch_log WHERE customer = ? AND status = 'ok'", [CHANGED])[0][0], logged);

  const result = await pullAllMonths(page, CRAWL_WAIT);
  // The month the portal fails for everyone is still named; no dealer is refused now.
  assert.match(await result.innerText(), new RegExp(`^全部月份拉取结束，以下月份抓取失败：${FAILING.label}（.*报表导出请求失败 HTTP 500）。其余月份已拉取完成`));
  assert.equal(await page.getByRole('alertdialog', { name: '客户凭证异常' }).count(), 0);
  await stack.screenshot(page, 'trial-fixed-password-result');
  await result.getByRole('button', { name: '关闭' }).click();

  const periods = stack.sql('SELECT DISTINCT period FROM sales WHERE customer = ? ORDER BY period', [CHANGED]).map((r) => r[0]);
  const status = new Map(stack.sql("SELECT period, status FROM fetch_log WHERE customer = ? AND kind = 'sale'", [CHANGED]).map((r) => [r[0], r[1]]));
  for (let n = 1; n <= 12; n += 1) {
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
  await chooseMonths(FAILING);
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
