// The update overlay from a real check: the fake server offers a newer version, the
// program downloads it with progress events, the ready card's button starts the
// stand-in installer, and the program then ends by itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { exitCodeOf, fileAppears, startStack, fetchOnce } from './harness.mjs';

let stack;
before(async () => {
  stack = await startStack();
});
after(async () => {
  await stack?.stop();
});

async function control(route, body) {
  const res = await fetchOnce(`${stack.fakes.url}${route}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  assert.equal(res.status, 200, await res.text());
}

test('a real check shows the download progress, then the ready card, whose button installs and ends the program', async () => {
  const marker = path.join(stack.root, 'installer-ran');
  // A script that leaves a marker naming the file it runs from (it is started through the
  // descriptor it was verified by, so its $0 is that descriptor's link), padded with comment lines so that it arrives in many
  // pieces; the fake holds the body after a quarter of it, so the progress stays on screen
  // however slowly this machine runs, until the test lets the rest come.
  const installer = `#!/bin/sh\nreadlink "$0" > "${marker}"\nexit 0\n` + `# ${'x'.repeat(98)}\n`.repeat(600);
  await control('/__fake/update/release', { version: '0.2.29', installerText: installer, chunkSize: 4096, chunkDelayMs: 20, holdAtBytes: 16384 });

  const page = await stack.openPage();
  const overlay = page.locator('.update-overlay');
  // Events sent before the page's event stream is open are not replayed: the check starts
  // once it is. A page opened while a download runs (the loop's own first check may have
  // begun it) shows the same card from the saved state, as "downloading".
  await page.evaluate(() => window.__MV_SHELL__.event.listen('update-event', () => {}).then(() => true));
  const checked = stack.invoke('update_check', {});

  await page.locator('.update-overlay[data-phase="progress"], .update-overlay[data-phase="downloading"]').waitFor();
  await overlay.locator('.update-heading', { hasText: '发现新版本 v0.2.29' }).waitFor();
  await page.waitForFunction(() => /^([1-9]|[1-9]\d)%$/.test(document.querySelector('.update-percent')?.textContent ?? ''));
  const width = await overlay.locator('.update-bar-fill').evaluate((el) => parseFloat(el.style.width));
  assert.ok(width > 0 && width < 100, `bar width ${width}`);
  await stack.screenshot(page, 'update-real-progress');
  await control('/__fake/update/resume', {});

  await page.locator('.update-overlay[data-phase="ready"]').waitFor({ timeout: 30000 });
  await overlay.locator('.update-heading', { hasText: '更新已就绪' }).waitFor();
  await overlay.getByText('新版本 v0.2.29 已下载完成，请重启安装。不更新将无法使用本软件。').waitFor();
  await stack.screenshot(page, 'update-real-ready');

  const reply = await checked;
  // The loop's own first check may have started the download; this one was then skipped.
  assert.ok(reply.ready === true || reply.skipped === true, JSON.stringify(reply));
  const state = await stack.invoke('update_state', {});
  assert.deepEqual(state, { ok: true, data: { state: 'ready', version: '0.2.29', percent: 100, error: '', dir: '' } });

  const program = stack.program.child;
  await overlay.getByRole('button', { name: '立即重启安装' }).click();
  assert.equal(await exitCodeOf(program), 0, stack.logs());
  assert.ok(await fileAppears(marker), 'the installer did not run');
  assert.match(readFileSync(marker, 'utf8'), /updates\/varen-workbench-Setup-0\.2\.29\.AppImage\n$/);
});
