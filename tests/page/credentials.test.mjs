// The credentials view in the browser against quorin --serve and quorin-fakes: the
// list, add and edit (stored passwords kept), delete, imports from CSV, workbook and
// pasted text, the template, the follow-up crawl and the pairing dialog.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import * as XLSX from '../../web/node_modules/@e965/xlsx/xlsx.mjs';
import { addServerAccount, goTo, recordDialogs, sendsCommand, signIn, startStack } from './harness.mjs';

let stack;
let files;
before(async () => {
  stack = await startStack();
  await addServerAccount(stack, '13700000011', 'secret-1');
  files = mkdtempSync(path.join(tmpdir(), 'quorin-cred-'));
});
after(async () => {
  await stack?.stop();
});

const b64 = (s) => Buffer.from(s, 'utf8').toString('base64');

async function openView() {
  const page = await stack.openPage();
  await signIn(page, '13700000011', 'secret-1');
  await goTo(page, '/credentials');
  await page.getByRole('heading', { name: '客户账户管理' }).waitFor();
  return page;
}

async function customers() {
  return (await stack.invoke('db_get_all')).data;
}

function clearCustomers() {
  stack.sql('DELETE FROM customers');
}

// The crawl overlay closes by itself 3 seconds after the crawl, or at once with "知道了";
// under load the two can cross, so either way counts.
// A crawl that failed for some account then names it in the credential warning, which
// appears as the crawl ends; it is closed too.
async function closeCrawlOverlay(page, named = '') {
  const overlay = page.locator('.crawl-overlay');
  await overlay.getByRole('button', { name: '知道了' }).click({ timeout: 2000 }).catch(() => {});
  await overlay.waitFor({ state: 'detached' });
  const warning = page.getByRole('alertdialog', { name: '客户凭证异常' });
  if (named) {
    await warning.getByText(named).waitFor();
    await stack.screenshot(page, 'credentials-failed-warning');
  }
  if (await warning.count()) {
    await warning.getByRole('button', { name: '知道了' }).click();
    await warning.waitFor({ state: 'detached' });
  }
}

// What the back end answers a command the page cannot do without: its reply, or the
// text of its rejection.
async function probe(cmd, args) {
  try {
    return { reply: await stack.invoke(cmd, args) };
  } catch (e) {
    return { rejected: String(e.message) };
  }
}


