// The plan view in the browser: plans beside what the sales master workbook says was
// achieved, saved by themselves after an edit and read back after a reload.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { startStack, artifactsDir, openSignedIn, addServerAccount, writeSalesMaster, sendsCommand, damageLeafPage } from './harness.mjs';

const HEADER = ['期间', '区域', '客户', '物料编码', '物料描述', '产品系列', '不含赠数量(EA)', '赠品数量(EA)', '净重(KG)', '含税收入', '税额', '不含税收入', '含赠数量(EA)'];
const line = (period, region, customer, material, qty, net) => [period, region, customer, `M-${material}`, material, '纯奶', qty, 0, qty * 2, net * 1.13, net * 0.13, net, qty];
const MASTER = [
  line('2025-09', '东区', '甲超市', '新品A', 30, 100000),
  line('2025-09', '东区', '甲超市', '新品A', 10, 23456),
  line('2025-09', '', '乙商行', '纯牛奶250ml', 5, 65000),
  line('2025-10', '西区', '丙店', '纯牛奶250ml', 1, 1000),
];

let stack;
before(async () => {
  stack = await startStack();
  await addServerAccount(stack, '13700000003', 'secret-3', '计划');
  await writeSalesMaster(stack, HEADER, MASTER);
  const r = await stack.invoke('plan_save', {
    payload: {
      period: '2025-09',
      dealers: [
        { customer: '甲超市', task: 10, target: 12 },
        { customer: '乙商行', task: 10, target: 0 },
        { customer: '无销售商', task: 3, target: 0 },
      ],
      products: [{ product: '新品A', customer: '甲超市', target: 80 }],
    },
  });
  assert.equal(r.ok, true, JSON.stringify(r));
});
after(async () => {
  await stack?.stop();
});

const signedIn = () => openSignedIn(stack, '13700000003', 'secret-3');

// Counts the plan saves the page sends; a test may answer them itself.
function watchSaves(page) {
  const saves = [];
  page.on('request', (req) => {
    if (!req.url().includes('/__mv/invoke')) return;
    const body = JSON.parse(req.postData() || '{}');
    if (body.cmd === 'plan_save') saves.push(body.args.payload);
  });
  return saves;
}

// Opens the view, which starts on the newest period (2025-10), and shows the planned one.
async function openPlan(page) {
  await page.evaluate(() => { window.location.hash = '#/plan'; });
  await page.locator('.plan-dealers tbody tr').first().waitFor();
  assert.equal(await page.locator('.plan-period').inputValue(), '2025-10');
  await page.locator('.plan-period').selectOption('2025-09');
  await page.locator('.plan-dealers h3', { hasText: '2025-09' }).waitFor();
}

const dealerRow = (page, name) => page.locator('.plan-dealers tbody tr', { hasText: name });

