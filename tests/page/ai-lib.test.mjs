// The AI view's rules: status reading, status bar and card texts, answers as messages,
// result cells, and the notices after package actions.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  answerMessage, cellOf, deviceText, downloadHint, engineStatusText, featuresText, folderInstallOutcome,
  hintAfterStatus, initialStatus, modelsText, pluginStatusText, questionToSend, sendsOnEnter, statusFromReply,
  taskLabel, tierLabel, ENGINE_HINT, MOCK_HINT, rowWindow, columnWidths, cellTitle, tableSummary, MAX_COLUMN,
} from '../../web/src/lib/ai.js';

const reply = (plugin, engine) => ({ ok: true, data: { plugin, engine } });

test('status: read from the reply, left alone on a failed call', () => {
  for (const bad of [null, { ok: false }, { ok: true }, { ok: true, data: 'x' }, 'text']) {
    assert.equal(statusFromReply(bad), null, JSON.stringify(bad));
  }
  const full = statusFromReply(reply(
    { installed: true, manifest: { id: 'ai-analysis', version: '1.0.0', models: ['a.gguf'] } },
    { available: true, mockMode: false, hardware: { tier: 'L', memGB: 32, hasGpu: false } },
  ));
  assert.deepEqual(full, {
    installed: true, manifest: { id: 'ai-analysis', version: '1.0.0', models: ['a.gguf'] }, version: '1.0.0',
    engineReady: true, mockMode: false, tier: 'L', memGB: 32, hasGpu: false,
  });
  assert.equal(hintAfterStatus(full), '');
  const bare = statusFromReply(reply({ installed: true, manifest: null }, { available: false, mockMode: true, hardware: {} }));
  assert.deepEqual(bare, { ...initialStatus(), installed: true, mockMode: true, memGB: 0 });
  // with the development answers on, the hint does not suggest turning them on
  assert.equal(hintAfterStatus(bare), MOCK_HINT);
  assert.equal(hintAfterStatus({ ...bare, mockMode: false }), ENGINE_HINT);
  assert.equal(statusFromReply(reply({ installed: 'yes' }, {})).installed, false);
});

test('status bar and package card texts', () => {
  const cases = [
    [{ installed: false, version: '' }, '未安装'],
    [{ installed: true, version: '' }, '已安装'],
    [{ installed: true, version: '1.2' }, '已安装 v1.2'],
  ];
  for (const [s, text] of cases) assert.equal(pluginStatusText(s), text);
  assert.equal(engineStatusText({ engineReady: true, mockMode: true }), '就绪');
  assert.equal(engineStatusText({ engineReady: false, mockMode: true }), '开发模式（模拟）');
  assert.equal(engineStatusText({ engineReady: false, mockMode: false }), '未就绪');
  assert.equal(deviceText({ tier: 'M', memGB: 8, hasGpu: false }), '标准模式（8GB 内存，无独立显卡）');
  assert.equal(deviceText({ tier: 'L', memGB: 0, hasGpu: true }), '高效模式（0GB 内存 + GPU）');
  assert.deepEqual(['S', 'M', 'L', 'XL'].map(tierLabel), ['轻量模式', '标准模式', '高效模式', 'XL']);
  assert.equal(modelsText({ models: ['a.gguf', 'b.gguf'] }), 'a.gguf、b.gguf');
  assert.equal(featuresText({ features: ['table-qa', 'market-analysis', 'chat', 'report', 'x-new'] }), '表格问答、市场分析、问答、报告、x-new');
  for (const m of [null, {}, { models: [], features: 'chat' }]) {
    assert.equal(modelsText(m), '—');
    assert.equal(featuresText(m), '—');
  }
  assert.deepEqual(['chat', 'table', 'market', 'report'].map(taskLabel), ['简单问答', '表格查询', '市场分析', '报告导出']);
});

test('sending: trimmed question, nothing while a question is under way, Enter without modifiers', () => {
  assert.equal(questionToSend('  第一行\n第二行 \n', false), '第一行\n第二行');
  assert.equal(questionToSend(' \u3000\n', false), '');
  assert.equal(questionToSend('问题', true), '');
  assert.equal(sendsOnEnter({ key: 'Enter' }), true);
  for (const mod of ['shiftKey', 'ctrlKey', 'altKey', 'metaKey', 'isComposing']) {
    assert.equal(sendsOnEnter({ key: 'Enter', [mod]: true }), false, mod);
  }
  assert.equal(sendsOnEnter({ key: 'a' }), false);
});