// Confirms an import and checks its success line. The line stands for a moment before the
// dialog closes itself, a moment a busy machine may not give the test to look: the page
// records whether it was shown, and the test waits for the dialog to close.
async function confirmImport(page, dialog, button, line) {
  await page.evaluate((line) => {
    window.__successShown = false;
    const box = document.querySelector('[role="dialog"]');
    new MutationObserver(() => {
      if (box.textContent.includes(line)) window.__successShown = true;
    }).observe(box, { subtree: true, childList: true, characterData: true });
  }, line);
  await dialog.getByRole('button', { name: button }).click();
  await dialog.waitFor({ state: 'detached', timeout: 120000 });
  assert.equal(await page.evaluate(() => window.__successShown), true, `"${line}" shown before the dialog closed`);
}
test('add: the list shows the customer as text, and the follow-up crawl shows crawl_run\'s real answer', async () => {
  clearCustomers();
  const page = await openView();
  await page.getByText('暂无客户账户数据').waitFor();
  await page.getByText('点击右上角「添加新客户」或「导入」开始').waitFor();
  await stack.screenshot(page, 'credentials-empty');

  await page.getByRole('button', { name: '添加新客户' }).click();
  const form = page.locator('form[data-form="customer"]');
  const dialog = page.getByRole('dialog', { name: '添加新客户' });
  await dialog.waitFor();
  await stack.screenshot(page, 'credentials-form');
  await form.locator('input[name="account"]').fill('20418765');
  await form.locator('input[name="credential"]').fill('Pw<b>1</b>');
  await form.locator('input[name="name"]').fill('<img src=x onerror="window.__xss=1">恒达商贸');
  await form.locator('input[name="district"]').fill('济宁');
  assert.equal(await form.locator('input[name="credential"]').getAttribute('type'), 'password');
  await dialog.getByRole('button', { name: '显示密码' }).click();
  assert.equal(await form.locator('input[name="credential"]').getAttribute('type'), 'text');
  // What the back end answers for crawler_run decides what the overlay must show.
  const real = await probe('crawler_run', { payload: { username: '20418765', password: 'Pw<b>1</b>', name: 'x', brand: 'molbrant', historyMonths: 1 } });
  await dialog.getByRole('button', { name: '保存' }).click();
  // The notice comes as the save ends, before the crawl, and passes after a few seconds.
  await page.locator('.toast', { hasText: '添加成功' }).waitFor();

  // The crawl overlay runs for the saved account and shows crawler_run's real answer.
  const overlay = page.locator('.crawl-overlay');
  await overlay.getByRole('heading', { name: '账号测试完成' }).waitFor({ timeout: 60000 });
  if (real.rejected) {
    await overlay.locator('.crawl-logs li', { hasText: real.rejected }).waitFor();
    await overlay.locator('.crawl-result').getByText(/^账号测试完成：成功 0 个，失败 1 个，用时 \d\d:\d\d。测试读取的数据未存入本地，下次拉取时存入$/).waitFor();
  } else {
    await overlay.locator('.crawl-result').getByText(/^账号测试完成：成功 [01] 个，失败 [01] 个，用时 \d\d:\d\d。测试读取的数据未存入本地，下次拉取时存入$/).waitFor();
  }
  await stack.screenshot(page, 'credentials-crawl-done');

  const row = page.locator('.cred-table tbody tr').first();
  await row.getByText('<img src=x onerror="window.__xss=1">恒达商贸', { exact: true }).waitFor();
  assert.equal(await page.locator('.cred-table img').count(), 0, 'outside text is never markup');
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  const [stored] = await customers();
  assert.deepEqual(await row.locator('td').allInnerTexts(), [
    '20418765', '<img src=x onerror="window.__xss=1">恒达商贸', '未设置', '-', '-', '正常', '0.00', '济宁', 'Kelmora', stored.created_at, '编辑删除',
  ]);
  assert.equal(stored.credential, b64('Pw<b>1</b>'));
  // A crawl that failed names the account with its reason once the overlay closes.
  const reason = real.rejected || (real.reply && real.reply.ok !== true ? real.reply.error : '');
  await closeCrawlOverlay(page, reason ? `账号 20418765 · ${reason}` : '');
  assert.deepEqual(page.consoleErrors, []);
});

test('edit without touching the password keeps the stored credential; the crawl gets the password itself', async () => {
  clearCustomers();
  // A password with characters the form does not show decoded: it appears encoded, and
  // saving the form must not store the encoding of that text.
  await stack.invoke('db_add', { payload: { account: 'E1', credential: 'pässwörd', name: '乙商行', status: '冻结', balance: 12.5 } });
  const page = await openView();
  const sent = [];
  await page.route('**/__mv/invoke', async (route) => {
    const body = route.request().postDataJSON();
    if (body.cmd === 'crawler_run') sent.push(body.args.payload);
    await route.continue();
  });
  const row = page.locator('.cred-table tbody tr', { hasText: '乙商行' });
  assert.equal(await row.locator('.status-frozen').innerText(), '冻结');
  assert.equal(await row.locator('td').nth(6).innerText(), '12.50');
  await row.getByRole('button', { name: '编辑' }).click();
  const form = page.locator('form[data-form="customer"]');
  await page.getByRole('dialog', { name: '编辑客户' }).waitFor();
  assert.equal(await form.locator('input[name="credential"]').inputValue(), b64('pässwörd'));
  await form.locator('input[name="district"]').fill('菏泽');
  await page.getByRole('button', { name: '保存', exact: true }).click();
  await page.locator('.toast', { hasText: '保存成功' }).waitFor();
  const [stored] = await customers();
  assert.equal(stored.district, '菏泽');
  assert.equal(stored.credential, b64('pässwörd'), 'the credential is untouched');
  for (let i = 0; i < 600 && sent.length === 0; i++) await page.waitForTimeout(50);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].password, 'pässwörd');
  assert.equal(sent[0].historyMonths, 1);
  assert.equal(sent[0].username, 'E1');

  // A refused save says what failed and keeps what the user typed.
  await closeCrawlOverlay(page);
  await row.getByRole('button', { name: '编辑' }).click();
  await form.locator('input[name="contact_name"]').fill('张三');
  await form.locator('input[name="credential"]').fill('new-secret');
  const dbFile = path.join(stack.appData, 'morvanta', 'customers.db');
  const locker = spawn('/usr/bin/python3', ['-c', [
    'import sqlite3, sys',
    'c = sqlite3.connect(sys.argv[1], isolation_level=None)',
    'c.execute("BEGIN EXCLUSIVE")',
    'print("locked", flush=True)',
    'sys.stdin.readline()',
    'c.execute("ROLLBACK")',
  ].join('\n'), dbFile], { stdio: ['pipe', 'pipe', 'inherit'] });
  await new Promise((resolve) => locker.stdout.once('data', resolve));
  await page.getByRole('button', { name: '保存', exact: true }).click();
  await page.getByRole('dialog', { name: '编辑客户' }).getByRole('alert')
    .filter({ hasText: '保存失败：数据库正被占用，操作未能完成（database is locked）' }).waitFor({ timeout: 30000 });
  assert.equal(await form.locator('input[name="contact_name"]').inputValue(), '张三');
  assert.equal(await form.locator('input[name="credential"]').inputValue(), 'new-secret');
  // The lock is held until the refusal has been seen, however slowly the save arrives.
  const released = new Promise((resolve) => locker.once('exit', resolve));
  locker.stdin.end('\n');
  await released;
  await page.getByRole('button', { name: '保存', exact: true }).click();
  await page.locator('.toast', { hasText: '保存成功' }).waitFor();
  assert.equal((await customers())[0].credential, b64('new-secret'));
});

