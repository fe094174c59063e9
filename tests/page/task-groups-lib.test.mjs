// The new-product task groups without a browser: material filter, cards, save payload,
// history times, table import and saves that overlap edits.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  dictionaryEntries, filterOptions, filterPath, visibleWindow, followSelection, savePayload,
  cardsOfGroup, shortTime, clockTime, achievedByPair, headerRole, readTable, previewRows, checkText,
  previewSummary, importItems, importName, serialSaver, targetRate,
} from '../../web/src/lib/taskGroups.js';

const dict = dictionaryEntries([
  { material: '纯奶A', l1: '常温', series: '纯奶' },
  { material: '酸奶B', l1: '低温', series: '酸奶' },
  { material: '纯奶C', l1: '常温', series: '纯奶' },
  { material: '奶粉D', l1: '', series: null },
  { material: 'Yogurt E', l1: '低温', series: 'Greek' },
]);

test('three-level filter: each level narrows the next; searches ignore case and blanks', () => {
  assert.deepEqual(filterOptions(dict, {}).categories, ['常温', '低温', '未分类']);
  assert.deepEqual(filterOptions(dict, {}).series, ['纯奶', '酸奶', '未分类', 'Greek']);
  const cases = [
    // selection, series options, material options
    [{ categories: ['低温'] }, ['酸奶', 'Greek'], ['酸奶B', 'Yogurt E']],
    [{ categories: ['低温'], seriesSearch: ' greek ' }, ['Greek'], ['酸奶B', 'Yogurt E']],
    [{ series: ['纯奶'] }, ['纯奶', '酸奶', '未分类', 'Greek'], ['纯奶A', '纯奶C']],
    [{ materialSearch: 'YOG' }, ['纯奶', '酸奶', '未分类', 'Greek'], ['Yogurt E']],
  ];
  for (const [sel, series, materials] of cases) {
    const o = filterOptions(dict, sel);
    assert.deepEqual(o.series, series, JSON.stringify(sel));
    assert.deepEqual(o.materials, materials, JSON.stringify(sel));
  }
  assert.equal(filterOptions(dict, { materialSearch: 'zzz' }).materialCount, 5, 'the count is taken before the search');
});

test('path line and the drawn window of the material list', () => {
  assert.equal(filterPath([], [], []), '未筛选 · 显示全部新品');
  assert.equal(filterPath(['常温'], [], ['a', 'b']), '常温 › 0 个品类 › 2 个物料');
  assert.equal(filterPath(['a', 'b'], ['纯奶'], ['纯奶A']), '2 个分类 › 纯奶 › 纯奶A');
  assert.deepEqual(visibleWindow(0, 100), { start: 0, end: 15 });
  assert.deepEqual(visibleWindow(300, 100), { start: 6, end: 21 });
  assert.deepEqual(visibleWindow(2900, 100), { start: 92, end: 100 });
});

test('cards follow the selection, keeping edits and order', () => {
  let r = followSelection([], ['M1', 'M2'], ['甲', '乙']);
  assert.equal(r.added, true);
  assert.deepEqual(r.cards[0], { material: 'M1', label: '', customers: [{ customer: '甲', target: 0 }, { customer: '乙', target: 0 }] });
  r.cards[1].label = '冲量';
  r = followSelection(r.cards, ['M2', 'M3'], []);
  assert.deepEqual(r.cards.map((c) => [c.material, c.label, c.customers.length]), [['M2', '冲量', 2], ['M3', '', 0]]);
  assert.equal(followSelection(r.cards, ['M2'], []).added, false);
});

test('save payload: trimmed names, customers with a name, targets as numbers', () => {
  const cards = [{ material: 'M', label: ' 标签 ', customers: [{ customer: '甲', target: '2.5' }, { customer: '', target: 3 }, { customer: '乙', target: '' }] }];
  assert.deepEqual(savePayload({ name: '  ', period: '2025-10', cards }), {
    name: '新品任务', period: '2025-10',
    items: [{ material: 'M', label: '标签', customers: [{ customer: '甲', target: 2.5 }, { customer: '乙', target: 0 }] }],
  });
  assert.equal(savePayload({ id: 7, name: '组', period: 'p', cards: [] }).id, 7);
  assert.deepEqual(cardsOfGroup({ items: [{ material: 'M', customers: [{ customer: '甲', target: null }] }] }),
    [{ material: 'M', label: '', customers: [{ customer: '甲', target: 0 }] }]);
});

test('times and achieved quantities', () => {
  assert.equal(shortTime('2025-05-03 14:30:12'), '05-03 14:30');
  assert.equal(shortTime('2025/05/03T14:30:12'), '05/03T14:30');
  assert.equal(shortTime(undefined), '');
  assert.equal(clockTime(new Date(2025, 0, 1, 7, 5)), '07:05');
  const q = achievedByPair([
    { period: '2025-10', customer: '甲', materialName: 'M', qtyEA: 3, netRevenue: 20000 },
    { period: '2025-10', customer: '甲', materialName: 'M', qtyEA: 'x', netRevenue: 4500 },
    { period: '2025-09', customer: '甲', materialName: 'M', qtyEA: 9, netRevenue: 1 },
  ], '2025-10');
  assert.deepEqual([...q], [['甲|M', { qty: 3, revenue: 24500, wan: 2.45 }]]);
});

