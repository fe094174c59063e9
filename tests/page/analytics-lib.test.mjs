// The analytics view's achievement figures: region rules, month arithmetic, achievement
// rows with their comparisons, region groups and cell formats.
import { test } from 'node:test';
import { billDay, currentCutoff, fetchStatusMap, viewSums } from '../../web/src/lib/sales.js';
import assert from 'node:assert/strict';
import {
  salesRowRegion, shiftPeriod, achievementRows,
  regionGroups, formatPlanValue, formatAmount, formatPercent, rateLevel, direction, NO_REGION, achievementRate, groupSumText,
} from '../../web/src/lib/analytics.js';

test('the region rules put override, row region and district in their own orders', () => {
  const overrides = new Map([['覆盖客户', '北区']]);
  const districts = new Map([['甲', 'B区'], ['覆盖客户', 'C区']]);
  const cases = [
    // row, sales-row region
    [{ customer: '甲', region: 'A区' }, 'A区'],
    [{ customer: '甲', region: '' }, 'B区'],
    [{ customer: '覆盖客户', region: 'A区' }, '北区'],
    [{ customer: '无', region: 'A区' }, 'A区'],
    [{ customer: '无' }, ''],
  ];
  for (const [row, sales] of cases) assert.equal(salesRowRegion(row, overrides, districts), sales, JSON.stringify(row));
});

test('periods shift across year ends; malformed periods have no neighbours', () => {
  const cases = [
    ['2025-03', -1, '2025-02'], ['2025-01', -1, '2024-12'], ['2025-01', -12, '2024-01'],
    ['2024-12', 1, '2025-01'], ['2025-9', -1, ''], ['', -1, ''], [undefined, -12, ''],
  ];
  for (const [p, k, want] of cases) assert.equal(shiftPeriod(p, k), want, `${p} ${k}`);
});

const now = new Date(2025, 9, 12, 10);
const ctx = (over = {}) => ({
  salesRows: [
    { period: '2025-10', customer: '甲', region: '东区', netRevenue: 12345.6 },
    { period: '2025-10', customer: '乙', region: '', netRevenue: 45000 },
    { period: '2025-10', customer: '丙', region: '西区', netRevenue: 50000 },
    { period: '2025-09', customer: '甲', region: '东区', netRevenue: 20000 },
    { period: '2024-10', customer: '甲', region: '东区', netRevenue: 8000 },
  ],
  invoiceRows: [
    { period: '2025-10', customer: '甲', billDate: '2025-10-05', receivable: 1 },
    { period: '2025-09', customer: '甲', billDate: '2025-09-03', receivable: -5000 },
    { period: '2025-09', customer: '甲', billDate: '2025-09-20', receivable: -15000 },
    { period: '2024-10', customer: '甲', billDate: '2024-10-04', receivable: 10000 },
  ],
  dealers: [
    { period: '2025-10', customer: '丙', task: 10, target: 12 },
    { period: '2025-10', customer: '乙', task: 10, target: 0 },
    { period: '2025-10', customer: '甲', task: 0, target: 0 },
    { period: '2025-10', customer: '计划无销售', task: 5, target: 0 },
    { period: '2025-09', customer: '丙', task: 99, target: 0 },
  ],
  customers: ['甲', '乙', '丁'],
  overrides: new Map(),
  districts: new Map([['乙', '南区'], ['丁', '东区']]),
  period: '2025-10',
  region: '',
  customer: '',
  now,
  ...over,
});

