// The page shell in the browser: frame rules, the new-data notice and the update overlay.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openSignedIn, sendsCommand, startStack, fetchOnce } from './harness.mjs';

let stack;
before(async () => {
  stack = await startStack();
  const res = await fetchOnce(`${stack.fakes.url}/__fake/server/accounts`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ account: '13700000001', password: 'secret-1', nickname: '王小明' }),
  });
  assert.equal(res.status, 200);
});
after(async () => {
  await stack?.stop();
});

async function go(page, path) {
  await page.evaluate((p) => {
    window.location.hash = '#' + p;
  }, path);
  await page.waitForFunction((p) => window.location.hash === '#' + p, path);
}

// A signed-in page (not remembered, so every test starts from the same back end state).
const signedInPage = (options) => openSignedIn(stack, '13700000001', 'secret-1', options);

test('frame: marked entry, sub-tabs, title and the routed views', async () => {
  const page = await signedInPage();
  const cases = [
    // path, marked sidebar entry, marked sub-tab (null: no strip), title, view heading
    // (or, starting with ".", the view's own element)
    ['/customers', '客户数据', '客户数据', '客户数据', '.customers-view'],
    ['/credentials', '客户数据', '凭证管理', '客户数据', '客户账户管理'],
    ['/product-series', '客户数据', '产品系列', '客户数据', '产品系列'],
    ['/customers/%E5%BC%A0%E4%B8%89', null, null, '客户数据', '.detail-view'],
    ['/analytics', '数据分析', null, '数据分析', '.analytics-view'],
    ['/pivot', '透视分析', null, '透视分析', '.pivot-view'],
    ['/plan', null, null, 'Quorin工作台', '.plan-view'],
    ['/ai', 'AI 分析', null, 'AI 分析', 'AI 分析'],
    // the order-statistics tool is its own page, shown in a frame
    ['/order-stats', '订单统计工作', null, '订单统计工作', null],
    ['/settings', '设置', null, '设置', '设置'],
    ['/plugins', '插件', null, '插件', '.plugins-view'],
  ];
  for (const [path, entry, tab, title, heading] of cases) {
    await go(page, path);
    if (heading && heading.startsWith('.')) await page.locator(heading).waitFor();
    else if (heading) await page.locator('.view-title', { hasText: heading }).waitFor();
    else await page.frameLocator('iframe[title="订单统计工作"]').locator('h1', { hasText: '订单统计工作' }).waitFor();
    const marked = await page.locator('.sidebar-nav [aria-current="page"]').allInnerTexts();
    assert.deepEqual(marked, entry ? [entry] : [], `${path}: marked entry`);
    if (tab) assert.deepEqual(await page.locator('.subtabs [aria-current="page"]').allInnerTexts(), [tab], path);
    else assert.equal(await page.locator('.subtabs').count(), 0, `${path}: no sub-tab strip`);
    assert.equal(await page.locator('.topbar-title').innerText(), title, `${path}: title`);
  }
  // The user box shows the nickname and its first character.
  assert.equal(await page.locator('.user-name').innerText(), '王小明');
  assert.equal(await page.locator('.user-name').getAttribute('title'), '王小明');
  assert.equal(await page.locator('.user-avatar').innerText(), '王');

  // The sub-tabs lead to their views.
  await go(page, '/customers');
  // with no customer registered the view first reminds the user to add them
  await page.getByRole('alertdialog', { name: '尚未配置客户凭证' }).getByRole('button', { name: '暂不' }).click();
  await page.locator('.subtabs').getByText('产品系列').click();
  await page.waitForFunction(() => window.location.hash === '#/product-series');

  // Scrolling the content more than 2 pixels gives the bars their scrolled look.
  await page.evaluate(() => {
    const filler = document.createElement('div');
    filler.style.height = '3000px';
    document.querySelector('.content').appendChild(filler);
  });
  assert.equal(await page.locator('.topbar.scrolled').count(), 0);
  await page.locator('.content').evaluate((el) => el.scrollTo(0, 2));
  await page.waitForTimeout(100);
  assert.equal(await page.locator('.topbar.scrolled').count(), 0, '2 pixels is not scrolled yet');
  await page.locator('.content').evaluate((el) => el.scrollTo(0, 40));
  await page.locator('.topbar.scrolled').waitFor();
  await page.locator('.subtabs.scrolled').waitFor();
  assert.deepEqual(page.consoleErrors, []);
});

