// The product-series view's rules, run under node: label orders, the cascade, the
// grouped table, the majority category, the automatic match and the import.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  NO_CATEGORY,
  autoMatch,
  autoMatchPlan,
  cascadeOptions,
  compareImport,
  emptyText,
  filterEntries,
  filterSummary,
  groupTable,
  importDoneText,
  importPayload,
  itemsFromRows,
  jsonArrayItems,
  lineItems,
  majorityCategory,
  monthsText,
  selectCompare,
  suggestions,
  tableCompare,
  unmatchedOf,
} from '../../web/src/lib/productSeries.js';
import { parseCsv } from '../../web/src/lib/table.js';

const e = (id, material, series, l1) => ({ id, material, series, l1 });
const ENTRIES = [
  e(1, '鲜奶A', '鲜奶', '低温'),
  e(2, '酸奶B', '酸奶', '低温'),
  e(3, '酸奶C', '酸奶', '常温'),
  e(4, '酸奶D', '酸奶', '低温'),
  e(5, '无类', '奶粉', ''),
  e(6, '', '', '常温'),
];

test('orders: pinyin, "（" names last in the selects, only the placeholder last in the table', () => {
  assert.deepEqual(['低温', '（特殊）', '常温', '酸奶'].sort(selectCompare), ['常温', '低温', '酸奶', '（特殊）']);
  assert.deepEqual([NO_CATEGORY, '（特殊）', '常温', '低温'].sort(tableCompare(NO_CATEGORY)), ['（特殊）', '常温', '低温', NO_CATEGORY]);
});

test('cascade options and their counts follow the choice; placeholders filter their rows', () => {
  const all = cascadeOptions(ENTRIES);
  assert.deepEqual(all.categories, [{ key: '常温', count: 2 }, { key: '低温', count: 3 }, { key: NO_CATEGORY, count: 1 }]);
  const low = cascadeOptions(ENTRIES, { category: '低温' });
  assert.deepEqual(low.series, [{ key: '酸奶', count: 2 }, { key: '鲜奶', count: 1 }]);
  assert.deepEqual(cascadeOptions(ENTRIES, { category: '低温', series: '酸奶' }).materials.map((o) => o.key), ['酸奶B', '酸奶D']);
  const warm = cascadeOptions(ENTRIES, { category: '常温', series: '（未指定系列）' });
  assert.deepEqual(warm.materials, [{ key: '（无物料描述）', count: 1 }]);
  assert.deepEqual(filterEntries(ENTRIES, { category: '常温', series: '（未指定系列）', material: '（无物料描述）' }).map((x) => x.index), [5]);
});

test('filter: category key, series, material, and a search over material, series and category', () => {
  const idx = (f) => filterEntries(ENTRIES, f).map((x) => x.index);
  assert.deepEqual(idx({ category: '低温' }), [0, 1, 3]);
  assert.deepEqual(idx({ category: '低温', series: '酸奶', material: '酸奶D' }), [3]);
  assert.deepEqual(idx({ search: ' 未分类 ' }), [4]);
  assert.deepEqual(idx({ search: '酸奶' }), [1, 2, 3]);
  assert.equal(emptyText({ search: ' x ' }), '无匹配的物料');
  assert.equal(emptyText({ category: '低温' }), '当前筛选条件下暂无物料');
  assert.equal(emptyText({}), '模板为空，点击「＋ 添加物料」开始录入');
  assert.equal(filterSummary({}), '未启用筛选');
  const long = '一'.repeat(30);
  assert.equal(filterSummary({ category: '低温', series: '酸奶', material: long }), `当前筛选：分类：低温 → 品类：酸奶 → 物料：${'一'.repeat(24)}…`);
});

test('grouped table: spans, placeholder groups last, a series under two categories counts twice', () => {
  const { rows, counts } = groupTable(filterEntries(ENTRIES, {}));
  assert.deepEqual(
    rows.map((r) => [r.category, r.series, r.entry.id, r.categorySpan, r.seriesSpan]),
    [
      ['常温', '酸奶', 3, 2, 1],
      ['常温', '（未指定系列）', 6, 0, 1],
      ['低温', '酸奶', 2, 0, 2],
      ['低温', '酸奶', 4, 0, 0],
      ['低温', '鲜奶', 1, 0, 1],
      [NO_CATEGORY, '奶粉', 5, 1, 1],
    ].map(([c, s, id, cs, ss], i) => (i === 2 ? [c, s, id, 3, ss] : [c, s, id, cs, ss])),
  );
  assert.deepEqual(counts, { entries: 6, categories: 3, groups: 5 });
});

test('majority category and automatic match', () => {
  assert.equal(majorityCategory(ENTRIES, '酸奶'), '低温');
  assert.equal(majorityCategory([e(1, 'a', 'S', 'B'), e(2, 'b', 'S', 'A'), e(3, 'c', 'S', 'A'), e(4, 'd', 'S', 'B')], 'S'), 'B', 'a tie goes to the first met');
  assert.equal(majorityCategory(ENTRIES, '奶粉'), '');
  assert.equal(majorityCategory([e(1, 'a', 'S', NO_CATEGORY)], 'S'), '');
  assert.equal(majorityCategory(ENTRIES, ''), '');
  const series = ['鲜奶', '低温鲜奶', '酸奶'];
  assert.equal(autoMatch(' 低温鲜奶250ml ', ENTRIES, series), '低温鲜奶');
  assert.equal(autoMatch('鲜奶A', ENTRIES, series), '', 'already in the dictionary');
  assert.equal(autoMatch('奶酪', ENTRIES, series), '');
  assert.equal(autoMatch('酸奶鲜奶', ENTRIES, ['鲜奶', '酸奶']), '鲜奶', 'equal length: first in the list');
  assert.equal(autoMatch('x', ENTRIES, []), '');
  const plan = autoMatchPlan([{ materialName: '酸奶E' }, { materialName: '奶酪' }, { materialName: '鲜奶A' }], ENTRIES, series);
  assert.deepEqual(plan.pairs, [{ material: '酸奶E', series: '酸奶' }]);
  assert.deepEqual(plan.added, [{ material: '酸奶E', series: '酸奶', l1: '低温' }]);
});

