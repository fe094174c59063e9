// Signing in, staying signed in and signing out, through the real page, the real
// program and the fake program server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { startStack, fetchOnce, sendsCommand } from './harness.mjs';

let stack;
before(async () => {
  stack = await startStack();
});
after(async () => {
  await stack?.stop();
});

const SIDEBAR = ['客户数据', '数据分析', '透视分析', 'AI 分析', '订单统计工作', '设置', '插件'];

async function go(page, path) {
  await page.evaluate((p) => {
    window.location.hash = '#' + p;
  }, path);
}

async function waitPath(page, path) {
  await page.waitForFunction((p) => window.location.hash === '#' + p, path, { timeout: 10000 });
}

async function fillLogin(page, account, password, { remember = true } = {}) {
  const form = page.locator('form[data-form="login"]');
  await form.locator('input[name="account"]').fill(account);
  await form.locator('input[name="password"]').fill(password);
  await form.locator('input[name="remember"]').setChecked(remember);
  await form.getByRole('button', { name: /登\s?录/ }).click();
}

async function register(page, account, password, { remember = true } = {}) {
  if (!remember) await page.locator('form[data-form="login"] input[name="remember"]').setChecked(false);
  await page.getByRole('tab', { name: '注册' }).click();
  const form = page.locator('form[data-form="register"]');
  await form.locator('input[name="account"]').fill(account);
  await form.locator('input[name="password"]').fill(password);
  await form.locator('input[name="confirm"]').fill(password);
  await form.locator('input[name="agree"]').check();
  await form.getByRole('button', { name: /注\s?册/ }).click();
}

async function addAccount(account, password) {
  const res = await fetchOnce(`${stack.fakes.url}/__fake/server/accounts`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ account, password }),
  });
  assert.equal(res.status, 200);
}

async function expectShell(page) {
  await waitPath(page, '/customers');
  await page.locator('.sidebar').waitFor();
  assert.deepEqual(await page.locator('.sidebar-nav .nav-item').allInnerTexts(), SIDEBAR);
  assert.equal(await page.locator('.topbar-title').innerText(), '客户数据');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('mv-authed')), '1');
  // no customer is registered here, so the customer-data view first reminds the user
  await page.getByRole('alertdialog', { name: '尚未配置客户凭证' }).getByRole('button', { name: '暂不' }).click();
}

test('a fresh start lands on the sign-in view, and the guard sends every route there', async () => {
  const page = await stack.openPage();
  await waitPath(page, '/login');
  await page.getByRole('heading', { name: '欢迎回来' }).waitFor();
  // The foot note names the server the back end really talks to.
  const host = new URL(stack.fakes.url).host;
  await page.getByText(`登录信息同步至 ${host}，客户业务数据仅存于本机`).waitFor();
  await stack.screenshot(page, 'signin-view');
  assert.equal(await stack.cjkRendered(page), true, 'Chinese text is drawn with real glyphs, not boxes');
  for (const path of ['/', '/customers', '/settings', '/customers/%E5%BC%A0%E4%B8%89', '/plan', '/plugins', '/no-such-view']) {
    await go(page, '/login');
    await waitPath(page, '/login');
    await go(page, path);
    await page.waitForTimeout(50);
    await waitPath(page, '/login');
    assert.equal(await page.locator('.sidebar').count(), 0, path);
  }
});

test('form checks refuse before any request is made', async () => {
  const page = await stack.openPage();
  await page.getByRole('heading', { name: '欢迎回来' }).waitFor();
  const before = await (await fetchOnce(`${stack.fakes.url}/__fake/server/requests`)).json();
  await fillLogin(page, '12800138000', 'secret1');
  await page.getByRole('alert').filter({ hasText: '请输入正确的 11 位手机号' }).waitFor();
  await fillLogin(page, '13800000001', '12345');
  await page.getByRole('alert').filter({ hasText: '密码至少 6 位' }).waitFor();
  await page.getByRole('tab', { name: '注册' }).click();
  assert.equal(await page.getByRole('alert').count(), 0, 'changing the mode clears the message');
  const form = page.locator('form[data-form="register"]');
  await form.locator('input[name="account"]').fill('13800000001');
  await form.locator('input[name="password"]').fill('secret1');
  await form.locator('input[name="confirm"]').fill('secret1');
  await form.getByRole('button', { name: /注\s?册/ }).click();
  await page.getByRole('alert').filter({ hasText: '请先同意用户协议与隐私政策' }).waitFor();
  const afterReqs = await (await fetchOnce(`${stack.fakes.url}/__fake/server/requests`)).json();
  const isAuth = (r) => r.path.startsWith('/api/auth/') && r.path !== '/api/auth/me';
  assert.equal(afterReqs.filter(isAuth).length, before.filter(isAuth).length);
});

