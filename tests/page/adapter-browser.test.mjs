// The adapter and the HTTP door's shell object in Chromium against the real program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack } from './harness.mjs';

let stack;
before(async () => {
  stack = await startStack({ fakes: false });
});
after(async () => {
  await stack?.stop();
});

const NAMESPACES = ['auth', 'db', 'sales', 'productSeries', 'plan', 'region', 'health', 'taskGroup', 'app',
  'crawler', 'importTable', 'plugin', 'report', 'update', 'ai'];

const adapterState = (page) =>
  page.evaluate(() => ({
    loaded: window.__MV_ADAPTER_LOADED__ === true,
    shell: typeof window.__MV_SHELL__?.invoke === 'function' && typeof window.__MV_SHELL__?.event?.listen === 'function',
    mv: window.mv ? Object.keys(window.mv) : null,
    lanSync: typeof window.lanSync?.info,
    getAll: typeof window.db?.getAll,
  }));

test('the adapter is in place after load and after a reload', async () => {
  const page = await stack.openPage();
  await page.waitForFunction(() => !!window.mv);
  const want = { loaded: true, shell: true, mv: NAMESPACES, lanSync: 'function', getAll: 'function' };
  assert.deepEqual(await adapterState(page), want);
  await page.evaluate(() => { window.__marker = 1; });
  await page.reload();
  await page.waitForFunction(() => !!window.mv);
  assert.equal(await page.evaluate(() => window.__marker), undefined, 'a new document');
  assert.deepEqual(await adapterState(page), want);
  // An address without the token still works in the same tab: it was kept for it.
  await page.goto(`${stack.program.origin}/#/`);
  await page.waitForFunction(() => !!window.mv);
  const r = await page.evaluate(() => window.app.getScheduleStatus());
  assert.equal(r.ok, true);
  assert.deepEqual(r.data.scheduleHours, [7, 21]);
});

test('a command round trip and the rejection of an unknown name', async () => {
  const page = await stack.openPage();
  await page.waitForFunction(() => !!window.mv);
  const info = await page.evaluate(() => window.app.getDataInfo());
  assert.equal(info.ok, true);
  assert.ok(info.data.userDataDir.startsWith(stack.appData), info.data.userDataDir);
  assert.deepEqual(info.data.periods, []);

  const rejected = await page.evaluate(() =>
    window.__MV_SHELL__.invoke('no_such_command', {}).then(() => 'resolved', (e) => e));
  assert.equal(rejected, '未知命令 no_such_command，未执行');
  const badArg = await page.evaluate(() => window.app.copyText(42).then(() => 'resolved', (e) => e));
  assert.match(badArg, /^参数 `text` 无效（命令 app_copy_text）：应为文本，收到的是整数 `42`/);
  // Without a window there is no clipboard: the reply says so instead of pretending, in
  // Chinese first, then the system's words.
  const copy = await page.evaluate(() => window.app.copyText('x'));
  assert.deepEqual(copy, {
    error: '写入剪贴板失败：The selected clipboard is not supported with the current system configuration.', ok: false,
  });
});

test('update.onEvent receives an event sent from the back end', async (t) => {
  const page = await stack.openPage();
  await page.waitForFunction(() => !!window.mv);
  const probe = await page.evaluate(() => window.update.emitTest('none').then(() => 'ok', (e) => e));
  if (probe === '未知命令 update_emit_test，未执行') {
    t.skip('no command in this build sends an event yet');
    return;
  }
  await page.evaluate(async () => {
    window.__events = [];
    window.__off = window.update.onEvent((p) => window.__events.push(p));
    // The subscription is in place once the stream is open.
    await window.__MV_SHELL__.event.listen('update-event', () => {});
  });
  // The program's own update check (3 s after start) sends events too; the sample one
  // must be among what arrives.
  await page.evaluate(() => window.update.emitTest('checking'));
  await page.waitForFunction(() => window.__events.some((e) => e && e.type === 'checking'), null, { timeout: 10000 });
  // Unsubscribed, nothing more arrives.
  await page.evaluate(() => window.__off());
  const seen = await page.evaluate(() => window.__events.length);
  await page.evaluate(() => window.update.emitTest('none'));
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await page.evaluate(() => window.__events.length), seen);
});
