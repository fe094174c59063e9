// Reads a chosen table file away from the page's main thread: a large or odd workbook may
// take the spreadsheet library seconds, and the page keeps answering meanwhile.
import * as XLSX from '@e965/xlsx';
import { readTableBytes } from './table.js';
import { readImportFile } from './credentials.js';

const readers = { table: readTableBytes, credentials: readImportFile };

self.onmessage = ({ data }) => {
  try {
    const read = readers[data.kind];
    if (!read) throw new Error(`未知的读取方式：${data.kind}`);
    self.postMessage({ ok: true, rows: read(XLSX, data.name, data.bytes) });
  } catch (e) {
    self.postMessage({ ok: false, message: e && e.message ? e.message : String(e) });
  }
};