test('register signs in and opens the shell; sidebar sign-out returns to the sign-in view', async () => {
  const page = await stack.openPage();
  const crawls = [];
  page.on('request', (r) => sendsCommand(r, 'crawler_auto_run') && crawls.push(r));
  await page.getByRole('heading', { name: '欢迎回来' }).waitFor();
  await register(page, '13900000001', 'secret-1');
  await expectShell(page);
  await page.locator('.user-name', { hasText: '13900000001' }).waitFor();
  assert.equal(await page.locator('.user-avatar').innerText(), '1');
  await stack.screenshot(page, 'signed-in-shell');
  assert.equal(await stack.cjkRendered(page, '透视分析'), true, 'Chinese text is drawn with real glyphs, not boxes');

  await page.getByRole('button', { name: '退出登录' }).click();
  await waitPath(page, '/login');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('mv-authed')), null);
  await go(page, '/settings');
  await page.waitForTimeout(50);
  await waitPath(page, '/login');
  // Signing out removed the remembered session: no silent sign-in on the way back.
  assert.deepEqual(await stack.invoke('auth_verify'), { ok: false, reason: 'no-token' });
  // With no dealer the reminder said there was none: no crawl was started or announced.
  assert.equal(crawls.length, 0, 'no crawl with no dealer');
});

test('"remember" keeps the user signed in across a restart; without it the next start asks again', async () => {
  let page = await stack.openPage();
  await page.getByRole('heading', { name: '欢迎回来' }).waitFor();
  await register(page, '13900000002', 'secret-2');
  await expectShell(page);

  await stack.restartProgram();
  page = await stack.openPage();
  await expectShell(page); // silent sign-in, no input

  await page.getByRole('button', { name: '退出登录' }).click();
  await waitPath(page, '/login');
  await addAccount('13900000003', 'secret-3');
  await fillLogin(page, '13900000003', 'secret-3', { remember: false });
  await expectShell(page);

  await stack.restartProgram();
  page = await stack.openPage();
  await page.getByRole('heading', { name: '欢迎回来' }).waitFor();
  await page.waitForTimeout(500); // the silent sign-in has had its chance
  await waitPath(page, '/login');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('mv-authed')), null);
});

test('a sign-in that cannot be remembered opens the shell and says that the next start asks again', async () => {
  const sessionFile = path.join(stack.appData, 'morvanta', 'auth_session.json');
  mkdirSync(path.join(sessionFile, 'in the way'), { recursive: true });
  try {
    const page = await stack.openPage();
    await page.getByRole('heading', { name: '欢迎回来' }).waitFor();
    await addAccount('13900000009', 'secret-9');
    await fillLogin(page, '13900000009', 'secret-9');
    await expectShell(page);
    const notice = page.locator('.data-notice-text');
    await notice.waitFor();
    assert.match(await notice.innerText(), /^已登录，但未能记住登录状态（auth_session\.json 写入失败：.+），下次启动需重新登录$/);
  } finally {
    rmSync(sessionFile, { recursive: true, force: true });
  }
});

test('a wrong password shows the server\'s message; a registered number is sent to sign-in', async () => {
  await addAccount('13900000004', 'right-pass');
  const page = await stack.openPage();
  await page.getByRole('heading', { name: '欢迎回来' }).waitFor();
  await fillLogin(page, '13900000004', 'wrong-pass');
  await page.getByRole('alert').filter({ hasText: '账号或密码错误' }).waitFor();
  await waitPath(page, '/login');

  await register(page, '13900000004', 'another-pass');
  await page.getByRole('alert').filter({ hasText: '该手机号已注册，请直接登录' }).waitFor();
  const form = page.locator('form[data-form="login"]');
  assert.equal(await form.locator('input[name="account"]').inputValue(), '13900000004');
});

test('password reset returns to sign-in, and the new password works', async () => {
  await addAccount('13900000005', 'old-pass');
  const page = await stack.openPage();
  await page.getByRole('heading', { name: '欢迎回来' }).waitFor();
  await page.getByText('忘记密码？').click();
  const form = page.locator('form[data-form="reset"]');
  await form.locator('input[name="account"]').fill('13900000005');
  await form.locator('input[name="password"]').fill('new-pass');
  await form.locator('input[name="confirm"]').fill('new-pass');
  await form.getByRole('button', { name: '重置密码' }).click();
  await page.getByRole('alert').filter({ hasText: '密码已重置，请使用新密码登录' }).waitFor();
  const login = page.locator('form[data-form="login"]');
  assert.equal(await login.locator('input[name="account"]').inputValue(), '13900000005');
  await login.locator('input[name="password"]').fill('new-pass');
  await login.getByRole('button', { name: /登\s?录/ }).click();
  await expectShell(page);
});

