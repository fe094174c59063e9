// The order-statistics page in the browser: parsing, counters, copy and CSV, the
// templates, and writing orders into workbooks through stubbed pickers and downloads.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import * as XLSX from '../../web/node_modules/@e965/xlsx/xlsx.mjs';
import { launchChromium, startStack } from './harness.mjs';

let stack;
before(async () => {
  stack = await startStack({ fakes: false });
});
after(async () => {
  await stack?.stop();
});

const PAGE = () => `${stack.program.origin}/order-stats/order-stats.html`;

async function openTool({ pickers = false, browser = stack.browser, locale = 'zh-CN' } = {}) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, locale, acceptDownloads: true });
  stack.contexts.push(context);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: stack.program.origin });
  // Chromium offers the file pickers; the tests decide whether the page sees them.
  if (!pickers) {
    await context.addInitScript(() => {
      delete window.showOpenFilePicker;
      delete window.showSaveFilePicker;
    });
  }
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.on('dialog', (d) => {
    page.lastDialog = d.message();
    d.accept();
  });
  await page.goto(PAGE());
  await page.locator('.product-cell').first().waitFor();
  return page;
}

const toast = (page) => page.locator('.toast');
async function toastSays(page, text) {
  await page.waitForFunction((t) => document.querySelector('.toast')?.textContent === t, text);
}

// Installs stand-ins for the open and save pickers: the open picker hands out the given
// file, and every writable records what was written into window.__writes.
async function stubPickers(page, { name, bytes, type }) {
  await page.evaluate(
    ({ name, bytes, type }) => {
      window.__writes = [];
      const handle = (label) => ({
        async getFile() {
          return new File([new Uint8Array(bytes)], name, { type });
        },
        async createWritable() {
          const parts = [];
          return {
            async write(b) {
              parts.push(...new Uint8Array(b));
            },
            async close() {
              window.__writes.push({ to: label, bytes: parts });
            },
            async abort() {},
          };
        },
      });
      window.showOpenFilePicker = async () => [handle('opened')];
      window.showSaveFilePicker = async (opts) => {
        window.__saveAs = opts.suggestedName;
        return handle('saved-as');
      };
    },
    { name, bytes: Array.from(bytes), type },
  );
}

const workbookOf = (bytes) => XLSX.read(new Uint8Array(bytes), { type: 'array' });

test('the page opens with its own code; the spreadsheet library comes with the first workbook', async () => {
  const context = await stack.browser.newContext({ viewport: { width: 1440, height: 900 }, locale: 'zh-CN' });
  stack.contexts.push(context);
  const page = await context.newPage();
  const scripts = [];
  page.on('request', (r) => {
    if (r.resourceType() === 'script') scripts.push(new URL(r.url()).pathname);
  });
  page.on('dialog', (d) => d.accept());
  await page.goto(PAGE());
  await page.locator('.product-cell').first().waitFor();
  const library = (list) => list.filter((p) => /\/order-stats\/(xlsx|xlsx-codepages|workbook)-/.test(p));
  assert.deepEqual(library(scripts), [], JSON.stringify(scripts));
  // Its own entry, and the shell's scripts the program adds to every page.
  assert.deepEqual(scripts.filter((p) => !p.startsWith('/__mv/')).map((p) => p.replace(/-[^-/]+\.js$/, '')), ['/order-stats/order-stats']);

  // Parsing an order needs no workbook; the built-in template does.
  await page.locator('.panel').first().getByRole('button', { name: '使用Kelmora模板' }).click();
  await toastSays(page, '已使用内置Kelmora模板，可直接录入订单');
  assert.deepEqual(library(scripts).map((p) => p.replace(/-[^-/]+\.js$/, '')).sort(),
    ['/order-stats/workbook', '/order-stats/xlsx', '/order-stats/xlsx-codepages']);
  await page.locator('.panel').first().getByRole('button', { name: '查看表格' }).click();
  assert.equal(await page.locator('.dialog tbody tr').count(), 41);
});
const grid = (wb, sheet) => XLSX.utils.sheet_to_json(wb.Sheets[sheet], { header: 1, defval: '' });

