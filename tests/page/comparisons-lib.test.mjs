// One 上期 and one 同期 per dealer-month: the customer detail, the achievement table, the
// pivot and the customer table each compute them through their own code, and all of them
// must read the same figure — whole compared months for a month that is over (whatever
// its length and its bills), the bills up to the cut-off day for the current month, and
// "—" or "抓取失败", never 0.00, for a compared month the store does not hold.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fetchStatusMap, makeComparator, comparisonText, comparisonPeriods, filterRows, emptyFilter } from '../../web/src/lib/sales.js';
import { customerMonth } from '../../web/src/lib/customerDetail.js';
import { achievementRows, formatAmount } from '../../web/src/lib/analytics.js';
import { pivotRows, cellText } from '../../web/src/lib/pivot.js';
import { customerTable, customerRate, summaryTexts } from '../../web/src/lib/customerData.js';

const today = new Date(2026, 11, 15); // 2026-12-15
const sale = (customer, period, netRevenue, series = 'S') => ({ customer, period, region: '东区', materialName: `m-${series}`, productSeries: series, qtyEA: 1, qtyGiftEA: 0, netRevenue });
const bill = (customer, day, receivable) => ({ customer, period: day.slice(0, 7), billDate: day, receivable });

const rows = [
  // 临沂: October (31 days) before November, September (30 days) before October
  sale('临沂', '2026-12', 20000), sale('临沂', '2026-11', 380000), sale('临沂', '2026-10', 396800), sale('临沂', '2026-09', 100000),
  sale('临沂', '2026-08', 200000), sale('临沂', '2025-11', 300000), sale('临沂', '2025-09', 50000),
  // every other dealer sold in the months selected below
  ...['未读', '失败', '无货'].flatMap((c) => [sale(c, '2026-11', 10000), sale(c, '2026-12', 10000)]),
];
// October's bills run to the 31st: a cut at the 30th would leave 1,000 of them out.
const bills = [
  bill('临沂', '2026-10-05', -1000), bill('临沂', '2026-10-31', -1000),
  bill('临沂', '2026-11-05', 1000), bill('临沂', '2026-11-20', 1000),
  bill('临沂', '2026-12-12', 1), // the current month is billed up to the 12th
];
const fetchStatus = fetchStatusMap([
  { customer: '失败', period: '2026-10', kind: 'sale', status: 'fail', reason: '报表导出请求失败 HTTP 500' },
  { customer: '无货', period: '2026-10', kind: 'sale', status: 'no_data' },
  { customer: '无货', period: '2025-11', kind: 'sale', status: 'no_data' },
  // a read that stored rows the rows at hand lack: unknown, not 0
  { customer: '未读', period: '2026-10', kind: 'sale', status: 'ok' },
]);

// What each view shows for a dealer's 上期 and 同期 of a month, through its own code.
function views(period, customer, invoiceRows, store = { rows, fetchStatus, today }) {
  const { rows, fetchStatus, today } = store;
  const [year, month] = period.split('-');
  const detail = customerMonth({ rows, invoiceRows, fetchStatus, customer, year, month, today });
  const reach = achievementRows({
    salesRows: rows, invoiceRows, dealers: [], customers: [customer], overrides: new Map(), districts: new Map(),
    period, region: '', customer, fetchStatus, now: today,
  })[0];
  const shown = (v, failed) => (failed ? '抓取失败' : formatAmount(v));
  const filter = { ...emptyFilter(), customer: [customer], year: [year], month: [month] };
  const comparisons = comparisonPeriods([year], month);
  const { compare } = makeComparator({ rows, invoiceRows, fetchStatus, today });
  const pivot = pivotRows({ rows: filterRows(rows, filter, []), rowFields: ['customer'], valueFields: ['prev', 'same'], comparisons, compare })[0];
  return {
    detail: [comparisonText(detail.prev), comparisonText(detail.same)],
    reach: [shown(reach.prev, reach.failed.prev), shown(reach.same, reach.failed.same)],
    pivot: [cellText(pivot, 'prev'), cellText(pivot, 'same')],
    rates: [detail.mom, detail.yoy],
  };
}

// What the customer table shows for the dealer's month: 上期, 同期, 环比, 同比.
function tableView(period, customer, invoiceRows, store = { rows, fetchStatus, today }) {
  const [year, month] = period.split('-');
  const filter = { ...emptyFilter(), year: [year], month: [month] };
  const table = customerTable({
    customers: [], filtered: filterRows(store.rows, filter, []), allRows: store.rows, filter, fetchStatus: store.fetchStatus,
    comparisons: comparisonPeriods([year], month), invoiceRows, today: store.today,
  });
  const row = table.rows.find((r) => r.customer === customer);
  return [comparisonText(row.prev), comparisonText(row.same), customerRate(row, row.prev), customerRate(row, row.same)];
}

