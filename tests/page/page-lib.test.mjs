// The page's computations, run under node without a browser.
import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { compareVersions, shouldShowReleaseNotes, releaseNotesDelay } from '../../web/src/lib/version.js';
import { createShowGate, estimateSeconds, estimateText, progressPercent, progressLine, elapsedSeconds } from '../../web/src/lib/waiting.js';
import { isEntryMarked, pageTitle, isCustomerGroup, userDisplay, viewName, SIDEBAR_ENTRIES } from '../../web/src/lib/frame.js';
import { guardDecision } from '../../web/src/lib/guard.js';
import { lateLauncherFailureText } from '../../web/src/lib/launcher.js';
import { readChosenFile } from '../../web/src/lib/chosenFile.js';
import { applyInstallReply, applyUpdateEvent, initialUpdateState, restoreUpdateState, updateCard } from '../../web/src/lib/update.js';
import { createNotice, noticeText } from '../../web/src/lib/notice.js';
import { checkLogin, checkRegister, checkReset, isSignedInReply, isValidAccount, replyError, serverLabel } from '../../web/src/lib/login.js';
import { RELEASE_NOTES, latestDateLine } from '../../web/src/lib/releaseNotes.js';
import { failureText } from '../../web/src/lib/failure.js';
import { withoutLeadingIcon } from '../../web/src/lib/text.js';

test('version comparison', () => {
  const cases = [
    ['0.2.10', '0.2.9', 1],
    ['v0.2.10', '0.2.9', 1],
    ['0.2.10', 'V0.2.9', 1],
    ['0.2.9', 'v0.2.10', -1],
    ['0.2', '0.2.0', 0],
    ['0.2.x', '0.2.0', 0],
    ['0.2.3beta', '0.2.3', 0],
    ['1.0', '0.99.99', 1],
    ['', '0', 0],
  ];
  for (const [a, b, want] of cases) assert.equal(Math.sign(compareVersions(a, b)), want, `${a} vs ${b}`);
});

test('release notes open only for a reported version not shown before', () => {
  assert.equal(shouldShowReleaseNotes(null, ''), false, 'no version reported');
  assert.equal(shouldShowReleaseNotes(null, '0.2.28'), true);
  assert.equal(shouldShowReleaseNotes('0.2.27', '0.2.28'), true);
  assert.equal(shouldShowReleaseNotes('0.2.28', '0.2.28'), false);
  assert.equal(shouldShowReleaseNotes('0.2.30', '0.2.28'), false);
  assert.equal(releaseNotesDelay(true), 600);
  assert.equal(releaseNotesDelay(false), 500);
});

test('release notes: seven entries, newest first, with the section counts of each release', () => {
  const shape = RELEASE_NOTES.map((e) => [e.version, e.sections.map((s) => `${s.type}${s.items.length}`).join(' ')]);
  assert.deepEqual(shape, [
    ['0.2.27', '修复5 优化1'],
    ['0.2.26', '新增6 修复3'],
    ['0.2.25', '修复2'],
    ['0.2.24', '修复2 优化1'],
    ['0.2.23', '修复2 新增1'],
    ['0.2.21', '优化3 新增5 修复1'],
    ['0.2.20', '优化3 新增2 修复1'],
  ]);
});

test('waiting overlay estimates', () => {
  const cases = [
    // done, total, elapsed, seconds, text
    [0, 3, 0, 66, '约 1 分 6 秒'],
    [1, 3, 40, 80, '约 1 分 20 秒'],
    [0, 1, 0, 22, '约 22 秒'],
    [1, 2, 1, 5, '约 5 秒'],
    [3, 3, 100, 0, '即将完成…'],
    [5, 3, 100, 0, '即将完成…'],
    [0, 0, 0, 0, '即将完成…'],
    [2, 3, 0, 22, '约 22 秒'], // no start time known: the assumed pace
  ];
  for (const [done, total, elapsed, secs, text] of cases) {
    const s = estimateSeconds({ done, total, elapsed, perAccountSec: 22 });
    assert.equal(s, secs, `${done}/${total} after ${elapsed}s`);
    assert.equal(estimateText(s), text);
  }
  assert.equal(estimateSeconds({ done: 0, total: 0.3, perAccountSec: 1 }), 10, 'lower bound before the first account');
});