test('panel 1: parse, counters, unrecognised items, copy and CSV', async () => {
  const page = await openTool();
  assert.equal(await page.title(), '订单统计工作 - 订单智能解析系统（本地版）');
  assert.equal(await page.locator('.product-cell').count(), 41);

  await page.getByRole('button', { name: '解析订单' }).first().click();
  await toastSays(page, '请填写订购人/门店名称');

  const panel = page.locator('.panel').first();
  await panel.locator('.store-field input').fill('东门<b>店</b>');
  await panel.getByRole('button', { name: '示例2' }).click();
  await panel.getByRole('button', { name: '解析订单' }).click();
  await panel.locator('.result-card').waitFor();
  assert.match(await panel.locator('.counters').innerText(), /^已识别产品：4 种\s*总数量：20 件\s*未识别片段：1 个$/);
  assert.equal(await panel.locator('.unrecognised-item .segment').innerText(), '榴莲味 3（数量 3）');
  assert.equal(await panel.locator('.product-cell.hit').count(), 4);

  await panel.getByRole('button', { name: '记为新产品' }).click();
  await toastSays(page, '已将「榴莲味」记为新产品（写入时需表格中有对应行）');
  assert.equal(await panel.locator('.unrecognised').count(), 0);

  // typing into a cell counts at once
  await panel.locator('.product-cell', { hasText: '30g奶酪棒' }).locator('input').fill('2');
  assert.match(await panel.locator('.counters').innerText(), /已识别产品：5 种/);

  await panel.getByRole('button', { name: '一键复制到表格（竖向）' }).click();
  await toastSays(page, '已复制！到Excel「东门<b>店</b>」列粘贴');
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  const lines = copied.split('\n');
  assert.equal(lines.length, 41);
  assert.deepEqual(lines.slice(6, 8), ['4', '0']); // 200ml核桃奶 4, 200ml红枣奶 none

  const [download] = await Promise.all([page.waitForEvent('download'), panel.getByRole('button', { name: '导出CSV文件' }).click()]);
  const today = await page.evaluate(() => {
    const d = new Date();
    return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
  });
  // the browser replaces the characters a file name cannot hold
  assert.equal(download.suggestedFilename(), `东门_b_店__b_-${today}.csv`);
  const csv = readFileSync(await download.path(), 'utf8');
  assert.ok(csv.startsWith(`\uFEFF门店,东门<b>店</b>\n日期,${today}\n\n产品名称,数量\n250ml纯牛奶,0\n`));
  assert.ok(csv.endsWith('\n新产品（表格中暂无对应行）:\n榴莲味,\n'));
  await toastSays(page, 'CSV已导出');
  // the store name with markup stayed text
  assert.equal(await page.locator('b', { hasText: /^店$/ }).count(), 0);
  await stack.screenshot(page, 'order-stats-panel1');
  assert.deepEqual(page.errors, []);
});

test('sample template downloads with its widths and previews its rows', async () => {
  const page = await openTool();
  const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: '下载示例模板 (.xlsx)' }).click()]);
  assert.equal(download.suggestedFilename(), 'Kelmora示例模板表格.xlsx');
  const wb = XLSX.read(readFileSync(await download.path()), { type: 'buffer', cellStyles: true });
  assert.deepEqual(wb.Sheets.OrderTemplate['!cols'].map((c) => c.wch), [8, 16, 40, 14, 14, 22, 15, 15]);
  assert.equal(grid(wb, 'OrderTemplate').length, 42);
  const dialog = page.locator('.dialog');
  assert.equal(await dialog.locator('.dialog-heading').innerText(), '✅ 模板已下载 · 网页预览');
  assert.equal(await dialog.locator('tbody tr').count(), 41);
  await dialog.getByRole('button', { name: '关闭' }).click();
  assert.equal(await page.locator('.dialog').count(), 0);
});