test('search, status filter, pages and delete', async () => {
  clearCustomers();
  const rows = Array.from({ length: 21 }, (_, i) => ({ account: `P${String(i).padStart(2, '0')}`, name: `客户${i}`, status: i === 3 ? '停用' : '正常' }));
  await stack.invoke('db_bulk_import', { payload: { rows } });
  const page = await openView();
  const dialogs = recordDialogs(page);
  await page.getByText('共 21 条').waitFor();
  await page.getByText('第 1 / 2 页').waitFor();
  await stack.screenshot(page, 'credentials-view');
  assert.equal(await page.getByRole('button', { name: '上一页' }).isDisabled(), true);
  await page.getByRole('button', { name: '下一页' }).click();
  await page.getByText('第 2 / 2 页').waitFor();
  assert.equal(await page.locator('.cred-table tbody tr').count(), 1);
  await page.locator('input[name="search"]').fill('p0');
  await page.getByText('共 10 条').waitFor();
  assert.equal(await page.locator('.pager').count(), 0, 'typing returned to page 1, and 10 rows need no pager');
  await page.locator('input[name="search"]').fill('');
  await page.locator('select[name="status-filter"]').selectOption('停用');
  await page.getByText('共 1 条').waitFor();

  const row = page.locator('.cred-table tbody tr', { hasText: '客户3' });
  dialogs.accept = false;
  await row.getByRole('button', { name: '删除' }).click();
  await dialogs.waitFor('确定删除客户「客户3」吗？');
  assert.equal((await customers()).length, 21);
  dialogs.accept = true;
  await row.getByRole('button', { name: '删除' }).click();
  await page.getByText('暂无客户账户数据').waitFor();
  assert.equal((await customers()).length, 20);
});

