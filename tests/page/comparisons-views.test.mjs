// The shared comparison store (tests/support/month_comparisons.json) through the real
// page: 客户数据, 客户详情 and 透视分析 show its one 上期 and one 同期 per dealer-month, a
// dealer of several series and 合计 included, on the day each case is seen.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { startStack, signIn, addServerAccount, addDealers, writeSalesMaster, MASTER_HEADER, masterLine, goTo } from './harness.mjs';

const fixture = JSON.parse(readFileSync(new URL('../support/month_comparisons.json', import.meta.url), 'utf8'));
const REGION = '东区';
const DEALERS = [...new Set(fixture.sales.map(([customer]) => customer))];

let stack;
before(async () => {
  stack = await startStack();
  await addServerAccount(stack, '13700000003', 'secret-3', '销售');
  await addDealers(stack, DEALERS.map((name, i) => ({ name, district: REGION, account: `c${i}` })));
  await writeSalesMaster(stack, MASTER_HEADER, fixture.sales.map(([customer, period, amount, series = '纯奶']) =>
    masterLine(period, REGION, customer, `${series}250ml`, series, 1, 0, amount)));
  const insert = (table, columns, rows) =>
    stack.sql(`INSERT INTO ${table} (${columns.join(', ')}) VALUES ${rows.map(() => `(${columns.map(() => '?').join(', ')})`).join(', ')}`, rows.flat());
  await insert('sales_invoice', ['customer', 'period', 'billDate', 'receivable'], fixture.bills);
  await insert('fetch_log', ['customer', 'period', 'status', 'reason', 'kind'], fixture.fetchLog.map((f) => [...f, 'sale']));
});
after(async () => {
  await stack?.stop();
});

// A page signed in on the portal's `day` (noon in China), its clock standing there.
async function pageOn(day) {
  const page = await stack.openPage();
  await page.clock.setFixedTime(new Date(`${day}T12:00:00+08:00`));
  await page.reload();
  await signIn(page, '13700000003', 'secret-3');
  return page;
}

// Ticks exactly `wanted` of a filter list's options.
async function chooseOnly(page, label, wanted) {
  await page.locator('.ms-button', { hasText: label }).click();
  const panel = page.getByRole('group', { name: label });
  for (const box of await panel.getByRole('checkbox').all()) {
    const name = (await box.locator('xpath=..').innerText()).trim();
    if (name === '全部') continue;
    await box.setChecked(wanted.includes(name));
  }
  await page.keyboard.press('Escape');
}

async function choosePeriod(page, period) {
  const [year, month] = period.split('-');
  await chooseOnly(page, '年份', [`${year}年`]);
  await chooseOnly(page, '月份', [`${Number(month)}月`]);
}

// The dealer's revenue of a month as the views show it (万, two decimals): the sign that
// the month's rows, and the bills read with them, are in.
const revenueText = (customers, period) => {
  const sum = fixture.sales.filter(([c, p]) => customers.includes(c) && p === period).reduce((s, [, , amount]) => s + amount, 0);
  return (Math.round(sum / 100) / 100).toFixed(2);
};

// Waits until a line of the table has a cell `at` beginning with `text` (合计 may say how
// many dealers it lacks) and `value` in cell `valueAt`.
const lineShows = (page, selector, at, text, valueAt, value) =>
  page.waitForFunction(([sel, i, t, j, v]) => [...document.querySelectorAll(sel)].some((tr) => {
    const cells = [...tr.querySelectorAll('td')].map((td) => td.innerText.trim());
    return cells.at(i)?.startsWith(t) && cells.at(j) === v;
  }), [selector, at, text, valueAt, value]);

const lines = (rows) => rows.evaluateAll((trs) => trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.innerText.trim())));

async function detailOf(page, customer, period) {
  const [y, m] = period.split('-');
  await goTo(page, `/customers/${encodeURIComponent(customer)}?y=${y}&m=${m}`);
  await page.locator('.dv-figures').waitFor();
  const [, , , prev, same, mom, yoy] = await page.locator('.dv-figure b').allInnerTexts();
  return [prev, same, mom, yoy];
}

const PIVOT_LAYOUTS = [['客户', '产品系列'], ['产品系列'], ['区域', '产品系列']];

// Presses exactly the chips of `wanted` in a chip group of 透视分析.
async function pressOnly(page, group, labels, wanted) {
  for (const label of labels) {
    const chip = page.getByRole('group', { name: group }).getByRole('button', { name: label, exact: true });
    if ((await chip.getAttribute('aria-pressed')) !== String(wanted.includes(label))) await chip.click();
  }
}