test('writing into a chosen workbook: day sheet, new store column, saved through its handle', async () => {
  const page = await openTool({ pickers: true });
  const ws = XLSX.utils.aoa_to_sheet([
    ['序号', '物料名称', '产品简称', '备注', '西门店', '合计'],
    [1, 'Kelmora纯牛奶250ml×24盒', '250ml纯牛奶', '', 2, 2],
    [2, 'Kelmora草莓风味发酵乳', '100g草莓酸奶', '', '', ''],
    [3, '<img src=x onerror=alert(1)>', '<i>新品</i>', '', '', ''],
  ]);
  const src = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(src, ws, '产品');
  const bytes = XLSX.write(src, { type: 'buffer', bookType: 'xlsx' });
  await stubPickers(page, { name: '我的订单.xlsx', bytes, type: 'application/octet-stream' });

  const panel = page.locator('.panel').first();
  await panel.getByRole('button', { name: '选择自己的表格' }).click();
  await toastSays(page, '已加载表格：我的订单.xlsx');
  assert.equal(await panel.locator('.book-label').innerText(), '我的订单.xlsx（产品 3 个，门店 1 个）');
  assert.deepEqual(await panel.locator('.product-name').allInnerTexts(), ['250ml纯牛奶', '100g草莓酸奶', '<i>新品</i>']);

  await panel.locator('.store-field input').fill('南门店');
  // The date field reads year first, whatever the browser's locale; a typed date counts.
  const date = panel.locator('.date-text');
  assert.equal(await date.getAttribute('placeholder'), '年/月/日');
  await date.fill('2025-9-2');
  await date.press('Enter');
  assert.equal(await date.inputValue(), '2025/09/02');
  await date.scrollIntoViewIfNeeded();
  await stack.screenshot(page, 'order-stats-date');
  await panel.locator('textarea').fill('纯牛奶 3箱\n草莓酸奶 2');
  await panel.getByRole('button', { name: '解析订单' }).click();
  await panel.getByRole('button', { name: '写入Excel表格' }).click();
  await toastSays(page, '✅ 已写入「南门店」到 9.2 页，共2个产品，已保存到原文件');
  assert.match(page.lastDialog, /^门店「南门店」不在表格中，是否在表格最后新增该门店列？\n\n点"确定"新增门店列并写入订单，点"取消"不写入。$/);

  const writes = await page.evaluate(() => window.__writes);
  assert.deepEqual(writes.map((w) => w.to), ['opened']);
  const out = workbookOf(writes[0].bytes);
  assert.deepEqual(out.SheetNames, ['产品', '9.2']);
  const day = grid(out, '9.2');
  assert.deepEqual(day[0], ['序号', '物料名称', '产品简称', '备注', '', '', '南门店']);
  assert.deepEqual(day[1].slice(4), ['', '', 3]);
  assert.deepEqual(day[2].slice(4), ['', '', 2]);
  // the product sheet keeps its stores
  assert.deepEqual(grid(out, '产品')[1], [1, 'Kelmora纯牛奶250ml×24盒', '250ml纯牛奶', '', 2, 2]);
  await stack.screenshot(page, 'order-stats-written');
  assert.deepEqual(page.errors, []);
});

test('built-in template: download fallback and the table view refreshing every 10 s', async () => {
  const page = await openTool();
  await page.clock.install();
  const panel = page.locator('.panel').first();
  await panel.getByRole('button', { name: '查看表格' }).click();
  await toastSays(page, '请先选择表格');

  await panel.getByRole('button', { name: '使用Kelmora模板' }).click();
  await toastSays(page, '已使用内置Kelmora模板，可直接录入订单');
  assert.equal(await panel.locator('.book-label').innerText(), 'Kelmora模板（产品 41 个）');
  assert.equal(await panel.locator('.hint', { hasText: '可直接' }).count(), 0);

  await panel.getByRole('button', { name: '查看表格' }).click();
  const dialog = page.locator('.dialog');
  assert.equal(await dialog.locator('.dialog-caption').innerText(), 'Kelmora模板 · 工作表「产品」（每10秒自动刷新）');
  assert.deepEqual(await dialog.locator('thead th').allInnerTexts(), ['序号', '物料名称', '产品简称', '备注']);
  assert.equal(await dialog.locator('tbody tr').count(), 41);
  // redrawn every 10 s, keeping the reader's place
  await dialog.locator('.dialog-table').evaluate((el) => {
    el.scrollTop = 300;
  });
  await page.clock.runFor(20000);
  assert.equal(await dialog.locator('tbody tr').count(), 41);
  assert.equal(await dialog.locator('.dialog-table').evaluate((el) => el.scrollTop), 300);
  await dialog.getByRole('button', { name: '关闭' }).click();

  await panel.locator('.store-field input').fill('北门店');
  await panel.locator('textarea').fill('奶酪棒 6');
  await panel.getByRole('button', { name: '解析订单' }).click();
  const [download] = await Promise.all([page.waitForEvent('download'), panel.getByRole('button', { name: '写入Excel表格' }).click()]);
  assert.equal(download.suggestedFilename(), 'Kelmora模板.xlsx');
  const wb = XLSX.read(readFileSync(await download.path()), { type: 'buffer' });
  const sheet = wb.SheetNames[1];
  assert.match(sheet, /^\d{1,2}\.\d{1,2}$/);
  const day = grid(wb, sheet);
  assert.equal(day[0][4], '北门店', 'the first new store column of the template is the fifth');
  assert.equal(day.find((r) => r[2] === '30g奶酪棒')[4], 6);
  await toastSays(page, `✅ 已写入「北门店」到 ${sheet} 页，共1个产品，已下载文件（请覆盖原文件）`);
});

