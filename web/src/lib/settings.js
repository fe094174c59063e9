// Rules of the settings view: role and server texts, the health results and the fix
// summary, the nickname and password checks, and the update line.

import { text } from './text.js';

export function roleText(role) {
  if (role === 'dealer') return '经销商';
  if (role === 'salesman') return '业务员';
  return '未设置';
}

export function serverText(server) {
  return text(server).replace(/^[A-Za-z][A-Za-z0-9+.-]*:\/\//, '');
}

export function healthFailure(detail) {
  return {
    issues: [{ key: 'err', title: '体检失败', level: 'error', detail, count: 0, canAutoFix: false }],
    fixable: 0,
  };
}

export function healthFromReply(reply) {
  if (reply && reply.ok === true) {
    return { issues: Array.isArray(reply.issues) ? reply.issues : [], fixable: Number(reply.fixable) || 0 };
  }
  return healthFailure(reply && reply.error ? text(reply.error) : '未知错误');
}

export function issueTag(issue) {
  if (issue.level === 'error') return { text: '需处理', tone: 'red' };
  if (issue.canAutoFix === true) return { text: '可自动修复', tone: 'green' };
  return { text: '建议处理', tone: 'amber' };
}

// The fix alert: what was fixed, and the issues left only when some are.
// `remaining`: how many issues the check still finds after the fix.
export function fixSummary(fixed, remaining = 0) {
  const f = fixed && typeof fixed === 'object' ? fixed : {};
  const parts = [];
  if (Number(f.regionMissing)) parts.push(`补齐区域 ${f.regionMissing} 行`);
  if (Number(f.regionConflict)) parts.push(`统一区域 ${f.regionConflict} 行`);
  const rest = remaining > 0 ? `剩余 ${remaining} 项问题见下方列表。` : '没有剩余问题。';
  return `修复完成：${parts.length ? parts.join('；') : '无需修复'}。${rest}`;
}

export function checkNickname(draft) {
  return text(draft).trim() === '' ? '昵称不能为空' : '';
}

const STRONG = /^(?=.*[A-Za-z])(?=.*\d).{8,}$/;

export function checkPasswordChange({ oldPassword, newPassword, confirm }) {
  if (!oldPassword) return '请输入当前密码';
  if (!STRONG.test(newPassword)) return '新密码需 8 位以上且含字母和数字';
  if (newPassword !== confirm) return '两次输入的新密码不一致';
  return '';
}

// ---- the update line --------------------------------------------------------------

export const STATUS_TEXT = {
  idle: '未检查',
  checking: '检查中…',
  available: '发现新版本',
  downloading: '下载中…',
  downloaded: '下载完成，重启安装',
  updated: '已是最新版本',
  error: '检查失败',
};

export function initialUpdateLine() {
  return { status: 'idle', line: '', percent: 0 };
}

const clampPercent = (p) => Math.max(0, Math.min(100, Math.round(Number(p) || 0)));

function failed(message) {
  return { status: 'error', line: `更新失败：${text(message) || '未知错误'}`, percent: 0 };
}

// One "update-event" while the view is open; `current` is the running version.
export function updateLineFromEvent(state, payload, current) {
  const p = payload && typeof payload === 'object' ? payload : {};
  switch (p.type) {
    case 'checking':
      return { ...state, status: 'checking', line: '检查中…' };
    case 'none':
      return { status: 'updated', line: `已是最新版本 v${text(p.version) || current}`, percent: 0 };
    case 'check-error':
    case 'error':
      return failed(p.message);
    case 'downloading':
    case 'progress': {
      const percent = p.percent === undefined || p.percent === null ? state.percent : clampPercent(p.percent);
      return { status: 'downloading', line: `下载中… ${percent}%`, percent };
    }
    case 'ready':
      return { status: 'downloaded', line: '下载完成，重启安装', percent: 100 };
    default:
      return state;
  }
}

// The saved state of update_state (under data) when the view opens.
export function updateLineFromState(state, reply) {
  const d = reply && reply.data && typeof reply.data === 'object' ? reply.data : null;
  if (!d) return state;
  switch (d.state) {
    case 'checking':
      return { ...state, status: 'checking', line: '检查中…' };
    case 'downloading':
      return { status: 'downloading', line: `下载中… ${clampPercent(d.percent)}%`, percent: clampPercent(d.percent) };
    case 'download-error':
    case 'locked':
      return failed(d.error);
    case 'ready':
      return { status: 'downloaded', line: '下载完成，重启安装', percent: 100 };
    default:
      return state;
  }
}

// The reply of update_check: a refusal shows its error; a feed with nothing newer says so.
export function updateLineFromCheck(state, reply, current) {
  if (!reply || typeof reply !== 'object') return state;
  if (reply.ok === false) return reply.error ? failed(reply.error) : state;
  if (reply.upToDate === true) return { status: 'updated', line: `已是最新版本 v${text(reply.version) || text(reply.current) || current}`, percent: 0 };
  if (reply.ready === true) return { status: 'downloaded', line: '下载完成，重启安装', percent: 100 };
  return state;
}

export function periodsOf(info) {
  const list = info && Array.isArray(info.periods) ? info.periods : [];
  return list.map((p) => (p && typeof p === 'object' ? text(p.period) : text(p))).filter((p) => p !== '');
}

// A path cut after each "/" so that a long path wraps between its folders, never inside
// a file name: "/a/b/fetch_status.json" -> ["/", "a/", "b/", "fetch_status.json"].
export function pathPieces(path) {
  return text(path).match(/[^/]*\/|[^/]+$/g) || [];
}