// Every line of 透视分析 over `customers`' month, one per layout: its key cells, then
// 上期 and 同期 as shown.
async function pivotOf(page, customers, period) {
  await chooseOnly(page, '客户', customers);
  await choosePeriod(page, period);
  await pressOnly(page, '值字段', ['不含税收入(万)', '不含赠数量(EA)', '同期(万)', '上期(万)'], ['不含税收入(万)', '同期(万)', '上期(万)']);
  const out = new Map();
  for (const layout of PIVOT_LAYOUTS) {
    await pressOnly(page, '行字段', ['区域', '客户', '产品分类', '产品系列', '物料', '月份'], layout);
    await page.waitForFunction((n) => document.querySelectorAll('.pv-table thead th').length === n, layout.length + 3);
    await lineShows(page, '.pv-table tbody tr', 0, '合计', -3, revenueText(customers, period));
    out.set(layout.join(' + '), (await lines(page.locator('.pv-table tbody tr'))).map((cells) => [cells.slice(0, -3).filter(Boolean).join(' '), cells.at(-1), cells.at(-2)]));
  }
  return out;
}

test('one 上期 and one 同期 per dealer-month in 客户数据, 客户详情 and 透视分析', async () => {
  for (const day of new Set(fixture.cases.map((k) => k.today))) {
    const page = await pageOn(day);
    const cases = fixture.cases.filter((k) => k.today === day);
    for (const k of cases) {
      const detail = await detailOf(page, k.customer, k.period);
      assert.deepEqual(detail.slice(0, 2), [k.prev, k.same], `客户详情 ${k.why}`);
      k.rates = detail.slice(2);
      // its chart's shares keep their one decimal, a trailing zero included (a tie in the
      // store's order)
      if (k.customer === '百顺' && k.period === '2026-12') {
        assert.deepEqual(await page.locator('.cv-card', { hasText: '产品系列构成' }).first().locator('.bar-line').evaluateAll((bars) => bars.map((b) => b.title)),
          ['纯奶：1.00 万 · 占比 50.0%', '乳饮：0.50 万 · 占比 25.0%', '酸奶：0.50 万 · 占比 25.0%']);
        await stack.screenshot(page, 'comparisons-detail');
      }
    }
    await goTo(page, '/customers');
    await page.locator('.cust-table').waitFor();
    for (const period of new Set(cases.map((k) => k.period))) {
      await choosePeriod(page, period);
      const first = cases.find((c) => c.period === period).customer;
      await lineShows(page, '.cust-table tbody tr.cust-row', 2, first, 3, revenueText([first], period));
      const table = await lines(page.locator('.cust-table tbody tr.cust-row'));
      for (const k of cases.filter((c) => c.period === period)) {
        const row = table.find((cells) => cells[2] === k.customer);
        assert.ok(row, `${k.customer} in ${JSON.stringify(table)}`);
        assert.deepEqual(row.slice(6, 10), [k.prev, k.same, ...k.rates], `客户数据 ${k.why}`);
      }
      // the region's summary over every registered dealer: each dealer's figure once
      for (const t of fixture.totals.filter((x) => x.today === day && x.period === period && DEALERS.every((d) => x.customers.includes(d)))) {
        const [summary] = await lines(page.locator('.cust-table tbody tr.region-row'));
        assert.deepEqual(summary.slice(4, 6), [t.prev, t.same], `客户数据 ${t.why}`);
      }
    }
    // its headers say what the figures measure, the current month's cut-off included
    for (const head of ['上期(万)', '同期(万)']) {
      assert.match(await page.locator('.cust-table th', { hasText: head }).getAttribute('title'), /（取自销售数据总表：已结束的月份按整月不含税收入取数；本月按本月开票截至日的同口径估算）/);
    }
    await stack.screenshot(page, `comparisons-customers-${day}`);

    // 透视分析: every line under the dealer — itself, its series, its region — and 合计
    // show its one figure
    await goTo(page, '/pivot');
    await page.locator('.pv-table').waitFor();
    for (const k of cases) {
      for (const [layout, shown] of await pivotOf(page, [k.customer], k.period)) {
        for (const [key, ...figures] of shown) assert.deepEqual(figures, [k.prev, k.same], `透视分析 ${layout} ${key}: ${k.why}`);
      }
    }
    // a sum over dealers counts each dealer once, however many series it sells
    for (const t of fixture.totals.filter((x) => x.today === day)) {
      for (const [layout, shown] of await pivotOf(page, t.customers, t.period)) assert.deepEqual(shown.at(-1).slice(1), [t.prev, t.same], `透视分析 ${layout}: ${t.why}`);
    }
    await stack.screenshot(page, `comparisons-pivot-${day}`);
    await page.close();
  }
});
