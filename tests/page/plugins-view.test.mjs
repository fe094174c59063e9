// The plugins view in the browser: a plugin installed from the fake server's market,
// switched off and uninstalled; a market that is down and tried again; the import and
// update dialogs, cancelled and answered; with the messages the user sees.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { startStack, artifactsDir, openSignedIn, addServerAccount, goTo, fetchOnce } from './harness.mjs';

let stack;
before(async () => {
  stack = await startStack();
  await addServerAccount(stack, '13700000004', 'secret-4', '插件');
});
after(async () => {
  await stack?.stop();
});

const signedIn = () => openSignedIn(stack, '13700000004', 'secret-4');

// Answers every alert and confirm, recording their texts.
function answerDialogs(page, accept = () => true) {
  const seen = [];
  page.on('dialog', async (d) => {
    seen.push(d.message());
    if (accept(d)) await d.accept();
    else await d.dismiss();
  });
  return seen;
}

test('install from the market, switch off, uninstall after confirming', async () => {
  const page = await signedIn();
  let confirmAnswer = false;
  const dialogs = answerDialogs(page, (d) => d.type() !== 'confirm' || confirmAnswer);
  await page.evaluate(() => { window.location.hash = '#/plugins'; });
  await page.locator('.plugins-empty', { hasText: '暂无插件' }).waitFor();

  await page.locator('.view-tabs button', { hasText: '插件市场' }).click();
  const cards = page.locator('.market-card');
  await cards.first().waitFor();
  const count = await cards.count();
  assert.ok(count >= 2, 'the market lists its plugins');
  assert.equal(await page.locator('.view-tabs button', { hasText: '插件市场' }).innerText(), `插件市场 ${count}`);
  const first = cards.first();
  const name = await first.locator('.card-name').innerText();
  await first.getByRole('button', { name: '安装' }).click();
  await first.getByRole('button', { name: '已安装' }).waitFor();
  assert.equal(await first.getByRole('button', { name: '已安装' }).isDisabled(), true);
  assert.deepEqual(dialogs, [`插件「${name}」安装成功`]);
  mkdirSync(artifactsDir(), { recursive: true });
  await page.screenshot({ path: path.join(artifactsDir(), 'plugins-market.png') });

  await page.locator('.view-tabs button', { hasText: '已安装' }).click();
  const card = page.locator('.installed-card', { hasText: name });
  // Installed from the market, and its badge says so.
  assert.equal(await card.locator('.card-badge').innerText(), '市场安装');
  assert.match(await card.locator('.card-meta').innerText(), /^作者：.+ · 数据源：.+ · 安装于 \d{4}-\d{2}-\d{2}$/);
  const toggle = card.locator('.switch');
  assert.equal(await toggle.getAttribute('title'), '点击停用');
  await toggle.click();
  await page.waitForFunction(() => document.querySelector('.installed-card .switch').title === '点击启用');
  const listed = await stack.invoke('plugin_list');
  assert.equal(Number(listed.list.find((p) => p.name === name).enabled), 0);
  await page.screenshot({ path: path.join(artifactsDir(), 'plugins-installed.png') });

  // Refusing the confirmation keeps the plugin; accepting removes it.
  await card.getByRole('button', { name: '卸载' }).click();
  await page.waitForTimeout(300);
  assert.equal(await page.locator('.installed-card').count(), 1);
  confirmAnswer = true;
  await card.getByRole('button', { name: '卸载' }).click();
  await page.locator('.plugins-empty', { hasText: '暂无插件' }).waitFor();
  assert.deepEqual(dialogs.slice(1), [`确定卸载插件「${name}」？`, `确定卸载插件「${name}」？`, '已卸载']);
  assert.deepEqual(page.consoleErrors, []);
});

async function marketRequests() {
  const res = await fetchOnce(`${stack.fakes.url}/__fake/server/requests`);
  return (await res.json()).filter((r) => r.path === '/plugin/list').length;
}

// The program serves without a window, so its own file dialogs end as cancelled. Where a
// user would pick a package, the page's call is answered by installing that package from
// the fake server instead: the same installation, through the same program.
async function pickPackage(page, method, id, ver) {
  await page.evaluate(([m, i, v]) => { window.plugin[m] = () => window.plugin.downloadMarket(i, v); }, [method, id, ver]);
}

