// The page's spoken lines in real Chromium, mounted on their own from their sources: what a
// live line hands to the page's region as it goes, and when a line that must be heard in
// the desktop window takes the focus.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launchChromium, sourceDir } from './harness.mjs';

let vite;
let browser;
let origin;
before(async () => {
  const root = sourceDir();
  const mods = path.join(root, 'web', 'node_modules');
  const { createServer } = await import(path.join(mods, 'vite/dist/node/index.js'));
  const { default: vuePlugin } = await import(path.join(mods, '@vitejs/plugin-vue/dist/index.mjs'));
  vite = await createServer({
    root,
    configFile: false,
    plugins: [vuePlugin()],
    // The browser build of Vue, whole in one file: the components and the fixture share it.
    resolve: { alias: { vue: path.join(mods, 'vue', 'dist', 'vue.esm-browser.js') } },
    server: { host: '127.0.0.1', port: 0, strictPort: false, hmr: false, ws: false },
    optimizeDeps: { noDiscovery: true, include: [] },
    appType: 'mpa',
    logLevel: 'error',
  });
  await vite.listen();
  origin = `http://127.0.0.1:${vite.httpServer.address().port}`;
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  await vite?.close();
});

async function openFixture() {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${origin}/tests/page/fixtures/lines.html`);
  await page.waitForFunction(() => window.linesReady === true);
  return { page, errors };
}

// The texts the page's own live region holds, where a line that goes hands what it left unsaid.
const pageRegion = (page) => page.evaluate(() => [...document.querySelectorAll('[data-live-after] p')].map((p) => p.textContent));
const ownRegion = (page) => page.evaluate(() => [...document.querySelectorAll('[data-live-line] p')].map((p) => p.textContent));

test('a live line that goes hands the text it left unsaid to the page\'s region, and nothing it said', async () => {
  const { page, errors } = await openFixture();
  const cases = [
    // what happens before the line goes, what the page's region holds after
    ['closed within its first 300 ms', async () => {}, ['正在抓取 第 1 / 3 个']],
    ['closed after saying its text', async (id) => {
      await page.waitForFunction(() => document.querySelector('[data-live-line] p')?.textContent === '正在抓取 第 1 / 3 个');
    }, []],
    ['closed with a newer text still waiting', async (id) => {
      await page.waitForFunction(() => document.querySelector('[data-live-line] p')?.textContent === '正在抓取 第 1 / 3 个');
      await page.evaluate((i) => window.lines.set(i, { text: '正在抓取 第 2 / 3 个' }), id);
    }, ['正在抓取 第 2 / 3 个']],
  ];
  for (const [what, before, want] of cases) {
    await page.evaluate(() => document.querySelector('[data-live-after]')?.replaceChildren());
    const id = await page.evaluate(() => window.lines.mount('LiveLine', 'on-page', { text: '正在抓取 第 1 / 3 个', everyMs: 60000 }));
    await before(id);
    await page.evaluate((i) => window.lines.unmount(i), id);
    assert.deepEqual(await pageRegion(page), want, what);
    assert.deepEqual(await ownRegion(page), [], `${what}: the line's own region is gone`);
  }
  assert.deepEqual(errors, []);
});

// The element the focus is on: its role and accessible name.
const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  return el === document.body ? 'body' : `${el.getAttribute('role') || el.tagName.toLowerCase()} ${el.getAttribute('aria-label') || el.textContent.trim()}`;
});