test('panel 2: a chosen CSV is read, parsed against its own products and never overwritten', async () => {
  const page = await openTool({ pickers: true });
  const csv = new TextEncoder().encode('\uFEFF序号,物料名称,产品简称,备注,东门店,合计\n1,鲜奶,鲜奶,,1,1\n2,酸奶,酸奶,,,\n3,草莓酸奶,草莓酸奶,,,\n');
  await stubPickers(page, { name: '门店订单.csv', bytes: csv, type: 'text/csv' });
  await page.getByRole('button', { name: '其他订单录入' }).click();
  const panel = page.locator('.panel').nth(1);
  await panel.getByRole('button', { name: '选择本地表格文件' }).click();
  await toastSays(page, '已加载表格：门店订单.csv');
  assert.equal(await panel.locator('.book-label').innerText(), '已加载：门店订单.csv，产品 3 个，门店 1 个');
  assert.match(await panel.locator('.header-preview').innerText(), /产品简称列=第3列，门店起始列=第5列/);
  assert.deepEqual(await panel.locator('td.store').allInnerTexts(), ['东门店', '合计']);

  await panel.locator('textarea').fill('订单 草莓酸奶 4\n酸奶*2、鲜奶 0');
  await panel.getByRole('button', { name: '解析订单' }).click();
  assert.match(await panel.locator('.counters').innerText(), /已识别产品：2 种.*总数量：6 件.*未识别片段：1 个/s);

  await panel.locator('.store-field input').fill('东门店');
  await panel.getByRole('button', { name: '写入所选表格' }).click();
  await toastSays(page, '✅ 已写入「东门店」列，共2个产品，已保存到原文件');
  const writes = await page.evaluate(() => ({ writes: window.__writes, saveAs: window.__saveAs }));
  assert.deepEqual(writes.writes.map((w) => w.to), ['saved-as'], 'the chosen .csv is not written with .xlsx bytes');
  assert.equal(writes.saveAs, '门店订单.xlsx');
  const out = grid(workbookOf(writes.writes[0].bytes), workbookOf(writes.writes[0].bytes).SheetNames[0]);
  assert.deepEqual(out.map((r) => r[4]), ['东门店', 1, 2, 4]);

  const [download] = await Promise.all([page.waitForEvent('download'), panel.getByRole('button', { name: '导出CSV文件' }).click()]);
  assert.match(download.suggestedFilename(), /^其他订单_\d+\.csv$/);
  assert.equal(readFileSync(await download.path(), 'utf8'), '\uFEFF产品,数量\n鲜奶,0\n酸奶,2\n草莓酸奶,4');
  await stack.screenshot(page, 'order-stats-panel2');
  assert.deepEqual(page.errors, []);
});

test('panel 2: a CSV saved by Excel on Chinese Windows (GB18030) reads with its names intact; an unreadable one is alerted', async () => {
  const page = await openTool({ pickers: true });
  const warnings = [];
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') warnings.push(m.text());
  });
  const cp = await import('../../web/node_modules/@e965/xlsx/dist/cpexcel.full.mjs');
  const gbk = cp.utils.encode(936, '序号,物料名称,产品简称,备注,东门店,合计\r\n1,鲜奶,鲜奶,,1,1\r\n2,草莓酸奶,草莓酸奶,,,\r\n');
  await stubPickers(page, { name: '门店订单.csv', bytes: gbk, type: 'text/csv' });
  await page.getByRole('button', { name: '其他订单录入' }).click();
  const panel = page.locator('.panel').nth(1);
  await panel.getByRole('button', { name: '选择本地表格文件' }).click();
  await toastSays(page, '已加载表格：门店订单.csv');
  assert.equal(await panel.locator('.book-label').innerText(), '已加载：门店订单.csv，产品 2 个，门店 1 个');
  assert.match(await panel.locator('.header-preview').innerText(), /产品简称列=第3列，门店起始列=第5列/);
  assert.deepEqual(await panel.locator('td.store').allInnerTexts(), ['东门店', '合计']);
  await stack.screenshot(page, 'order-stats-gbk-csv');

  // Bytes that are neither UTF-8 nor GB18030: the alert, and the loaded table stays.
  page.lastDialog = '';
  await stubPickers(page, { name: '坏文件.csv', bytes: new Uint8Array([0x41, 0x2c, 0x81, 0x20, 0x0a]), type: 'text/csv' });
  await panel.getByRole('button', { name: '选择本地表格文件' }).click();
  for (let i = 0; i < 200 && !page.lastDialog; i++) await page.waitForTimeout(25);
  assert.match(page.lastDialog, /^选择\/读取文件失败：无法识别文件编码/);
  assert.equal(await panel.locator('.book-label').innerText(), '已加载：门店订单.csv，产品 2 个，门店 1 个');
  assert.deepEqual(warnings.filter((w) => /Codepage/.test(w)), []);
  assert.deepEqual(page.errors, []);
});