test('a market that is down, tried again on the next visit; import and update dialogs', async () => {
  const page = await signedIn();
  const dialogs = answerDialogs(page);
  const res = await fetchOnce(`${stack.fakes.url}/__fake/server/script`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ path: '/plugin/list', status: 503, body: 'maintenance' }),
  });
  assert.equal(res.status, 200);
  const before = await marketRequests();

  await goTo(page, '/plugins');
  const marketTab = page.locator('.view-tabs button', { hasText: '插件市场' });
  await marketTab.click();
  const down = page.locator('.market-error');
  await down.waitFor();
  assert.equal(await down.locator('.empty-title').innerText(), '在线市场暂不可用');
  assert.notEqual((await down.locator('.error-text').innerText()).trim(), '');
  assert.equal(await down.locator('.empty-hint').innerText(), '后端接口就绪后自动恢复；当前请使用「本地导入插件」安装');
  await stack.screenshot(page, 'plugins-market-down');
  // Clicking the tab again does not ask again; coming back to the view does.
  await page.locator('.view-tabs button', { hasText: '已安装' }).click();
  await marketTab.click();
  await page.waitForTimeout(300);
  assert.equal(await down.count(), 1);
  assert.equal(await marketRequests(), before + 1);
  await goTo(page, '/customers');
  await goTo(page, '/plugins');
  await page.locator('.view-tabs button', { hasText: '插件市场' }).click();
  await page.locator('.market-card').first().waitFor();
  assert.equal(await marketRequests(), before + 2);
  await page.locator('.view-tabs button', { hasText: '已安装' }).click();

  // Without a window no file can be chosen: the refusal is said, nothing installed.
  await page.getByRole('button', { name: '本地导入插件（zip）' }).click();
  for (let i = 0; i < 200 && !dialogs.length; i++) await page.waitForTimeout(25);
  assert.deepEqual(dialogs.splice(0), ['安装失败：无窗口模式下无法选择本地文件，请在程序窗口中操作']);
  assert.equal(await page.locator('.installed-card').count(), 0);

  // A package without its pipeline is refused with the installer's reason.
  await pickPackage(page, 'importLocal', 'broken-no-config', '');
  await page.getByRole('button', { name: '本地导入插件（zip）' }).click();
  for (let i = 0; i < 200 && !dialogs.length; i++) await page.waitForTimeout(25);
  assert.deepEqual(dialogs, ['安装失败：安装包缺少 config.json']);
  assert.equal(await page.locator('.installed-card').count(), 0);

  await pickPackage(page, 'importLocal', 'region-summary', '1.0.0');
  await page.getByRole('button', { name: '本地导入插件（zip）' }).click();
  const card = page.locator('.installed-card', { hasText: '区域汇总' });
  await card.waitFor();
  assert.equal(await card.locator('.card-version').innerText(), 'v1.0.0');
  assert.deepEqual(dialogs.slice(1), ['插件「区域汇总」安装成功']);

  await card.getByRole('button', { name: '更新' }).click();
  for (let i = 0; i < 200 && dialogs.length < 3; i++) await page.waitForTimeout(25);
  assert.deepEqual(dialogs.slice(2), ['更新失败：无窗口模式下无法选择本地文件，请在程序窗口中操作'], 'an update without a window says why');
  await pickPackage(page, 'update', 'region-summary', '1.1.0');
  await card.getByRole('button', { name: '更新' }).click();
  await page.waitForFunction(() => document.querySelector('.installed-card .card-version')?.textContent === 'v1.1.0');
  for (let i = 0; i < 200 && dialogs.length < 4; i++) await page.waitForTimeout(25);
  assert.deepEqual(dialogs.slice(3), ['插件「区域汇总」已更新到 v1.1.0']);
  assert.equal(await page.locator('.installed-card').count(), 1);
  const listed = await stack.invoke('plugin_list');
  assert.deepEqual(listed.list.map((p) => [p.id, p.version]), [['region-summary', '1.1.0']]);
  assert.deepEqual(page.consoleErrors, []);
});
