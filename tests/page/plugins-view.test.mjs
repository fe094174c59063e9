// The plugins view in the browser: a plugin installed from the fake server's market,
// switched off and uninstalled, with the messages the user sees.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { startStack, artifactsDir, signIn, addServerAccount } from './harness.mjs';

let stack;
before(async () => {
  stack = await startStack();
  await addServerAccount(stack, '13700000004', 'secret-4', '插件');
});
after(async () => {
  await stack?.stop();
});

async function signedIn() {
  const page = await stack.openPage();
  await signIn(page, '13700000004', 'secret-4');
  return page;
}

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
  assert.equal(await card.locator('.card-badge').innerText(), '本地导入');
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