test('plans beside achieved values; an edit is saved once, read back after a reload', async () => {
  const page = await signedIn();
  const saves = watchSaves(page);
  await openPlan(page);

  // Every period newest first, planned or not.
  assert.deepEqual(await page.locator('.plan-period option').allInnerTexts(), ['2025-10', '2025-09']);
  assert.equal(await page.locator('.plan-dealers h3').innerText(), '经销商计划（2025-09）');
  assert.equal(await page.locator('.plan-dealers .panel-tag').innerText(), '3 家已维护');

  // customer, region chip, actual, rate, rate class
  const cases = [
    ['丙店', null, '—', '—', ''],
    ['乙商行', null, '6.50 万', '65.0%', 'rate-mid'],
    ['甲超市', '东区', '12.35 万', '123.5%', 'rate-ok'],
    ['无销售商', null, '—', '—', ''],
  ];
  const names = await page.locator('.plan-dealers tbody td.name').allInnerTexts();
  assert.deepEqual(names.map((n) => n.split(/\s/)[0]), cases.map((c) => c[0]), 'master customers first, then plan-only ones');
  for (const [name, region, actual, rate, cls] of cases) {
    const row = dealerRow(page, name);
    const chip = row.locator('.region-chip');
    if (region) assert.equal(await chip.innerText(), region);
    else assert.equal(await chip.count(), 0, name);
    assert.equal(await row.locator('.plan-actual').innerText(), actual, name);
    assert.equal(await row.locator('.plan-rate').innerText(), rate, name);
    assert.equal((await row.locator('.plan-rate').getAttribute('class')).replace('num plan-rate', '').trim(), cls, name);
  }
  const product = page.locator('.plan-products tbody tr').first();
  assert.equal(await product.locator('.plan-product').inputValue(), '新品A');
  assert.equal(await product.locator('.plan-qty').innerText(), '40');
  // the rate is revenue in 万 over the target in 万 (12.3456 / 80), as the new-product tab
  // and the weekly report give it, not pieces over 万
  assert.equal(await product.locator('.plan-rate').innerText(), '15.4%');

  // Another period rebuilds the rows without saving; it has one empty product row.
  await page.locator('.plan-period').selectOption('2025-10');
  // the month's sums are read anew: a figure stands once they are in
  await dealerRow(page, '丙店').locator('.plan-actual', { hasText: '万' }).waitFor();
  assert.equal(await dealerRow(page, '丙店').locator('.plan-actual').innerText(), '0.10 万');
  assert.equal(await page.locator('.plan-products tbody tr').count(), 1);
  assert.equal(await page.locator('.plan-products .plan-product').inputValue(), '');
  await page.locator('.plan-period').selectOption('2025-09');
  await page.waitForTimeout(1200);
  assert.equal(saves.length, 0, 'showing a period saves nothing');

  // Several edits inside the autosave pause give one save; the emptied target of 乙商行 goes out as 0.
  // The edits land in one page task so a stalled machine cannot spread them past the pause.
  const task = dealerRow(page, '丙店').locator('.plan-task');
  await task.evaluate((input) => {
    for (const v of ['2', '25', '2.5']) {
      input.value = v;
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }
  });
  await page.locator('.toast-bottom', { hasText: '已自动保存 4 家经销商计划、1 条新品计划' }).waitFor();
  assert.equal(saves.length, 1);
  assert.deepEqual(saves[0].dealers.find((d) => d.customer === '丙店'), { customer: '丙店', task: 2.5, target: 0 });
  assert.equal(saves[0].period, '2025-09');

  // An incomplete product row is kept on screen but not sent.
  await page.getByRole('button', { name: '+ 添加新品目标行' }).click();
  await page.locator('.plan-products .plan-product').nth(1).fill('新品B');
  for (let i = 0; i < 100 && !saves.slice(1).some((s) => s.products.length === 1); i++) await page.waitForTimeout(50);
  assert.ok(saves.length >= 2, 'the new row started another save');
  assert.deepEqual(saves.at(-1).products, [{ product: '新品A', customer: '甲超市', target: 80 }]);
  await page.waitForTimeout(300);
  assert.equal(await page.locator('.plan-products tbody tr').count(), 2);

  await page.reload();
  await openPlan(page);
  assert.equal(await dealerRow(page, '丙店').locator('.plan-task').inputValue(), '2.5');
  assert.equal(await page.locator('.plan-dealers .panel-tag').innerText(), '4 家已维护');
  mkdirSync(artifactsDir(), { recursive: true });
  await page.screenshot({ path: path.join(artifactsDir(), 'plan-view.png') });
  assert.deepEqual(page.consoleErrors, []);
});

