// Reads a chosen table file away from the page's main thread: a large or odd workbook may
// take the spreadsheet library seconds, and the page keeps answering meanwhile. The rows go
// back in slices (each a short task for the page to take in), then the end; any failure as
// a Chinese sentence.
import * as XLSX from '@e965/xlsx';
import { readFailureText, readTableBytes, rowSlices } from './table.js';
import { readImportFile } from './credentials.js';

const readers = { table: readTableBytes, credentials: readImportFile };

self.onmessage = ({ data }) => {
  try {
    const read = readers[data.kind];
    if (!read) throw new Error(`未知的读取方式：${data.kind}`);
    const rows = read(XLSX, data.name, data.bytes);
    for (const slice of rowSlices(rows)) self.postMessage({ slice });
    self.postMessage({ ok: true });
  } catch (e) {
    self.postMessage({ ok: false, message: readFailureText(e) });
  }
};