test('card rate: revenue in 10,000 yuan over the target (in 10,000 yuan), three levels, 0.0% without a sale, none without a target', () => {
  // The quantity plays no part: 6690 pieces worth 2.448 万 against a target of 3 万 reach 81.6%.
  const sold = (wan) => ({ qty: 6690, revenue: wan * 10000, wan });
  const cases = [
    // achieved, target, text, level
    [sold(2.448), 3, '81.6%', 'mid'], [sold(12), 10, '120.0%', 'high'], [sold(10), '10', '100.0%', 'high'],
    [sold(4.9), 10, '49.0%', 'low'], [sold(0), 10, '0.0%', 'low'],
    // a task without sales reads 0.0%, as the weekly report gives it
    [undefined, 10, '0.0%', 'low'], [sold(7), 0, '—', ''], [sold(7), '', '—', ''], [undefined, 0, '—', ''],
    // rounded once, half up: 14.55% reads 14.6%, not toFixed's 14.5%
    [sold(1.455), 10, '14.6%', 'low'],
  ];
  for (const [a, t, text, level] of cases) assert.deepEqual({ ...targetRate(a, t), title: undefined }, { text, level, title: undefined }, `${a?.wan}/${t}`);
  assert.equal(targetRate(sold(2.448), 3).title, '不含税收入 2.45 万元');
  assert.equal(targetRate(undefined, 3).title, '不含税收入 0.00 万元');
});

test('import: header roles in their order of tests', () => {
  const cases = [
    ['产品名称', 'material'], ['经销商', 'customer'], ['客户名称', 'customer'], ['任务名', 'label'],
    ['目标', 'target'], ['任务量', 'target'], ['销量(EA)', 'target'], ['备注', 'label'], ['', 'ignore'], ['日期', 'ignore'], [null, 'ignore'],
  ];
  for (const [h, role] of cases) assert.equal(headerRole(h), role, String(h));
  assert.deepEqual(readTable([]), { error: '表格为空或缺少表头' });
  assert.deepEqual(readTable([[]]), { error: '表格为空或缺少表头' });
});

test('import: preview, duplicates, summary and the imported items', () => {
  const table = readTable([
    ['物料', '客户', '目标', '备注'],
    ['M', 'A', 5, '主推'],
    ['M', 'B', 'x', ''],
    ['', '', 1, ''],
    ['M', 'A', 2, '二推'],
    ['N', '', 4, ''],
    ['A', 'M', 1, ''],
    ['N', '', 3, ''],
  ]);
  // Material by customer is the layout: only the same material for the same customer
  // again is a repeat (texts that would join alike stay apart).
  const rows = previewRows(table.data, table.roles);
  assert.deepEqual(rows.map((r) => [r.material, r.customer, r.target, r.duplicate]),
    [['M', 'A', 5, false], ['M', 'B', 0, false], ['M', 'A', 2, true], ['N', '', 4, false], ['A', 'M', 1, false], ['N', '', 3, true]]);
  assert.deepEqual(rows.map((r) => checkText(r, ['A'])), ['✓', '未匹配', '✓ 重复物料', '缺客户', '未匹配', '缺客户 重复物料']);
  assert.equal(previewSummary(rows.slice(0, 4)), '4 行 → 2 个物料 · 3 行带客户');
  assert.deepEqual(importItems(rows.slice(0, 4)), [{ material: 'M', label: '主推', customers: [
    { customer: 'A', target: 5 }, { customer: 'B', target: 0 }, { customer: 'A', target: 2 }] }]);
  assert.equal(importName(new Date(2026, 2, 5)), '导入任务 03/05');

  // A large table is read in one pass.
  const big = [['物料', '客户', '目标'], ...Array.from({ length: 10000 }, (_, i) => [`M${i % 50}`, `C${i}`, i])];
  const t = readTable(big);
  assert.equal(importItems(previewRows(t.data, t.roles)).length, 50);
});

test('an edit during a running save is saved by one more save', async () => {
  let stored = null;
  let value = 1;
  const calls = [];
  const save = serialSaver(async () => {
    const sent = value;
    calls.push(sent);
    await new Promise((r) => setTimeout(r, 20));
    stored = sent;
  });
  const first = save();
  value = 2;
  const second = save(); // arrives while the first runs
  value = 3;
  save();
  await Promise.all([first, second]);
  assert.deepEqual(calls, [1, 3], 'one more save, with the newest edit');
  assert.equal(stored, 3);
});