// What a new-product row's dealer achieved is read when the row names the dealer: another
// dealer chosen shows that dealer's pieces and rate, never those of the one before.
test('a new-product row shows what the dealer it names achieved, read when it is named', async () => {
  const page = await signedIn();
  const asked = [];
  await page.route('**/__mv/invoke', async (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    if (body.cmd === 'sales_view_sums') asked.push(body.args);
    // the saves are answered here: the stored plans stay as the other tests left them
    if (body.cmd === 'plan_save') return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ r: { ok: true, dealerCount: 0, productCount: 0 } }) });
    return route.continue();
  });
  await openPlan(page);
  const first = page.locator('.plan-products tbody tr').first();
  const qtyShows = (text) => page.waitForFunction((t) => document.querySelector('.plan-products tbody tr .plan-qty').textContent.trim() === t, text);
  await qtyShows('40');
  // the dealers' figures come by dealer and region, the materials of the one dealer named
  assert.ok(asked.some((a) => a.periods[0] === '2025-09' && !a.customer && a.by.join() === 'region'), JSON.stringify(asked));
  assert.deepEqual(asked.filter((a) => a.customer).map((a) => [a.periods[0], a.customer, a.by.join()]), [['2025-09', '甲超市', 'material']]);

  await first.locator('.plan-product').fill('纯牛奶250ml');
  await first.locator('.plan-customer').selectOption('乙商行');
  await qtyShows('5');
  // 6.5 万 of 80 万
  assert.equal(await first.locator('.plan-rate').innerText(), '8.1%');
  await first.locator('.plan-customer').selectOption('甲超市');
  await qtyShows('—');
  assert.equal(await first.locator('.plan-rate').innerText(), '0.0%', '甲超市 sold none of it');
  assert.equal(asked.filter((a) => a.customer === '乙商行').length, 1);
  assert.deepEqual(page.consoleErrors, []);
});

test('a refused save keeps the edit and says why; the manual save names itself', async () => {
  const page = await signedIn();
  let refuse = true;
  await page.route('**/__mv/invoke', async (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    if (body.cmd === 'plan_save' && refuse) {
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ r: { ok: false, error: 'database is locked' } }) });
    }
    return route.continue();
  });
  await openPlan(page);
  const target = dealerRow(page, '乙商行').locator('.plan-target');
  await target.fill('7');
  await page.locator('.toast-bottom', { hasText: '保存失败：database is locked' }).waitFor();
  assert.equal(await target.inputValue(), '7');
  refuse = false;
  await page.getByRole('button', { name: '保存计划值' }).click();
  await page.locator('.toast-bottom', { hasText: /^已保存 \d+ 家经销商计划、1 条新品计划$/ }).waitFor();
  const stored = await stack.invoke('plan_get_all');
  assert.equal(stored.dealers.find((d) => d.customer === '乙商行' && d.period === '2025-09').target, 7);
});