test('small texts: months, suggestions, the unmatched reply in both shapes', () => {
  assert.equal(monthsText(['2025-01', '2025-02', '2025-03', '2025-04', '2025-05']), '2025-03, 2025-04, 2025-05 …');
  assert.equal(monthsText(['2025-01']), '2025-01');
  assert.deepEqual(suggestions(['低温鲜奶', '', NO_CATEGORY, '鲜奶'], ' 鲜奶 '), ['低温鲜奶', '鲜奶']);
  assert.equal(suggestions(Array.from({ length: 600 }, (_, i) => `s${i}`), '', { limit: 500 }).length, 500);
  assert.deepEqual(unmatchedOf({ unmatched: [1] }), [1]);
  assert.deepEqual(unmatchedOf([2]), [2]);
  assert.deepEqual(unmatchedOf({}), []);
});

test('import parsing: JSON keys with first non-empty fallback, the line rule, the CSV reader', () => {
  const json = JSON.stringify([{ materialName: 'A', productSeries: 'S', 产品分类: 'L' }, { material: '', 物料描述: 'B', series: 'T' }, 5]);
  assert.deepEqual(jsonArrayItems('data.json', json), [
    { material: 'A', series: 'S', l1: 'L' },
    { material: 'B', series: 'T', l1: '' },
    { material: '', series: '', l1: '' },
  ]);
  assert.equal(jsonArrayItems('x.json', '{"a":1}'), null);
  assert.equal(jsonArrayItems('x.txt', 'not json'), null);
  assert.deepEqual(lineItems('物料,系列\r\n"A, B",S\r\n ,X\nC\n'), [
    { material: 'A', series: 'B', l1: 'S' },
    { material: 'C', series: '', l1: '' },
  ]);
  assert.deepEqual(lineItems('物料,系列\n'), []);
  // A .csv file goes through the CSV reader: a quoted comma stays in its cell.
  assert.deepEqual(itemsFromRows(parseCsv('物料描述,产品系列,产品分类\n"A, B",S,L\n,x\n')), [{ material: 'A, B', series: 'S', l1: 'L' }]);
});

test('comparison and the lists each mode sends', () => {
  const entries = [e(1, 'A', 'S1', 'L1'), e(2, 'B', 'S2', 'L2'), e(3, 'C', 'S3', ''), e(4, 'D', 'S4', 'L4')];
  const items = [
    { material: 'A', series: 'S1', l1: '' },
    { material: 'B', series: 'S9', l1: '' },
    { material: 'C', series: '', l1: '' },
    { material: 'N', series: 'S5', l1: 'L5' },
    { material: 'N', series: 'S6', l1: '' },
  ];
  const diff = compareImport(entries, items);
  assert.deepEqual(
    [diff.existing, diff.imported, diff.added.length, diff.changed.length, diff.removed.map((r) => r.material), diff.unchanged.length],
    [4, 5, 2, 1, ['C', 'D'], 1],
  );
  assert.deepEqual(diff.changed, [{ material: 'B', from: 'S2', to: 'S9' }]);

  assert.deepEqual(importPayload(entries, items, 'update', false), {
    products: [
      { material: 'A', series: 'S1', l1: 'L1' },
      { material: 'B', series: 'S9', l1: 'L2' },
      { material: 'C', series: 'S3', l1: '' },
      { material: 'D', series: 'S4', l1: 'L4' },
      { material: 'N', series: 'S6', l1: 'L5' },
    ],
    deleteMissing: false,
  });
  // The delete option keeps C (named, if incompletely) and drops D.
  assert.deepEqual(importPayload(entries, items, 'update', true).products.map((p) => p.material), ['A', 'B', 'C', 'N']);
  assert.equal(importPayload(entries, items, 'update', true).deleteMissing, true);
  assert.deepEqual(importPayload(entries, items, 'overwrite', false), {
    products: [
      { material: 'A', series: 'S1', l1: '' },
      { material: 'B', series: 'S9', l1: '' },
      { material: 'N', series: 'S5', l1: 'L5' },
      { material: 'N', series: 'S6', l1: '' },
    ],
    deleteMissing: true,
  });
  assert.deepEqual(
    [importDoneText('overwrite', false), importDoneText('update', false), importDoneText('update', true)],
    ['导入成功（覆盖）', '导入成功（无变化）', '导入成功（无变化）'],
  );
  // ten new entries are 新增, not 更新; changed ones are 更新; removed ones only when deleted
  const ten = { added: Array(10).fill({}), changed: [], removed: [{}] };
  assert.equal(importDoneText('update', false, ten), '导入成功（新增 10 条）');
  assert.equal(importDoneText('update', true, { ...ten, changed: [{}, {}] }), '导入成功（新增 10 条，更新 2 条，删除 1 条）');
  assert.equal(importDoneText('overwrite', true, ten), '导入成功（覆盖，新增 10 条，删除 1 条）');
});
