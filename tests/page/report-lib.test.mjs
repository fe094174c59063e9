// The report editor's handling of sheets, custom fields, cell texts and export messages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  workingCopy, reportArgs, sheetName, newSheet, duplicateSheet, toggleColumn, customFieldKind,
  customFieldProblem, customFieldFromReply, removeCustomField, cellText, exportMessage, previewLines,
} from '../../web/src/lib/report.js';

const fields = [
  { key: 'customer', source: 'customer', defaultOn: true },
  { key: 'rate', source: 'customer', defaultOn: false },
  { key: 'material', source: 'newproduct', defaultOn: true },
  { key: 'qty', source: 'newproduct', defaultOn: 1 },
];

test('the working copy never shares objects and always has sheets', () => {
  const stored = { sheets: [{ id: 's1', columns: ['a'] }] };
  const w = workingCopy(stored);
  w.sheets[0].columns.push('b');
  assert.deepEqual(stored.sheets[0].columns, ['a']);
  assert.deepEqual(workingCopy(undefined), { sheets: [] });
  assert.deepEqual(workingCopy({ sheets: [] }), { sheets: [] });
});

test('request arguments follow the plugin choice', () => {
  const cfg = { sheets: [] };
  assert.deepEqual(reportArgs('2025-10', 'p1', cfg), { period: '2025-10', pluginId: 'p1' });
  assert.deepEqual(reportArgs('2025-10', '', cfg), { period: '2025-10', config: cfg });
  assert.deepEqual(reportArgs('', '', undefined), { period: '' });
});

test('new sheets: source, name numbering, default columns', () => {
  let sheets = [];
  const first = newSheet(sheets, fields, 1);
  assert.deepEqual(first, { id: 's_1', name: '客户达成', source: 'customer', columns: ['customer'], customFields: [] });
  sheets = [first];
  const names = [];
  for (let i = 2; i <= 4; i++) {
    const s = newSheet(sheets, fields, i);
    assert.equal(s.source, 'newproduct');
    assert.deepEqual(s.columns, ['material', 'qty']);
    names.push(s.name);
    sheets.push(s);
  }
  assert.deepEqual(names, ['新品任务', '新品任务2', '新品任务3']);
  assert.equal(sheetName([{ name: '客户达成' }, { name: '客户达成3' }], 'customer'), '客户达成2');
  const copy = duplicateSheet(first, 9);
  assert.deepEqual([copy.id, copy.name, copy.columns], ['s_9', '客户达成（副本）', ['customer']]);
  copy.columns.push('x');
  assert.deepEqual(first.columns, ['customer']);
});

test('columns toggle at the end; removing a custom field drops its column', () => {
  assert.deepEqual(toggleColumn(['a'], 'b', true), ['a', 'b']);
  assert.deepEqual(toggleColumn(['a', 'b'], 'b', true), ['a', 'b']);
  assert.deepEqual(toggleColumn(['a', 'b'], 'a', false), ['b']);
  const sheet = { columns: ['a', 'cf_1'], customFields: [{ key: 'cf_1' }, { key: 'cf_2' }] };
  assert.deepEqual(removeCustomField(sheet, 'cf_1'), { columns: ['a'], customFields: [{ key: 'cf_2' }] });
});

test('custom fields: form checks, kinds and the parse reply', () => {
  assert.equal(customFieldProblem({ name: ' ', formulaText: 'x' }), '请填写字段名称');
  assert.equal(customFieldProblem({ name: 'n', formulaText: '' }), '请填写公式描述');
  assert.equal(customFieldProblem({ name: 'n', formulaText: 'x' }), '');
  const kinds = [['实际达成除以任务', 'num'], ['达成率', 'pct'], ['新品占比', 'pct'], ['销量合计', 'int'], ['客户个数', 'int']];
  for (const [t, k] of kinds) assert.equal(customFieldKind(t), k, t);

  const form = { name: ' 达成倍数 ', formulaText: ' 实际达成除以任务 ', note: '' };
  assert.deepEqual(customFieldFromReply(form, { ok: true, result: { expr: 'actual / task' } }, 5), {
    field: { key: 'cf_5', name: '达成倍数', formulaText: '实际达成除以任务', note: '', expr: 'actual / task', kind: 'num' },
  });
  const failures = [
    [{ ok: true, result: { expr: '', error: '无法识别「毛利」' } }, '无法识别「毛利」'],
    [{ ok: false, error: 'bad source' }, 'bad source'],
    [{ ok: true, result: {} }, '公式解析失败，请调整描述'],
    [null, '公式解析失败，请调整描述'],
  ];
  for (const [reply, hint] of failures) assert.deepEqual(customFieldFromReply(form, reply), { error: hint });
});

