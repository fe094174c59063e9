// The harness itself: the program serves the built page with its security policy,
// the page boots in Chromium, and everything is torn down.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, fetchOnce } from './harness.mjs';

let stack;
before(async () => {
  stack = await startStack();
});
after(async () => {
  await stack?.stop();
});

test('the program serves the page, its assets and its content security policy', async () => {
  const res = await fetchOnce(`${stack.program.origin}/`);
  assert.equal(res.status, 200);
  const html = await res.text();
  assert.match(html, /<html lang="zh-CN">/);
  assert.match(html, /<title>Quorin工作台<\/title>/);
  assert.match(html, /Content-Security-Policy" content="default-src 'self'; script-src 'self'; connect-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; font-src 'self'; object-src 'none'; base-uri 'none'"/);
  const scripts = [...html.matchAll(/<script type="module"[^>]* src="(\/assets\/[^"]+\.js)"/g)].map((m) => m[1]);
  const styles = [...html.matchAll(/<link rel="stylesheet"[^>]* href="(\/assets\/[^"]+\.css)"/g)].map((m) => m[1]);
  assert.equal(scripts.length, 1, 'one script bundle');
  assert.equal(styles.length, 1, 'one stylesheet');
  const css = await (await fetchOnce(stack.program.origin + styles[0])).text();
  const fonts = [...css.matchAll(/url\((\/assets\/[^)]+\.woff2)\)/g)].map((m) => m[1]);
  assert.equal(new Set(fonts).size, 3, 'three font files');
  for (const f of fonts) assert.equal((await fetchOnce(stack.program.origin + f)).status, 200, f);
});

test('a fresh page boots in Chromium and loads nothing from another origin', async () => {
  const page = await stack.openPage();
  const foreign = [];
  page.on('request', (r) => {
    if (!r.url().startsWith(stack.program.origin) && !r.url().startsWith('data:')) foreign.push(r.url());
  });
  await page.waitForSelector('#app > *');
  assert.equal(await page.title(), 'Quorin工作台');
  assert.deepEqual(foreign, []);
  await page.waitForTimeout(500); // the start-up calls have answered
  assert.deepEqual(page.consoleErrors, [], 'no errors, no refused or failed loads');
});