// The environment of a desktop whose locale writes numbers with a decimal comma
// (de_DE.UTF-8, generated into a temporary folder when the system lacks it), or why there
// is none.
function decimalCommaDesktop() {
  const env = { LC_ALL: 'de_DE.UTF-8', LANG: 'de_DE.UTF-8', LANGUAGE: 'de' };
  const isComma = (extra) => {
    try {
      return execFileSync('locale', ['-k', 'decimal_point'], { env: { ...process.env, ...env, ...extra }, encoding: 'utf8' }).includes('","');
    } catch {
      return false;
    }
  };
  if (isComma({})) return { env };
  const dir = mkdtempSync(path.join(tmpdir(), 'quorin-locale-'));
  try {
    execFileSync('localedef', ['-i', 'de_DE', '-f', 'UTF-8', path.join(dir, 'de_DE.UTF-8')], { stdio: 'ignore' });
  } catch {
    // localedef answers 1 for warnings; whether the locale took is checked below
  }
  if (!isComma({ LOCPATH: dir })) {
    rmSync(dir, { recursive: true, force: true });
    return { unavailable: 'de_DE.UTF-8 is not installed and localedef could not generate it' };
  }
  return { env: { ...env, LOCPATH: dir }, dir };
}

// Every number of the written workbook is a full stop in its sheets' XML, whatever the
// desktop's locale and the browser's language, and reads back as the number it was.
test('a workbook written on a decimal-comma desktop keeps full stops', async (t) => {
  const desktop = decimalCommaDesktop();
  if (desktop.unavailable) {
    t.skip(desktop.unavailable);
    return;
  }
  const browser = await launchChromium({ env: desktop.env });
  try {
    const page = await openTool({ pickers: true, browser, locale: 'de-DE' });
    const ws = XLSX.utils.aoa_to_sheet([
      ['序号', '物料名称', '产品简称', '备注', '西门店', '合计'],
      [1, 'Kelmora纯牛奶250ml×24盒', '250ml纯牛奶', 8.05, 2.5, 39.68],
      [2, 'Kelmora草莓风味发酵乳', '100g草莓酸奶', '', '', ''],
    ]);
    const src = XLSX.utils.book_new();
    XLSX.utils.book_append_sheet(src, ws, '产品');
    await stubPickers(page, { name: '我的订单.xlsx', bytes: XLSX.write(src, { type: 'buffer', bookType: 'xlsx' }), type: 'application/octet-stream' });
    const panel = page.locator('.panel').first();
    await panel.getByRole('button', { name: '选择自己的表格' }).click();
    await toastSays(page, '已加载表格：我的订单.xlsx');
    await panel.locator('.store-field input').fill('南门店');
    const date = panel.locator('.date-text');
    await date.fill('2025-9-2');
    await date.press('Enter');
    await panel.locator('textarea').fill('纯牛奶 3箱\n草莓酸奶 2');
    await panel.getByRole('button', { name: '解析订单' }).click();
    await panel.getByRole('button', { name: '写入Excel表格' }).click();
    await toastSays(page, '✅ 已写入「南门店」到 9.2 页，共2个产品，已保存到原文件');

    const [written] = await page.evaluate(() => window.__writes);
    const bytes = new Uint8Array(written.bytes);
    const zip = XLSX.CFB.read(bytes, { type: 'array' });
    const sheets = zip.FullPaths.filter((p) => /xl\/worksheets\/sheet\d+\.xml$/.test(p));
    assert.equal(sheets.length, 2);
    const xml = sheets.map((p) => Buffer.from(XLSX.CFB.find(zip, p).content).toString('utf8')).join('');
    assert.doesNotMatch(xml, /<v>[^<]*,[^<]*<\/v>/);
    for (const v of ['8.05', '2.5', '39.68']) assert.ok(xml.includes(`<v>${v}</v>`), v);

    const out = workbookOf(bytes);
    assert.deepEqual(grid(out, '产品')[1], [1, 'Kelmora纯牛奶250ml×24盒', '250ml纯牛奶', 8.05, 2.5, 39.68]);
    const day = grid(out, '9.2');
    const store = day[0].indexOf('南门店');
    assert.deepEqual(day.slice(1).map((r) => r[store]), [3, 2]);
    assert.deepEqual(page.errors, []);
  } finally {
    await browser.close();
    if (desktop.dir) rmSync(desktop.dir, { recursive: true, force: true });
  }
});
