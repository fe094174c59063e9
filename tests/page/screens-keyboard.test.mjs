// The page on small screens, from the keyboard alone and as a screen reader reads it:
// every dialog fits the window with its buttons in view and no page scrolls sideways (at
// 1280×720 and at 960×600, which is 1440×900 zoomed to 150%); every dialog takes the
// focus, keeps it, closes on Escape and gives it back; a customer's row opens its detail
// by Enter; Enter twice in a form sends one request; and no control, dialog or chart of
// any view goes without a name.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, openSignedIn, addServerAccount, addDealers, writeSalesMaster, MASTER_HEADER, masterLine, goTo, sendsCommand } from './harness.mjs';

const HEADER = MASTER_HEADER;
const line = masterLine;
const MASTER = [
  line('2025-10', '东区', '济宁市任城区恒达商贸有限公司', '纯牛奶250ml', '纯奶', 1234567, 10, 30000000.5),
  line('2025-10', '西区', '菏泽市牡丹区鑫源副食品商行', '草莓酸奶200g', '酸奶', 50, 0, 12000),
  line('2025-09', '东区', '济宁市任城区恒达商贸有限公司', '纯牛奶250ml', '纯奶', 80, 0, 20000),
  line('2024-10', '西区', '菏泽市牡丹区鑫源副食品商行', '纯牛奶250ml', '纯奶', 150, 0, 40000),
];
const SIZES = [
  { width: 1280, height: 720 },
  { width: 960, height: 600 },
];

let stack;
before(async () => {
  stack = await startStack();
  await addServerAccount(stack, '13700000070', 'secret-70', '小屏');
  await addDealers(stack, [
    { name: '济宁市任城区恒达商贸有限公司', district: '东区', account: '20418765', contact_name: '张三' },
    { name: '菏泽市牡丹区鑫源副食品商行', district: '西区', account: '20418766' },
  ]);
  await writeSalesMaster(stack, HEADER, MASTER);
});
after(async () => {
  await stack?.stop();
});

const signedIn = (viewport) => openSignedIn(stack, '13700000070', 'secret-70', { viewport });

// Every dialog of the views, by the control a user opens it with; one that interrupts to
// ask before an action is an alert dialog, whose Escape is its safe answer.
const DIALOGS = [
  { route: '/customers', name: '拉取所有月份数据？', role: 'alertdialog', open: async (page) => {
    await page.locator('.cust-row').first().waitFor();
    await page.locator('.ms-button', { hasText: '月份' }).click();
    await page.locator('.ms-option', { hasText: '全部' }).click();
  }, opener: null },
  { route: '/credentials', name: '添加新客户', opener: (page) => page.getByRole('button', { name: '添加新客户' }) },
  { route: '/credentials', name: '编辑客户', opener: (page) => page.getByRole('button', { name: '编辑 济宁市任城区恒达商贸有限公司' }) },
  { route: '/credentials', name: '导入客户账户凭证', opener: (page) => page.getByRole('button', { name: '导入', exact: true }) },
  { route: '/credentials', name: '手机扫码同步', opener: (page) => page.getByRole('button', { name: '手机同步' }) },
  { route: '/product-series', name: '新增物料映射', opener: (page) => page.getByRole('button', { name: '添加物料' }) },
  { route: '/product-series', name: '导入映射', opener: (page) => page.getByRole('button', { name: '导入', exact: true }) },
  { route: '/analytics', name: '每日周报', opener: (page) => page.getByRole('button', { name: '每日周报下载' }) },
  { route: '/analytics', name: '历史任务模块', tab: '新品达成', opener: (page) => page.getByRole('button', { name: '历史任务模块' }) },
  { route: '/analytics', name: '导入新品任务计划表', tab: '新品达成', opener: (page) => page.getByRole('button', { name: '导入表格' }) },
  { route: '/pivot', name: '复制表格预览', opener: (page) => page.getByRole('button', { name: '复制表格', exact: true }) },
  { route: '/pivot', name: '透视分析图片', opener: (page) => page.getByRole('button', { name: '生成图片' }) },
  { route: '/settings', name: '修改昵称', opener: (page) => page.getByRole('button', { name: '修改', exact: true }) },
  { route: '/settings', name: '修改密码', opener: (page) => page.getByRole('button', { name: '修改密码' }) },
  { route: '/settings', name: '备份客户数据', opener: (page) => page.getByRole('button', { name: '立即备份' }) },
  { route: '/settings', name: '更新说明', opener: (page) => page.getByRole('button', { name: '更新说明' }) },
];
// Each view by its route and what shows once its data is in.
const VIEWS = [
  ['/customers', '.cust-row'],
  ['/credentials', '.cred-table tbody tr'],
  ['/product-series', '.ps-view'],
  ['/analytics', '.analytics-tabs'],
  ['/pivot', '.pv-table'],
  ['/plugins', '.plugins-tabs'],
  ['/ai', '.ai-tabs'],
  ['/order-stats', '.order-stats-frame'],
  ['/settings', '.set-panel'],
];

