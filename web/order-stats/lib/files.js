// The web view's file pickers, downloads and clipboard, with the fallbacks a web view
// without pickers needs (the desktop window saves downloads into the Downloads folder).
import { failureText } from '../../src/lib/failure.js';
import { loadSheets } from './sheets.js';
import { cleanName } from '../../src/lib/table.js';

const XLSX_TYPE = 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet';

const isAbort = (e) => e && (e.name === 'AbortError' || e.name === 'NotAllowedError');

// A hidden file input for web views without the open picker; resolves null on cancel.
function pickWithInput(accept) {
  return new Promise((resolve) => {
    const input = document.createElement('input');
    input.type = 'file';
    input.accept = accept;
    input.style.display = 'none';
    document.body.appendChild(input);
    let settled = false;
    const done = (file) => {
      if (settled) return;
      settled = true;
      input.remove();
      resolve(file);
    };
    input.addEventListener('change', () => done(input.files && input.files[0] ? input.files[0] : null));
    input.addEventListener('cancel', () => done(null));
    input.click();
  });
}

// Lets the user choose one workbook and reads it. Resolves null when cancelled;
// throws when the file cannot be read or parsed.
export async function pickExcelFile() {
  let file = null;
  let handle = null;
  if (typeof window.showOpenFilePicker === 'function') {
    try {
      const [h] = await window.showOpenFilePicker({
        multiple: false,
        types: [
          {
            description: 'Excel 表格',
            accept: {
              [XLSX_TYPE]: ['.xlsx'],
              'application/vnd.ms-excel': ['.xls'],
              'text/csv': ['.csv'],
            },
          },
        ],
      });
      handle = h;
      file = await h.getFile();
    } catch (e) {
      if (isAbort(e)) return null;
      throw e;
    }
  } else {
    file = await pickWithInput('.xlsx,.xls,.csv');
    if (!file) return null;
  }
  const bytes = new Uint8Array(await file.arrayBuffer());
  const { readWorkbook } = await loadSheets();
  const workbook = readWorkbook(bytes, file.name);
  if (!workbook.SheetNames.length) throw new Error('表格中没有工作表');
  return { workbook, handle, fileName: file.name };
}

// The user chooses a workbook for a panel: its first sheet's layout comes with it. A file
// that cannot be read is alerted; null means nothing was chosen or it failed.
export async function chooseWorkbook() {
  let chosen;
  try {
    chosen = await pickExcelFile();
  } catch (e) {
    window.alert(`选择/读取文件失败：${e && e.message ? e.message : e}`);
    return null;
  }
  if (!chosen) return null;
  const { layoutOf, sheetGrid } = await loadSheets();
  const sheetName = chosen.workbook.SheetNames[0];
  return { ...chosen, sheetName, layout: layoutOf(sheetGrid(chosen.workbook.Sheets[sheetName])) };
}

export function downloadBytes(bytes, fileName, type) {
  const url = URL.createObjectURL(new Blob([bytes], { type }));
  const a = document.createElement('a');
  a.href = url;
  // A name typed or read into it never carries controls that turn the text around.
  a.download = cleanName(fileName);
  a.style.display = 'none';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

export const downloadText = (content, fileName) => downloadBytes(new TextEncoder().encode(content), fileName, 'text/csv;charset=utf-8');

// Saves a workbook, always as .xlsx. Only a workbook chosen from an .xlsx file is written
// back through its handle, so a chosen .xls or .csv is never overwritten with .xlsx bytes.
// Resolves "saved", "download", or null when the user cancelled; throws on a failed write.
export async function saveWorkbook({ workbook, handle, fileName }) {
  const { workbookBytes, xlsxFileName, isXlsxName } = await loadSheets();
  const bytes = workbookBytes(workbook);
  const name = xlsxFileName(fileName);
  const write = async (h) => {
    const w = await h.createWritable();
    try {
      await w.write(bytes);
      await w.close();
    } catch (e) {
      try {
        await w.abort();
      } catch {
        // the write already failed; that failure is the one to report
      }
      throw e;
    }
  };
  try {
    if (handle && typeof handle.createWritable === 'function' && isXlsxName(fileName)) {
      await write(handle);
      return 'saved';
    }
    if (typeof window.showSaveFilePicker === 'function') {
      const h = await window.showSaveFilePicker({
        suggestedName: name,
        types: [{ description: 'Excel 表格', accept: { [XLSX_TYPE]: ['.xlsx'] } }],
      });
      await write(h);
      return 'saved';
    }
  } catch (e) {
    if (isAbort(e)) return null;
    throw e;
  }
  downloadBytes(bytes, name, XLSX_TYPE);
  return 'download';
}

// Copies text: the asynchronous clipboard first, then a hidden text area with the
// browser's copy command. Resolves "clipboard", "fallback" or "failed".
export async function copyText(text) {
  try {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      await navigator.clipboard.writeText(text);
      return 'clipboard';
    }
  } catch {
    // refused: try the copy command below
  }
  const ta = document.createElement('textarea');
  ta.value = text;
  ta.setAttribute('readonly', '');
  ta.style.position = 'fixed';
  ta.style.opacity = '0';
  document.body.appendChild(ta);
  ta.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } catch {
    ok = false;
  }
  ta.remove();
  return ok ? 'fallback' : 'failed';
}

// Reads the clipboard for the paste button; the toast text for each outcome.
export async function pasteText() {
  if (!navigator.clipboard || typeof navigator.clipboard.readText !== 'function') {
    return { text: null, message: '当前浏览器不支持剪贴板读取，请直接 Ctrl+V 粘贴' };
  }
  try {
    const text = await navigator.clipboard.readText();
    if (!text) return { text: null, message: '剪贴板为空' };
    return { text, message: `已粘贴 ${text.length} 个字符` };
  } catch (e) {
    return { text: null, message: `无法读取剪贴板（${e && e.message ? e.message : e}），请直接 Ctrl+V 粘贴` };
  }
}

// Saves a workbook an order was just written into. Answers the end of the success message
// ("，已保存到原文件" or the download's), or null when the user cancelled or the save failed;
// a failure is alerted here.
export async function saveWrittenWorkbook(book) {
  let how;
  try {
    how = await saveWorkbook(book);
  } catch (e) {
    window.alert(`保存失败：${failureText(e, '未知错误')}`);
    return null;
  }
  if (!how) return null;
  return how === 'saved' ? '，已保存到原文件' : '，已下载文件（请覆盖原文件）';
}
