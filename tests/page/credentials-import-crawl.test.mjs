// The check crawl that follows a table import, against the fake portal: rows that update
// registered accounts and leave the password cell empty are signed in with each stored
// password as it was typed, whatever characters it holds, never with its stored encoding.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { addServerAccount, fetchOnce, goTo, signIn, startStack } from './harness.mjs';

const dealers = [
  { account: 'U1', password: 'Pässwort1', name: '甲商行' },
  { account: 'U2', password: '密码①\t😀', name: '乙商行' },
  { account: 'U3', password: 'plain-3', name: '丙商行' },
];

let stack;
before(async () => {
  stack = await startStack({ portal: true });
  await addServerAccount(stack, '13700000064', 'secret-64');
  for (const d of dealers) {
    const res = await fetchOnce(`${stack.fakes.url}/__fake/portal/accounts`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ account: d.account, password: d.password, customer: `门户${d.name}` }),
    });
    assert.equal(res.status, 200);
  }
});
after(async () => {
  await stack?.stop();
});

test('re-imported accounts without passwords are crawled with the passwords as typed', async () => {
  const page = await stack.openPage();
  // Signed in before any dealer is registered, so the customer view starts no crawl of its own.
  await signIn(page, '13700000064', 'secret-64');
  for (const d of dealers) {
    const added = await stack.invoke('db_add', { payload: { account: d.account, credential: d.password, name: d.name } });
    assert.equal(added.ok, true, JSON.stringify(added));
  }
  const stored = (await stack.invoke('db_get_all')).data.map((r) => r.credential);
  const sent = [];
  await page.route('**/__mv/invoke', async (route) => {
    const body = route.request().postDataJSON();
    if (body.cmd === 'crawler_run') sent.push([body.args.payload.username, body.args.payload.password]);
    await route.continue();
  });
  await goTo(page, '/credentials');
  await page.getByRole('heading', { name: '客户账户管理' }).waitFor();
  await page.getByRole('button', { name: '导入' }).click();
  const dialog = page.getByRole('dialog', { name: '导入客户账户凭证' });
  await dialog.getByRole('tab', { name: '文本粘贴' }).click();
  await dialog.locator('textarea[name="pasted"]').fill('客户账号,登录密码,区域\nU1,,济宁\nU2,,菏泽\nU3,,临沂');
  await dialog.getByText('解析预览（3 条）').waitFor();
  await dialog.locator('input[name="skip-duplicates"]').uncheck();
  await dialog.getByRole('button', { name: '确认导入（3 条）' }).click();

  const overlay = page.locator('.crawl-overlay');
  await overlay.getByRole('heading', { name: '账号测试完成' }).waitFor({ timeout: 120000 });
  assert.deepEqual(sent, dealers.map((d) => [d.account, d.password]));
  const summary = await overlay.locator('.crawl-result').getByText(/^账号测试完成：/).innerText();
  assert.match(summary, /^账号测试完成：成功 3 个，失败 0 个，用时 \d\d:\d\d。/);
  // The import changed the regions only: the stored passwords are as they were.
  const after = (await stack.invoke('db_get_all')).data;
  assert.deepEqual(after.map((r) => r.credential), stored);
  assert.deepEqual(after.map((r) => [r.account, r.name, r.district]), [['U1', '甲商行', '济宁'], ['U2', '乙商行', '菏泽'], ['U3', '丙商行', '临沂']]);
  await overlay.getByRole('button', { name: '知道了' }).click({ timeout: 2000 }).catch(() => {});
  await overlay.waitFor({ state: 'detached' });
  assert.equal(await page.getByRole('alertdialog', { name: '客户凭证异常' }).count(), 0);
  assert.deepEqual(page.consoleErrors, []);
});
