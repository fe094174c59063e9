// The settings view in the browser against quorin --serve and quorin-fakes: the health
// check and its fix, the version and update line, nickname and password, and sign-out.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { addServerAccount, goTo, recordDialogs, signIn, startStack } from './harness.mjs';

let stack;
before(async () => {
  stack = await startStack();
  await addServerAccount(stack, '13700000031', 'secret-1', '老王');
});
after(async () => {
  await stack?.stop();
});

async function openView(password = 'secret-1') {
  const page = await stack.openPage();
  await signIn(page, '13700000031', password);
  await goTo(page, '/settings');
  await page.getByRole('heading', { name: '设置' }).first().waitFor();
  return page;
}

test('health: the missing region is shown, fixed from the register, and the check comes back clean', async () => {
  stack.sql('DELETE FROM sales');
  stack.sql('DELETE FROM customers');
  await stack.invoke('db_add', { payload: { name: '甲商行', district: '济宁' } });
  for (const region of ['', '']) stack.sql("INSERT INTO sales (period, customer, region, materialName) VALUES ('2025-09', '甲商行', ?, 'x')", [region]);
  stack.sql("INSERT INTO sales (period, customer, region, materialName) VALUES ('2025-08', '甲商行', NULL, 'x')");
  const page = await openView();
  const dialogs = recordDialogs(page);
  const panel = page.locator('.set-health');
  await panel.getByText('区域缺失', { exact: true }).waitFor();
  await panel.getByText('× 1').waitFor();
  await panel.getByText('可自动修复').waitFor();
  await panel.getByText('1 家客户共 3 行区域为空；这些客户在客户凭证中有区域，可一键自动修复').waitFor();
  await stack.screenshot(page, 'settings-view');
  await panel.getByRole('button', { name: '一键修复（1 项，按客户凭证自动修复）' }).click();
  // nothing is left, so no list is pointed at
  await dialogs.waitFor('修复完成：补齐区域 3 行。没有剩余问题。');
  await panel.getByText('✓ 数据健康：未发现需要处理的问题').waitFor();
  // After the message box the focus is on a control that works: 一键修复 went with the
  // problem it fixed, so 立即体检 beside it has it.
  await page.waitForFunction(() => document.activeElement?.textContent.trim() === '立即体检' && !document.activeElement.disabled);
  assert.deepEqual(stack.sql("SELECT DISTINCT region FROM sales"), [['济宁']]);
});

test('general and data panels: the real version, the update check\'s real answer, the data folder', async () => {
  const page = await openView();
  const general = page.locator('.set-panel', { hasText: '通用' });
  await general.getByText('v0.2.28', { exact: true }).waitFor();
  await general.getByText('Quorin工作台 · 数据留在本地，生意一眼看懂').waitFor();
  // The fakes' feed names the running version: nothing newer.
  const line = general.locator('[data-update-line]');
  await general.getByRole('button', { name: '检查更新' }).click();
  await line.filter({ hasText: /^已是最新版本 v0\.2\.28$/ }).waitFor({ timeout: 30000 });
  await general.getByRole('button', { name: '检查更新' }).and(page.locator(':enabled')).waitFor();
  // The line follows the update service's events while the view is open.
  const cases = [
    ['progress', /^下载中… \d+%$/],
    ['error', /^更新失败：.+$/],
    ['ready', /^下载完成，重启安装$/],
    ['check-error', /^更新失败：.+$/],
    ['none', /^已是最新版本 v.+$/],
  ];
  for (const [type, want] of cases) {
    await page.evaluate((t) => window.update.emitTest(t), type);
    await line.filter({ hasText: want }).waitFor();
  }
  await page.locator('.update-overlay').waitFor({ state: 'detached' });
  await general.getByRole('button', { name: '更新说明' }).click();
  await page.getByRole('dialog', { name: '更新说明' }).waitFor();
  await page.getByRole('dialog', { name: '更新说明' }).getByRole('button', { name: '关闭' }).click();

  const data = page.locator('.set-panel', { hasText: '数据与安全' });
  const info = (await stack.invoke('app_get_data_info')).data;
  await data.getByText(info.dbPath, { exact: true }).waitFor();
  // The data folder the program really uses, not a placeholder.
  const folder = data.locator('dt', { hasText: '数据存储位置' }).locator('xpath=following-sibling::dd[1]');
  await folder.filter({ hasText: info.userDataDir }).waitFor();
  assert.equal(await folder.textContent(), info.userDataDir);
  await data.getByText('系统级加密不可用').waitFor();
  await data.getByText('永不上传，仅存本机').waitFor();
  // Browser tests switch the scheduler off (QUORIN_SCHEDULER=off): no run is promised.
  await data.locator('dd', { hasText: /^未启用$/ }).waitFor();
  const next = data.locator('dt', { hasText: '下次自动抓取' }).locator('xpath=following-sibling::dd[1]');
  assert.equal(await next.textContent(), '—');
  await stack.screenshot(page, 'settings-scheduler-off');
  await data.getByRole('button', { name: '立即备份' }).click();
  await page.getByRole('dialog', { name: '备份客户数据' }).getByRole('button', { name: '取消' }).click();
  await page.getByRole('dialog', { name: '备份客户数据' }).waitFor({ state: 'detached' });
  // The start-up switch is stored nowhere.
  await general.locator('input[name="auto-start"]').check();
  await goTo(page, '/customers');
  await goTo(page, '/settings');
  assert.equal(await page.locator('input[name="auto-start"]').isChecked(), false);
});

