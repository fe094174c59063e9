// One dealer, one name, one account, as the credentials view and the health check show
// it: 编辑 onto a taken name says why under the form and saves nothing; the import
// preview says how many rows it adds and how many it updates (registered accounts left
// out or updated); a folder that already holds two rows of one name or account opens,
// and 立即体检 names them without merging anything.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { addServerAccount, goTo, signIn, startStack } from './harness.mjs';
import { importCounts } from '../../web/src/lib/credentials.js';

let stack;
before(async () => {
  stack = await startStack();
  await addServerAccount(stack, '13700000054', 'secret-1');
});
after(async () => {
  await stack?.stop();
});

async function openView(route = '/credentials') {
  const page = await stack.openPage();
  await signIn(page, '13700000054', 'secret-1');
  await goTo(page, route);
  return page;
}

async function customers() {
  return (await stack.invoke('db_get_all')).data.map((c) => [c.account, c.name]);
}

test('the preview counts adds and updates as the back end matches rows', () => {
  const list = [{ account: 'A1', name: '甲' }, { account: '', name: '丁' }, { account: 'C1', name: '丙' }, { name: null }];
  const cases = [
    ['a registered account, under a new name', [{ account: 'A1', name: '甲二' }], { adds: 0, updates: 1 }],
    ['a new account for a name without one, white space around it', [{ account: 'D1', name: ' 丁 ' }], { adds: 0, updates: 1 }],
    ['a name-only row of a registered name', [{ account: '', name: '丙' }], { adds: 0, updates: 1 }],
    ['a new account under another account\'s name (refused: not an update)', [{ account: 'X9', name: '丙' }], { adds: 1, updates: 0 }],
    ['one new account twice', [{ account: 'E1', name: '戊' }, { account: 'E1', name: '己' }], { adds: 1, updates: 1 }],
    ['a new name, then its name-only row', [{ account: 'E1', name: '戊' }, { account: '', name: '戊' }], { adds: 1, updates: 1 }],
    ['nothing', [], { adds: 0, updates: 0 }],
  ];
  for (const [what, rows, want] of cases) assert.deepEqual(importCounts(rows, list), want, what);
});

test('编辑 onto another dealer\'s name or alias: the reason under the form, nothing saved', async () => {
  stack.sql('DELETE FROM customers');
  for (const payload of [{ account: 'A1', name: '甲商行', alias: '甲' }, { account: 'B1', name: '乙商行' }, { account: 'C1', name: '丙商行' }]) {
    assert.equal((await stack.invoke('db_add', { payload })).ok, true);
  }
  const before = await customers();
  const page = await openView();
  await page.getByRole('heading', { name: '客户账户管理' }).waitFor();
  const row = page.locator('.cred-table tbody tr', { hasText: '乙商行' });
  await row.getByRole('button', { name: '编辑' }).click();
  const dialog = page.getByRole('dialog', { name: '编辑客户' });
  const cases = [
    ['name', '丙商行', '保存失败：客户名称「丙商行」已被另一条客户记录（账号 C1）使用，未保存'],
    ['name', ' 甲 ', '保存失败：客户名称「甲」是另一条客户记录（甲商行）的简称，未保存'],
    ['account', 'C1', '保存失败：客户账号「C1」已被另一条客户记录（丙商行）使用，未保存'],
  ];
  for (const [field, value, reason] of cases) {
    await dialog.locator(`input[name="${field}"]`).fill(value);
    await dialog.getByRole('button', { name: '保存', exact: true }).click();
    await dialog.getByRole('alert').filter({ hasText: reason }).waitFor();
    if (field === 'name' && value === '丙商行') await stack.screenshot(page, 'credentials-edit-taken-name');
    // The form stays open with what was typed; the register is as it was.
    assert.equal(await dialog.locator(`input[name="${field}"]`).inputValue(), value);
    assert.deepEqual(await customers(), before);
    await dialog.locator('input[name="name"]').fill('乙商行');
    await dialog.locator('input[name="account"]').fill('B1');
  }
  // A free name saves, and the reason goes with the form.
  await dialog.locator('input[name="name"]').fill('乙商贸');
  await dialog.getByRole('button', { name: '保存', exact: true }).click();
  await page.locator('.toast', { hasText: '保存成功' }).waitFor();
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual(await customers(), [['A1', '甲商行'], ['B1', '乙商贸'], ['C1', '丙商行']]);
  assert.deepEqual(page.consoleErrors, []);
});