test('achievement rows: members, order and the selects', () => {
  const rows = achievementRows(ctx());
  const byName = Object.fromEntries(rows.map((r) => [r.customer, r]));
  // Untasked first in appearance order, then from the weakest rate up.
  assert.deepEqual(rows.map((r) => r.customer), ['甲', '丁', '计划无销售', '乙', '丙']);
  assert.equal(byName['甲'].actual, 1.23456);
  assert.equal(formatAmount(byName['甲'].actual), '1.23');
  assert.equal(byName['甲'].prev, 0.5); // the current month: the bills up to its cut-off day 5
  assert.equal(byName['甲'].same, 0.8);
  assert.ok(Math.abs(byName['甲'].mom - 1.46912) < 1e-9);
  assert.equal(byName['乙'].region, '南区', 'no region on the month rows: the district');
  assert.equal(byName['乙'].prev, null);
  assert.equal(byName['乙'].mom, null);
  assert.deepEqual([byName['丙'].task, byName['丙'].target], [10, 12]);

  assert.deepEqual(achievementRows(ctx({ customer: '乙' })).map((r) => r.customer), ['乙']);
  // A region lists customers whose home region it is; one without sales is left out.
  assert.deepEqual(achievementRows(ctx({ region: '东区' })).map((r) => r.customer), ['甲']);
  const overridden = achievementRows(ctx({ overrides: new Map([['丙', '北区']]) }));
  assert.equal(overridden.find((r) => r.customer === '丙').region, '北区');
  assert.deepEqual(achievementRows(ctx({ period: '2025-9' })).filter((r) => r.prev !== null || r.same !== null), []);
});

test('achievement rows: a month the portal failed for a dealer reads as that failure', () => {
  const fetchStatus = fetchStatusMap([
    { customer: '乙', period: '2025-09', kind: 'sale', status: 'fail', reason: '登录失败：账号或密码错误' },
    { customer: '乙', period: '2025-10', kind: 'sale', status: 'fail', reason: '登录失败：账号或密码错误' }, // rows since
    { customer: '丁', period: '2025-10', kind: 'sale', status: 'fail', reason: '报表导出请求失败 HTTP 500' },
    { customer: '丁', period: '2024-10', kind: 'sale', status: 'fail' },
    { customer: '丁', period: '2025-09', kind: 'sale', status: 'no_data' },
    // 甲 has figures for each month: an older failure says nothing
    { customer: '甲', period: '2025-09', kind: 'sale', status: 'fail', reason: 'x' },
    { customer: '甲', period: '2025-10', kind: 'sale', status: 'fail', reason: 'x' },
    { customer: '甲', period: '2024-10', kind: 'sale', status: 'fail', reason: 'x' },
  ]);
  const byName = Object.fromEntries(achievementRows(ctx({ fetchStatus })).map((r) => [r.customer, r]));
  const cases = [
    ['甲', { actual: null, prev: null, same: null }],
    ['乙', { actual: null, prev: '登录失败：账号或密码错误', same: null }],
    ['丁', { actual: '报表导出请求失败 HTTP 500', prev: null, same: '抓取失败' }],
    ['丙', { actual: null, prev: null, same: null }],
  ];
  for (const [name, failed] of cases) assert.deepEqual(byName[name].failed, failed, name);
  // 丁's month failed: no rate, no level, nothing compared with it
  const d = { ...byName['丁'], task: 10 };
  assert.deepEqual([achievementRate(d), rateLevel(d), d.mom, d.yoy], [null, '', null, null]);
  // 戊's month failed after a month of sales: its 环比 is "—", never a fall of 100%
  const base = ctx();
  const withWu = ctx({
    fetchStatus: fetchStatusMap([{ customer: '戊', period: '2025-10', kind: 'sale', status: 'fail', reason: '报表导出请求失败 HTTP 500' }]),
    salesRows: [...base.salesRows, { period: '2025-09', customer: '戊', region: '东区', netRevenue: 30000 }],
    invoiceRows: [...base.invoiceRows, { period: '2025-09', customer: '戊', billDate: '2025-09-02', receivable: 300 }],
    customers: [...base.customers, '戊'],
  });
  const wu = achievementRows(withWu).find((r) => r.customer === '戊');
  assert.ok(wu.prev > 0, JSON.stringify(wu));
  assert.deepEqual([wu.failed.actual, wu.mom], ['报表导出请求失败 HTTP 500', null]);
  // without a fetch log nothing is a failure
  assert.ok(achievementRows(ctx()).every((r) => !r.failed.actual && !r.failed.prev && !r.failed.same));
});