test('imports: CSV with shuffled Chinese headers and the brand column, a workbook, pasted text', async () => {
  clearCustomers();
  await stack.invoke('db_add', { payload: { account: 'A1', name: '已有客户' } });
  const csv = path.join(files, '客户.csv');
  writeFileSync(csv, '\ufeff品牌,区域,客户名称,客户账号,登录密码,余额\r\nOstvale,济宁,"甲,商行",A1,p1,3\r\n\r\nKelmora,菏泽,乙商行,A2,p2,abc\r\n,,,,,\r\n');
  const page = await openView();
  await page.getByRole('button', { name: '导入' }).click();
  const dialog = page.getByRole('dialog', { name: '导入客户账户凭证' });
  await dialog.locator('input[data-picker="customers"]').setInputFiles(csv);
  await dialog.getByText('📎 客户.csv').waitFor();
  await dialog.getByText('解析预览（2 条）').waitFor();
  await dialog.getByText('将跳过 1 条重复').waitFor();
  await stack.screenshot(page, 'credentials-import-preview');
  // Watches every change of the dialog: the success line never stands beside a count of
  // duplicates (the imported rows are in the list by then, not duplicates to skip).
  await page.evaluate(() => {
    window.__bothShown = false;
    const box = document.querySelector('[role="dialog"]');
    new MutationObserver(() => {
      if (box.textContent.includes('成功导入') && box.textContent.includes('将跳过')) window.__bothShown = true;
    }).observe(box, { subtree: true, childList: true, characterData: true });
  });
  await confirmImport(page, dialog, '确认导入（2 条）', '成功导入 1 条客户账户凭证');
  await page.locator('.toast', { hasText: '成功导入 1 条客户凭证' }).waitFor();
  assert.equal(await page.evaluate(() => window.__bothShown), false, 'no "将跳过" beside the success line');
  let list = await customers();
  assert.deepEqual(list.map((c) => [c.account, c.name, c.brand, c.district, c.balance, c.credential]), [
    ['A1', '已有客户', 'molbrant', '', 0, ''],
    ['A2', '乙商行', 'molbrant', '菏泽', 0, b64('p2')],
  ]);
  await closeCrawlOverlay(page);

  // A workbook: headers the other way round, a formula, an error cell (read as the
  // spreadsheet shows it), the brand.
  const wb = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet([
    ['送达方描述', '账号', '所属品牌', '余额', '状态'],
    ['丙商行', 'X1', 'Lunmark', { t: 'n', v: 20, f: '10*2' }, { t: 'e', v: 7 }],
    ['丁商行', 13800000002, 'brisfield', 1.5, '冻结'],
  ]), '客户');
  const xlsx = path.join(files, '客户.xlsx');
  writeFileSync(xlsx, XLSX.write(wb, { type: 'buffer', bookType: 'xlsx' }));
  await page.getByRole('button', { name: '导入' }).click();
  await dialog.locator('input[data-picker="customers"]').setInputFiles(xlsx);
  await dialog.getByText('解析预览（2 条）').waitFor();
  await dialog.getByRole('button', { name: '确认导入（2 条）' }).click();
  await dialog.waitFor({ state: 'detached' });
  list = await customers();
  assert.deepEqual(list.slice(2).map((c) => [c.account, c.name, c.brand, c.balance, c.status]), [
    ['X1', '丙商行', 'lunmark', 20, '#DIV/0!'],
    ['13800000002', '丁商行', 'brisfield', 1.5, '冻结'],
  ]);

  // A file that is not UTF-8 text says so and imports nothing.
  const gbk = path.join(files, 'gbk.csv');
  writeFileSync(gbk, Buffer.from([0xd5, 0xcb, 0xba, 0xc5, 0x0a, 0x31]));
  await page.getByRole('button', { name: '导入' }).click();
  await dialog.locator('input[data-picker="customers"]').setInputFiles(gbk);
  await dialog.getByText(/^文件解析失败：文件不是 UTF-8 编码/).waitFor();
  assert.equal(await dialog.getByRole('button', { name: /确认导入/ }).isDisabled(), true);

  // A workbook saved under a password (Office's encrypted package) is refused in the
  // program's own words; a sheet declaring A1:Y1048576 around a few cells reads at once.
  const cfb = XLSX.CFB.utils.cfb_new();
  XLSX.CFB.utils.cfb_add(cfb, '/EncryptionInfo', new Uint8Array([4, 0, 4, 0, 0x40, 0, 0, 0, ...new Array(200).fill(0)]));
  XLSX.CFB.utils.cfb_add(cfb, '/EncryptedPackage', new Uint8Array(5000).fill(7));
  const locked = path.join(files, 'locked.xlsx');
  writeFileSync(locked, Buffer.from(XLSX.CFB.write(cfb, { type: 'array' })));
  await dialog.locator('input[data-picker="customers"]').setInputFiles(locked);
  await dialog.getByText('文件解析失败：工作簿已加密，请在表格程序中取消密码后另存再导入').waitFor();
  assert.equal(await dialog.getByRole('button', { name: /确认导入/ }).isDisabled(), true);
  const sparseBook = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(sparseBook, XLSX.utils.aoa_to_sheet([['送达方描述', '账号'], ['戊商行', 'S1']]), '客户');
  const zip = XLSX.CFB.read(new Uint8Array(XLSX.write(sparseBook, { type: 'array', bookType: 'xlsx' })), { type: 'array' });
  const part = zip.FileIndex[zip.FullPaths.findIndex((p) => p.endsWith('/xl/worksheets/sheet1.xml'))];
  part.content = Buffer.from(Buffer.from(part.content).toString('utf8').replace('<dimension ref="A1:B2"/>', '<dimension ref="A1:Y1048576"/>'));
  const sparse = path.join(files, 'sparse.xlsx');
  writeFileSync(sparse, Buffer.from(XLSX.CFB.write(zip, { type: 'array', fileType: 'zip' })));
  assert.equal(XLSX.read(readFileSync(sparse)).Sheets['客户']['!ref'], 'A1:Y1048576');
  await dialog.locator('input[data-picker="customers"]').setInputFiles(sparse);
  await dialog.getByText('解析预览（1 条）').waitFor();

  // Pasted text: full-width commas, tabs and quotes kept as typed; every account present.
  await dialog.getByRole('tab', { name: '文本粘贴' }).click();
  await dialog.locator('textarea[name="pasted"]').fill('X1，pw，丙商行\nA2,"q","乙\t商行"');
  await dialog.getByText('解析预览（2 条）').waitFor();
  await dialog.getByText('将跳过 2 条重复').waitFor();
  await dialog.getByRole('button', { name: '确认导入（2 条）' }).click();
  await dialog.getByText('所有账号都已存在，没有可导入的数据').waitFor();
  await dialog.locator('input[name="skip-duplicates"]').uncheck();
  assert.equal(await dialog.getByText(/将跳过/).count(), 0);
  await dialog.getByRole('button', { name: '取消' }).click();
  assert.equal((await customers()).length, 4);
});