// Moves to a view and waits until it shows its data and no loading layer is up.
async function showView(page, route, ready) {
  await goTo(page, route);
  await page.locator(ready).first().waitFor();
  await page.waitForFunction(() => !document.querySelector('.waiting-overlay'));
}

async function openDialog(page, d) {
  await showView(page, d.route, VIEWS.find(([route]) => route === d.route)[1]);
  if (d.tab) await page.getByRole('tab', { name: d.tab, exact: true }).click();
  if (d.opener) {
    const opener = d.opener(page);
    await opener.click();
  } else await d.open(page);
  const dialog = page.getByRole(d.role || 'dialog', { name: d.name });
  await dialog.waitFor();
  return dialog;
}

// Whether the box lies wholly inside the window.
const inside = (box, vp) => box && box.x >= 0 && box.y >= 0 && box.x + box.width <= vp.width + 0.5 && box.y + box.height <= vp.height + 0.5;
const pageScrollsSideways = (page) => page.evaluate(() => document.documentElement.scrollWidth > document.documentElement.clientWidth);

// Names that a screen reader reads for the controls, dialogs, charts and progress of the
// page as it stands, from the browser's own accessibility tree; answers what is wrong.
const NAMED = new Set(['button', 'textbox', 'searchbox', 'combobox', 'checkbox', 'radio', 'switch', 'tab', 'link', 'spinbutton', 'slider', 'listbox', 'menuitem', 'dialog', 'alertdialog', 'progressbar', 'img', 'image']);
async function accessibilityTree(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    return (await cdp.send('Accessibility.getFullAXTree')).nodes;
  } finally {
    await cdp.detach();
  }
}
async function accessibilityFaults(page) {
  const nodes = await accessibilityTree(page);
  const faults = [];
  for (const n of nodes) {
    if (n.ignored) continue;
    const role = n.role?.value;
    const name = String(n.name?.value ?? '').trim();
    if (!NAMED.has(role)) continue;
    if (!name) faults.push(`${role} without a name`);
    else if (/^\p{Extended_Pictographic}/u.test(name)) faults.push(`${role} "${name}" begins with an icon`);
    if (role === 'alertdialog' && !String(n.description?.value ?? '').trim()) faults.push(`alertdialog "${name}" without its message as description`);
    if (role === 'tab' && !(n.properties || []).some((p) => p.name === 'selected')) faults.push(`tab "${name}" says not whether it is selected`);
    if (role === 'progressbar' && !(n.properties || []).some((p) => p.name === 'valuetext' || p.name === 'valuenow')) faults.push(`progressbar "${name}" without a value`);
  }
  return faults;
}

for (const vp of SIZES) {
  test(`at ${vp.width}×${vp.height} every view stays inside the window and every dialog fits with its buttons in view`, async () => {
    const page = await signedIn(vp);
    for (const [route, ready] of VIEWS) {
      await showView(page, route, ready);
      assert.equal(await pageScrollsSideways(page), false, `${route} scrolls sideways`);
      await stack.screenshot(page, `screens-${vp.width}-${route.slice(1)}`);
    }
    for (const d of DIALOGS) {
      const dialog = await openDialog(page, d);
      assert.ok(inside(await dialog.boundingBox(), vp), `${d.name} is inside the window: ${JSON.stringify(await dialog.boundingBox())}`);
      for (const b of await dialog.locator('header button, footer button').all()) {
        assert.ok(inside(await b.boundingBox(), vp), `${d.name}: "${await b.innerText()}" is in view`);
      }
      assert.equal(await pageScrollsSideways(page), false, `${d.name} makes the page scroll sideways`);
      await stack.screenshot(page, `screens-${vp.width}-dialog-${d.name.replace(/[？?]/g, '')}`);
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
    }
    assert.deepEqual(page.consoleErrors, []);
  });
}