test('dev mode closes every view; an unknown path while signed in shows an empty window', async () => {
  await addAccount('13900000006', 'secret-6');
  await stack.invoke('auth_logout'); // no remembered account from an earlier test
  const page = await stack.openPage();
  await page.getByRole('heading', { name: '欢迎回来' }).waitFor();
  await fillLogin(page, '13900000006', 'secret-6', { remember: false });
  await expectShell(page);

  await go(page, '/no-such-view');
  await waitPath(page, '/no-such-view');
  await page.waitForTimeout(100);
  assert.equal(await page.locator('.sidebar').count(), 0);
  assert.equal(await page.locator('.login-page').count(), 0);

  await page.evaluate(() => sessionStorage.setItem('mv-dev-mode', '1'));
  for (const path of ['/customers', '/settings', '/analytics']) {
    await go(page, path);
    await page.waitForTimeout(50);
    await waitPath(page, '/login');
  }
});

test('registration without "remember" sends remember false and leaves nothing remembered', async () => {
  await stack.invoke('auth_logout');
  const page = await stack.openPage();
  await page.getByRole('heading', { name: '欢迎回来' }).waitFor();
  await register(page, '13900000007', 'secret-7', { remember: false });
  await expectShell(page);
  const log = await (await fetchOnce(`${stack.fakes.url}/__fake/server/requests`)).json();
  const sent = log.filter((r) => r.path === '/api/auth/register').map((r) => JSON.parse(r.body)).at(-1);
  assert.deepEqual(sent, { account: '13900000007', password: 'secret-7', remember: false });
  assert.deepEqual(await stack.invoke('auth_verify'), { ok: false, reason: 'no-token' });
});

test('a remembered sign-in that the server refuses keeps the forms and clears the page flags', async () => {
  await addAccount('13900000008', 'secret-8');
  assert.equal((await stack.invoke('auth_login', { payload: { account: '13900000008', password: 'secret-8', remember: true } })).ok, true);
  // The server forgets everything, so the remembered credential is refused.
  assert.equal((await fetchOnce(`${stack.fakes.url}/__fake/server/reset`, { method: 'POST' })).status, 200);
  const page = await stack.openPage();
  await page.evaluate(() => {
    sessionStorage.setItem('mv-authed', '1');
    sessionStorage.setItem('mv-dev-mode', '1');
  });
  await page.reload();
  await page.waitForFunction(() => sessionStorage.getItem('mv-authed') === null && sessionStorage.getItem('mv-dev-mode') === null);
  await waitPath(page, '/login');
  await page.getByRole('heading', { name: '欢迎回来' }).waitFor();
});

test('the eye button shows and hides the password', async () => {
  await stack.invoke('auth_logout');
  const page = await stack.openPage();
  const form = page.locator('form[data-form="login"]');
  const pw = form.locator('input[name="password"]');
  assert.equal(await pw.getAttribute('type'), 'password');
  await form.getByRole('button', { name: '显示密码' }).click();
  assert.equal(await pw.getAttribute('type'), 'text');
  await form.getByRole('button', { name: '隐藏密码' }).click();
  assert.equal(await pw.getAttribute('type'), 'password');
  await page.getByRole('tab', { name: '注册' }).click();
  const reg = page.locator('form[data-form="register"]');
  await reg.getByRole('button', { name: '显示密码' }).click();
  assert.deepEqual(await reg.locator('input[name="password"], input[name="confirm"]').evaluateAll((els) => els.map((e) => e.type)), ['text', 'text']);
});

async function script(reply) {
  const res = await fetchOnce(`${stack.fakes.url}/__fake/server/script`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(reply),
  });
  assert.equal(res.status, 200);
}