test('nickname shows in the user box; password checks, then the change; sign-out returns to sign-in', async () => {
  const page = await openView();
  const dialogs = recordDialogs(page);
  const account = page.locator('.set-panel', { hasText: '认证服务器' });
  await account.getByText(new URL(stack.fakes.url).host, { exact: true }).waitFor();
  await account.getByText('13700000031', { exact: true }).waitFor();
  await account.locator('[data-nickname]', { hasText: '老王' }).waitFor();
  await account.getByText('未设置', { exact: true }).waitFor(); // the role

  await account.getByRole('button', { name: '修改', exact: true }).click();
  const nick = page.getByRole('dialog', { name: '修改昵称' });
  await nick.locator('input[name="nickname"]').fill('   ');
  await nick.getByRole('button', { name: '保存' }).click();
  await nick.getByRole('alert').filter({ hasText: '昵称不能为空' }).waitFor();
  await nick.locator('input[name="nickname"]').fill(' <i>小王</i> ');
  await nick.getByRole('button', { name: '保存' }).click();
  await nick.waitFor({ state: 'detached' });
  await account.locator('[data-nickname]', { hasText: '<i>小王</i>' }).waitFor();
  assert.equal(await page.locator('.user-name').innerText(), '<i>小王</i>');
  assert.equal(await page.locator('.user-avatar').innerText(), '<');
  assert.equal((await stack.invoke('auth_me')).data.nickname, '<i>小王</i>');

  await account.getByRole('button', { name: '修改密码' }).click();
  const pw = page.getByRole('dialog', { name: '修改密码' });
  const fill = async (o, n, c) => {
    await pw.locator('input[name="old-password"]').fill(o);
    await pw.locator('input[name="new-password"]').fill(n);
    await pw.locator('input[name="confirm-password"]').fill(c);
    await pw.getByRole('button', { name: '确认修改' }).click();
  };
  await fill('secret-1', 'abcdefgh', 'abcdefgh');
  await pw.getByRole('alert').filter({ hasText: '新密码需 8 位以上且含字母和数字' }).waitFor();
  await fill('wrong-old', 'abc12345', 'abc12345');
  await pw.getByRole('alert').filter({ hasText: '原密码错误' }).waitFor();
  await fill('secret-1', 'abc12345', 'abc12345');
  await dialogs.waitFor('密码修改成功，下次登录请使用新密码');
  await pw.waitFor({ state: 'detached' });

  dialogs.accept = false;
  await account.getByRole('button', { name: '退出当前账号' }).click();
  await dialogs.waitFor('确定退出当前账号？');
  assert.equal(await page.evaluate(() => window.location.hash), '#/settings');
  dialogs.accept = true;
  await page.evaluate(() => sessionStorage.setItem('mv-dev-mode', '1'));
  await account.getByRole('button', { name: '退出当前账号' }).click();
  await page.waitForFunction(() => window.location.hash === '#/login');
  await page.getByRole('heading', { name: '欢迎回来' }).waitFor();
  assert.deepEqual(await page.evaluate(() => [sessionStorage.getItem('mv-authed'), sessionStorage.getItem('mv-dev-mode')]), [null, null]);

  // The new password is the one that signs in now.
  const again = await openView('abc12345');
  await again.locator('.set-panel', { hasText: '认证服务器' }).getByText('<i>小王</i>').waitFor();
});

test('layout: paths wrap between folders, never inside a file name; no gap under a short panel', async () => {
  const page = await openView('abc12345'); // the password the test before set
  const data = page.locator('.set-panel', { hasText: '数据与安全' });
  const info = (await stack.invoke('app_get_data_info')).data;
  await data.getByText(info.statusPath, { exact: true }).waitFor();
  // Each file name of the data panel is drawn on one line.
  const split = await data.locator('dd.path').evaluateAll((dds) => dds.flatMap((dd) => {
    const last = [...dd.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE && n.textContent).at(-1);
    if (!last) return [];
    const range = document.createRange();
    range.selectNodeContents(last);
    const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
    return lines.size > 1 ? [last.textContent] : [];
  }));
  assert.deepEqual(split, []);
  // The account panel follows the general panel at the grid's own gap.
  const gap = await page.evaluate(() => {
    const panels = [...document.querySelectorAll('.set-panel')];
    const general = panels.find((p) => p.textContent.includes('通用')).getBoundingClientRect();
    const account = panels.find((p) => p.textContent.includes('认证服务器')).getBoundingClientRect();
    return Math.round(account.top - general.bottom);
  });
  assert.equal(gap, 14);
  await stack.screenshot(page, 'settings-layout');
});
