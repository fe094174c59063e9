// The blocking update overlay: a reducer over "update-event" payloads and the saved
// update state, and the card each phase shows.
import { failureText } from './failure.js';

import { text } from './text.js';

export const OVERLAY_PHASES = ['checking', 'downloading', 'progress', 'error', 'locked', 'ready'];

// The web site's download page, opened when an installer was blocked.
export const DOWNLOAD_PAGE_SUFFIX = '#download';

export function initialUpdateState() {
  return { phase: 'idle', version: '', percent: 0, message: '', folder: '', installError: '', busy: false, shown: false };
}

export function applyUpdateEvent(state, payload) {
  const p = payload && typeof payload === 'object' ? payload : {};
  const type = text(p.type);
  const next = { ...state };
  if (text(p.version) !== '') next.version = text(p.version);
  if (type === 'progress' && p.percent !== undefined && p.percent !== null) next.percent = Number(p.percent) || 0;
  if (type === 'error') next.message = text(p.message);
  if (type === 'locked') {
    // The service sends no such event today; when one comes it carries the same
    // members as the saved "locked" state.
    next.message = text(p.message);
    next.folder = text(p.dir);
  }
  next.phase = type;
  next.shown = OVERLAY_PHASES.includes(type);
  next.installError = '';
  return next;
}

// The reply of update_quit_install, shown at once: no event follows it, and in the window
// no reload would bring the saved state back. A missing installer turns the card into the
// locked one; one that could not be started keeps the ready card with the reason under
// it (the service's sentence of what failed), so the button can be pressed again once the
// cause is gone. A started installer changes nothing: the program ends by itself.
export function applyInstallReply(state, reply) {
  if (reply && typeof reply === 'object' && reply.ok === true) return { ...state, installError: '' };
  if (reply && typeof reply === 'object' && reply.locked === true) {
    return { ...state, phase: 'locked', message: text(reply.message), installError: '', shown: true };
  }
  return { ...state, installError: failureText(reply, '启动安装器失败'), shown: true };
}

// The reply of update_state at start: only a state that shows a card brings it back.
export function restoreUpdateState(state, reply) {
  const d = reply && typeof reply === 'object' ? reply.data : null;
  if (!d || typeof d !== 'object' || !OVERLAY_PHASES.includes(d.state)) return state;
  return {
    ...state,
    phase: d.state,
    version: text(d.version),
    percent: Number(d.percent) || 0,
    message: text(d.error),
    folder: d.state === 'locked' ? text(d.dir) : state.folder,
    shown: true,
  };
}

export const LOCKED_LINES = [
  '检测到安全软件（如腾讯电脑管家等）锁定了更新临时文件或删除了更新安装包，导致无法完成更新。',
  '相关文件夹：',
  null, // the folder, shown in code style
  '请按以下任一方式处理后重试：',
  '① 打开安全软件，将上面的文件夹加入「信任区 / 白名单」；',
  '② 重启电脑后软件会自动重试；',
  '③ 点击下方按钮打开官网，手动下载安装包安装。',
];

// What the card of the current phase shows; buttons are named by their action.
export function updateCard(state) {
  const v = state.version;
  switch (state.phase) {
    case 'checking':
      return { kind: 'checking', heading: '正在检查更新…', body: ['请稍候'], buttons: [] };
    case 'downloading':
    case 'progress':
      return {
        kind: 'download',
        heading: `发现新版本 v${v}`,
        body: ['更新正在下载，完成后必须重启安装才能继续使用'],
        percent: Math.max(0, Math.min(100, state.percent)),
        buttons: [],
      };
    case 'error':
      return {
        kind: 'error',
        heading: '更新下载失败',
        body: [`下载新版本 v${v} 时出错：${state.message}`, '请检查网络后重试，更新完成前无法继续使用'],
        buttons: [{ action: 'retry', label: '重试' }],
      };
    case 'locked':
      return {
        kind: 'locked',
        heading: '更新被安全软件拦截',
        body: LOCKED_LINES.map((l) => (l === null ? { code: state.folder } : l)),
        buttons: [
          { action: 'retry', label: '立即重试' },
          { action: 'open-site', label: '打开官网下载页' },
        ],
      };
    case 'ready':
      return {
        kind: 'ready',
        heading: '更新已就绪',
        body: [
          `新版本 v${v} 已下载完成，请重启安装。不更新将无法使用本软件。`,
          ...(state.installError ? [{ error: state.installError }] : []),
        ],
        buttons: [{ action: 'install', label: '立即重启安装' }],
      };
    default:
      return null;
  }
}