test('one 上期 and one 同期 per dealer-month in every view', () => {
  const cases = [
    // period, customer, bills?, 上期, 同期
    ['2026-11', '临沂', true, '39.68', '30.00'], // after a longer month: October whole, its 31st included
    ['2026-11', '临沂', false, '39.68', '30.00'],
    ['2026-10', '临沂', true, '10.00', '—'], // after a shorter month; last October never read
    ['2026-10', '临沂', false, '10.00', '—'],
    ['2026-09', '临沂', true, '20.00', '5.00'],
    // the current month: November's bills up to the 12th (half of them) × its revenue per unit billed
    ['2026-12', '临沂', true, '19.00', '—'],
    ['2026-12', '临沂', false, '—', '—'], // no bills to cut by
    ['2026-11', '未读', true, '—', '—'],
    ['2026-11', '失败', true, '抓取失败', '—'],
    ['2026-11', '无货', true, '0.00', '0.00'], // read, and empty
  ];
  for (const [period, customer, withBills, prev, same] of cases) {
    const { rates, ...got } = views(period, customer, withBills ? bills : []);
    const want = [prev, same];
    const name = `${customer} ${period}${withBills ? '' : ' without bills'}`;
    assert.deepEqual(got, { detail: want, reach: want, pivot: want }, name);
    // the customer table, the current month included
    assert.deepEqual(tableView(period, customer, withBills ? bills : []), [...want, ...rates], name);
  }
});

test('the customer table compares the same whole months', () => {
  for (const [period, prev, same] of [['2026-11', 396800, 300000], ['2026-10', 100000, undefined], ['2026-09', 200000, 50000]]) {
    const [year, month] = period.split('-');
    const filter = { ...emptyFilter(), year: [year], month: [month] };
    const table = customerTable({ customers: [], filtered: filterRows(rows, filter, []), allRows: rows, filter, fetchStatus, comparisons: comparisonPeriods([year], month), today });
    const row = table.rows.find((r) => r.customer === '临沂');
    assert.deepEqual([row.prev.value, row.same.value], [prev, same], period);
  }
});

// The store the weekly report's back end is held to as well (tests/plugin): the current
// month cut at its latest bill day against compared months longer and shorter, read
// empty, failed, never read, and without bills; a dealer of several series.
const fixture = JSON.parse(readFileSync(new URL('../support/month_comparisons.json', import.meta.url), 'utf8'));
const fixtureStore = (todayText) => {
  const [y, m, d] = todayText.split('-').map(Number);
  return {
    rows: fixture.sales.map(([customer, period, netRevenue, series]) => sale(customer, period, netRevenue, series)),
    fetchStatus: fetchStatusMap(fixture.fetchLog.map(([customer, period, status, reason]) => ({ customer, period, kind: 'sale', status, reason }))),
    today: new Date(y, m - 1, d),
  };
};
const fixtureBills = fixture.bills.map(([customer, period, billDate, receivable]) => ({ customer, period, billDate, receivable }));

// Every row of the pivot over the dealers' month — each dealer, region and series below
// them, and 合计 — as [key, 上期, 同期], for the row fields given.
function pivotView(store, period, customers, rowFields) {
  const [year, month] = period.split('-');
  const filter = { ...emptyFilter(), customer: customers, year: [year], month: [month] };
  const { compare } = makeComparator({ rows: store.rows, invoiceRows: fixtureBills, fetchStatus: store.fetchStatus, today: store.today });
  return pivotRows({ rows: filterRows(store.rows, filter, []), rowFields, valueFields: ['prev', 'same'], comparisons: comparisonPeriods([year], month), compare })
    .map((r) => [r.key, cellText(r, 'prev'), cellText(r, 'same')]);
}
const PIVOT_LAYOUTS = [['customer', 'productSeries'], ['productSeries'], ['region', 'productSeries']];

test('every view shows the weekly report\'s figures for one store, one per dealer-month', () => {
  for (const k of fixture.cases) {
    const store = fixtureStore(k.today);
    const { rates, ...got } = views(k.period, k.customer, fixtureBills, store);
    const want = [k.prev, k.same];
    assert.deepEqual(got, { detail: want, reach: want, pivot: want }, k.why);
    assert.deepEqual(tableView(k.period, k.customer, fixtureBills, store), [...want, ...rates], k.why);
    // a row below the dealer (its series, its region's series) and 合计 show its whole figure
    for (const layout of PIVOT_LAYOUTS) {
      for (const [key, ...shown] of pivotView(store, k.period, [k.customer], layout)) assert.deepEqual(shown, want, `${k.why}: ${layout} ${key}`);
    }
  }
});