// Pasted and file lines as the dialog parses them, sent as it sends them, read back from
// the register: tabs of spreadsheet rows, RFC 4180 quotes, English and Chinese headers,
// and an account repeated inside one import.
test('imports store what was meant: tabs, quotes, English headers, repeated accounts', async () => {
  const cases = [
    { what: 'spreadsheet rows: tabs, a comma in the password', paste: 'T1\tp,w\t甲商行\t张三\nT2\t\t乙商行\n',
      want: [['T1', b64('p,w'), '甲商行', '张三', '', '', '正常', 0]] },
    { what: 'quoted commas and quotes', paste: 'Q1,"p,""1""",丙商行\nQ2,"x",丁商行',
      want: [['Q1', b64('p,"1"'), '丙商行', '', '', '', '正常', 0], ['Q2', b64('x'), '丁商行', '', '', '', '正常', 0]] },
    { what: 'English header', paste: 'Account,Password,Name,Alias,Region,Status,Balance\nE1,pw,戊商行,戊,济宁,冻结,2.5',
      want: [['E1', b64('pw'), '戊商行', '', '戊', '济宁', '冻结', 2.5]] },
    { what: 'English header, other order and case, tabs', paste: 'NAME\tpassword\tACCOUNT\n己商行\tp w\tE2',
      want: [['E2', b64('p w'), '己商行', '', '', '', '正常', 0]] },
    { what: 'Chinese header', paste: '客户账号，登录密码，送达方描述，客户简称\nC1，pw，庚商行，庚',
      want: [['C1', b64('pw'), '庚商行', '', '庚', '', '正常', 0]] },
    { what: 'repeated account, skipped', paste: 'R1,a,辛商行\nR1,b,壬商行', skip: true,
      want: [['R1', b64('a'), '辛商行', '', '', '', '正常', 0]] },
    // One account, one row: the second line updates (and renames) what the first added.
    { what: 'repeated account, not skipped', paste: 'R2,a,辛商行\nR2,b,壬商行', skip: false,
      want: [['R2', b64('b'), '壬商行', '', '', '', '正常', 0]] },
    { what: 'CSV file with tabs and a quoted tab', file: 'Account\tPassword\tName\r\nF1\t"p\tq"\t癸商行\r\n',
      want: [['F1', b64('p\tq'), '癸商行', '', '', '', '正常', 0]] },
    { what: 'CSV file with columns the import does not know, first and last', file: '\ufeff序号,客户账号,登录密码,送达方描述,备注\r\n1, F5\u3000, "p,5",壬商行,周三送货\r\n',
      want: [['F5', b64('p,5'), '壬商行', '', '', '', '正常', 0]] },
  ];
  const { duplicateCount, parseImportRows, readImportFile, splitPasted, withoutDuplicates } = await import('../../web/src/lib/credentials.js');
  for (const c of cases) {
    clearCustomers();
    stack.sql("INSERT INTO customers (name, account) VALUES ('已有', 'T2')");
    const list = await customers();
    const rows = parseImportRows(c.file !== undefined ? readImportFile(XLSX, 'x.csv', Buffer.from(c.file)) : splitPasted(c.paste));
    const send = c.skip === false ? rows : withoutDuplicates(rows, list);
    const reply = await stack.invoke('db_bulk_import', { payload: { rows: send } });
    assert.equal(reply.ok, true, c.what);
    const stored = (await customers()).filter((r) => r.name !== '已有');
    assert.deepEqual(stored.map((r) => [r.account, r.credential, r.name, r.contact_name, r.alias, r.district, r.status, r.balance]),
      c.want, c.what);
    if (c.skip !== false) assert.equal(duplicateCount(rows, list), rows.length - c.want.length, c.what);
  }

  // The dialog itself, on the rows of a spreadsheet with an account repeated.
  clearCustomers();
  const page = await openView();
  await page.getByRole('button', { name: '导入' }).click();
  const dialog = page.getByRole('dialog', { name: '导入客户账户凭证' });
  await dialog.getByRole('tab', { name: '文本粘贴' }).click();
  await dialog.locator('textarea[name="pasted"]').fill('客户账号\t登录密码\t送达方描述\nD1\tp,1\t子商行\nD1\tp,2\t丑商行');
  await dialog.getByText('解析预览（2 条）').waitFor();
  await dialog.getByText('将跳过 1 条重复').waitFor();
  await stack.screenshot(page, 'credentials-import-tabs');
  await confirmImport(page, dialog, '确认导入（2 条）', '成功导入 1 条客户账户凭证');
  assert.deepEqual((await customers()).map((r) => [r.account, r.credential, r.name]), [['D1', b64('p,1'), '子商行']]);
  await closeCrawlOverlay(page);

  // A row the register refuses, after a registered account left out: the reason names the
  // row the preview shows, and nothing is stored.
  await page.getByRole('button', { name: '导入' }).click();
  await dialog.getByRole('tab', { name: '文本粘贴' }).click();
  await dialog.locator('textarea[name="pasted"]').fill('D1,p,子商行\nD2,p,寅商行\nD3,p');
  await dialog.getByText('解析预览（3 条）').waitFor();
  await dialog.getByText('将跳过 1 条重复').waitFor();
  await dialog.getByRole('button', { name: '确认导入（3 条）' }).click();
  await dialog.getByRole('status').filter({ hasText: '导入失败' }).waitFor();
  assert.equal(await dialog.getByRole('status').textContent(),
    '导入失败：第 3 行（账号 D3）：请填写送达方描述（客户名称），未导入任何客户');
  assert.deepEqual((await customers()).map((r) => r.account), ['D1']);
  await dialog.getByRole('button', { name: '取消' }).click();
});