test('waiting overlay progress figures', () => {
  assert.equal(progressPercent(3, 3), 100);
  assert.equal(progressPercent(5, 3), 100);
  assert.equal(progressPercent(1, 8), 13, 'halves upwards');
  assert.equal(progressPercent(2, 0), 0);
  assert.equal(progressLine(5, 3), '已完成 3 / 3 个账号');
  assert.equal(progressLine(1, 4, '客户'), '已完成 1 / 4 个客户');
  assert.equal(elapsedSeconds(10_000, 0), 0, 'unknown start');
  assert.equal(elapsedSeconds(10_000, 7_500), 2.5);
});

test('waiting overlay shows at once and hides only minShowMs after the caller lets go', () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    const seen = [];
    const gate = createShowGate((v) => seen.push(v), globalThis);
    gate.set(false);
    assert.deepEqual(seen, [], 'nothing to hide');
    gate.set(true);
    assert.deepEqual(seen, [true]);
    gate.set(false);
    mock.timers.tick(399);
    gate.set(true); // back within 400 ms: it never hides
    mock.timers.tick(1000);
    assert.deepEqual(seen, [true]);
    gate.set(false);
    gate.set(false); // a second release does not push the hide further out
    mock.timers.tick(399);
    assert.deepEqual(seen, [true]);
    mock.timers.tick(1);
    assert.deepEqual(seen, [true, false]);
    gate.set(true);
    gate.set(false, 1000);
    mock.timers.tick(999);
    assert.deepEqual(seen, [true, false, true]);
    mock.timers.tick(1);
    assert.deepEqual(seen, [true, false, true, false]);
  } finally {
    mock.timers.reset();
  }
});

test('frame: marked sidebar entry, sub-tab group and title per path', () => {
  const marked = (p) => SIDEBAR_ENTRIES.filter((e) => isEntryMarked(e.path, p)).map((e) => e.path);
  const cases = [
    // path, marked entries, title, customer group
    ['/customers', ['/customers'], '客户数据', true],
    ['/credentials', ['/customers'], '客户数据', true],
    ['/product-series', ['/customers'], '客户数据', true],
    ['/customers/%E5%BC%A0%E4%B8%89', [], '客户数据', false],
    ['/plan', [], 'Quorin工作台', false],
    ['/analytics', ['/analytics'], '数据分析', false],
    ['/ai', ['/ai'], 'AI 分析', false],
    ['/order-stats', ['/order-stats'], '订单统计工作', false],
    ['/settings', ['/settings'], '设置', false],
    ['/plugins', ['/plugins'], '插件', false],
    ['/nowhere', [], 'Quorin工作台', false],
  ];
  for (const [p, m, title, group] of cases) {
    assert.deepEqual(marked(p), m, p);
    assert.equal(pageTitle(p), title, p);
    assert.equal(isCustomerGroup(p), group, p);
  }
});

test('a view\'s region is named by the view: a sub-tab by its label, a dealer\'s page by its dealer', () => {
  const cases = [
    ['/customers', '客户数据'],
    ['/credentials', '凭证管理'],
    ['/product-series', '产品系列'],
    ['/customers/%E5%BC%A0%E4%B8%89', '客户详情 张三'],
    ['/customers/%E5%BC%A0%25', '客户详情 张%'],
    // A name that does not decode is shown as it came, never thrown on.
    ['/customers/%E5%BC', '客户详情 %E5%BC'],
    ['/analytics', '数据分析'],
    ['/settings', '设置'],
    ['/nowhere', 'Quorin工作台'],
  ];
  for (const [p, want] of cases) assert.equal(viewName(p), want, p);
});

test('user box: nickname first, then account, else the defaults', () => {
  const cases = [
    [{ ok: true, data: { nickname: '小王', account: '13800138000' } }, { name: '小王', letter: '小' }],
    [{ ok: true, data: { nickname: '', account: '13800138000' } }, { name: '13800138000', letter: '1' }],
    [{ ok: true, data: { nickname: '𠮷野', account: 'x' } }, { name: '𠮷野', letter: '𠮷' }],
    [{ ok: true, data: null }, null],
    [{ ok: true, data: { nickname: 5 } }, null],
    [{ ok: false, data: { nickname: '小王' } }, null],
    [undefined, null],
  ];
  for (const [reply, want] of cases) assert.deepEqual(userDisplay(reply), want, JSON.stringify(reply));
});

test('guard admits only the public view unless signed in and not in dev mode', () => {
  const store = (items) => ({ getItem: (k) => (k in items ? items[k] : null) });
  const publicRoute = { meta: { public: true } };
  const closed = { meta: {} };
  const cases = [
    [publicRoute, {}, true],
    [closed, {}, '/login'],
    [closed, { 'mv-authed': '1' }, true],
    [closed, { 'mv-authed': 'true' }, '/login'],
    [closed, { 'mv-authed': '1', 'mv-dev-mode': '1' }, '/login'],
    [closed, { 'mv-authed': '1', 'mv-dev-mode': '0' }, true],
    [publicRoute, { 'mv-authed': '1', 'mv-dev-mode': '1' }, true],
  ];
  for (const [route, items, want] of cases) assert.equal(guardDecision(route, store(items)), want, JSON.stringify(items));
});

