// The analytics view in the browser over a sales master workbook and saved plans:
// achievement rows in their order and formats, region groups largest first, the notice
// over customers without a region, and a region typed for one of them, saved through
// the program and still applied after a reload.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, signIn, addServerAccount, goTo, writeSalesMaster } from './harness.mjs';

const HEADER = ['期间', '区域', '客户', '物料编码', '物料描述', '产品系列', '不含赠数量(EA)', '赠品数量(EA)', '净重(KG)', '含税收入', '税额', '不含税收入', '含赠数量(EA)'];
const line = (period, region, customer, net) => [period, region, customer, 'M-1', '纯牛奶250ml', '纯奶', 10, 0, 20, net * 1.13, net * 0.13, net, 10];
const MASTER = [
  line('2025-09', '东区', '甲超市', 100000),
  line('2025-09', '东区', '甲超市', 23456),
  line('2025-09', '东区', '戊便利', 40000),
  line('2025-09', '', '乙商行', 65000),
  line('2025-09', '西区', '丁小店', 3000),
  line('2025-10', '西区', '丙店', 1000),
];

let stack;
before(async () => {
  stack = await startStack();
  await addServerAccount(stack, '13700000005', 'secret-5', '分析');
  await writeSalesMaster(stack, HEADER, MASTER);
  const r = await stack.invoke('plan_save', {
    payload: {
      period: '2025-09',
      dealers: [
        { customer: '甲超市', task: 10, target: 12 },
        { customer: '乙商行', task: 10, target: 0 },
        { customer: '戊便利', task: 20, target: 0 },
      ],
      products: [],
    },
  });
  assert.equal(r.ok, true, JSON.stringify(r));
});
after(async () => {
  await stack?.stop();
});

// The region blocks as shown: name, head line, warning, and each row's cells.
async function blocks(page) {
  return page.locator('.reach-panel .group').evaluateAll((els) => els.map((g) => ({
    name: g.querySelector('.group-name')?.textContent ?? '',
    sum: g.querySelector('.group-sum')?.textContent ?? '',
    note: g.querySelector('.no-region-note')?.textContent ?? '',
    rows: [...g.querySelectorAll('tbody tr')].map((tr) => [...tr.cells].map((td) => {
      const input = td.querySelector('input');
      return input ? `[${input.placeholder}]` : td.textContent.trim();
    })),
  })));
}

// Opens the view, which starts on the newest period (2025-10), and shows the planned one.
async function openAnalytics(page) {
  await goTo(page, '/analytics');
  await page.locator('.reach-panel').waitFor();
  // No customer credentials are stored yet: the reminder covers the view once.
  const reminder = page.locator('.reminder');
  await reminder.waitFor();
  assert.equal(await reminder.locator('h3').innerText(), '尚未配置客户凭证');
  await reminder.getByRole('button', { name: '暂不' }).click();
  await reminder.waitFor({ state: 'detached' });
  assert.equal(await page.locator('.sel-period').inputValue(), '2025-10');
  await page.locator('.sel-period').selectOption('2025-09');
  // the figures stand once the chosen month's read has come back
  await page.locator('.reach-panel h3', { hasText: '经销商达成情况（2025-09）' }).waitFor();
}