// The shared table of pasted and file lines, through the dialog as a person uses it: the
// text typed in 文本粘贴, or the file chosen in the file tab. The preview shows exactly the
// rows and names the columns left out, or the reason the whole text is refused; what those
// rows store is read back from the register, or the register's refusal names the line.
test('pasted and file lines as typed: the preview shows exactly the rows or the reason, and they store as meant', async () => {
  const { parseImportRows } = await import('../../web/src/lib/credentials.js');
  const { typedCases, typedTable, xlsxBytes } = await import('./typed-lines.mjs');
  const storedWant = (want) => want.map(([account, password, name, district]) => [account, password ? b64(password) : '', name, district]);
  clearCustomers();
  const page = await openView();
  await page.getByRole('button', { name: '导入' }).click();
  const dialog = page.getByRole('dialog', { name: '导入客户账户凭证' });
  const box = dialog.locator('textarea[name="pasted"]');
  const confirm = dialog.getByRole('button', { name: /确认导入/ });
  // Each case starts from an empty tab, so no preview of the case before can be taken
  // for this one's.
  const fresh = async (text) => {
    await box.fill('');
    await dialog.locator('.preview').waitFor({ state: 'detached' });
    await dialog.getByRole('status').waitFor({ state: 'detached' });
    await box.fill(text);
  };
  for (const [i, c] of typedCases.entries()) {
    if (c.paste !== undefined) {
      await dialog.getByRole('tab', { name: '文本粘贴' }).click();
      await fresh(c.paste);
    } else {
      await dialog.getByRole('tab', { name: 'Excel / CSV 文件' }).click();
      await dialog.locator('.preview').waitFor({ state: 'detached' });
      const name = `第${i}例.${c.file !== undefined ? 'csv' : 'xlsx'}`;
      writeFileSync(path.join(files, name), c.file !== undefined ? c.file : xlsxBytes(c.sheet));
      await dialog.locator('input[data-picker="customers"]').setInputFiles(path.join(files, name));
      await dialog.getByText(`📎 ${name}`).waitFor();
    }
    if (c.error) {
      const reason = c.paste !== undefined ? c.error : `文件解析失败：${c.error}`;
      await dialog.getByRole('status').filter({ hasText: reason }).waitFor();
      assert.equal(await dialog.getByRole('status').textContent(), reason, c.what);
      assert.equal(await dialog.locator('.preview').count(), 0, c.what);
      assert.equal(await confirm.isDisabled(), true, c.what);
      await stack.screenshot(page, `credentials-typed-${i}`);
      continue;
    }
    await dialog.getByText(`解析预览（${c.want.length} 条）`).waitFor();
    assert.equal(await dialog.getByRole('status').count(), 0, c.what);
    const shown = await dialog.locator('.preview tbody tr').evaluateAll((trs) =>
      trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent.trim())));
    assert.deepEqual(shown.map((r) => [r[1], r[2]]), c.want.map((w) => [w[0], w[2]]), c.what);
    const leftOut = dialog.locator('[data-left-out]');
    assert.equal(c.leftOut ? await leftOut.textContent() : await leftOut.count(), c.leftOut ? `不导入的列：${c.leftOut.join('、')}` : 0, c.what);
    if (c.leftOut) {
      // Every heading left out can be read: the line wraps inside the dialog, never past it.
      assert.equal(await leftOut.evaluate((el) => el.scrollWidth <= el.clientWidth), true, c.what);
      await stack.screenshot(page, `credentials-typed-${i}`);
    }
    // What those rows store, read back from the register.
    clearCustomers();
    const reply = await stack.invoke('db_bulk_import', { payload: { rows: parseImportRows(typedTable(c)) } });
    if (c.storeError) {
      assert.deepEqual([reply.ok, reply.error], [false, c.storeError], c.what);
      assert.deepEqual(await customers(), [], c.what);
    } else {
      assert.equal(reply.ok, true, `${c.what}: ${reply.error}`);
      assert.deepEqual((await customers()).map((r) => [r.account, r.credential, r.name, r.district]), storedWant(c.want), c.what);
    }
    clearCustomers();
  }
  await dialog.getByRole('tab', { name: '文本粘贴' }).click();

  // A 10 MB paste: 200,000 lines read once, the preview its first ten and the count.
  const big = Array.from({ length: 200000 }, (_, i) => `${13800000000 + i}\tpw${i}\t客户${i}号商行,东区区域`).join('\n');
  await fresh('');
  // One input event carrying the whole text, as a paste is (typing it in would take long).
  await box.evaluate((el, text) => {
    el.value = text;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }, big);
  await dialog.getByText('解析预览（200000 条）').waitFor({ timeout: 120000 });
  await dialog.getByText('... 还有 199990 条').waitFor();
  assert.equal(await dialog.locator('.preview tbody tr').count(), 10);
  await stack.screenshot(page, 'credentials-paste-10mb');

  // The dialog sends what its preview shows: the mixed lines imported through it.
  const [first] = typedCases;
  await fresh(first.paste);
  await dialog.getByText('解析预览（2 条）').waitFor();
  await confirm.click();
  await dialog.getByText('成功导入 2 条客户账户凭证').waitFor();
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual((await customers()).map((r) => [r.account, r.credential, r.name, r.district]), storedWant(first.want));
  await closeCrawlOverlay(page);
  assert.equal(page.consoleErrors.length, 0, page.consoleErrors.join('\n'));
});