test('update overlay follows the event sequence', () => {
  let s = initialUpdateState();
  const steps = [
    [{ type: 'checking' }, { phase: 'checking', shown: true, version: '', percent: 0 }],
    [{ type: 'none', version: '0.2.28' }, { phase: 'none', shown: false, version: '0.2.28' }],
    [{ type: 'downloading', version: '0.3.0', percent: 40 }, { phase: 'downloading', shown: true, version: '0.3.0', percent: 0 }],
    [{ type: 'progress', version: '0.3.0', percent: 37 }, { percent: 37 }],
    [{ type: 'progress', version: '' }, { percent: 37, version: '0.3.0' }],
    [{ type: 'error', message: '连接超时' }, { phase: 'error', message: '连接超时', shown: true }],
    [{ type: 'error' }, { message: '' }],
    [{ type: 'check-error', message: 'x' }, { shown: false, message: '' }],
    [{ type: 'ready', version: '0.3.1' }, { phase: 'ready', shown: true, version: '0.3.1' }],
    [{ type: 'locked', message: '被拦截', dir: '/tmp/upd' }, { phase: 'locked', shown: true, folder: '/tmp/upd' }],
    [{ type: 'anything-else' }, { shown: false }],
  ];
  for (const [event, want] of steps) {
    s = applyUpdateEvent(s, event);
    for (const [k, v] of Object.entries(want)) assert.equal(s[k], v, `${JSON.stringify(event)} → ${k}`);
  }
});

test('update overlay restores a saved state at start', () => {
  const base = initialUpdateState();
  const restored = restoreUpdateState(base, { ok: true, data: { state: 'locked', version: '0.3.0', percent: 100, error: '安装包被安全软件删除或隔离', dir: '/data/updates' } });
  assert.deepEqual(
    { phase: restored.phase, version: restored.version, percent: restored.percent, message: restored.message, folder: restored.folder, shown: restored.shown },
    { phase: 'locked', version: '0.3.0', percent: 100, message: '安装包被安全软件删除或隔离', folder: '/data/updates', shown: true },
  );
  const downloading = restoreUpdateState(base, { ok: true, data: { state: 'downloading', version: '0.3.0', dir: '/x' } });
  assert.equal(downloading.folder, '', 'the folder is taken only for the locked state');
  assert.equal(downloading.percent, 0);
  for (const reply of [{ ok: true, data: { state: 'idle' } }, { ok: true, data: { state: 'download-error' } }, null, { ok: false }]) {
    assert.equal(restoreUpdateState(base, reply), base, JSON.stringify(reply));
  }
});

test('update cards', () => {
  const card = (over) => updateCard({ ...initialUpdateState(), ...over });
  assert.deepEqual(card({ phase: 'checking' }), { kind: 'checking', heading: '正在检查更新…', body: ['请稍候'], buttons: [] });
  const dl = card({ phase: 'progress', version: '0.3.0', percent: 42 });
  assert.equal(dl.heading, '发现新版本 v0.3.0');
  assert.equal(dl.percent, 42);
  assert.deepEqual(card({ phase: 'error', version: '0.3.0', message: '断网' }).body, [
    '下载新版本 v0.3.0 时出错：断网',
    '请检查网络后重试，更新完成前无法继续使用',
  ]);
  const locked = card({ phase: 'locked', folder: 'C:\\Users\\a\\updates' });
  assert.equal(locked.heading, '更新被安全软件拦截');
  assert.equal(locked.body.length, 7);
  assert.deepEqual(locked.body[2], { code: 'C:\\Users\\a\\updates' });
  assert.deepEqual(locked.buttons.map((b) => b.label), ['立即重试', '打开官网下载页']);
  assert.equal(card({ phase: 'ready', version: '0.3.1' }).body[0], '新版本 v0.3.1 已下载完成，请重启安装。不更新将无法使用本软件。');
  assert.equal(card({ phase: 'none' }), null);
});

