// The user's order workbooks: finding their layout, the built-in and sample templates,
// and writing one store's quantities into a sheet. Pure functions over the spreadsheet
// library's workbook objects, so they run the same in the page and under node.
import * as XLSX from '@e965/xlsx';
// The library reads legacy .xls text and CSV in the workbook's code page only with these
// tables loaded; without them every read warns and such text comes out garbled.
import * as cptable from '@e965/xlsx/dist/cpexcel.full.mjs';
import { PRODUCTS, PRODUCT_INFO } from './vocabulary.js';

XLSX.set_cptable(cptable);

export const NOT_STORES = ['合计', '实际下单'];
const text = (v) => (v === undefined || v === null ? '' : String(v));
const trimmed = (v) => text(v).trim();

const OPTIONS = { cellDates: false, dense: false };

const startsWith = (bytes, sig) => sig.every((b, i) => bytes[i] === b);
// Workbook containers: zip (.xlsx) and the compound file of .xls.
const isContainer = (bytes) => startsWith(bytes, [0x50, 0x4b, 0x03, 0x04]) || startsWith(bytes, [0xd0, 0xcf, 0x11, 0xe0]);

// The text of a CSV file: UTF-8 when the bytes are valid UTF-8, else GB18030 (what Excel
// on Chinese Windows saves); a file that is neither cannot be read.
export function csvText(bytes) {
  for (const label of ['utf-8', 'gb18030']) {
    try {
      return new TextDecoder(label, { fatal: true }).decode(bytes);
    } catch {
      // not this encoding: try the next
    }
  }
  throw new Error('无法识别文件编码（既不是 UTF-8 也不是 GB18030/GBK），请另存为 UTF-8 CSV 或 Excel 表格');
}

// Reads .xlsx, .xls or .csv bytes. Workbooks are told from their content; anything else
// (a .csv, or bytes with no workbook signature) is read as text in its own encoding.
export function readWorkbook(bytes, fileName = '') {
  const data = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  const csvName = /\.csv$/i.test(String(fileName));
  if (csvName || !isContainer(data)) {
    const looksBinary = !csvName && /\.xlsx?$/i.test(String(fileName));
    if (!looksBinary) return XLSX.read(csvText(data), { ...OPTIONS, type: 'string' });
  }
  return XLSX.read(data, { ...OPTIONS, type: 'array', codepage: 65001 });
}

// A sheet as rows of cell values counted from A1, empty cells as empty text, so a
// position in the grid is the position of the cell written back.
export function sheetGrid(ws) {
  if (!ws || !ws['!ref']) return [];
  const range = XLSX.utils.decode_range(ws['!ref']);
  const rows = [];
  for (let r = 0; r <= range.e.r; r += 1) {
    const row = [];
    for (let c = 0; c <= range.e.c; c += 1) {
      const cell = ws[XLSX.utils.encode_cell({ r, c })];
      row.push(cell && cell.v !== undefined && cell.v !== null ? (cell.t === 'n' || cell.t === 'b' ? cell.v : text(cell.w ?? cell.v)) : '');
    }
    rows.push(row);
  }
  return rows;
}

const rowHasText = (row) => (row || []).some((v) => trimmed(v) !== '');

// The first of the first ten rows holding any text; row 1 when none does.
export function findHeaderRow(grid) {
  const n = Math.min(10, grid.length);
  for (let r = 0; r < n; r += 1) if (rowHasText(grid[r])) return r;
  return 1;
}

export function detectColumns(headerCells) {
  const cells = (headerCells || []).map(trimmed);
  let productCol = cells.findIndex((t) => t.includes('产品简称'));
  if (productCol < 0) productCol = 2;
  const remarkIdx = cells.findIndex((t) => t.includes('备注'));
  const remarkCol = remarkIdx < 0 ? null : remarkIdx;
  const storeStart = Math.max(4, Math.max(productCol, remarkCol ?? -1) + 1);
  return { productCol, remarkCol, storeStart };
}

function distinct(list) {
  const seen = new Set();
  const out = [];
  for (const v of list) {
    if (v === '' || seen.has(v)) continue;
    seen.add(v);
    out.push(v);
  }
  return out;
}

// The layout of a grid: header row, columns, products below the header, stores.
export function layoutOf(grid) {
  const headerRow = findHeaderRow(grid);
  const header = grid[headerRow] || [];
  const cols = detectColumns(header);
  const products = distinct(grid.slice(headerRow + 1).map((row) => trimmed((row || [])[cols.productCol])));
  const stores = distinct(header.slice(cols.storeStart).map(trimmed).filter((t) => !NOT_STORES.includes(t)));
  return { headerRow, ...cols, products, stores };
}

// The row of a product below the header. A cell equal to the name (trimmed, letter case
// ignored) wins anywhere in the sheet; only without one does a cell that contains the
// name or is contained in it count, so "酸奶" never lands on "草莓酸奶"'s row.
export function findProductRow(grid, headerRow, productCol, name) {
  const want = trimmed(name).toLowerCase();
  if (want === '') return -1;
  let partial = -1;
  for (let r = headerRow + 1; r < grid.length; r += 1) {
    const cell = trimmed((grid[r] || [])[productCol]).toLowerCase();
    if (cell === '') continue;
    if (cell === want) return r;
    if (partial < 0 && (cell.includes(want) || want.includes(cell))) partial = r;
  }
  return partial;
}