// A long dealer or material name never pushes the figures off the first screen, however
// many row fields are chosen: the row-field columns keep their widths.
test('at 1280×720 透视分析 with all six row fields shows its figures on the first screen', async () => {
  const vp = SIZES[0];
  const page = await signedIn(vp);
  await showView(page, '/pivot', '.pv-table');
  for (const name of ['客户', '产品分类', '产品系列', '物料', '月份']) await page.getByRole('button', { name, exact: true }).click();
  await page.waitForFunction(() => document.querySelectorAll('.pv-table thead th').length === 8);
  // the material cells are read once 物料 is chosen: the figures stand once they are in
  await page.locator('.pv-table tbody tr td.pv-num').first().waitFor();
  const figures = page.locator('.pv-table tbody tr').first().locator('td.pv-num');
  assert.equal(await figures.count(), 2);
  for (const cell of await figures.all()) {
    assert.ok(inside(await cell.boundingBox(), vp), `"${await cell.innerText()}" is on the first screen: ${JSON.stringify(await cell.boundingBox())}`);
  }
  const name = page.locator('.pv-key', { hasText: '济宁市任城区恒达商贸有限公司' });
  assert.equal(await name.evaluate((el) => el.scrollWidth <= el.clientWidth), true, 'a long name is shown whole across the deeper columns');
  await stack.screenshot(page, 'screens-1280-pivot-six-row-fields');
  assert.deepEqual(page.consoleErrors, []);
});

test('every dialog takes the focus, keeps it, leaves the page behind inert, closes on Escape and gives the focus back', async () => {
  const page = await signedIn(SIZES[0]);
  for (const d of DIALOGS) {
    await showView(page, d.route, VIEWS.find(([route]) => route === d.route)[1]);
    if (d.tab) await page.getByRole('tab', { name: d.tab, exact: true }).click();
    if (d.opener) await d.opener(page).evaluate((el) => (el.dataset.opener = '1'));
    const dialog = await openDialog(page, { ...d, route: d.route, tab: null });
    const focusInside = () => dialog.evaluate((el) => el.contains(document.activeElement));
    await page.waitForFunction((name) => document.querySelector(`[aria-label="${name}"], [aria-labelledby]`) && document.activeElement !== document.body, d.name);
    assert.ok(await focusInside(), `${d.name} takes the focus`);
    // The dialog itself takes the focus, so its name and message are read before its controls.
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('role')), d.role || 'dialog', `${d.name} takes the focus on itself`);
    assert.equal(await page.evaluate(() => !!document.querySelector('#app').closest('[inert]') || !!document.querySelector('.sidebar')?.closest('[inert]')), true, `${d.name} leaves the page inert`);
    for (const key of ['Tab', 'Shift+Tab']) {
      for (let i = 0; i < 12; i++) {
        await page.keyboard.press(key);
        assert.ok(await focusInside(), `${d.name}: ${key} ×${i + 1} stays inside`);
      }
    }
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => !!document.querySelector('[inert]')), false, `${d.name}: nothing stays inert`);
    if (d.opener) assert.equal(await page.evaluate(() => document.activeElement?.dataset.opener), '1', `${d.name} gives the focus back`);
  }
  assert.deepEqual(page.consoleErrors, []);
});

// Whether a screen reader hears `text` as a live status: a text of the accessibility tree
// (not left out, as an inert page is) inside a polite live region.
async function heardAsStatus(page, text) {
  const nodes = await accessibilityTree(page);
  const byId = new Map(nodes.map((n) => [n.nodeId, n]));
  return nodes.some((n) => {
    if (n.ignored || n.role?.value !== 'StaticText' || !String(n.name?.value ?? '').includes(text)) return false;
    for (let up = byId.get(n.parentId); up; up = byId.get(up.parentId)) {
      if (up.ignored) continue;
      if (up.role?.value === 'status') return (up.properties || []).some((p) => p.name === 'live' && p.value.value === 'polite');
    }
    return false;
  });
}

