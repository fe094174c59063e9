// The plan view's computations: periods, achieved values, rows to edit, what a save sends
// and how values and rates read.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  periodList, customerList, periodValues, buildRows, periodDrafts, savePayload,
  dealerFilled, productFilled, formatActual, formatRate, rateClass, saveNotice,
} from '../../web/src/lib/plan.js';

const rows = [
  { period: '2025-08', customer: '乙商行', region: '', materialName: '新品A', qtyEA: 5, netRevenue: 100000 },
  { period: '2025-08', customer: '乙商行', region: '东区', materialName: '新品A', qtyEA: '7', netRevenue: 23456 },
  { period: '2025-08', customer: '乙商行', region: '西区', materialName: '其他', qtyEA: 'x', netRevenue: 'n/a' },
  { period: '2025-08', customer: '', materialName: '新品A', qtyEA: 3, netRevenue: 999 },
  { period: '2025-10', customer: '甲商行', materialName: '新品A', qtyEA: 1, netRevenue: 50000 },
  { period: '2025-09', customer: 'Zeta', materialName: '新品B', qtyEA: 2, netRevenue: 1 },
  { period: '', customer: 'alpha', qtyEA: 9, netRevenue: 9 },
];

test('periods: every period of the plans, the rows and the fetch log, newest first', () => {
  assert.deepEqual(periodList(['2025-08', ''], rows), ['2025-10', '2025-09', '2025-08']);
  // saved plans of a newer and an older month do not jump the queue
  assert.deepEqual(periodList(['2025-12', '2025-07', '2025-09'], rows), ['2025-12', '2025-10', '2025-09', '2025-08', '2025-07']);
  assert.deepEqual(periodList(undefined, []), []);
  assert.deepEqual(periodList(['2024-01'], undefined), ['2024-01']);
  // a month the fetch log names is offered though it failed for everyone (no row of it)
  assert.deepEqual(periodList(['2025-08'], rows, ['2025-09', '2025-11']), ['2025-11', '2025-10', '2025-09', '2025-08']);
});

test('customers of all periods and the register, once each, in code-unit order', () => {
  // Code units put Latin capitals before lower case and both before Han characters.
  assert.deepEqual(customerList(rows), ['Zeta', 'alpha', '乙商行', '甲商行']);
  // a dealer whose password was refused has no rows, and is still to be planned
  assert.deepEqual(customerList(rows, [{ name: '密码错误商' }, { name: '乙商行' }, { account: 'x' }]), ['Zeta', 'alpha', '乙商行', '密码错误商', '甲商行']);
});

test('period values: revenue in 10,000 yuan, first non-empty region, what each pair achieved', () => {
  const v = periodValues(rows, '2025-08');
  assert.equal(v.actuals.get('乙商行'), 12.3456);
  assert.equal(v.actuals.has(''), false, 'rows without a customer add no revenue');
  assert.equal(v.regions.get('乙商行'), '东区');
  assert.equal(v.achieved.get('乙商行|新品A').qty, 12);
  assert.equal(v.achieved.get('乙商行|其他').qty, 0);
  assert.equal(v.achieved.get('|新品A').qty, 3, 'quantities count rows without a customer');
  assert.equal(v.actuals.has('甲商行'), false);
});

test('rows of a period: master customers, then plan-only customers; the first plan counts', () => {
  const plans = {
    dealers: [
      { period: '2025-08', customer: '无销售商', task: 3, target: 4 },
      { period: '2025-08', customer: '乙商行', task: 1, target: 2 },
      { period: '2025-08', customer: '乙商行', task: '10', target: null },
      { period: '2025-09', customer: '甲商行', task: 9, target: 9 },
    ],
    products: [
      { period: '2025-08', product: '新品A', customer: '乙商行', target: '20' },
      { period: '2025-09', product: '新品B', customer: 'Zeta', target: 1 },
    ],
  };
  const r = buildRows(plans, customerList(rows), '2025-08');
  assert.deepEqual(r.dealers, [
    { customer: 'Zeta', task: null, target: null },
    { customer: 'alpha', task: null, target: null },
    { customer: '乙商行', task: 1, target: 2 },
    { customer: '甲商行', task: null, target: null },
    { customer: '无销售商', task: 3, target: 4 },
  ]);
  assert.deepEqual(r.products, [{ product: '新品A', customer: '乙商行', target: 20 }]);
  assert.deepEqual(buildRows(plans, [], '2025-10').products, [{ product: '', customer: '', target: null }],
    'a period without product plans offers one empty row');
  assert.deepEqual(buildRows({}, [], '2025-10'), { dealers: [], products: [{ product: '', customer: '', target: null }] });
});