// Sets one cell, a number as a number cell and anything else as text, and widens the
// sheet's used range to include it.
export function setCell(ws, r, c, value) {
  const isNumber = typeof value === 'number' && Number.isFinite(value);
  ws[XLSX.utils.encode_cell({ r, c })] = isNumber ? { t: 'n', v: value } : { t: 's', v: text(value) };
  const range = ws['!ref'] ? XLSX.utils.decode_range(ws['!ref']) : { s: { r, c }, e: { r, c } };
  range.s.r = Math.min(range.s.r, r);
  range.s.c = Math.min(range.s.c, c);
  range.e.r = Math.max(range.e.r, r);
  range.e.c = Math.max(range.e.c, c);
  ws['!ref'] = XLSX.utils.encode_range(range);
}

export const lastColumn = (ws) => (ws && ws['!ref'] ? XLSX.utils.decode_range(ws['!ref']).e.c : -1);

// The built-in order template: one sheet "产品" with the supplier's 41 products.
export function defaultTemplate() {
  const rows = [['序号', '物料名称', '产品简称', '备注'], ...PRODUCTS.map((p, i) => [i + 1, p, p, ''])];
  const wb = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet(rows), '产品');
  return wb;
}

export const SAMPLE_TEMPLATE_NAME = 'Kelmora示例模板表格.xlsx';
export const SAMPLE_WIDTHS = [8, 16, 40, 14, 14, 22, 15, 15];

// The downloadable sample template with the supplier's article data.
export function sampleTemplateRows() {
  const header = ['序号', '条码', '物料名称', 'Kelmora编码', 'SAP代码', '产品简称', '备注', '门店示例'];
  return [
    header,
    ...PRODUCTS.map((p, i) => {
      const info = PRODUCT_INFO[p] || {};
      return [i + 1, info.barcode || '', info.name || p, info.code || '', info.sap || '', p, '', ''];
    }),
  ];
}

export function sampleTemplate() {
  const ws = XLSX.utils.aoa_to_sheet(sampleTemplateRows());
  ws['!cols'] = SAMPLE_WIDTHS.map((wch) => ({ wch }));
  const wb = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(wb, ws, 'OrderTemplate');
  return wb;
}

export const workbookBytes = (wb) => new Uint8Array(XLSX.write(wb, { type: 'array', bookType: 'xlsx', compression: true }));

// The name a workbook is saved under: always .xlsx, so a chosen .xls or .csv is never
// overwritten with bytes of another format.
export function xlsxFileName(fileName) {
  const base = text(fileName).replace(/\.(xlsx|xlsm|xls|csv)$/i, '');
  return `${base || 'workbook'}.xlsx`;
}

export const isXlsxName = (fileName) => /\.xlsx$/i.test(text(fileName));

// Rows for the read-only table views: the header row, then every later row with text,
// each cut to the header's width and shown as text.
export function tableView(grid, headerRow) {
  const header = (grid[headerRow] || []).map(text);
  const width = header.length;
  const body = grid
    .slice(headerRow + 1)
    .filter(rowHasText)
    .map((row) => Array.from({ length: width }, (_, i) => text((row || [])[i])));
  return { header, body };
}

// A copy of a sheet's grid with every cell from the store start on emptied.
function withoutStores(grid, storeStart) {
  return grid.map((row) => (row || []).map((v, c) => (c >= storeStart ? '' : v)));
}

// Writes one store's quantities into a sheet of the workbook.
//   sheetName: the sheet to write (created from the first sheet when missing, its
//              store columns emptied), or null for the first sheet itself;
//   layout:    for the first sheet, the header row and columns found when it was loaded;
//   items:     [{ name, qty }] with qty > 0;
//   confirmNewStore(): asked when the store has no column yet; false ends the write.
// Returns { sheet, written, notFound } or null when the user declined.
export function writeStoreOrder(wb, { sheetName, layout, store, items, confirmNewStore }) {
  let name = sheetName;
  let ws;
  let lay;
  if (name && wb.Sheets[name]) {
    ws = wb.Sheets[name];
    lay = layoutOf(sheetGrid(ws));
  } else if (name) {
    const firstGrid = sheetGrid(wb.Sheets[wb.SheetNames[0]]);
    lay = layoutOf(firstGrid);
    ws = XLSX.utils.aoa_to_sheet(withoutStores(firstGrid, lay.storeStart));
    XLSX.utils.book_append_sheet(wb, ws, name);
  } else {
    name = wb.SheetNames[0];
    ws = wb.Sheets[name];
    lay = layout || layoutOf(sheetGrid(ws));
  }
  const grid = sheetGrid(ws);
  const header = grid[lay.headerRow] || [];
  let col = -1;
  for (let c = lay.storeStart; c < header.length; c += 1) {
    if (trimmed(header[c]) === store) {
      col = c;
      break;
    }
  }
  if (col < 0) {
    if (!confirmNewStore()) return null;
    col = Math.max(lastColumn(ws) + 1, lay.storeStart);
    setCell(ws, lay.headerRow, col, store);
  }
  const notFound = [];
  let written = 0;
  for (const { name: product, qty } of items) {
    const r = findProductRow(grid, lay.headerRow, lay.productCol, product);
    if (r < 0) {
      notFound.push(product);
      continue;
    }
    setCell(ws, r, col, qty);
    written += 1;
  }
  return { sheet: name, written, notFound };
}

// The stores of the workbook's first sheet, read again after a write.
export function firstSheetStores(wb) {
  return layoutOf(sheetGrid(wb.Sheets[wb.SheetNames[0]])).stores;
}
