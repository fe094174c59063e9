// The settings view's rules, run under node: role and server texts, health results,
// the fix summary, the nickname and password checks, and the update line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  checkNickname,
  checkPasswordChange,
  fixSummary,
  healthFromReply,
  initialUpdateLine,
  issueTag,
  periodsOf,
  roleText,
  serverText,
  updateLineFromCheck,
  updateLineFromEvent,
  updateLineFromState,
} from '../../web/src/lib/settings.js';
import { APP_VERSION } from '../../web/src/lib/version.js';
import { readFileSync } from 'node:fs';

test('role and server texts; the version is the program\'s own', () => {
  assert.deepEqual(['dealer', 'salesman', '', 'admin', undefined].map(roleText), ['经销商', '业务员', '未设置', '未设置', '未设置']);
  assert.equal(serverText('https://quorin.example.com'), 'quorin.example.com');
  assert.equal(serverText('http://127.0.0.1:8080'), '127.0.0.1:8080');
  const pkg = JSON.parse(readFileSync(new URL('../../web/package.json', import.meta.url)));
  const cmake = readFileSync(new URL('../../CMakeLists.txt', import.meta.url), 'utf8');
  assert.equal(APP_VERSION, pkg.version);
  assert.ok(cmake.includes(`VERSION ${APP_VERSION} `), 'the page and the program name the same version');
});

test('health: reply, refusal, tags, fix summary', () => {
  const issue = { key: 'region-missing', level: 'warn', canAutoFix: true };
  assert.deepEqual(healthFromReply({ ok: true, issues: [issue], fixable: 1 }), { issues: [issue], fixable: 1 });
  assert.deepEqual(healthFromReply({ ok: true }), { issues: [], fixable: 0 });
  const failed = healthFromReply({ ok: false, error: 'database is locked' });
  assert.deepEqual(failed, { issues: [{ key: 'err', title: '体检失败', level: 'error', detail: 'database is locked', count: 0, canAutoFix: false }], fixable: 0 });
  assert.equal(healthFromReply({ ok: false }).issues[0].detail, '未知错误');
  assert.deepEqual(
    [{ level: 'error', canAutoFix: true }, { level: 'warn', canAutoFix: true }, { level: 'warn', canAutoFix: false }].map((i) => issueTag(i).text),
    ['需处理', '可自动修复', '建议处理'],
  );
  // the list is named only while the check still finds something
  const cases = [
    [undefined, 0, '修复完成：无需修复。没有剩余问题。'],
    [{ regionMissing: 3, regionConflict: 0 }, 0, '修复完成：补齐区域 3 行。没有剩余问题。'],
    [{ regionMissing: 3, regionConflict: 2 }, 2, '修复完成：补齐区域 3 行；统一区域 2 行。剩余 2 项问题见下方列表。'],
    [{ regionMissing: 0, regionConflict: 0 }, 1, '修复完成：无需修复。剩余 1 项问题见下方列表。'],
  ];
  for (const [fixed, remaining, want] of cases) assert.equal(fixSummary(fixed, remaining), want);
});

test('nickname and password checks', () => {
  assert.equal(checkNickname(''), '昵称不能为空');
  assert.equal(checkNickname('\u3000 '), '昵称不能为空');
  assert.equal(checkNickname(' 小王 '), '');
  const cases = [
    [{ oldPassword: '', newPassword: 'abc12345', confirm: 'abc12345' }, '请输入当前密码'],
    [{ oldPassword: 'o', newPassword: 'abcdefgh', confirm: 'abcdefgh' }, '新密码需 8 位以上且含字母和数字'],
    [{ oldPassword: 'o', newPassword: 'abc1234', confirm: 'abc1234' }, '新密码需 8 位以上且含字母和数字'],
    [{ oldPassword: 'o', newPassword: '12345678', confirm: '12345678' }, '新密码需 8 位以上且含字母和数字'],
    [{ oldPassword: 'o', newPassword: 'abc12345', confirm: 'abc12346' }, '两次输入的新密码不一致'],
    [{ oldPassword: 'o', newPassword: 'abc12345', confirm: 'abc12345' }, ''],
    [{ oldPassword: 'o', newPassword: 'ab c 1 2x', confirm: 'ab c 1 2x' }, ''],
  ];
  for (const [form, want] of cases) assert.equal(checkPasswordChange(form), want, JSON.stringify(form));
});

test('update line: events, the saved state on opening, and the check reply', () => {
  const s0 = initialUpdateLine();
  const ev = (payload, state = s0) => updateLineFromEvent(state, payload, '0.2.28');
  assert.deepEqual(ev({ type: 'checking' }), { status: 'checking', line: '检查中…', percent: 0 });
  assert.equal(ev({ type: 'none', version: '0.2.28' }).line, '已是最新版本 v0.2.28');
  assert.equal(ev({ type: 'none' }).line, '已是最新版本 v0.2.28');
  assert.equal(ev({ type: 'none' }).status, 'updated');
  assert.deepEqual(ev({ type: 'check-error', message: 'feed 404' }), { status: 'error', line: '更新失败：feed 404', percent: 0 });
  assert.equal(ev({ type: 'error' }).line, '更新失败：未知错误');
  assert.deepEqual(ev({ type: 'downloading', version: '0.3.0', percent: 0 }), { status: 'downloading', line: '下载中… 0%', percent: 0 });
  const p45 = ev({ type: 'progress', version: '0.3.0', percent: 45 });
  assert.equal(p45.line, '下载中… 45%');
  assert.equal(ev({ type: 'progress' }, p45).line, '下载中… 45%', 'a progress without percent keeps the last one');
  assert.deepEqual(ev({ type: 'ready', version: '0.3.0' }), { status: 'downloaded', line: '下载完成，重启安装', percent: 100 });
  assert.equal(ev({ type: 'something' }, p45), p45);

  const st = (data) => updateLineFromState(s0, { ok: true, data });
  assert.equal(st({ state: 'idle' }), s0);
  assert.equal(st({ state: 'downloading', percent: 30 }).line, '下载中… 30%');
  assert.equal(st({ state: 'download-error', error: 'digest mismatch' }).line, '更新失败：digest mismatch');
  assert.equal(st({ state: 'ready' }).line, '下载完成，重启安装');
  assert.equal(updateLineFromState(s0, { ok: true, state: 'ready' }), s0, 'only data.state counts');

  const checking = { status: 'checking', line: '检查中…', percent: 0 };
  const chk = (reply) => updateLineFromCheck(checking, reply, '0.2.28');
  assert.equal(chk({ ok: false, error: 'Command update_check not found' }).line, '更新失败：Command update_check not found');
  assert.equal(chk({ ok: true, upToDate: true, current: '0.2.28', version: '0.2.28' }).line, '已是最新版本 v0.2.28');
  assert.equal(chk({ ok: true, skipped: true }), checking);
});

test('fetched periods from the data information', () => {
  assert.deepEqual(periodsOf({ periods: [{ period: '2025-08', time: 't' }, { period: '' }, '2025-09'] }), ['2025-08', '2025-09']);
  assert.deepEqual(periodsOf({}), []);
  assert.deepEqual(periodsOf(null), []);
});