test('new-data notice: shows the message and restarts its 4200 ms on the next event', async () => {
  const page = await stack.openPage({ tapEvents: true });
  await page.clock.install();
  await page.reload();
  await page.locator('form[data-form="login"]').waitFor();
  // The page subscribes on start; the event stream is then open.
  await page.waitForFunction(() => window.__injectServerEvent && window.__injectServerEvent('noop', null) > 0);
  // From here the page's time stands still except when the test moves it, so a busy
  // machine's slow steps between the events cannot count towards the notice's 4200 ms.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);

  const notice = page.locator('.data-notice');
  await page.evaluate(() => window.__injectServerEvent('data-updated', { message: '已更新 3 个客户的销售数据', ts: 1 }));
  await notice.filter({ hasText: '已更新 3 个客户的销售数据' }).waitFor();
  await page.clock.runFor(3000);
  await page.evaluate(() => window.__injectServerEvent('data-updated', { message: '', ts: 2 }));
  await notice.filter({ hasText: '新数据已经更新' }).waitFor();
  await page.clock.runFor(4000); // 7000 ms after the first event, 4000 after the second
  assert.equal(await notice.count(), 1, 'the second event restarted the hide');
  assert.equal(await notice.innerText(), '新数据已经更新');
  await page.clock.runFor(300);
  // 4300 ms after the second event the hide has begun; its fade ends on the page's own time.
  assert.equal(await page.locator('.data-notice:not(.fade-leave-active)').count(), 0, 'hidden 4200 ms after the last event');
  await page.clock.resume();
  await notice.waitFor({ state: 'detached' });
});

test('update overlay follows the update events and blocks the page', async () => {
  const page = await signedInPage({ tapEvents: true });
  await page.waitForFunction(() => window.__injectServerEvent('noop', null) > 0);
  const overlay = page.locator('.update-overlay');
  const send = (payload) => page.evaluate((p) => window.__injectServerEvent('update-event', p), payload);

  await send({ type: 'checking' });
  await overlay.getByRole('heading', { name: '正在检查更新…' }).waitFor();
  await overlay.getByText('请稍候').waitFor();
  await send({ type: 'none', version: '0.2.28' });
  await overlay.waitFor({ state: 'detached' });

  await send({ type: 'downloading', version: '0.3.0', percent: 0 });
  await overlay.getByRole('heading', { name: '发现新版本 v0.3.0' }).waitFor();
  await overlay.getByText('0%', { exact: true }).waitFor();
  await send({ type: 'progress', version: '0.3.0', percent: 45 });
  await overlay.getByText('45%', { exact: true }).waitFor();
  await send({ type: 'progress', version: '0.3.0' });
  await send({ type: 'downloading', version: '0.3.0', percent: 0 });
  await page.waitForTimeout(100);
  await overlay.getByText('45%', { exact: true }).waitFor(); // neither changed the percent
  await stack.screenshot(page, 'update-overlay-download');

  // The overlay covers the page: the sidebar cannot be clicked through it.
  await assert.rejects(page.locator('.sidebar-nav').getByText('设置').click({ timeout: 500 }));

  await send({ type: 'error', message: 'connection reset' });
  await overlay.getByRole('heading', { name: '更新下载失败' }).waitFor();
  await overlay.getByText('下载新版本 v0.3.0 时出错：connection reset').waitFor();
  await overlay.getByText('请检查网络后重试，更新完成前无法继续使用').waitFor();
  // Retry runs the real check: the fake server's feed names the running version, so the
  // check's own events ("checking", then "none") take the card away.
  await overlay.getByRole('button', { name: '重试' }).click();
  await overlay.waitFor({ state: 'detached' });

  await send({ type: 'ready', version: '0.3.0' });
  await overlay.getByRole('heading', { name: '更新已就绪' }).waitFor();
  await overlay.getByText('新版本 v0.3.0 已下载完成，请重启安装。不更新将无法使用本软件。').waitFor();
  await overlay.getByRole('button', { name: '立即重启安装' }).waitFor();

  // The new-data notice lies above the overlay.
  await page.evaluate(() => window.__injectServerEvent('data-updated', { message: '新数据', ts: 3 }));
  const box = await page.locator('.data-notice').boundingBox();
  const onTop = await page.evaluate(
    ({ x, y }) => !!document.elementFromPoint(x, y)?.closest('.data-notice'),
    { x: box.x + box.width / 2, y: box.y + box.height / 2 },
  );
  assert.equal(onTop, true);

  await send({ type: 'check-error', message: 'x' });
  await overlay.waitFor({ state: 'detached' });
});