test('a notice shown before or while a dialog is open is still read out, and the focus stays in the dialog', async () => {
  const page = await openSignedIn(stack, '13700000070', 'secret-70', { viewport: SIZES[0], tapEvents: true });
  await showView(page, '/credentials', '.cred-table tbody tr');
  await page.waitForFunction(() => window.__injectServerEvent && window.__injectServerEvent('noop', null) > 0);
  // The page's time stands still from here, so neither notice hides before it is read.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await page.getByRole('button', { name: '下载模板' }).click();
  const toast = page.locator('.toast', { hasText: '模板已保存' });
  await toast.waitFor();
  const saved = await toast.innerText();
  await page.getByRole('button', { name: '导入', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: '导入客户账户凭证' });
  await dialog.waitFor();
  await page.evaluate(() => window.__injectServerEvent('data-updated', { message: '已更新 2 个客户的销售数据', ts: 1 }));
  await page.locator('.data-notice', { hasText: '已更新 2 个客户的销售数据' }).waitFor();
  for (const text of [saved, '已更新 2 个客户的销售数据']) assert.ok(await heardAsStatus(page, text), `"${text}" is read out while the dialog is open`);
  assert.equal(await page.evaluate(() => !!document.querySelector('#app').closest('[inert]') || !!document.querySelector('#app[inert], #app [inert]')), true, 'the page behind stays inert');
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press('Tab');
    assert.ok(await dialog.evaluate((el) => el.contains(document.activeElement)), `Tab ×${i + 1} stays in the dialog`);
  }
  // With the time moving again the notices fade in over the dialog, for the picture.
  await page.clock.resume();
  await page.waitForFunction(() => [...document.querySelectorAll('.toast, .data-notice')].every((el) => getComputedStyle(el).opacity === '1'));
  await stack.screenshot(page, 'screens-notices-over-dialog');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual(page.consoleErrors, []);
});

test('客户数据 → 客户详情 by Tab and Enter or Space, and a row says what it opens', async () => {
  const page = await signedIn(SIZES[0]);
  for (const key of ['Enter', ' ']) {
    await showView(page, '/customers', '.cust-row');
    let reached = false;
    for (let i = 0; i < 80 && !reached; i++) {
      await page.keyboard.press('Tab');
      reached = await page.evaluate(() => document.activeElement?.classList.contains('cust-row'));
    }
    assert.ok(reached, 'a customer row takes the focus by Tab');
    const name = await page.evaluate(() => document.activeElement.querySelector('.cust-name').firstChild.textContent.trim());
    await page.keyboard.press(key);
    await page.waitForFunction(() => window.location.hash.startsWith('#/customers/'));
    await page.locator('.dv-name', { hasText: name }).waitFor();
  }
  await goTo(page, '/customers');
  const row = page.getByRole('row', { name: /济宁市任城区恒达商贸有限公司/ });
  await row.waitFor();
  assert.equal(await row.getAttribute('tabindex'), '0');
});

test('Enter twice in 编辑 sends one save, Enter works in 修改密码, and a list opened by ArrowDown closes when Tab leaves it', async () => {
  const page = await signedIn(SIZES[0]);
  await goTo(page, '/credentials');
  // The save is held until both presses are in, as a slow disk or a busy program would.
  let release;
  const held = new Promise((r) => (release = r));
  let updates = 0;
  await page.route('**/__mv/invoke', async (route) => {
    if (sendsCommand(route.request(), 'db_update')) {
      updates += 1;
      await held;
    }
    return route.continue();
  });
  await page.getByRole('button', { name: '编辑 济宁市任城区恒达商贸有限公司' }).click();
  const dialog = page.getByRole('dialog', { name: '编辑客户' });
  await dialog.locator('input[name="contact_name"]').fill('李四');
  await dialog.locator('input[name="contact_name"]').press('Enter');
  await dialog.locator('input[name="contact_name"]').press('Enter');
  await page.waitForFunction(() => document.querySelector('.modal-foot .btn-primary')?.disabled === true);
  assert.equal(updates, 1, 'one db_update while the first is on its way');
  release();
  await dialog.waitFor({ state: 'detached' });
  assert.equal(updates, 1);
  await page.unroute('**/__mv/invoke');
  assert.deepEqual(stack.sql("SELECT contact_name FROM customers WHERE account = '20418765'"), [['李四']]);

  await goTo(page, '/settings');
  await page.getByRole('button', { name: '修改密码' }).click();
  const pw = page.getByRole('dialog', { name: '修改密码' });
  await pw.getByRole('textbox', { name: '当前密码' }).fill('x');
  await pw.getByRole('textbox', { name: '当前密码' }).press('Enter');
  // The form's own check answers: Enter submitted it.
  await pw.locator('.form-message').waitFor();
  await page.keyboard.press('Escape');

  await showView(page, '/customers', '.cust-row');
  const month = page.locator('.ms-button', { hasText: '区域' });
  await month.focus();
  const scrolled = await page.evaluate(() => window.scrollY);
  await page.keyboard.press('ArrowDown');
  assert.equal(await month.getAttribute('aria-expanded'), 'true');
  assert.equal(await page.evaluate(() => window.scrollY), scrolled, 'ArrowDown does not scroll the page');
  assert.ok(await page.evaluate(() => document.activeElement.closest('.ms-panel') !== null), 'ArrowDown moves into the list');
  for (let i = 0; i < 10 && (await month.getAttribute('aria-expanded')) === 'true'; i++) await page.keyboard.press('Tab');
  assert.equal(await month.getAttribute('aria-expanded'), 'false', 'Tab out of the list closes it');
});