test('region groups: largest sum first, ties in first appearance, no region last named', () => {
  const rows = [
    { customer: 'a', region: '', actual: 1 },
    { customer: 'b', region: '东区', actual: 2 },
    { customer: 'c', region: '西区', actual: 3 },
    { customer: 'd', region: '东区', actual: 1 },
    { customer: 'e', region: '南区', actual: 1 },
  ];
  const groups = regionGroups(rows);
  assert.deepEqual(groups.map((g) => [g.region, g.sum, g.rows.map((r) => r.customer).join('')]),
    [['东区', 3, 'bd'], ['西区', 3, 'c'], [NO_REGION, 1, 'a'], ['南区', 1, 'e']]);
  assert.equal(groupSumText(groups[0]), '2 家 · 实际达成合计 3.00 万');
  // A sum that lacks a dealer whose month failed says so; one over failures only is none.
  const failed = { actual: '报表导出请求失败 HTTP 500', prev: null, same: null };
  const lacking = regionGroups([...rows, { customer: 'f', region: '东区', actual: 0, failed }, { customer: 'g', region: '北区', actual: 0, failed }]);
  assert.deepEqual(lacking.map(groupSumText), [
    '3 家 · 实际达成合计 3.00 万（缺 1 家）', '1 家 · 实际达成合计 3.00 万', '1 家 · 实际达成合计 1.00 万', '1 家 · 实际达成合计 1.00 万', '1 家 · 实际达成合计 抓取失败',
  ]);
});

test('cell formats, rate levels and directions', () => {
  const cases = [
    // task, actual, level
    [10, 4.5, 'low'], [10, 5, 'mid'], [10, 10, 'high'], [0, 3, ''],
  ];
  for (const [task, actual, level] of cases) assert.equal(rateLevel({ task, actual }), level, `${actual}/${task}`);
  assert.deepEqual([formatPlanValue(0), formatPlanValue(NaN), formatPlanValue(12.34)], ['—', '—', '12.3']);
  assert.deepEqual([formatAmount(0), formatAmount(null)], ['0.00', '—']);
  // rounded once, half up, change rates with their sign
  assert.deepEqual([formatPercent(0.4567), formatPercent(null), formatPercent(Infinity), formatPercent(0.14552, true), formatPercent(-0.043, true), formatPercent(0, true)],
    ['45.7%', '—', '—', '+14.6%', '-4.3%', '+0.0%']);
  assert.deepEqual([formatAmount(59.225), formatAmount(13.005)], ['59.23', '13.01']);
  assert.deepEqual([direction(0), direction(-0.1), direction(null)], ['up', 'down', '']);
});

// The store's sums stand for the lines: its bills, summed per dealer-month with the part
// billed up to the cut-off day, give every comparison the bill lines give.
test('achievement rows from the store sums equal those from the lines', () => {
  const lines = ctx();
  for (const today of [lines.now, new Date(2025, 9, 3, 12), new Date(2025, 9, 31, 12), new Date(2025, 10, 2, 12)]) {
    const cutoff = currentCutoff(lines.invoiceRows, today);
    const bills = new Map();
    for (const r of lines.invoiceRows) {
      const k = `${r.customer}|${r.period}`;
      const b = bills.get(k) || { customer: r.customer, period: r.period, receivable: 0, billed: 0 };
      const d = billDay(r.billDate);
      b.receivable += r.receivable;
      if (!Number.isNaN(d) && d <= cutoff) b.billed += r.receivable;
      bills.set(k, b);
    }
    const sums = viewSums({ ok: true, data: lines.salesRows, bills: [...bills.values()], cutoff, reads: [] });
    const fromSums = achievementRows(ctx({ invoiceRows: sums.bills, now: today, fetchStatus: sums.status }));
    assert.deepEqual(fromSums, achievementRows(ctx({ now: today, fetchStatus: new Map() })), String(today));
  }
});

// A month whose figures could not be read shows none of them: no 0.00, no rate, a group sum of "—".
test('achievement rows of a month not read are no figures', () => {
  const rows = achievementRows(ctx({ salesRows: [], invoiceRows: [], unread: true }));
  assert.ok(rows.length > 0);
  for (const r of rows) {
    assert.equal(formatAmount(r.actual), '—', r.customer);
    assert.equal(formatAmount(r.prev), '—');
    assert.equal(formatPercent(achievementRate(r)), '—');
    assert.equal(formatPercent(r.mom, true), '—');
  }
  for (const g of regionGroups(rows)) assert.match(groupSumText(g), /实际达成合计 —$/);
});