test('a sum over dealers counts each dealer\'s figure once, however many series it sells', () => {
  for (const t of fixture.totals) {
    const store = fixtureStore(t.today);
    for (const layout of PIVOT_LAYOUTS) {
      const rows = pivotView(store, t.period, t.customers, layout);
      assert.deepEqual(rows.at(-1), ['合计', t.prev, t.same], `${t.why}: ${layout}`);
    }
    // 客户数据's region summary over the same dealers
    const [year, month] = t.period.split('-');
    const filter = { ...emptyFilter(), customer: t.customers, year: [year], month: [month] };
    const table = customerTable({
      customers: [], filtered: filterRows(store.rows, filter, []), allRows: store.rows, filter, fetchStatus: store.fetchStatus,
      comparisons: comparisonPeriods([year], month), invoiceRows: fixtureBills, today: store.today,
    });
    const region = summaryTexts(table.summaries.get('东区'));
    assert.deepEqual([region.prev, region.same], [t.prev, t.same], t.why);
  }
});

test('客户详情\'s chart shares keep one decimal', () => {
  const store = fixtureStore('2026-12-15');
  const { chart } = customerMonth({ ...store, invoiceRows: fixtureBills, customer: '百顺', year: '2026', month: '11' });
  assert.deepEqual(chart.map((b) => [b.name, `${b.share}%`]), [['纯奶', '50.4%'], ['酸奶', '25.2%'], ['乳饮', '24.4%']]);
  const current = customerMonth({ ...store, invoiceRows: fixtureBills, customer: '百顺', year: '2026', month: '12' });
  assert.deepEqual(current.chart.map((b) => b.tooltip), ['纯奶：1.00 万 · 占比 50.0%', '酸奶：0.50 万 · 占比 25.0%', '乳饮：0.50 万 · 占比 25.0%']);
});

// A figure that could not be read is "—", never 0.00: the whole table when the months' sums
// could not be read, and a compared month never read; a month read empty is 0.00.
test('客户数据 shows "—" for what was not read and 0.00 only for a month read empty', async () => {
  const { totalText } = await import('../../web/src/lib/customerData.js');
  const rows = [sale('甲', '2026-10', 12345), sale('乙', '2026-10', 5000)];
  const fetchStatus = fetchStatusMap([{ customer: '乙', period: '2026-09', kind: 'sale', status: 'no_data' }]);
  const filter = { ...emptyFilter(), year: ['2026'], month: ['10'] };
  const customers = [{ name: '甲', district: '东区' }, { name: '乙', district: '东区' }];
  const args = { customers, filtered: filterRows(rows, filter, customers), allRows: rows, filter, fetchStatus, comparisons: comparisonPeriods(['2026'], '10'), today };
  const read = customerTable(args);
  const byName = new Map(read.rows.map((r) => [r.customer, r]));
  assert.equal(comparisonText(byName.get('甲').prev), '—', 'a compared month never read');
  assert.equal(comparisonText(byName.get('乙').prev), '0.00', 'a compared month read empty');
  assert.equal(totalText(17345, read), '¥1.73');
  const unread = customerTable({ ...args, filtered: [], allRows: [], unread: '读取失败：数据库忙' });
  assert.equal(totalText(0, unread), '—');
  assert.deepEqual(Object.values(summaryTexts(unread.summaries.get('东区'))), ['—', '—', '—', '—', '—', '—', '—']);
  for (const r of unread.rows) assert.deepEqual([comparisonText(r.prev), comparisonText(r.same), customerRate(r, r.prev)], ['—', '—', '—']);
});

// Figures read before a later failed read stand with their mark; a sum over dealers says how
// many of its figures are not current, a compared month built on such a month carries it.
test('客户数据 marks figures read before a later failed read and counts them in its sums', () => {
  const rows = [sale('甲', '2026-10', 10000), sale('甲', '2026-09', 8000), sale('乙', '2026-10', 5000), sale('乙', '2026-09', 4000)];
  const mark = '截至 11-03 08:30；之后抓取失败：登录失败';
  const fetchStatus = new Map([['甲|2026-10', { sale: 'fail', saleReason: '登录失败', saleNotCurrent: mark }],
    ['甲|2026-09', { sale: 'fail', saleReason: '超时' }], ['乙|2026-10', { sale: 'ok' }]]);
  const filter = { ...emptyFilter(), year: ['2026'], month: ['10'] };
  const table = customerTable({ customers: [], filtered: filterRows(rows, filter, []), allRows: rows, filter, fetchStatus, comparisons: comparisonPeriods(['2026'], '10'), today });
  const byName = new Map(table.rows.map((r) => [r.customer, r]));
  assert.deepEqual(byName.get('甲').notCurrent, { period: '2026-10', text: mark });
  assert.equal(byName.get('甲').prev.notCurrent, '之前读取的数据；之后抓取失败：超时');
  assert.equal(comparisonText(byName.get('甲').prev), '0.80');
  assert.equal(byName.get('乙').notCurrent, null);
  const region = summaryTexts(table.summaries.get('东区'));
  assert.deepEqual([region.revenue, region.prev], ['1.50（含 1 家非最新数据）', '1.20（含 1 家非最新数据）']);
});
