// What the page says when the system could not open a link or the data folder: the same
// words whether the command's reply said it or the launcher failed after that reply.
import { failureText } from './failure.js';

export function linkFailureText(failure, url) {
  return `${failureText(failure, '无法打开链接')}\n请手动访问：${url}`;
}

// The launcher threw before it could answer.
export function linkErrorText(error, url) {
  return linkFailureText(`无法打开链接：${failureText(error, '未知错误')}`, url);
}

export function folderFailureText(failure) {
  return `打开文件夹失败：${failureText(failure, '未知错误')}`;
}

// The "launcher-failed" event: {command, target, error}; '' when there is nothing to say.
export function lateLauncherFailureText(payload) {
  const p = payload && typeof payload === 'object' ? payload : {};
  if (typeof p.error !== 'string' || !p.error) return '';
  if (p.command === 'app_open_external') return linkFailureText(p, typeof p.target === 'string' ? p.target : '');
  if (p.command === 'app_open_exports_folder') return folderFailureText(p);
  return p.error;
}
