// Names from outside, seen where the user sees them: a dealer registered with a
// right-to-left override shows without it and a zero-width look-alike of it is refused,
// in the view and in the store; the pivot's file keeps formula-like names as texts and
// its figures as numbers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { MASTER_HEADER, addServerAccount, goTo, masterLine, openSignedIn, startStack, writeSalesMaster } from './harness.mjs';
import { parseCsv } from '../../web/src/lib/table.js';

const HOSTILE_REGIONS = ['=1+1', '=HYPERLINK("http://127.0.0.1:1/x","点我")', "=cmd|' /c calc'!A1", '@SUM(1)', '+1+1', '-1+1'];

let stack;
before(async () => {
  stack = await startStack();
  await addServerAccount(stack, '13700000089', 'secret-89');
  // One region a line; the first holds a return.
  await writeSalesMaster(stack, MASTER_HEADER, HOSTILE_REGIONS.map((region, i) => masterLine('2025-10', region, `客户${i}`, '纯牛奶', '纯奶', i === 0 ? -3 : 10, 0, i === 0 ? -7000 : 10000)));
});
after(async () => {
  await stack?.stop();
});

const signedIn = () => openSignedIn(stack, '13700000089', 'secret-89');
const INVISIBLE = /[\u061c\u200b-\u200f\u202a-\u202e\u2060\u2066-\u2069\ufeff]/;

test('a name typed with an override is stored and shown without it; its zero-width look-alike is refused', async () => {
  stack.sql('DELETE FROM customers');
  const page = await signedIn();
  await goTo(page, '/credentials');
  await page.getByRole('heading', { name: '客户账户管理' }).waitFor();
  const add = async (account, name) => {
    await page.getByRole('button', { name: '添加新客户' }).click();
    const dialog = page.getByRole('dialog', { name: '添加新客户' });
    await dialog.locator('input[name="account"]').fill(account);
    await dialog.locator('input[name="name"]').fill(name);
    await dialog.getByRole('button', { name: '保存', exact: true }).click();
    return dialog;
  };
  const first = await add('K1', '经销商\u202Egnp.exe');
  await first.waitFor({ state: 'detached' });
  const row = page.locator('.cred-table tbody tr', { hasText: '经销商gnp.exe' });
  await row.waitFor();
  assert.doesNotMatch(await page.locator('.cred-table').innerText(), INVISIBLE);
  assert.deepEqual((await stack.invoke('db_get_all')).data.map((c) => [c.account, c.name]), [['K1', '经销商gnp.exe']]);

  const cases = [
    ['K2', '经销商gnp.exe\u200B'],
    ['K3', '\u2066经\u200D销商gnp.exe\u2069'],
  ];
  for (const [account, name] of cases) {
    const dialog = await add(account, name);
    await dialog.getByRole('alert').filter({ hasText: '保存失败：客户名称「经销商gnp.exe」已被另一条客户记录（账号 K1）使用，未保存' }).waitFor();
    await dialog.getByRole('button', { name: '取消' }).click();
    await dialog.waitFor({ state: 'detached' });
  }
  await stack.screenshot(page, 'hostile-names-credentials');
  assert.equal((await stack.invoke('db_get_all')).data.length, 1);

  // Pasted look-alikes are the registered dealer: its account a duplicate to skip, its
  // name an update; nothing is added.
  await page.getByRole('button', { name: '导入' }).click();
  const importing = page.getByRole('dialog', { name: '导入客户账户凭证' });
  await importing.getByRole('tab', { name: '文本粘贴' }).click();
  await importing.locator('textarea[name="pasted"]').fill('K\u20601,,甲\n,,\u202A经销商gnp.exe\u200B');
  await importing.getByText('将跳过 1 条重复').waitFor();
  await importing.locator('[data-import-counts]').filter({ hasText: /^将新增 0 条，更新 1 条$/ }).waitFor();
  assert.doesNotMatch(await importing.innerText(), INVISIBLE);
  assert.deepEqual(page.consoleErrors, []);
});

test('the pivot file keeps formula-like names as texts and the return as a number', async () => {
  for (const [i] of HOSTILE_REGIONS.entries()) assert.equal((await stack.invoke('db_add', { payload: { name: `客户${i}`, account: `acc-${i}` } })).ok, true);
  const page = await signedIn();
  await goTo(page, '/pivot');
  await page.locator('.pv-table').waitFor();
  await page.getByRole('button', { name: '导出表格' }).click();
  const where = path.join(stack.downloads, '透视分析-2025-10.csv');
  await page.locator('.toast-top', { hasText: `表格已导出：${where}` }).waitFor();
  const text = readFileSync(where, 'utf8');
  const rows = parseCsv(text);
  // Every region as the text it is, behind an apostrophe; no field starts a formula.
  const regions = rows.slice(1, -1).map((r) => r[0]);
  assert.deepEqual([...regions].sort(), HOSTILE_REGIONS.map((r) => `'${r}`).sort());
  for (const r of rows) for (const f of r) assert.ok(!/^[=+@\t\r]/.test(f) && !/^-(?!\d+(\.\d+)?$)/.test(f), f);
  // The return: written bare, a number in any spreadsheet.
  assert.ok(text.includes(`"'=1+1",-0.70,`), text);
});
