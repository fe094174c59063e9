// What a new user of `quorin --serve` meets: the address with its token on the terminal
// and in serve-url.txt, a page opened without the token that says where to find it, and
// an open page that says so once when the program stops under it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { startStack } from './harness.mjs';

let stack;
before(async () => {
  stack = await startStack({ fakes: false });
});
after(async () => {
  await stack?.stop();
});

test('the terminal and serve-url.txt give the full address with its token', async () => {
  const { child, origin } = stack.program;
  child.stdout.setEncoding('utf8');
  let out = '';
  await new Promise((resolve) => {
    const take = (chunk) => {
      out += chunk;
      if (!out.includes('\n')) return;
      child.stdout.off('data', take);
      resolve();
    };
    child.stdout.on('data', take);
  });
  const address = `${origin}/?mv_token=${stack.token}`;
  assert.equal(out.split('\n')[0], address);
  const file = path.join(stack.appData, 'morvanta', 'serve-url.txt');
  assert.equal(readFileSync(file, 'utf8'), `${address}\n`);
  assert.equal(statSync(file).mode & 0o777, 0o600);
  // The log never carries the token.
  assert.ok(!child.log.includes(stack.token), child.log);
});

test('a page opened without the token says where the address is instead of a sign-in that cannot work', async () => {
  const context = await stack.browser.newContext({ viewport: { width: 1440, height: 900 }, locale: 'zh-CN' });
  stack.contexts.push(context);
  const page = await context.newPage();
  // a page without the token sends no command: each would only be refused
  const commands = [];
  const errors = [];
  page.on('request', (r) => {
    if (r.url().includes('/__mv/invoke')) commands.push(r.postData());
  });
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  await page.goto(`${stack.program.origin}/#/`);
  const notice = page.locator('[data-door="no-token"]');
  await notice.waitFor();
  // A hang guard only: a sanitized program on a busy machine serves the page slowly.
  await page.waitForLoadState('networkidle', { timeout: 180000 });
  assert.deepEqual(commands, []);
  assert.deepEqual(errors.filter((e) => e.includes('token')), []);
  const text = await notice.innerText();
  for (const part of ['请用带访问令牌的地址打开', '终端', 'mv_token', 'serve-url.txt']) assert.ok(text.includes(part), text);
  assert.equal(await page.locator('form[data-form="login"]').count(), 0);
  await stack.screenshot(page, 'first-use-no-token');

  // The address the program printed opens the sign-in as usual.
  await page.goto(stack.program.pageUrl);
  await page.locator('form[data-form="login"]').waitFor();
  assert.equal(await page.locator('[data-door]').count(), 0);
});

test('an open page says once that the program has stopped, and stops trying to reach it', async () => {
  const page = await stack.openPage();
  await page.locator('form[data-form="login"]').waitFor();
  let streams = 0;
  page.on('request', (r) => {
    if (r.url().includes('/__mv/events')) streams += 1;
  });

  await stack.program.stop();
  const banner = page.locator('[data-door="stopped"]');
  await banner.waitFor();
  assert.match(await banner.innerText(), /与程序的连接已断开[\s\S]*程序可能已经退出/);
  const seen = streams;
  // A browser left alone retries a failed event stream every few seconds, forever.
  await page.waitForTimeout(5000);
  assert.equal(streams, seen, 'the stream is not opened again');
  assert.equal(await banner.count(), 1);
  // The views stay where they were beneath the notice.
  assert.equal(await page.locator('form[data-form="login"]').count(), 1);
  await stack.screenshot(page, 'first-use-stopped');
});