test('the reply of the install button changes the ready card at once', () => {
  const ready = { ...initialUpdateState(), phase: 'ready', version: '0.3.1', shown: true };
  const BUSY = '启动安装器失败：安装包正被另一个程序占用（可能仍在写入或正被安全软件扫描），请稍后再试（系统信息：Text file busy (os error 26)）';
  const cases = [
    [{ ok: true }, { phase: 'ready', installError: '' }],
    [{ ok: false, locked: true, message: '安装包被安全软件删除或隔离' }, { phase: 'locked', message: '安装包被安全软件删除或隔离', installError: '' }],
    // the service says what failed, the system's text in parentheses: shown as it is
    [{ ok: false, error: BUSY }, { phase: 'ready', installError: BUSY }],
    [new Error('bridge gone'), { phase: 'ready', installError: 'bridge gone' }],
    [undefined, { phase: 'ready', installError: '启动安装器失败' }],
  ];
  for (const [reply, want] of cases) {
    const s = applyInstallReply(ready, reply);
    for (const [k, v] of Object.entries(want)) assert.equal(s[k], v, `${JSON.stringify(reply)} → ${k}`);
    assert.equal(s.shown, true);
  }
  const failed = applyInstallReply(ready, { ok: false, error: BUSY });
  assert.deepEqual(updateCard(failed).body.at(-1), { error: BUSY });
  assert.deepEqual(updateCard(failed).buttons.map((b) => b.label), ['立即重启安装']);
  // The next event of the update service starts from a clean card.
  assert.equal(applyUpdateEvent(failed, { type: 'ready', version: '0.3.2' }).installError, '');
});

test('a launcher that failed after its answer is said as an immediate failure would be', () => {
  const cases = [
    [{ command: 'app_open_external', target: 'https://a.test/', error: '无法打开链接：系统未能打开' }, '无法打开链接：系统未能打开\n请手动访问：https://a.test/'],
    [{ command: 'app_open_exports_folder', target: '/d', error: '无法打开数据目录（/d）：文件或文件夹不存在' }, '打开文件夹失败：无法打开数据目录（/d）：文件或文件夹不存在'],
    [{ command: 'other', error: 'x' }, 'x'],
    [{ command: 'app_open_external', error: '' }, ''],
    [null, ''],
  ];
  for (const [payload, want] of cases) assert.equal(lateLauncherFailureText(payload), want, JSON.stringify(payload));
});

test('a chosen file that cannot be read is named with a Chinese reason', async () => {
  const failing = (name, error) => ({ name, arrayBuffer: () => Promise.reject(error) });
  const dom = (kind, message) => Object.assign(new Error(message), { name: kind });
  const cases = [
    [failing('客户.csv', dom('NotFoundError', 'The object can not be found here.')), '文件不存在或已被移动：客户.csv'],
    [failing('客户.xlsx', dom('NotReadableError', 'The I/O read operation failed.')), '文件无法读取（被其他程序占用或没有读取权限）：客户.xlsx'],
    [failing('', dom('Error', 'odd')), '无法读取文件 所选文件：odd'],
  ];
  for (const [file, want] of cases) await assert.rejects(readChosenFile(file), (e) => e.message === want, want);
  const ok = { name: 'a.csv', arrayBuffer: async () => new Uint8Array([1, 2]).buffer };
  assert.deepEqual([...(await readChosenFile(ok))], [1, 2]);
});

test('new-data notice restarts its 4200 ms hide on every event', () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    const seen = [];
    const n = createNotice((s) => seen.push(s), globalThis);
    n.show({ message: '第一条', ts: 1 });
    mock.timers.tick(3000);
    n.show({ message: '第二条', ts: 2 });
    mock.timers.tick(4199);
    assert.deepEqual(seen.at(-1), { shown: true, text: '第二条' }, 'still shown 4199 ms after the second event');
    mock.timers.tick(1);
    assert.deepEqual(seen.at(-1), { shown: false, text: '第二条' });
    assert.equal(seen.filter((s) => !s.shown).length, 1, 'the first hide was cancelled');
  } finally {
    mock.timers.reset();
  }
  assert.equal(noticeText({ message: '' }), '新数据已经更新');
  assert.equal(noticeText({}), '新数据已经更新');
  assert.equal(noticeText(null), '新数据已经更新');
  assert.equal(noticeText({ message: '已抓取 3 个客户' }), '已抓取 3 个客户');
});