test('cell texts by kind', () => {
  const cases = [
    [null, 'num', '—'], ['', 'pct', '—'], ['—', 'int', '—'], [undefined, 'text', '—'],
    [0.4567, 'pct', '45.7%'], [1234567.8, 'int', '1,234,568'], [1234.5, 'num', '1,234.50'],
    [0, 'num', '0.00'], ['东区', 'text', '东区'], [3, 'other', '3'],
    // a figure the report could not give says why, in any column
    ['抓取失败', 'num', '抓取失败'], ['12.30（缺 1 家）', 'num', '12.30（缺 1 家）'], ['抓取失败', 'int', '抓取失败'], ['1234.5', 'num', '1,234.50'],
  ];
  for (const [v, kind, want] of cases) assert.equal(cellText(v, kind), want, `${v} ${kind}`);
  // a rate is rounded once (the report gives it to a tenth of a percent); change rates
  // carry their sign, as every view and the workbook show them
  const rates = [[0.146, 'mom', '+14.6%'], [0.1455, 'yoy', '+14.6%'], [-0.043, 'mom', '-4.3%'], [0, 'yoy', '+0.0%'], [0.146, 'rate', '14.6%']];
  for (const [v, key, want] of rates) assert.equal(cellText(v, 'pct', key), want, `${v} ${key}`);
});

test('export messages', () => {
  assert.equal(exportMessage({ ok: true, path: '/d/周报.xlsx', reachCount: 3, groupCount: 2 }),
    '✅ 每日周报已导出：/d/周报.xlsx\n（客户 3 家 · 新品任务组 2 个）');
  // a plugin's sheet counts its own rows, not customers
  assert.equal(exportMessage({ ok: true, path: '/d/周报.xlsx', plugin: true, rowCount: 4, alt: true }),
    '✅ 每日周报已导出：/d/周报.xlsx\n（插件结果 4 行；原文件被占用，已自动另存）');
  assert.equal(exportMessage({ ok: true, path: 'p', alt: true }), '✅ 每日周报已导出：p\n（客户 0 家 · 新品任务组 0 个；原文件被占用，已自动另存）');
  assert.equal(exportMessage({ ok: false, canceled: true }), null);
  assert.equal(exportMessage({ ok: false, error: 'disk full' }), '导出失败：disk full');
  assert.equal(exportMessage(undefined), '导出失败：未知错误');
});

test('preview lines: rows by column kind, subtotals after rows, the total last', () => {
  const columns = [
    { key: 'region', name: '区域', kind: 'text' },
    { key: 'dealer', name: '经销商', kind: 'text' },
    { key: 'actual', name: '实际', kind: 'num' },
    { key: 'rate', name: '达成率', kind: 'pct' },
  ];
  const sheet = {
    columns,
    rows: [{ region: '东区', dealer: '甲', actual: 1234.5, rate: 0.5 }, { region: '东区', dealer: '乙', actual: null, rate: '—' }],
    subtotalRows: [{ groupName: '东区', region: 'x', dealer: 'y', actual: 1234.5, rate: 0.5 }, { actual: 1 }],
    totalRow: { region: 'ignored', dealer: 3, actual: 1234.5, rate: 0.25 },
    emptyText: 'never shown',
  };
  const texts = previewLines(sheet).map((l) => [l.type, ...l.cells.map((c) => c.text)]);
  assert.deepEqual(texts, [
    ['row', '东区', '甲', '1,234.50', '50.0%'],
    ['row', '东区', '乙', '—', '—'],
    ['subtotal', '东区', '小计', '1,234.50', '50.0%'],
    ['subtotal', '', '小计', '1.00', '—'],
    ['total', '合计', '—', '1,234.50', '25.0%'],
  ]);
  assert.deepEqual(previewLines(sheet)[0].cells.map((c) => c.left), [true, true, false, false]);
  // A present total that is not an object still gives its line; no rows give no lines.
  assert.deepEqual(previewLines({ columns, rows: [], totalRow: null }).map((l) => l.cells.map((c) => c.text)),
    [['合计', '—', '—', '—']]);
  assert.deepEqual(previewLines({ columns, emptyText: '无' }), []);
  // The total's label stands where the workbook writes it: in the first text column.
  const numberFirst = [{ key: 'actual', kind: 'num' }, { key: 'region', kind: 'text' }, { key: 'n', kind: 'int' }];
  assert.deepEqual(previewLines({ columns: numberFirst, rows: [], totalRow: { actual: 12.5, region: 'x', n: 3 } })
    .map((l) => l.cells.map((c) => c.text)), [['12.50', '合计', '3']]);
  assert.deepEqual(previewLines({ columns: [{ key: 'n', kind: 'int' }], rows: [], totalRow: { n: 3 } })
    .map((l) => l.cells.map((c) => c.text)), [['3']]);
  assert.deepEqual(previewLines(undefined), []);
});