test('a line to be heard takes the focus as a new element named by each text, only from no one', async () => {
  const { page, errors } = await openFixture();
  // In a layer that took the focus on itself: the first text leaves it there (the layer's
  // name and message are said first), each new text is a new progressbar named by it,
  // taking the focus from the layer, then from the bar before.
  await page.evaluate(() => document.getElementById('layer').focus());
  const bar = await page.evaluate(() => window.lines.mount('FocusLine', 'in-layer', { role: 'progressbar', text: '第 1 / 3 个：甲', percent: 0, everyMs: 0 }));
  await page.locator('#in-layer [role=progressbar]').waitFor({ state: 'attached' });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await focused(page), 'dialog 层');
  for (const [text, percent] of [['第 2 / 3 个：乙', 33], ['第 3 / 3 个：丙', 67]]) {
    await page.evaluate(([i, t, p]) => window.lines.set(i, { text: t, percent: p }), [bar, text, percent]);
    await page.waitForFunction((t) => document.activeElement?.getAttribute('aria-label') === t, text);
    assert.equal(await focused(page), `progressbar ${text}`);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-valuenow')), String(percent));
    assert.equal(await page.locator('#in-layer [role=progressbar]').count(), 1, 'one bar at a time');
  }
  // The result after it, a status of the same layer, takes the focus from the bar; forced, it
  // takes it even from the layer itself (a result that came before any progress line).
  await page.evaluate(() => window.lines.mount('FocusLine', 'in-layer', { text: '账号测试完成：成功 2 个，失败 1 个', everyMs: 0 }));
  await page.waitForFunction(() => document.activeElement?.getAttribute('role') === 'status');
  assert.equal(await focused(page), 'status 账号测试完成：成功 2 个，失败 1 个');
  await page.evaluate(() => document.getElementById('layer').focus());
  await page.evaluate(() => window.lines.mount('FocusLine', 'in-layer', { text: '账号测试完成：成功 1 个，失败 0 个', everyMs: 0, force: true }));
  await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === '账号测试完成：成功 1 个，失败 0 个');

  // A layer's line leaves the focus on a working control the user moved to, in the layer or
  // out of it (a layer that has just opened takes the focus on itself first); focus lost to
  // nothing while the layer holds the page it takes back.
  for (const [where, want] of [['in-layer-button', 'in-layer-button'], ['elsewhere', 'elsewhere'], ['nothing', 'line']]) {
    await page.evaluate((w) => (w === 'nothing' ? document.activeElement?.blur() : document.getElementById(w).focus()), where);
    const id = await page.evaluate(() => window.lines.mount('FocusLine', 'in-layer', { text: '第 1 / 1 个：丁', everyMs: 0 }));
    await page.waitForFunction(() => [...document.querySelectorAll('#in-layer [role=status]')].some((el) => el.getAttribute('aria-label') === '第 1 / 1 个：丁'));
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await page.evaluate(() => document.activeElement.id || (document.activeElement.hasAttribute('data-focus-line') ? 'line' : '')), want, where);
    await page.evaluate((i) => window.lines.unmount(i), id);
  }

  // On the page: a line leaves the focus where the user put it, unless it is forced (an
  // answer waited on) or the focus was on a control that went disabled.
  const cases = [
    // where the focus is, whether the line is forced, where it is after the line's new text
    ['on another control', false, 'button 别处'],
    ['on another control, forced', true, 'status 已导出：周报.xlsx'],
    ['on a control gone disabled', false, 'status 已导出：周报.xlsx'],
    ['on nothing', false, 'status 已导出：周报.xlsx'],
  ];
  for (const [where, force, want] of cases) {
    await page.evaluate((w) => {
      const b = document.getElementById('elsewhere');
      b.disabled = false;
      if (w === 'on nothing') document.activeElement?.blur();
      else b.focus();
      if (w.includes('disabled')) b.disabled = true;
    }, where);
    const id = await page.evaluate((f) => window.lines.mount('FocusLine', 'on-page', { text: '导出中', everyMs: 0, force: f }), force);
    await page.evaluate((i) => window.lines.set(i, { text: '已导出：周报.xlsx' }), id);
    await page.waitForFunction(() => document.querySelector('#on-page [role=status]')?.getAttribute('aria-label') === '已导出：周报.xlsx');
    // Two frames: a focus the line would take has been taken by then.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await focused(page), want, where);
    await page.evaluate((i) => window.lines.unmount(i), id);
  }

  // A background task's line (forceFirst) takes the focus with its first text; the next ones
  // follow only while the user stays on it.
  await page.evaluate(() => document.getElementById('elsewhere').focus());
  const strip = await page.evaluate(() => window.lines.mount('FocusLine', 'on-page', { role: 'progressbar', text: '全部 1/4', everyMs: 0, forceFirst: true }));
  await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === '全部 1/4');
  await page.evaluate((i) => window.lines.set(i, { text: '全部 2/4' }), strip);
  await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === '全部 2/4');
  await page.evaluate(() => document.getElementById('elsewhere').focus());
  await page.evaluate((i) => window.lines.set(i, { text: '全部 3/4' }), strip);
  await page.waitForFunction(() => document.querySelector('#on-page [role=progressbar]')?.getAttribute('aria-label') === '全部 3/4');
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await focused(page), 'button 别处', 'a user who moved on is left alone');
  assert.deepEqual(errors, []);
});