test('sign-in checks', () => {
  const accounts = [
    ['13800138000', true],
    ['19912345678', true],
    ['12800138000', false], // second digit 2
    ['1380013800', false],
    ['138001380001', false],
    ['velto', true],
    ['Velto', false],
    ['', false],
  ];
  for (const [a, ok] of accounts) assert.equal(isValidAccount(a), ok, a);

  const ok = '13800138000';
  const loginCases = [
    [{ account: '12800138000', password: '123456' }, '请输入正确的 11 位手机号'],
    [{ account: ok, password: '12345' }, '密码至少 6 位'],
    [{ account: ok, password: '123456' }, ''],
    [{ account: ok, password: ' 1234 ' }, ''], // passwords are not trimmed
  ];
  for (const [form, want] of loginCases) assert.equal(checkLogin(form), want, JSON.stringify(form));

  const long = 'a'.repeat(33);
  const regCases = [
    [{ account: 'x', password: 'short', confirm: 'other', agreed: false }, '请输入正确的 11 位手机号'],
    [{ account: ok, password: long, confirm: long, agreed: true }, '密码长度需为 6-32 位'],
    [{ account: ok, password: '12345', confirm: '12345', agreed: true }, '密码长度需为 6-32 位'],
    [{ account: ok, password: '123456', confirm: '1234567', agreed: false }, '两次输入的密码不一致'],
    [{ account: ok, password: '123456', confirm: '123456', agreed: false }, '请先同意用户协议与隐私政策'],
    [{ account: ok, password: 'a'.repeat(32), confirm: 'a'.repeat(32), agreed: true }, ''],
    [{ account: ok, password: '😀😀😀', confirm: '😀😀😀', agreed: true }, ''], // six UTF-16 units
  ];
  for (const [form, want] of regCases) assert.equal(checkRegister(form), want, JSON.stringify(form));

  assert.equal(checkReset({ account: ok, password: long, confirm: long }), '密码长度需为 6-32 位');
  assert.equal(checkReset({ account: ok, password: '123456', confirm: '654321' }), '两次输入的密码不一致');
  assert.equal(checkReset({ account: 'velto', password: '123456', confirm: '123456' }), '');
});

test('sign-in replies and server label', () => {
  assert.equal(isSignedInReply({ ok: true, data: { token: '13800138000' } }), true);
  assert.equal(isSignedInReply({ ok: true, data: { token: '' } }), false);
  assert.equal(isSignedInReply({ ok: true, data: {} }), false);
  assert.equal(isSignedInReply({ ok: false, data: { token: 'x' } }), false);
  assert.equal(replyError({ ok: false, error: '密码错误' }, 'fallback'), '密码错误');
  assert.equal(replyError({ ok: false, error: '' }, 'fallback'), 'fallback');
  assert.equal(replyError({ ok: false }, 'fallback'), 'fallback');
  assert.equal(serverLabel('https://quorin.morvanta.com'), 'quorin.morvanta.com');
  assert.equal(serverLabel('http://127.0.0.1:8080'), '127.0.0.1:8080');
  assert.equal(serverLabel('ftp://x'), 'ftp://x');
});

test('release notes: the newest entry says "本次更新" only for the version running', () => {
  const entry = { version: '0.2.27', date: '2026-09' };
  for (const [running, line] of [['0.2.27', '2026-09 · 本次更新'], ['v0.2.27', '2026-09 · 本次更新'], ['0.2.28', '2026-09'], ['', '2026-09']]) {
    assert.equal(latestDateLine(entry, running), line, running);
  }
});

test('the text of a failure, whatever shape the failure came in', () => {
  const cases = [
    ['a refusal reply', { ok: false, error: 'database is locked' }, 'database is locked'],
    ['an Error', new Error('socket closed'), 'socket closed'],
    ['an error-like object from another realm', { name: 'DataCloneError', message: 'could not be cloned' }, 'could not be cloned'],
    ['a rejection with a bare text, as the bridges send', '请求超时', '请求超时'],
    ['an Error without a message', new Error(''), '未知错误'],
    ['a reply with an empty error', { ok: false, error: '' }, '未知错误'],
    ['nothing at all', undefined, '未知错误'],
    ['an empty text', '', '未知错误'],
    ['a number', 404, '未知错误'],
  ];
  for (const [name, failure, text] of cases) assert.equal(failureText(failure, '未知错误'), text, name);
});

test('a title read as a name leaves out its leading icon, and only that', () => {
  const cases = [
    ['📋 复制表格预览', '复制表格预览'],
    ['🖼 透视分析图片', '透视分析图片'],
    ['📈 数据分析 · 加载中', '数据分析 · 加载中'],
    ['⚙️ 自定义', '自定义'],
    ['每日周报', '每日周报'],
    ['拉取所有月份数据？', '拉取所有月份数据？'],
    ['2026 年 ⚠ 数据', '2026 年 ⚠ 数据'],
    ['', ''],
  ];
  for (const [title, want] of cases) assert.equal(withoutLeadingIcon(title), want, title);
});