test('the template is saved through the program: into Downloads without a window, refusals alerted', async () => {
  const page = await openView();
  const dialogs = recordDialogs(page);
  const TEMPLATE =
    '客户账号,密码,客户名称,客户姓名,联系方式,状态,余额,区域,品牌\n' +
    'demo001,Kqz790508,示例客户一,甲某,13800000001,启用,0,华东,示例品牌\n' +
    'demo002,Kqz790508,示例客户二,乙某,13800000002,启用,0,华南,示例品牌';
  const saves = [];
  page.on('request', (req) => {
    if (sendsCommand(req, 'app_save_text_file')) saves.push(JSON.parse(req.postData()).args.payload);
  });
  for (const name of ['客户凭证导入模板.csv', '客户凭证导入模板 (2).csv']) {
    const where = path.join(stack.downloads, name);
    await page.getByRole('button', { name: '下载模板' }).click();
    await page.getByText(`模板已保存：${where}`).waitFor();
    assert.equal(readFileSync(where, 'utf8'), TEMPLATE);
  }
  await stack.screenshot(page, 'credentials-template-saved');
  assert.deepEqual(saves.map((s) => s.defaultName), ['客户凭证导入模板.csv', '客户凭证导入模板.csv']);

  // A cancelled dialog alerts its reason; a reply without one alerts "保存失败".
  let answer;
  await page.route('**/__mv/invoke', (route) => {
    if (sendsCommand(route.request(), 'app_save_text_file')) {
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ r: answer }) });
    }
    return route.continue();
  });
  for (const [reply, alert] of [[{ ok: false, reason: 'canceled' }, 'canceled'], [{ ok: false }, '保存失败'], [{ ok: false, error: '写入文件失败: Permission denied' }, '写入文件失败: Permission denied']]) {
    answer = reply;
    await page.getByRole('button', { name: '下载模板' }).click();
    await dialogs.waitFor(alert);
  }
  assert.equal(page.consoleErrors.length, 0, page.consoleErrors.join('\n'));
});

