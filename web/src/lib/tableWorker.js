// Reads a chosen table file away from the page's main thread: a large or odd workbook may
// take the spreadsheet library seconds, and the page keeps answering meanwhile. The rows go
// back in slices (each a short task for the page to take in), then the end; any failure as
// a Chinese sentence. The imports' own reading of the rows (the credentials' records, the
// product series' items) runs here too: for a large sheet it is itself a long task.
import * as XLSX from '@e965/xlsx';
import { readFailureText, readTableBytes, rowSlices } from './table.js';
import { readImportFile, readImportRows } from './credentials.js';
import { itemsFromRows } from './productSeries.js';

// Each answers rows, or an object whose `rows` go in slices and whose rest comes at the end.
const readers = {
  credentialRecords: (X, name, bytes) => readImportRows(readImportFile(X, name, bytes)),
  seriesItems: (X, name, bytes) => itemsFromRows(readTableBytes(X, name, bytes)),
};

self.onmessage = ({ data }) => {
  try {
    const read = readers[data.kind];
    if (!read) throw new Error(`未知的读取方式：${data.kind}`);
    const got = read(XLSX, data.name, data.bytes);
    const rows = Array.isArray(got) ? got : got.rows;
    for (const slice of rowSlices(rows)) self.postMessage({ slice });
    self.postMessage(Array.isArray(got) ? { ok: true } : { ok: true, rest: { ...got, rows: undefined } });
  } catch (e) {
    self.postMessage({ ok: false, message: readFailureText(e) });
  }
};
