import { test } from 'node:test';
import assert from 'node:assert/strict';
import { failedByReason, loggedMonths, failedDealersQuestion } from '../../web/src/lib/fetchLog.js';

test("a month's failed dealers, by reason in the order met, leaving out the named ones", () => {
  const rows = [
    { period: '2026-06', customer: '甲', reason: '登录失败：HTTP 503' },
    { period: '2026-07', customer: '乙', reason: '报表导出请求失败 HTTP 500' },
    { period: '2026-07', customer: '丙', reason: '' },
    { period: '2026-07', customer: '丁', reason: '报表导出请求失败 HTTP 500' },
    { period: '2026-07', customer: '戊', reason: null },
    { period: '2026-07', customer: '己', reason: '登录失败：账号或密码错误' },
    null,
    { period: '2026-07', reason: 'x' },
  ];
  const cases = [
    ['2026-07', new Set(), [['报表导出请求失败 HTTP 500', ['乙', '丁']], ['抓取失败', ['丙', '戊']], ['登录失败：账号或密码错误', ['己']]]],
    ['2026-07', new Set(['乙', '己']), [['抓取失败', ['丙', '戊']], ['报表导出请求失败 HTTP 500', ['丁']]]],
    ['2026-06', new Set(), [['登录失败：HTTP 503', ['甲']]]],
    ['2026-08', new Set(), []],
  ];
  for (const [month, skip, want] of cases) assert.deepEqual([...failedByReason(rows, month, skip)], want, month);
  assert.deepEqual([...failedByReason(null, '2026-07')], []);
});

test('the months of an answer, none from a failed one; a question carries a copy of its months', () => {
  assert.deepEqual(loggedMonths({ ok: true, data: ['2025-07', '', 3, '2025-08'] }), ['2025-07', '2025-08']);
  for (const reply of [{ ok: false, error: '数据库操作失败（disk I/O error）' }, { ok: true, data: true }, null, undefined])
    assert.deepEqual(loggedMonths(reply), []);
  const months = ['2026-07'];
  const q = failedDealersQuestion(months);
  months.push('2026-08');
  assert.deepEqual(q, { need: 'failed', kind: 'sale', months: ['2026-07'] });
});