test('an edit still waiting for its save is saved under its own period when the period changes or the view is left', async () => {
  const page = await signedIn();
  const saves = watchSaves(page);
  await openPlan(page);
  await page.locator('.plan-period').selectOption('2025-09');

  // The edit and the period change land in one page task, well inside the autosave pause.
  await page.evaluate(() => {
    const row = [...document.querySelectorAll('.plan-dealers tbody tr')].find((r) => r.textContent.includes('乙商行'));
    const input = row.querySelector('.plan-task');
    input.value = '31';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    const select = document.querySelector('.plan-period');
    select.value = '2025-10';
    select.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await page.locator('.toast-bottom', { hasText: /^已自动保存 [1-9]\d* 家经销商计划/ }).waitFor();
  assert.equal(saves[0].period, '2025-09', JSON.stringify(saves));
  assert.equal(saves[0].dealers.find((d) => d.customer === '乙商行').task, 31);
  await page.waitForTimeout(1200);
  assert.ok(saves.every((s) => s.period === '2025-09'), `the new period was not saved: ${JSON.stringify(saves)}`);
  let stored = await stack.invoke('plan_get_all');
  assert.equal(stored.dealers.find((d) => d.customer === '乙商行' && d.period === '2025-09').task, 31);
  assert.equal(await page.locator('.plan-dealers h3').innerText(), '经销商计划（2025-10）');

  // Leaving the view at once saves the pending edit too.
  await dealerRow(page, '丙店').locator('.plan-target').waitFor();
  const before = saves.length;
  await page.evaluate(() => {
    const row = [...document.querySelectorAll('.plan-dealers tbody tr')].find((r) => r.textContent.includes('丙店'));
    const input = row.querySelector('.plan-target');
    input.value = '4';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    window.location.hash = '#/customers';
  });
  for (let i = 0; i < 200 && saves.length === before; i++) await page.waitForTimeout(25);
  assert.equal(saves.length, before + 1);
  assert.equal(saves.at(-1).period, '2025-10');
  for (let i = 0; i < 200; i++) {
    stored = await stack.invoke('plan_get_all');
    if (stored.dealers.some((d) => d.customer === '丙店' && d.period === '2025-10')) break;
    await page.waitForTimeout(25);
  }
  assert.equal(stored.dealers.find((d) => d.customer === '丙店' && d.period === '2025-10').target, 4);
});

test('every edit of a period survives switching away and back, with its save held and without', async () => {
  const page = await signedIn();
  // When `hold` is set, the next plan save waits for it before it reaches the program.
  let hold = null;
  await page.route('**/__mv/invoke', async (route) => {
    if (hold && sendsCommand(route.request(), 'plan_save')) {
      const wait = hold;
      hold = null;
      await wait;
    }
    await route.continue();
  });
  const saves = watchSaves(page);
  await openPlan(page);
  const switchAwayAndBack = () => page.evaluate(() => {
    const select = document.querySelector('.plan-period');
    for (const p of ['2025-09', '2025-10']) {
      select.value = p;
      select.dispatchEvent(new Event('change', { bubbles: true }));
    }
  });
  const stored = async (field) => {
    const plans = (await stack.invoke('plan_get_all')).dealers.filter((d) => d.period === '2025-10');
    return Object.fromEntries(plans.map((d) => [d.customer, d[field]]));
  };

  const cases = [
    // the first edit's save held by the page's request until after the later edit
    { held: true, field: 'task', first: ['乙商行', '7'], later: ['甲超市', '11'] },
    // no pause at all: the period switched away and back in the same moment as the edit
    { held: false, field: 'target', first: ['乙商行', '5'], later: ['甲超市', '6'] },
  ];
  await page.locator('.plan-period').selectOption('2025-10');
  for (const c of cases) {
    const input = (name) => dealerRow(page, name).locator(`.plan-${c.field}`);
    const from = saves.length;
    let release = () => {};
    if (c.held) hold = new Promise((r) => { release = r; });
    const going = c.held ? page.waitForRequest((r) => sendsCommand(r, 'plan_save')) : null;
    await input(c.first[0]).fill(c.first[1]);
    // Held: away and back once the save is on its way. Otherwise at once, before its pause.
    if (going) await going;
    await switchAwayAndBack();
    assert.equal(await page.locator('.plan-dealers h3').innerText(), '经销商计划（2025-10）');
    assert.equal(await input(c.first[0]).inputValue(), c.first[1], `${c.field}: the first edit is shown after the switch`);
    await input(c.later[0]).fill(c.later[1]);
    release();
    const want = { [c.first[0]]: Number(c.first[1]), [c.later[0]]: Number(c.later[1]) };
    let got = {};
    for (let i = 0; i < 400; i++) {
      got = await stored(c.field);
      if (Object.keys(want).every((k) => got[k] === want[k])) break;
      await page.waitForTimeout(25);
    }
    for (const [name, v] of Object.entries(want)) assert.equal(got[name], v, `${c.field} of ${name} stored: ${JSON.stringify(got)}`);
    // No save of the period went out without the first edit.
    const sent = saves.slice(from).filter((s) => s.period === '2025-10');
    assert.ok(sent.length >= 2, JSON.stringify(sent));
    for (const s of sent) assert.equal(s.dealers.find((d) => d.customer === c.first[0])?.[c.field], want[c.first[0]], JSON.stringify(s));
    // Shown once more after another trip away and back.
    await switchAwayAndBack();
    for (const [name, v] of Object.entries(want)) assert.equal(await input(name).inputValue(), String(v));
  }
  assert.deepEqual(page.consoleErrors, []);
});

test('hundreds of new-product rows: only those in view are in the page, each reached by scrolling', async () => {
  const rows = [];
  for (let i = 0; i < 300; i++) rows.push(`('2025-08', '多行新品${String(i).padStart(3, '0')}', '${i % 2 ? '甲超市' : '乙商行'}', ${i + 1})`);
  stack.sql(`INSERT INTO new_product_plan (period, product, customer, target) VALUES ${rows.join(',')}`);
  try {
    const page = await signedIn();
    await page.evaluate(() => { window.location.hash = '#/plan'; });
    await page.locator('.plan-dealers tbody tr').first().waitFor();
    await page.locator('.plan-period').selectOption('2025-08');
    await page.locator('.plan-products .panel-tag', { hasText: '300 条' }).waitFor();
    // every row in the page would put 300 × every dealer's option in it
    const drawn = await page.locator('.plan-products .plan-product').count();
    assert.ok(drawn > 0 && drawn < 100, `${drawn} rows drawn`);
    await page.locator('.plan-add').scrollIntoViewIfNeeded();
    const last = page.locator('.plan-products tbody tr', { has: page.locator('input[aria-label="第 300 行 新品名称"]') });
    await last.waitFor();
    assert.equal(await last.locator('.plan-product').inputValue(), '多行新品299');
    assert.equal(await last.locator('.plan-customer').inputValue(), '甲超市');
    assert.equal(await last.locator('.plan-product-target').inputValue(), '300');
    assert.deepEqual(page.consoleErrors, []);
    await page.close();
  } finally {
    stack.sql("DELETE FROM new_product_plan WHERE period = '2025-08'");
  }
});

test('a month that failed for every dealer is still offered to plan', async () => {
  stack.sql("INSERT INTO fetch_log (period, customer, kind, status, reason) VALUES ('2025-07', '甲超市', 'sale', 'fail', '报表导出请求失败 HTTP 500')");
  const page = await signedIn();
  await openPlan(page);
  const offered = await page.locator('.plan-period option').evaluateAll((options) => options.map((o) => o.value));
  assert.equal(offered.at(-1), '2025-07', offered.join(' '));
  await page.close();
});

// Last: it damages the database. A save replaces the period's whole plan, so a plan list
// that could not be read must never be shown as empty rows an edit would save.
test('plans that cannot be read: the view says why and saves nothing', async () => {
  const rows = [];
  for (let i = 0; i < 2000; i++) rows.push(`('2024-01', '计划读取测试经销商${String(i).padStart(4, '0')}', 1, 2)`);
  stack.sql(`INSERT INTO sales_plan (period, customer, task, target) VALUES ${rows.join(',')}`);
  await stack.program.stop();
  damageLeafPage(path.join(stack.appData, 'morvanta', 'customers.db'), 'sales_plan');
  await stack.restartProgram();

  const page = await signedIn();
  const saves = watchSaves(page);
  await page.evaluate(() => { window.location.hash = '#/plan'; });
  const error = page.locator('.plan-load-error');
  await error.waitFor();
  assert.match(await error.innerText(), /^计划值加载失败：数据库文件已损坏（database disk image is malformed）$/);
  assert.equal(await page.locator('.plan-dealers').count(), 0, 'no rows to edit');
  assert.equal(await page.locator('.plan-save').isDisabled(), true);
  mkdirSync(artifactsDir(), { recursive: true });
  await page.screenshot({ path: path.join(artifactsDir(), 'plan-load-failed.png') });
  assert.deepEqual(saves, []);
  await page.close();
});