test('while a sign-in is pending the button is busy; a server failure shows its text', async () => {
  await stack.invoke('auth_logout');
  await addAccount('13900000010', 'secret-10');
  const page = await stack.openPage();
  await page.getByRole('heading', { name: '欢迎回来' }).waitFor();
  const form = page.locator('form[data-form="login"]');
  const button = form.locator('button[type="submit"]');

  await script({ path: '/api/auth/login', status: 502, body: '<html><body>Bad Gateway</body></html>', contentType: 'text/html', delayMs: 1500 });
  await fillLogin(page, '13900000010', 'secret-10');
  await form.getByRole('button', { name: '登录中…' }).waitFor();
  assert.equal(await button.isDisabled(), true);
  await page.getByRole('alert').filter({ hasText: 'HTTP 502' }).waitFor();
  assert.equal(await button.innerText(), '登 录');
  assert.equal(await button.isDisabled(), false);

  // Accepted, but without a user or token the server names nobody: the account name
  // still comes back as the token, so the sign-in goes through.
  await script({ path: '/api/auth/login', status: 200, json: { success: true, data: {} } });
  await fillLogin(page, '13900000010', 'secret-10', { remember: false });
  await expectShell(page);
});

test('registration refused by the server shows the server\'s text', async () => {
  await stack.invoke('auth_logout');
  const page = await stack.openPage();
  await page.getByRole('heading', { name: '欢迎回来' }).waitFor();
  await script({ path: '/api/auth/register', status: 400, json: { success: false, message: '该手机号暂不支持注册' } });
  await register(page, '13900000011', 'secret-11');
  await page.getByRole('alert').filter({ hasText: '该手机号暂不支持注册' }).waitFor();
  await waitPath(page, '/login');
  assert.equal(await page.locator('form[data-form="register"]').count(), 1, 'stays on the registration form');
});

test('replies the back end does not give today: no token counts as a failure, a refused call keeps the message', async () => {
  await stack.invoke('auth_logout');
  const page = await stack.openPage();
  await page.getByRole('heading', { name: '欢迎回来' }).waitFor();
  const answers = {
    auth_login: [{ r: { ok: true, status: 200, data: { token: '' } } }, { e: 'Command auth_login: argument payload missing' }],
    auth_reset_password: [{ r: { ok: false, status: 0 } }],
  };
  await page.route('**/__mv/invoke', async (route) => {
    const { cmd } = route.request().postDataJSON();
    const queue = answers[cmd];
    if (!queue || queue.length === 0) return route.continue();
    await route.fulfill({ contentType: 'application/json', body: JSON.stringify(queue.shift()) });
  });
  await fillLogin(page, '13900000012', 'secret-12');
  await page.getByRole('alert').filter({ hasText: '登录失败，请稍后重试' }).waitFor();
  await waitPath(page, '/login');

  await page.locator('form[data-form="login"] input[name="password"]').fill('12345');
  await page.locator('form[data-form="login"] button[type="submit"]').click();
  await page.getByRole('alert').filter({ hasText: '密码至少 6 位' }).waitFor();
  await fillLogin(page, '13900000012', 'secret-12');
  // The rejected call ends busy and leaves the (cleared) message bar empty.
  await page.locator('form[data-form="login"] button[type="submit"]:enabled').waitFor();
  await page.waitForTimeout(100);
  assert.equal(await page.getByRole('alert').count(), 0);
  assert.equal(await page.locator('form[data-form="login"] button[type="submit"]').innerText(), '登 录');

  await page.getByText('忘记密码？').click();
  const reset = page.locator('form[data-form="reset"]');
  await reset.locator('input[name="account"]').fill('velto');
  await reset.locator('input[name="password"]').fill('secret-12');
  await reset.locator('input[name="confirm"]').fill('secret-12');
  await reset.getByRole('button', { name: '重置密码' }).click();
  await page.getByRole('alert').filter({ hasText: '密码重置失败，请稍后重试' }).waitFor();
});

test('a slow silent sign-in that fails does not undo a sign-in made through the form meanwhile', async () => {
  await addAccount('13900000013', 'secret-13');
  await addAccount('13900000014', 'secret-14');
  assert.equal((await stack.invoke('auth_login', { payload: { account: '13900000013', password: 'secret-13', remember: true } })).ok, true);
  // The remembered account's check takes a while and is then refused.
  await script({ path: '/api/auth/me', status: 401, json: { success: false, message: '登录已失效' }, delayMs: 2500 });
  const page = await stack.openPage();
  await page.getByRole('heading', { name: '欢迎回来' }).waitFor();
  await fillLogin(page, '13900000014', 'secret-14', { remember: false });
  await expectShell(page);
  await go(page, '/settings');
  await waitPath(page, '/settings');
  // The refused check comes back well within this.
  await page.waitForTimeout(3000);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('mv-authed')), '1');
  await waitPath(page, '/settings');
  await go(page, '/analytics');
  await page.waitForTimeout(100);
  await waitPath(page, '/analytics');
  assert.equal(await page.locator('.sidebar').count(), 1);
});
