// Signing in or up while the program's server cannot be reached (a newcomer without
// QUORIN_SERVER_URL and without network): the form says so in Chinese, with the system's
// own words after it, and the page stays on the sign-in view.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, freeLoopbackPort } from './harness.mjs';

let stack;
let port;
before(async () => {
  // Nothing listens there: every request to the server is refused.
  port = await freeLoopbackPort();
  const unreachable = `http://127.0.0.1:${port}`;
  stack = await startStack({ fakes: false, programEnv: { QUORIN_SERVER_URL: unreachable, QUORIN_PORTAL_URL: unreachable } });
});
after(async () => {
  await stack?.stop();
});

test('sign-in and registration say that the program\'s server cannot be reached', async () => {
  const page = await stack.openPage();
  await page.getByRole('heading', { name: '欢迎回来' }).waitFor();
  const said = new RegExp(`^无法连接到程序的服务器：Failed to connect to 127\\.0\\.0\\.1 port ${port} `);

  const login = page.locator('form[data-form="login"]');
  await login.locator('input[name="account"]').fill('13700000001');
  await login.locator('input[name="password"]').fill('secret-01');
  await login.getByRole('button', { name: /登\s?录/ }).click();
  const loginMessage = login.getByRole('alert');
  await loginMessage.waitFor();
  assert.match(await loginMessage.innerText(), said);
  await stack.screenshot(page, 'signin-server-unreachable');

  await page.getByRole('tab', { name: '注册' }).click();
  const form = page.locator('form[data-form="register"]');
  await form.locator('input[name="account"]').fill('13700000002');
  await form.locator('input[name="password"]').fill('secret-02');
  await form.locator('input[name="confirm"]').fill('secret-02');
  await form.locator('input[name="agree"]').check();
  await form.getByRole('button', { name: /注\s?册/ }).click();
  const registerMessage = form.getByRole('alert');
  await registerMessage.waitFor();
  assert.match(await registerMessage.innerText(), said);

  assert.equal(await page.evaluate(() => window.location.hash), '#/login');
  assert.deepEqual(page.consoleErrors, []);
});
