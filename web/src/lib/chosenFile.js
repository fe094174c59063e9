// Reading a file the user chose in a file input. The browser's own reasons are English
// ("The object can not be found here."): a file that has gone since it was chosen, or
// that cannot be read, is said in Chinese with its name.
import { failureText } from './failure.js';

export function fileReadFailure(e, name) {
  const which = name || '所选文件';
  const kind = e && typeof e === 'object' ? e.name : '';
  if (kind === 'NotFoundError') return `文件不存在或已被移动：${which}`;
  if (kind === 'NotReadableError') return `文件无法读取（被其他程序占用或没有读取权限）：${which}`;
  return `无法读取文件 ${which}：${failureText(e, '未知错误')}`;
}

export async function readChosenFile(file) {
  try {
    return new Uint8Array(await file.arrayBuffer());
  } catch (e) {
    throw new Error(fileReadFailure(e, file && file.name));
  }
}