test('import preview: how many rows it adds and how many it updates, box ticked and not', async () => {
  stack.sql('DELETE FROM customers');
  await stack.invoke('db_add', { payload: { account: 'A1', name: '甲商行', status: '冻结', brand: 'ostvale' } });
  await stack.invoke('db_add', { payload: { name: '丁商行' } });
  const page = await openView();
  await page.getByRole('heading', { name: '客户账户管理' }).waitFor();
  await page.getByRole('button', { name: '导入' }).click();
  const dialog = page.getByRole('dialog', { name: '导入客户账户凭证' });
  await dialog.getByRole('tab', { name: '文本粘贴' }).click();
  // A1 is registered (a new name for it), D1 brings the account of 丁商行, E1 is new; no
  // passwords, so no follow-up crawl.
  await dialog.locator('textarea[name="pasted"]').fill('A1,,甲商贸\nD1,, 丁商行\nE1,,戊商行');
  await dialog.getByText('解析预览（3 条）').waitFor();
  const counts = dialog.locator('[data-import-counts]');
  await counts.filter({ hasText: /^将新增 1 条，更新 1 条$/ }).waitFor();
  await dialog.getByText('将跳过 1 条重复').waitFor();
  await stack.screenshot(page, 'credentials-import-counts');
  await dialog.locator('input[name="skip-duplicates"]').uncheck();
  await counts.filter({ hasText: /^将新增 1 条，更新 2 条$/ }).waitFor();
  await stack.screenshot(page, 'credentials-import-counts-unticked');
  await dialog.getByRole('button', { name: '确认导入（3 条）' }).click();
  await dialog.getByText('成功导入 3 条客户账户凭证').waitFor();
  await dialog.waitFor({ state: 'detached' });
  // No second row for A1: its row took the new name; 丁商行 took D1.
  assert.deepEqual(await customers(), [['A1', '甲商贸'], ['D1', '丁商行'], ['E1', '戊商行']]);
  // The pasted lines had no status or brand: the frozen dealer stays frozen under its
  // brand, the new one gets the defaults.
  const kept = (await stack.invoke('db_get_all')).data.map((c) => [c.account, c.status, c.brand]);
  assert.deepEqual([kept[0], kept[2]], [['A1', '冻结', 'ostvale'], ['E1', '正常', 'molbrant']]);

  // A name another account holds refuses the whole import, naming its line. (No passwords:
  // no follow-up crawl stands over the view.)
  await page.getByRole('button', { name: '导入' }).click();
  await dialog.getByRole('tab', { name: '文本粘贴' }).click();
  await dialog.locator('textarea[name="pasted"]').fill('F1,,己商行\nX9,,戊商行');
  await counts.filter({ hasText: /^将新增 2 条，更新 0 条$/ }).waitFor();
  await dialog.getByRole('button', { name: '确认导入（2 条）' }).click();
  await dialog.getByText('导入失败：第 2 行（账号 X9）：客户名称「戊商行」已被另一条客户记录（账号 E1）使用，未导入任何客户').waitFor();
  assert.deepEqual(await customers(), [['A1', '甲商贸'], ['D1', '丁商行'], ['E1', '戊商行']]);
});

test('a folder with two rows of one name and of one account opens, and 立即体检 names them', async () => {
  // The older folder: written while the program is away, then opened.
  await stack.program.stop();
  stack.sql('DELETE FROM customers');
  stack.sql("INSERT INTO customers (name, account, district) VALUES ('丙商行', 'C1', '济宁'), ('丙商行 ', 'C2', '济宁'), ('己商行', 'C1', '济宁')");
  await stack.restartProgram();
  const page = await openView('/settings');
  const panel = page.locator('.set-health');
  await panel.getByText('重名客户', { exact: true }).waitFor();
  await panel.getByText('重复账号', { exact: true }).waitFor();
  await panel.getByText('1 个客户名称被多条客户记录共用：丙商行（2 条）。同名记录的销售数据存在一起，抓取时会相互覆盖；请在「凭证管理」中改名或删除多余的记录，系统不会自动合并').waitFor();
  await panel.getByText('1 个客户账号被多条客户记录共用：C1（丙商行、己商行）。每次抓取会把同一账号的数据记在每条记录名下，合计重复计算；请在「凭证管理」中删除多余的记录，系统不会自动合并').waitFor();
  await panel.locator('.health-list').scrollIntoViewIfNeeded();
  await stack.screenshot(page, 'settings-health-duplicates');
  // Nothing merged; the register still lists and edits every row.
  assert.equal((await customers()).length, 3);
  await goTo(page, '/credentials');
  await page.getByText('共 3 条').waitFor();
});