test('achievement rows and region groups; a region typed for an unmatched customer is kept', async () => {
  const page = await stack.openPage();
  await signIn(page, '13700000005', 'secret-5');
  await openAnalytics(page);

  assert.equal(await page.locator('.sel-period').inputValue(), '2025-09');
  assert.equal(await page.locator('.reach-panel h3').innerText(), '经销商达成情况（2025-09）');
  const NOTE = '⚠ 以下 1 家客户未匹配到区域（客户凭证中也无区域信息）：请选择已有区域或输入区域名，保存后自动写回总表；有凭证的客户会在启动时自动修复，无需手动';
  const east = {
    name: '东区', sum: '2 家 · 实际达成合计 16.35 万', note: '',
    rows: [
      // 戊便利 reaches 20% of its task, 甲超市 123.5%: the weaker rate first.
      ['东区', '戊便利', '20.0', '—', '4.00', '20.0%', '—', '—', '—', '—'],
      ['东区', '甲超市', '10.0', '12.0', '12.35', '123.5%', '—', '—', '—', '—'],
    ],
  };
  assert.deepEqual(await blocks(page), [
    east,
    { name: '未分区', sum: '1 家 · 实际达成合计 6.50 万', note: NOTE, rows: [['[选择或输入区域]', '乙商行', '10.0', '—', '6.50', '65.0%', '—', '—', '—', '—']] },
    // Without a task a dealer has no rate and would be listed first.
    { name: '西区', sum: '1 家 · 实际达成合计 0.30 万', note: '', rows: [['西区', '丁小店', '—', '—', '0.30', '—', '—', '—', '—', '—']] },
  ]);
  const rateClasses = await page.locator('.reach-table td.rate').evaluateAll((tds) => tds.map((td) => [...td.classList].filter((c) => c.startsWith('rate-')).join(' ')));
  assert.deepEqual(rateClasses, ['rate-low', 'rate-ok', 'rate-mid', '']);
  await stack.screenshot(page, 'analytics-reach');

  // A region typed for 乙商行 moves it at once and is sent with every other override.
  const input = page.locator('.region-input');
  await input.fill('西区');
  await input.dispatchEvent('change');
  await page.waitForFunction(() => !document.querySelector('.no-region-note'));
  let stored;
  for (let i = 0; i < 100; i++) {
    stored = await stack.invoke('region_get_all');
    if ((stored.data || []).length) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.deepEqual(stored.data.map((r) => [r.customer, r.region]), [['乙商行', '西区']]);
  const west = {
    name: '西区', sum: '2 家 · 实际达成合计 6.80 万', note: '',
    rows: [['西区', '丁小店', '—', '—', '0.30', '—', '—', '—', '—', '—'], ['西区', '乙商行', '10.0', '—', '6.50', '65.0%', '—', '—', '—', '—']],
  };
  assert.deepEqual(await blocks(page), [east, west]);

  await page.reload();
  await openAnalytics(page);
  assert.deepEqual(await blocks(page), [east, west]);

  // One region chosen: one table of that region's customers, without group heads.
  await page.locator('.sel-region').selectOption('西区');
  assert.deepEqual((await blocks(page)).map((b) => [b.name, b.rows.map((r) => r[1])]), [['', ['丁小店', '乙商行']]]);
  await page.locator('.analytics-tabs button', { hasText: '计划值维护' }).click();
  await page.locator('.plan-dealers').waitFor();
  await stack.screenshot(page, 'analytics-plan');
  assert.deepEqual(page.consoleErrors, []);
});

test('region overrides stay read-only after a failed read; a refused save is shown and changes nothing', async () => {
  // 庚商店 has no sales row: only its stored override can be lost.
  const seeded = await stack.invoke('region_save', { list: [{ customer: '庚商店', region: '北区' }] });
  // The first test's saved region filled 乙商行's stored rows: without them it is unmatched again.
  stack.sql("UPDATE sales SET region = '' WHERE customer = '乙商行'");
  assert.equal(seeded.ok, true, JSON.stringify(seeded));
  const page = await stack.openPage();
  await signIn(page, '13700000005', 'secret-5');
  let failRead = true;
  let failSave = false;
  const saves = [];
  await page.route('**/__mv/invoke', async (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    if (body.cmd === 'region_get_all' && failRead) {
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ r: { ok: false, error: 'database is locked' } }) });
    }
    if (body.cmd === 'region_save') {
      saves.push(body.args.list);
      if (failSave) return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ r: { ok: false, error: 'disk I/O error' } }) });
    }
    return route.continue();
  });
  await openAnalytics(page);
  const input = page.locator('.region-input');
  assert.equal(await input.isDisabled(), true, 'no override can be typed over a list that was not read');
  assert.equal(await page.locator('.region-locked-note').innerText(), '已保存的区域设置未能读取，暂不能修改区域，请稍后刷新页面重试');
  await stack.screenshot(page, 'analytics-regions-unread');
  // Even a change event that reaches the input sends nothing.
  await input.evaluate((el) => { el.disabled = false; el.value = '东区'; el.dispatchEvent(new Event('input')); el.dispatchEvent(new Event('change')); });
  await page.waitForTimeout(300);
  assert.deepEqual(saves, []);

  failRead = false;
  failSave = true;
  await page.reload();
  await openAnalytics(page);
  assert.equal(await input.isDisabled(), false);
  assert.equal(await page.locator('.region-locked-note').count(), 0);
  await input.fill('东区');
  await input.dispatchEvent('change');
  // The failure stands beside the input the user typed in, and the input shows what is
  // stored again (nothing), not the region that was not saved.
  const failed = page.locator('.reach-table tr', { hasText: '乙商行' }).locator('td').first().locator('.region-save-failed');
  await failed.waitFor();
  assert.equal(await failed.innerText(), '区域保存失败：disk I/O error');
  assert.equal(await page.locator('.region-save-failed').count(), 1);
  assert.equal(await input.inputValue(), '');
  const [inputBox, failedBox] = [await input.boundingBox(), await failed.boundingBox()];
  assert.ok(failedBox.y >= inputBox.y + inputBox.height - 1 && failedBox.y - (inputBox.y + inputBox.height) < 20,
    `right under the input: ${JSON.stringify([inputBox, failedBox])}`);
  assert.deepEqual(saves.at(-1), [{ customer: '庚商店', region: '北区' }, { customer: '乙商行', region: '东区' }]);
  // The customer is still shown without a region, as stored.
  assert.equal((await blocks(page)).find((b) => b.name === '未分区')?.rows[0][1], '乙商行');
  await failed.scrollIntoViewIfNeeded();
  await stack.screenshot(page, 'analytics-region-save-failed');
  const stored = await stack.invoke('region_get_all');
  assert.deepEqual(stored.data.map((r) => [r.customer, r.region]), [['庚商店', '北区']]);
  // The next edit clears the failure.
  failSave = false;
  await input.fill('北区');
  await input.dispatchEvent('change');
  await failed.waitFor({ state: 'detached' });
});

test('the columns of every region group line up', async () => {
  const page = await stack.openPage();
  await signIn(page, '13700000005', 'secret-5');
  await openAnalytics(page);
  const lefts = await page.locator('.reach-table').evaluateAll((tables) => tables.map((t) => [...t.querySelectorAll('thead th')].map((th) => Math.round(th.getBoundingClientRect().left))));
  assert.ok(lefts.length >= 2, 'several groups are shown');
  for (const l of lefts.slice(1)) assert.deepEqual(l, lefts[0]);
});