test('phone pairing: the QR code from the renewed token, or the sync service\'s real failure', async () => {
  clearCustomers();
  await stack.invoke('db_add', { payload: { account: 'Q1', credential: 'pw', name: '有凭证' } });
  await stack.invoke('db_add', { payload: { account: 'Q2', name: '无凭证' } });
  const page = await openView();
  const real = await probe('lan_sync_info', {});
  await page.getByRole('button', { name: '手机同步' }).click();
  const dialog = page.getByRole('dialog', { name: '手机扫码同步' });
  await dialog.getByText('手机与电脑连接同一 Wi-Fi，打开手机端「Quorin工作台 → 客户凭证 → 扫码同步」扫码即可自动拉取凭证与产品系列').waitFor();
  await dialog.getByText('⚠ 仅同一局域网可用；令牌每次打开弹窗刷新，数据只在局域网传输、仅存手机本机。').waitFor();
  if (real.rejected) {
    await dialog.getByRole('alert').filter({ hasText: 'Command lan_sync_restart not found' }).waitFor();
    await dialog.getByText('二维码生成中…').waitFor();
    await dialog.getByText('未检测到局域网 IP').waitFor();
    assert.equal(await dialog.locator('img').count(), 0);
    await dialog.getByRole('button', { name: '刷新二维码' }).click();
    await dialog.getByRole('alert').filter({ hasText: 'Command lan_sync_info not found' }).waitFor();
  } else {
    const img = dialog.locator('img[alt="同步二维码"]');
    await img.waitFor();
    assert.match(await img.getAttribute('src'), /^data:image\/png;base64,/);
    await dialog.getByText('客户凭证 1 个 · 产品系列映射 0 条').waitFor();
    const info = await stack.invoke('lan_sync_info');
    assert.notEqual(info.token, real.reply.token, 'opening renewed the token');
    await dialog.getByText(info.token, { exact: true }).waitFor();
  }
  await stack.screenshot(page, 'credentials-pairing');
  await dialog.getByRole('button', { name: '关闭' }).click();
  await dialog.waitFor({ state: 'detached' });
});