test('every view and dialog names its controls, dialogs and charts, says which tab is selected, and blocking progress is a named progressbar with live text', async () => {
  const page = await signedIn(SIZES[0]);
  const faults = [];
  for (const [route, ready] of VIEWS) {
    await showView(page, route, ready);
    for (const f of await accessibilityFaults(page)) faults.push(`${route}: ${f}`);
  }
  for (const tab of ['新品达成', '计划值维护']) {
    await goTo(page, '/analytics');
    await page.getByRole('tab', { name: tab, exact: true }).click();
    for (const f of await accessibilityFaults(page)) faults.push(`${tab}: ${f}`);
  }
  for (const d of DIALOGS) {
    await openDialog(page, d);
    for (const f of await accessibilityFaults(page)) faults.push(`${d.name}: ${f}`);
    await page.keyboard.press('Escape');
  }
  assert.deepEqual(faults, []);

  // Toggles and lists say their state.
  await showView(page, '/pivot', '.pv-table');
  const chips = page.locator('.pv-chip[aria-pressed]');
  assert.ok((await chips.count()) >= 13, 'the field chips say whether they are on');
  await showView(page, '/analytics', '.analytics-tabs');
  await page.getByRole('tab', { name: '达成情况' }).click();
  assert.equal(await page.getByRole('tab', { name: '达成情况' }).getAttribute('aria-selected'), 'true');
  await page.getByRole('tab', { name: '达成情况' }).focus();
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.getByRole('tab', { name: '新品达成' }).getAttribute('aria-selected'), 'true', 'arrow keys move along the tabs');

  // 重新抓取 holds the page: a named progressbar whose count reaches a live region.
  const hold = await openSignedIn(stack, '13700000070', 'secret-70', { viewport: SIZES[0], tapEvents: true });
  await hold.route('**/__mv/invoke', (route) => (sendsCommand(route.request(), 'crawler_auto_run') ? new Promise(() => {}) : route.continue()));
  await showView(hold, '/customers', '.cust-row');
  await hold.getByRole('button', { name: '重新抓取最新数据' }).click();
  const overlay = hold.getByRole('alertdialog', { name: '正在抓取销售数据' });
  await overlay.waitFor();
  assert.ok(await overlay.evaluate((el) => el.contains(document.activeElement)), 'the overlay holds the focus');
  await hold.evaluate(() => window.__injectServerEvent('crawler-progress', { done: 10, total: 24, msg: '正在抓取 济宁市任城区恒达商贸有限公司' }));
  // The bar is named by the line under way and its count, and a new line is a new bar that
  // takes the focus (the desktop window's screen reader says a focused object's name only).
  const bar = overlay.getByRole('progressbar', { name: '正在抓取 济宁市任城区恒达商贸有限公司 已完成 10 / 24 个账号' });
  await bar.waitFor();
  assert.equal(await bar.getAttribute('aria-valuetext'), '正在抓取 济宁市任城区恒达商贸有限公司 已完成 10 / 24 个账号');
  await hold.waitForFunction(() => document.activeElement?.getAttribute('role') === 'progressbar');
  assert.equal(await overlay.getByRole('status').filter({ hasText: '已完成 10 / 24 个账号' }).count(), 1, 'the count is in a live region');
  assert.equal(await overlay.getByRole('status').filter({ hasText: '正在抓取 济宁市任城区恒达商贸有限公司' }).count(), 1);
  const treeFaults = await accessibilityFaults(hold);
  assert.deepEqual(treeFaults, []);
  await stack.screenshot(hold, 'screens-recrawl-overlay');
});
