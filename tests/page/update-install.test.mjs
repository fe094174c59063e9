// The ready card's button when the installer cannot run: the card answers the click at
// once, without a reload (the window never reloads). An installer another program holds
// open for writing cannot be started and the reason shows under the button; one that is
// gone turns the card into the locked one with its folder. The program keeps running.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { closeSync, openSync, rmSync } from 'node:fs';
import path from 'node:path';
import { startStack, fetchOnce } from './harness.mjs';

let stack;
before(async () => {
  stack = await startStack();
});
after(async () => {
  await stack?.stop();
});

test('an installer that cannot start changes the ready card at once: the reason, then the locked card', async () => {
  const res = await fetchOnce(`${stack.fakes.url}/__fake/update/release`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ version: '0.3.1', installerText: '#!/bin/sh\nexit 0\n' }),
  });
  assert.equal(res.status, 200, await res.text());
  const checked = await stack.invoke('update_check', {});
  assert.ok(checked.ready === true || checked.skipped === true, JSON.stringify(checked));
  const installer = path.join(stack.appData, 'morvanta', 'updates', 'varen-workbench-Setup-0.3.1.AppImage');

  const page = await stack.openPage();
  const overlay = page.locator('.update-overlay');
  await page.locator('.update-overlay[data-phase="ready"]').waitFor();
  await overlay.getByText('新版本 v0.3.1 已下载完成，请重启安装。不更新将无法使用本软件。').waitFor();
  const button = overlay.getByRole('button', { name: '立即重启安装' });

  // Held open for writing by another program: the system refuses to run it.
  const writer = openSync(installer, 'r+');
  try {
    await button.click();
    // the service's sentence of what failed, the system's own text kept in parentheses
    const error = overlay.locator('.update-error');
    await error.waitFor();
    assert.equal(await error.innerText(), '启动安装器失败：安装包正被另一个程序占用（可能仍在写入或正被安全软件扫描），请稍后再试（系统信息：Text file busy (os error 26)）');
    assert.equal(await page.locator('.update-overlay[data-phase="ready"]').count(), 1);
    await stack.screenshot(page, 'update-install-busy');
  } finally {
    closeSync(writer);
  }

  // Removed meanwhile: the locked card, naming the file's place.
  rmSync(installer);
  await button.click();
  await page.locator('.update-overlay[data-phase="locked"]').waitFor();
  await overlay.locator('.update-heading', { hasText: '更新被安全软件拦截' }).waitFor();
  await overlay.locator('.update-folder', { hasText: installer }).waitFor();
  assert.equal(await overlay.locator('.update-error').count(), 0);
  await overlay.getByRole('button', { name: '立即重试' }).waitFor();
  await stack.screenshot(page, 'update-install-locked');

  // Neither click ended the program.
  assert.equal(stack.program.child.exitCode, null, stack.logs());
  assert.equal((await stack.invoke('update_state', {})).data.state, 'locked');
});