test('rows of a period where every one of many dealers is planned: each once, stored ones in order, plan-only ones after', () => {
  const customers = Array.from({ length: 3000 }, (_, i) => `经销商${String(i).padStart(4, '0')}`);
  const dealers = [];
  for (const c of customers) dealers.push({ period: '2025-08', customer: c, task: 2, target: 1 });
  // plan-only dealers, one planned twice (its first plan counts), and another month's plans
  dealers.push({ period: '2025-08', customer: '新经销商乙', task: 5, target: 6 });
  dealers.push({ period: '2025-08', customer: '新经销商甲', task: 7, target: 8 });
  dealers.push({ period: '2025-08', customer: '新经销商乙', task: 9, target: 9 });
  dealers.push({ period: '2025-09', customer: '别月经销商', task: 1, target: 1 });
  const r = buildRows({ dealers, products: [] }, customers, '2025-08');
  assert.equal(r.dealers.length, 3002);
  assert.deepEqual(r.dealers.slice(0, 3000).map((d) => d.customer), customers);
  assert.ok(r.dealers.slice(0, 3000).every((d) => d.task === 2 && d.target === 1));
  assert.deepEqual(r.dealers.slice(3000), [
    { customer: '新经销商乙', task: 5, target: 6 },
    { customer: '新经销商甲', task: 7, target: 8 },
  ]);
});

test('a period shown again keeps every edit typed in it, whatever plans were read back meanwhile', () => {
  const stored = { dealers: [{ period: '2025-09', customer: '甲', task: 1, target: 0 }], products: [] };
  const drafts = periodDrafts();
  const sept = drafts.rows(stored, ['甲', '乙'], '2025-09');
  sept.dealers[1].task = 7; // typed, its save still on its way
  drafts.edit('2025-09', sept);
  // Switched away, and the plans read back after some save do not hold the edit yet.
  assert.deepEqual(drafts.rows(stored, ['甲', '乙'], '2025-10').dealers.map((d) => d.task), [null, null]);
  const back = drafts.rows({ dealers: [], products: [] }, ['甲', '乙'], '2025-09');
  assert.equal(back, sept, 'the very rows edited, so a later edit joins the first');
  back.dealers[0].task = 11;
  assert.deepEqual(savePayload('2025-09', back.dealers, back.products).dealers, [
    { customer: '甲', task: 11, target: 0 },
    { customer: '乙', task: 7, target: 0 },
  ]);
  // A period never edited is built from the plans last read.
  const fresh = { dealers: [{ period: '2025-10', customer: '乙', task: 3, target: 0 }], products: [] };
  assert.equal(drafts.rows(fresh, ['甲', '乙'], '2025-10').dealers[1].task, 3);
});

test('save sends touched dealers (emptied as 0) and complete product rows only', () => {
  const p = savePayload('2025-08', [
    { customer: 'a', task: null, target: null },
    { customer: 'b', task: '', target: null },
    { customer: 'c', task: 2.5, target: 0 },
  ], [
    { product: '新品A', customer: 'a', target: 5 },
    { product: '新品A', customer: '', target: 5 },
    { product: '新品A', customer: 'a', target: null },
    { product: '', customer: 'a', target: 5 },
    { product: '新品B', customer: 'b', target: '' },
  ]);
  assert.deepEqual(p, {
    period: '2025-08',
    dealers: [{ customer: 'b', task: 0, target: 0 }, { customer: 'c', task: 2.5, target: 0 }],
    products: [{ product: '新品A', customer: 'a', target: 5 }, { product: '新品B', customer: 'b', target: 0 }],
  });
});

test('filled rows need a non-zero plan value', () => {
  const cases = [
    [dealerFilled({ task: null, target: null }), false],
    [dealerFilled({ task: 0, target: '' }), false],
    [dealerFilled({ task: 0, target: 1 }), true],
    [productFilled({ product: 'x', customer: 'y', target: 3 }), true],
    [productFilled({ product: 'x', customer: '', target: 3 }), false],
    [productFilled({ product: 'x', customer: 'y', target: 0 }), false],
  ];
  cases.forEach(([got, want], i) => assert.equal(got, want, `case ${i}`));
});

test('achieved values, rates and rate classes', () => {
  const cases = [
    // value, plan, rate text, class
    [12.3456, 10, '123.5%', 'rate-ok'],
    [12.3456, 20, '61.7%', 'rate-mid'],
    [12.3456, 30, '41.2%', 'rate-low'],
    [6.5, 10, '65.0%', 'rate-mid'],
    [6.5, 5, '130.0%', 'rate-ok'],
    [5, 5, '100.0%', 'rate-ok'],
    [6.5, '', '—', ''],
    [6.5, 0, '—', ''],
    [6.5, null, '—', ''],
    [undefined, 10, '—', ''],
    [0, 10, '0.0%', 'rate-low'],
  ];
  for (const [v, p, text, cls] of cases) {
    assert.equal(formatRate(v, p), text, `${v}/${p}`);
    assert.equal(rateClass(v, p), cls, `${v}/${p}`);
  }
  assert.equal(formatActual(12.3456), '12.35 万');
  assert.equal(formatActual(undefined), '—');
  assert.equal(formatActual(NaN), '—');
});

test('save notices', () => {
  assert.equal(saveNotice({ ok: true, dealerCount: 2, productCount: 1 }, true), '已自动保存 2 家经销商计划、1 条新品计划');
  assert.equal(saveNotice({ ok: true, dealerCount: 0, productCount: 0 }, false), '已保存 0 家经销商计划、0 条新品计划');
  assert.equal(saveNotice({ ok: false, error: 'database is locked' }), '保存失败：database is locked');
  assert.equal(saveNotice({ ok: false }), '保存失败：未知错误');
});
