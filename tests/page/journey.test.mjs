// A new user's first hour, through the real page against `quorin --serve` and the trial
// portal (`quorin-fakes --trial`): register, add the customers (one from a workbook, the
// rest pasted from the trial's account list), crawl, look at every view with the crawled
// data, install a plugin, ask the mock AI, pair a phone over the LAN sync server, and take
// an update. Each step leaves a screenshot in the artifacts folder.
//
// The steps run in order on one program and one data folder; a later step relies on
// what the earlier ones stored.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import * as XLSX from '../../web/node_modules/@e965/xlsx/xlsx.mjs';
import { exitCodeOf, fileAppears, goTo, recordDialogs, sendsCommand, startStack, fetchOnce } from './harness.mjs';

const PHONE = '13900000021';
const SECRET = 'journey-21';
// The portal answers through a throttled client (half a second between requests): a crawl
// of a dozen accounts takes minutes, and the all-months pull reaches back to January of
// last year, so its waits are long.
const CRAWL_WAIT = 600000;

let stack;
let page;
let dialogs;
let files;
let accounts;
let step = 0;

before(async () => {
  stack = await startStack({ trial: true, portal: true, programEnv: { AI_DEV_MOCK: '1' } });
  files = mkdtempSync(path.join(tmpdir(), 'quorin-journey-'));
  const res = await fetchOnce(`${stack.fakes.url}/__fake/portal/accounts`);
  assert.equal(res.status, 200);
  accounts = await res.json();
  assert.equal(accounts.length, 12);
  page = await stack.openPage();
  dialogs = recordDialogs(page);
});
after(async () => {
  await stack?.stop();
});

const shot = (name) => stack.screenshot(page, `journey-${String(++step).padStart(2, '0')}-${name}`);

async function customers() {
  return (await stack.invoke('db_get_all')).data;
}