test('update overlay from the back end\'s sample events (update.emitTest)', async (t) => {
  const page = await signedInPage();
  const probe = await page.evaluate(() => window.update.emitTest('none').then(() => 'ok', (e) => String(e)));
  if (/not found/.test(probe)) return t.skip('this build has no update service yet');
  assert.equal(probe, 'ok');
  const overlay = page.locator('.update-overlay');
  const emit = (type) => page.evaluate((ty) => window.update.emitTest(ty), type);
  await emit('checking');
  await overlay.getByRole('heading', { name: '正在检查更新…' }).waitFor();
  await emit('none');
  await overlay.waitFor({ state: 'detached' });
  await emit('downloading');
  await overlay.getByRole('heading', { name: /^发现新版本 v/ }).waitFor();
  await emit('error');
  await overlay.getByRole('heading', { name: '更新下载失败' }).waitFor();
  await emit('ready');
  await overlay.getByRole('heading', { name: '更新已就绪' }).waitFor();
  await emit('check-error');
  await overlay.waitFor({ state: 'detached' });
});

test('a saved "locked" update state brings its card back at start', async () => {
  const page = await stack.openPage();
  // The back end answers update_state with a locked installer.
  await page.route('**/__mv/invoke', async (route) => {
    const body = route.request().postDataJSON();
    if (body.cmd !== 'update_state') return route.continue();
    await route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({
        r: { ok: true, data: { state: 'locked', version: '0.3.0', percent: 100, error: '安装包被安全软件删除或隔离', dir: '/home/u/.local/share/morvanta/updates' } },
      }),
    });
  });
  const opened = [];
  await page.route('**/__mv/invoke', async (route) => {
    const body = route.request().postDataJSON();
    if (body.cmd !== 'app_open_external') return route.fallback();
    opened.push(body.args.url);
    await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ r: { ok: true } }) });
  });
  await page.reload();
  const overlay = page.locator('.update-overlay');
  await overlay.getByRole('heading', { name: '更新被安全软件拦截' }).waitFor();
  await overlay.locator('code', { hasText: '/home/u/.local/share/morvanta/updates' }).waitFor();
  await overlay.getByText('② 重启电脑后软件会自动重试；').waitFor();
  await stack.screenshot(page, 'update-overlay-locked');
  await overlay.getByRole('button', { name: '打开官网下载页' }).click();
  for (let i = 0; i < 100 && opened.length === 0; i++) await page.waitForTimeout(20);
  assert.deepEqual(opened, ['https://quorin.morvanta.com/#download']);
});

test('a saved update state that answers after newer update events does not bring back the card they closed', async () => {
  const page = await stack.openPage();
  // The saved state was read while a check ran; its reply is held until the check's events
  // have come and gone.
  let release;
  const held = new Promise((resolve) => {
    release = resolve;
  });
  const isState = (r) => sendsCommand(r, 'update_state');
  await page.route('**/__mv/invoke', async (route) => {
    if (!isState(route.request())) return route.continue();
    await held;
    await route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({ r: { ok: true, data: { state: 'checking', version: '', percent: 0, error: '', dir: '' } } }),
    });
  });
  const asked = page.waitForRequest(isState);
  await page.reload();
  await asked;
  const overlay = page.locator('.update-overlay');
  await stack.invoke('update_emit_test', { updateType: 'checking' });
  await overlay.getByRole('heading', { name: '正在检查更新…' }).waitFor();
  await stack.invoke('update_emit_test', { updateType: 'none' });
  await overlay.waitFor({ state: 'detached' });
  const answered = page.waitForResponse((res) => isState(res.request()));
  release();
  await answered;
  await assert.rejects(overlay.waitFor({ timeout: 1500 }), /Timeout/);
});

test('at start the page asks for the saved update state before it waits for the environment', async () => {
  const page = await stack.openPage();
  // The first load's own start-up requests may still be under way on a busy machine: leave
  // that document before listening, so only the fresh load's requests are counted.
  await page.goto('about:blank');
  // Record every command in the order the page sends it; the shell sends them from its
  // worker, so they are taken off the wire.
  const sent = [];
  page.on('request', (r) => {
    if (!r.url().endsWith('/__mv/invoke')) return;
    try {
      sent.push(JSON.parse(r.postData()).cmd);
    } catch (_) {
      /* not a command */
    }
  });
  await page.goto(stack.program.pageUrl);
  await page.getByRole('heading', { name: '欢迎回来' }).waitFor();
  for (let i = 0; i < 600 && !sent.includes('auth_verify'); i++) await page.waitForTimeout(50);
  assert.ok(sent.includes('auth_verify'), JSON.stringify(sent));
  await page.waitForTimeout(300);
  // The frame mounts before the router's first view, so its two start-up requests come
  // first; the sign-in view asks for the environment again on its own afterwards.
  assert.deepEqual(sent.slice(0, 2), ['update_state', 'auth_get_server'], JSON.stringify(sent));
  assert.equal(sent.filter((c) => c === 'update_state').length, 1, JSON.stringify(sent));
});