test('answers: summary, then answer, then the fallback; errors as text', () => {
  const table = answerMessage({
    ok: true, type: 'table',
    data: { summary: '查询完成：1 行结果。', answer: 'x', sql: 'SELECT 1', columns: ['a'], rows: [{ a: 1 }], mock: true },
  });
  assert.deepEqual(table, { role: 'ai', content: '查询完成：1 行结果。', sql: 'SELECT 1', columns: ['a'], rows: [{ a: 1 }], mock: true, error: false });
  assert.equal(answerMessage({ ok: true, data: { answer: '答' } }).content, '答');
  assert.equal(answerMessage({ ok: true, data: null }).content, '（无返回内容）');
  assert.equal(answerMessage({ ok: true }).rows.length, 0);
  assert.deepEqual(answerMessage({ ok: false, error: '推理超时' }), { role: 'ai', content: '推理超时', error: true });
  assert.deepEqual(answerMessage({ ok: false }), { role: 'ai', content: '调用失败', error: true });
  assert.deepEqual(answerMessage(undefined), { role: 'ai', content: '调用失败', error: true });
});

test('result cells', () => {
  const row = { n: 12, r: 3.14159, z: null, t: '华东区', e: '', neg: -0.5, o: { a: 1 } };
  const cases = [['n', '12'], ['r', '3.14'], ['z', '—'], ['t', '华东区'], ['e', '—'], ['missing', '—'], ['neg', '-0.50'], ['o', '{"a":1}']];
  for (const [key, text] of cases) assert.equal(cellOf(row, key), text, key);
  assert.equal(cellOf(null, 'a'), '—');
});

test('notices after package actions', () => {
  assert.deepEqual(downloadHint({ ok: true, manifest: { version: '1.0.0' } }), { ok: true, hint: '插件安装成功（v1.0.0）' });
  assert.deepEqual(downloadHint({ ok: true }), { ok: true, hint: '插件安装成功（v）' });
  assert.deepEqual(downloadHint({ ok: false, error: '未配置插件校验值' }), { ok: false, hint: '未配置插件校验值' });
  assert.deepEqual(downloadHint(null), { ok: false, hint: '下载失败' });
  assert.deepEqual(folderInstallOutcome({ ok: true, manifest: {} }), { refresh: true, hint: null });
  assert.deepEqual(folderInstallOutcome({ ok: false, canceled: true }), { refresh: false, hint: null });
  assert.deepEqual(folderInstallOutcome({ ok: false, error: '清单解析失败' }), { refresh: false, hint: '清单解析失败' });
  assert.deepEqual(folderInstallOutcome({ ok: false }), { refresh: false, hint: '安装失败' });
});

test('a long table draws only the rows near the view, the rest stood in for by their height', () => {
  const cases = [
    // scrollTop, view height, rows -> start, end, before, after (rows 28 px, 8 more each side)
    [0, 400, 5000, 0, 23, 0, (5000 - 23) * 28],
    [2500 * 28, 400, 5000, 2492, 2523, 2492 * 28, (5000 - 2523) * 28],
    [4999 * 28, 400, 5000, 4991, 5000, 4991 * 28, 0],
    [10 ** 9, 400, 5000, 5000, 5000, 5000 * 28, 0], // scrolled past the end by a shrinking answer
    [-50, 400, 3, 0, 3, 0, 0],
    [0, 0, 0, 0, 0, 0, 0],
  ];
  for (const [top, h, n, start, end, before, after] of cases) {
    assert.deepEqual(rowWindow(top, h, n), { start, end, before, after }, `${top}/${h}/${n}`);
  }
  // Every row is drawn by some scroll position, and the heights always add up to the whole.
  for (let top = 0; top <= 5000 * 28; top += 390) {
    const w = rowWindow(top, 400, 5000);
    assert.equal(w.before + (w.end - w.start) * 28 + w.after, 5000 * 28);
    assert.ok(w.start * 28 <= top && w.end * 28 >= Math.min(top + 400, 5000 * 28), `row at ${top} drawn`);
  }
});

test('table columns: wide enough for header and cells, capped, the cut text in a tooltip; the summary counts', () => {
  const rows = Array.from({ length: 5000 }, (_, r) => ({ a: r, 名称: r % 3 ? '甲' : '很长的客户名称'.repeat(10), x: 1.5 }));
  const [a, name, x] = columnWidths(['a', '名称', 'x'], rows);
  assert.ok(a >= 48 && a < 80, `a: ${a}`); // '4999' is the widest
  assert.equal(name, MAX_COLUMN, 'the long names are found among the rows sampled');
  assert.ok(x >= 48 && x < 80, `x: ${x}`);
  assert.equal(cellTitle('1.50', x), '');
  assert.equal(cellTitle(rows[0]['名称'], name), rows[0]['名称']);
  assert.equal(tableSummary(rows, ['a', '名称', 'x']), '共 5000 行 · 3 列');
});