// Waits for a dialog of the page whose text matches.
async function dialogMatching(re, timeout = 30000) {
  const end = Date.now() + timeout;
  for (;;) {
    const hit = dialogs.seen.find((t) => re.test(t));
    if (hit) return hit;
    if (Date.now() > end) throw new Error(`no dialog like ${re}; seen: ${JSON.stringify(dialogs.seen)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The follow-up crawl after an import runs one account after another; it ends with its
// result line, and the overlay then closes by itself or with "知道了".
async function followUpCrawlDone(expected, name) {
  const overlay = page.locator('.crawl-overlay');
  await overlay.getByRole('heading', { name: '账号测试完成' }).waitFor({ timeout: CRAWL_WAIT });
  const result = await overlay.locator('.crawl-result').innerText().catch(() => '');
  if (name && result) await shot(name);
  await overlay.getByRole('button', { name: '知道了' }).click({ timeout: 2000 }).catch(() => {});
  await overlay.waitFor({ state: 'detached' });
  if (result) assert.match(result, expected);
}

// The warning that names the dealer whose changed password the portal refused.
async function closeCredentialWarning() {
  const warning = page.getByRole('alertdialog', { name: '客户凭证异常' });
  await warning.waitFor({ timeout: CRAWL_WAIT });
  assert.match(await warning.innerText(), /泰安岱宗副食品商行/);
  await warning.getByRole('button', { name: '知道了' }).click();
  await warning.waitFor({ state: 'detached' });
}

// A phone's side of the LAN sync protocol: plain HTTP/1.1 with the token in the query.
function phone(method, target, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port: stack.program.lanPort, method, path: target, agent: false, headers: body ? { 'Content-Type': 'application/json' } : {} },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d) => (text += d));
        res.on('end', () => resolve({ status: res.statusCode, body: text ? JSON.parse(text) : null }));
      },
    );
    req.on('error', reject);
    req.end(body ? JSON.stringify(body) : undefined);
  });
}

test('register a new account on the sign-in page', async () => {
  await page.getByRole('tab', { name: '注册' }).click();
  const form = page.locator('form[data-form="register"]');
  await form.locator('input[name="account"]').fill(PHONE);
  await form.locator('input[name="password"]').fill(SECRET);
  await form.locator('input[name="confirm"]').fill(SECRET);
  await form.locator('input[name="agree"]').check();
  await shot('register');
  await form.getByRole('button', { name: /注\s?册/ }).click();
  await page.waitForFunction(() => window.location.hash === '#/customers', null, { timeout: 30000 });
  await page.locator('.sidebar').waitFor();
});

test('add one customer from a workbook and the rest from the trial\'s account list', async () => {
  await goTo(page, '/credentials');
  await page.getByRole('heading', { name: '客户账户管理' }).waitFor();
  const [first, ...rest] = accounts;

  const wb = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet([
    ['客户账号', '密码', '客户名称', '区域'],
    [first.account, first.password, first.name, first.region],
  ]), '客户');
  const xlsx = path.join(files, '客户凭证.xlsx');
  writeFileSync(xlsx, XLSX.write(wb, { type: 'buffer', bookType: 'xlsx' }));
  await page.getByRole('button', { name: '导入' }).click();
  const dialog = page.getByRole('dialog', { name: '导入客户账户凭证' });
  await dialog.locator('input[data-picker="customers"]').setInputFiles(xlsx);
  await dialog.getByText('解析预览（1 条）').waitFor();
  await shot('import-workbook');
  await dialog.getByRole('button', { name: '确认导入（1 条）' }).click();
  await dialog.waitFor({ state: 'detached' });
  await followUpCrawlDone(/^账号测试完成：成功 1 个，失败 0 个，用时 \d\d:\d\d。测试读取的数据未存入本地，下次拉取时存入$/);

  await page.getByRole('button', { name: '导入' }).click();
  await dialog.getByRole('tab', { name: '文本粘贴' }).click();
  const lines = ['客户账号,密码,客户名称,区域', ...rest.map((a) => [a.account, a.password, a.name, a.region].join(','))];
  await dialog.locator('textarea[name="pasted"]').fill(lines.join('\n'));
  await dialog.getByText(`解析预览（${rest.length} 条）`).waitFor();
  await dialog.getByRole('button', { name: `确认导入（${rest.length} 条）` }).click();
  await dialog.waitFor({ state: 'detached' });
  const overlay = page.locator('.crawl-overlay');
  await overlay.locator('.crawl-current').waitFor();
  // The one dealer whose portal password changed since the list was handed out fails,
  // and is named.
  await followUpCrawlDone(/^账号测试完成：成功 10 个，失败 1 个，用时 \d\d:\d\d。测试读取的数据未存入本地，下次拉取时存入$/, 'follow-up-crawl');
  await closeCredentialWarning();

  const stored = await customers();
  assert.deepEqual(stored.map((c) => [c.account, c.name, c.district]), accounts.map((a) => [a.account, a.name, a.region]));
  await page.locator('.cred-table tbody tr').first().waitFor();
  await shot('credentials');
});

test('crawl: this month first, then every month of the year', async () => {
  await goTo(page, '/customers');
  // Before the first crawl there is no master workbook to read: the view fetches this
  // month's sales and invoices by itself.
  await page.locator('.cv-message', { hasText: '本地暂无数据，正在自动抓取最新销售数据…' }).waitFor();
  await shot('first-crawl');
  await page.locator('.cv-message', { hasText: /^抓取完成：成功 11 个账号，新增 [1-9]\d* 行数据，失败 1 个$/ }).waitFor({ timeout: CRAWL_WAIT });
  await closeCredentialWarning();
  const master = (await stack.invoke('sales_read_master', {})).data;
  assert.equal(new Set(master.map((r) => r.customer)).size, 11, 'every dealer but the one with the changed password');
  await page.locator('.cust-row').first().waitFor();
  assert.equal(await page.locator('.cv-error').count(), 0);

  // The crawl button fetches this month again: its lines are there already.
  const [crawlButton, refreshButton] = [page.locator('.cv-actions button').nth(0), page.locator('.cv-actions button').nth(1)];
  await crawlButton.click();
  await crawlButton.filter({ hasText: '抓取中…' }).waitFor();
  await page.locator('.cv-message', { hasText: '正在登录客户门户抓取最新数据' }).waitFor();
  await crawlButton.filter({ hasText: '🔄 重新抓取最新数据' }).and(page.locator(':enabled')).waitFor({ timeout: CRAWL_WAIT });
  await page.locator('.cv-message', { hasText: /^更新完成：新增 0 行/ }).waitFor();
  await closeCredentialWarning();
  await refreshButton.filter({ hasText: '🔄 自动刷新' }).waitFor();

  // "全部" in the month filter fetches every month of this year the view has not got.
  await page.locator('.ms-button', { hasText: '月份' }).click();
  await page.locator('.ms-option', { hasText: '全部' }).click();
  const ask = page.getByRole('alertdialog', { name: '拉取所有月份数据？' });
  await ask.waitFor();
  await shot('crawl-all-months');
  const all = page.waitForResponse((res) => sendsCommand(res.request(), 'crawler_run_period'), { timeout: CRAWL_WAIT });
  await ask.getByRole('button', { name: '确认拉取' }).click();
  const reply = JSON.parse(await (await all).text()).r;
  assert.equal(reply.ok, true, JSON.stringify(reply));
  assert.ok(reply.logs.includes('泰安岱宗副食品商行 抓取失败：登录失败：账号或密码错误'), JSON.stringify(reply.logs));
  const thisYear = new Date().getFullYear();
  const months = new Set((await stack.invoke('sales_read_master', {})).data.filter((r) => r.period.startsWith(String(thisYear))).map((r) => r.period));
  assert.equal(months.size, new Date().getMonth() + 1 - (reply.logs.some((l) => /抓取失败：报表导出请求失败 HTTP 500/.test(l)) ? 1 : 0));
  // The month the trial's portal fails is named, and the note stays until it is closed;
  // it shows once the bills the current month is compared by are read too.
  const result = page.locator('.cv-result', { hasText: /以下月份抓取失败：\d{4}-\d\d/ });
  await result.waitFor({ timeout: CRAWL_WAIT });
  await closeCredentialWarning();
  await result.getByRole('button', { name: '关闭' }).click();
  // The view shows the new months once it reads the workbook again.
  await refreshButton.click();
  await refreshButton.filter({ hasText: '🔄 自动刷新' }).waitFor();
  await page.locator('.cust-row').first().waitFor();
  await page.locator('.waiting-overlay').waitFor({ state: 'detached' });
  await shot('crawled-year');
});

test('product series from the brand\'s list, then the customer data with its charts', async () => {
  await goTo(page, '/product-series');
  const csv = path.join(files, '产品系列.csv');
  const materials = [...new Set((await stack.invoke('sales_read_master', {})).data.map((r) => r.materialName))].sort();
  const seriesOf = (m) => (m.includes('酸奶') ? (m.includes('常温') ? '常温酸奶' : '低温酸奶') : m.includes('鲜牛奶') ? '低温鲜奶' : m.includes('儿童') ? '儿童奶' : m.includes('有机') ? '高端白奶' : '常温白奶');
  writeFileSync(csv, ['物料描述,产品系列,产品分类', ...materials.map((m) => `${m},${seriesOf(m)},${m.includes('鲜') || (m.includes('酸奶') && !m.includes('常温')) ? '低温' : '常温'}`)].join('\n'));
  await page.getByRole('button', { name: '导入', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: '导入映射' });
  await dialog.locator('input[data-picker="series"]').setInputFiles(csv);
  await dialog.getByRole('button', { name: '开始比对' }).click();
  await dialog.getByText('📄 产品系列.csv').waitFor();
  await dialog.getByRole('button', { name: '确认导入' }).click();
  await dialogMatching(/^导入成功/);
  await dialog.waitFor({ state: 'detached' });
  await page.getByText('共 0 种未匹配物料').waitFor().catch(() => {});
  await shot('product-series');

  await goTo(page, '/customers');
  await page.locator('.cust-row').first().waitFor();
  assert.ok((await page.locator('.cust-row').count()) >= 11);
  await page.locator('.bar-line').first().waitFor();
  await page.locator('.waiting-overlay').waitFor({ state: 'detached' });
  await shot('customers');

  await page.locator('.cust-row').first().click();
  await page.locator('.dv-name').waitFor();
  await page.waitForLoadState('networkidle');
  await shot('customer-detail');
});

test('the health check fills the regions from the register', async () => {
  await goTo(page, '/settings');
  const panel = page.locator('.set-health');
  await panel.getByText('区域缺失', { exact: true }).waitFor({ timeout: 30000 });
  await shot('settings-health');
  await panel.getByRole('button', { name: /^一键修复/ }).click();
  await dialogMatching(/^修复完成：补齐区域 \d+ 行/);
  await panel.getByText('✓ 数据健康：未发现需要处理的问题').waitFor();
  // The fix writes the database's rows; the workbook follows with the next crawl.
  const regions = stack.sql('SELECT DISTINCT region FROM sales ORDER BY region').map(([r]) => r);
  assert.deepEqual(regions, [...new Set(accounts.map((a) => a.region))].sort());
});

test('analytics: a plan entered, then the reach beside it; the pivot', async () => {
  await goTo(page, '/analytics');
  await page.locator('.analytics-tabs button', { hasText: '计划值维护' }).click();
  const firstTask = page.locator('.plan-dealers tbody tr').first().locator('.plan-task');
  await firstTask.waitFor();
  const saved = page.waitForResponse((res) => sendsCommand(res.request(), 'plan_save'), { timeout: 30000 });
  await firstTask.fill('30');
  await firstTask.blur();
  assert.equal(JSON.parse(await (await saved).text()).r.ok, true);
  await shot('plan');

  // The reach reads the plans when the view opens.
  await page.reload();
  await page.locator('.analytics-tabs button', { hasText: '达成情况' }).click();
  await page.locator('.reach-table tbody tr').first().waitFor();
  await page.locator('.reach-table td.rate', { hasText: '%' }).first().waitFor();
  assert.ok((await page.locator('.group-name').count()) >= 4, 'one group per region');
  await shot('analytics');

  // New-product targets: a module from a picked chilled material, one customer's target.
  await page.getByRole('tab', { name: '新品达成', exact: true }).click();
  await page.locator('.tg-panel').waitFor();
  await page.locator('.tg-pill', { hasText: '低温' }).click();
  await page.getByRole('tab', { name: '物料描述', exact: true }).click();
  await page.locator('.tg-material-row').first().click();
  const target = page.locator('.tg-card tbody tr').first().locator('.tg-target');
  await target.fill('500');
  await target.dispatchEvent('change');
  await page.locator('.tg-state', { hasText: /^已保存 \d\d:\d\d$/ }).waitFor();
  assert.ok((await page.locator('.tg-card .tg-achieved').allInnerTexts()).some((t) => t !== '—'), 'what the customers bought of it');
  await shot('task-groups');

  await goTo(page, '/pivot');
  await page.locator('.pv-table tbody tr').first().waitFor();
  // One line per customer instead of per region.
  await page.locator('.pv-chip', { hasText: '客户' }).click();
  await page.locator('.pv-chip', { hasText: '区域' }).click();
  await page.waitForFunction(() => document.querySelectorAll('.pv-table tbody tr').length >= 11);
  await page.locator('.pv-total').waitFor();
  await shot('pivot');
});

test('the mock AI answers a question over the crawled rows', async () => {
  await goTo(page, '/ai');
  await page.locator('.ai-view').waitFor();
  await page.getByRole('button', { name: '各区域收入排名' }).click();
  const answer = page.locator('.from-ai .ai-bubble').last();
  await answer.locator('.ai-table').waitFor({ timeout: 60000 });
  const regions = await answer.locator('tbody tr td:first-child').allInnerTexts();
  assert.deepEqual([...regions].sort(), [...new Set(accounts.map((a) => a.region))].sort());
  await shot('ai');
});

test('order statistics: a pasted order parsed', async () => {
  await goTo(page, '/order-stats');
  const panel = page.frameLocator('.order-stats-frame').locator('.panel').first();
  await panel.locator('.store-field input').fill('泰安岱宗副食品商行');
  await panel.getByRole('button', { name: '示例2' }).click();
  await panel.getByRole('button', { name: '解析订单' }).click();
  await panel.locator('.result-card').waitFor();
  await panel.locator('.result-card').scrollIntoViewIfNeeded();
  await shot('order-stats');
});

test('a plugin installed from the market', async () => {
  await goTo(page, '/plugins');
  await page.locator('.view-tabs button', { hasText: '插件市场' }).click();
  const card = page.locator('.market-card', { hasText: '区域汇总' });
  await card.waitFor();
  await card.getByRole('button', { name: '安装' }).click();
  await card.getByRole('button', { name: '已安装' }).waitFor({ timeout: 30000 });
  await page.locator('.view-tabs button', { hasText: '已安装' }).click();
  await page.locator('.installed-card').first().waitFor();
  await shot('plugins');
});

test('the weekly report: the plugin run in the preview, then the report exported and read back', async () => {
  await goTo(page, '/analytics');
  const open = page.getByRole('button', { name: '每日周报下载' });
  await open.waitFor();
  await page.waitForFunction(() => !document.querySelector('.report-open')?.disabled);
  const period = await page.locator('.sel-period').inputValue();
  await open.click();
  await page.locator('.report-table').waitFor();

  const select = page.locator('.report-plugin');
  await select.selectOption('region-summary');
  const run = await stack.invoke('report_get_weekly_data', { period, config: null, pluginId: 'region-summary' });
  assert.equal(run.ok, true, JSON.stringify(run));
  const sheet = run.sheets[0];
  await page.waitForFunction((t) => document.querySelector('.report-tab')?.textContent === t, `${sheet.name}（${sheet.rows.length} 行）`);
  const lines = await page.locator('.report-table tbody tr').evaluateAll((rows) => rows.map((r) => r.cells[0].textContent));
  assert.deepEqual(lines.slice(0, sheet.rows.length).sort(), [...new Set(accounts.map((a) => a.region))].sort());
  await shot('report-plugin');

  await select.selectOption('');
  const builtIn = await stack.invoke('report_get_weekly_data', { period, config: null, pluginId: null });
  await page.waitForFunction((t) => document.querySelector('.report-tab')?.textContent === t, `${builtIn.sheets[0].name}（${builtIn.sheets[0].rows.length} 行）`);
  // Where the user would pick the file in the save dialog, the test names one.
  await page.evaluate((dir) => {
    const send = window.report.exportWeekly;
    window.report.exportWeekly = (p, outPath, config, pluginId) => send(p, `${dir}/周报`, config, pluginId);
  }, files);
  await page.getByRole('button', { name: '导出 Excel' }).click();
  const message = page.locator('.report-message');
  await message.waitFor({ timeout: 60000 });
  const file = path.join(files, '周报.xlsx');
  const said = await message.innerText();
  assert.ok(said.startsWith(`✅ 每日周报已导出：${file}\n（客户 `), said);
  await message.scrollIntoViewIfNeeded();
  await shot('report-exported');
  const wb = XLSX.read(readFileSync(file));
  const cells = XLSX.utils.sheet_to_json(wb.Sheets[wb.SheetNames[0]], { header: 1, raw: true }).flat().map(String);
  for (const a of accounts.filter((x) => !x.currentPassword)) assert.ok(cells.includes(a.name), `${a.name} in the workbook`);
});

test('a phone pairs over the LAN sync server and sends the changed password back', async () => {
  await goTo(page, '/credentials');
  await page.getByRole('button', { name: '手机同步' }).click();
  const dialog = page.getByRole('dialog', { name: '手机扫码同步' });
  await dialog.locator('img[alt="同步二维码"]').waitFor();
  await dialog.getByText('客户凭证 12 个 · 产品系列映射', { exact: false }).waitFor();
  await shot('pairing');
  const token = (await dialog.locator('dd.mono').innerText()).trim();
  assert.match(token, /^\S{16,}$/);

  const ping = await phone('GET', '/api/ping');
  assert.equal(ping.status, 200);
  assert.equal((await phone('GET', '/api/credentials?token=wrong')).status, 403);
  const pulled = await phone('GET', `/api/credentials?token=${encodeURIComponent(token)}`);
  assert.equal(pulled.status, 200, JSON.stringify(pulled.body));
  assert.equal(pulled.body.code, 0);
  const { data } = pulled.body;
  assert.deepEqual(data.credentials.map((c) => c.account), accounts.map((a) => a.account));
  assert.ok(data.productSeries.length >= 8);

  // The dealer told the phone's user the new password; the phone sends it back.
  const changed = accounts.find((a) => a.currentPassword);
  const pushed = await phone('POST', `/api/credentials/import?token=${encodeURIComponent(token)}`, {
    credentials: [{ account: changed.account, name: changed.name, credential: changed.currentPassword }],
  });
  assert.deepEqual(pushed.body, { code: 0, message: '已接收 1 条，新增 0 条、更新 1 条', added: 0, updated: 1 });
  const row = (await customers()).find((c) => c.account === changed.account);
  assert.equal(Buffer.from(row.credential, 'base64').toString('utf8'), changed.currentPassword);
  await dialog.getByRole('button', { name: '关闭' }).click();
  await dialog.waitFor({ state: 'detached' });
});

test('an update arrives, downloads and installs; the program ends for it', async () => {
  const marker = path.join(stack.root, 'installer-ran');
  // Started through the descriptor it was verified by: its $0 is that descriptor's link.
  const installer = `#!/bin/sh\nreadlink "$0" > "${marker}"\nexit 0\n` + `# ${'x'.repeat(98)}\n`.repeat(200);
  const res = await fetchOnce(`${stack.fakes.url}/__fake/update/release`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ version: '9.0.0', installerText: installer, chunkSize: 4096, chunkDelayMs: 60 }),
  });
  assert.equal(res.status, 200, await res.text());
  await goTo(page, '/settings');
  const general = page.locator('.set-panel', { hasText: '通用' });
  await general.getByRole('button', { name: '检查更新' }).click();
  const overlay = page.locator('.update-overlay');
  await overlay.locator('.update-heading', { hasText: '发现新版本 v9.0.0' }).waitFor({ timeout: 30000 }).catch(() => {});
  await page.locator('.update-overlay[data-phase="ready"]').waitFor({ timeout: 60000 });
  await overlay.getByText('新版本 v9.0.0 已下载完成，请重启安装。不更新将无法使用本软件。').waitFor();
  await shot('update-ready');
  const program = stack.program.child;
  await overlay.getByRole('button', { name: '立即重启安装' }).click();
  assert.equal(await exitCodeOf(program), 0, stack.logs());
  assert.ok(await fileAppears(marker), 'the installer did not run');
  assert.match(readFileSync(marker, 'utf8'), /9\.0\.0\.AppImage\n$/);
  assert.deepEqual(page.consoleErrors.filter((e) => !/Failed to load resource|EventSource|net::ERR/.test(e)), []);
});
