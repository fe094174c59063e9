// Reading a chosen table file in the page: CSV text by its own reader, workbooks through
// the spreadsheet library, both into rows of cell values (first sheet only).

import { text } from './text.js';
import { eachXlsxCell } from './xlsxRows.js';

const QUOTE = 34;
const TAB = 9;
const isLineEnd = (c) => c === '\r' || c === '\n';

// One record of `s` from `start`: its fields and where the next record begins. Fields end
// at any character of `separators`, the record at CR, LF or CRLF outside quotes; a field
// that begins with a double quote runs to the closing quote ("" inside is one quote, and
// separators and line breaks are data). Scanned by slices, never a character appended at a
// time, so a long line costs its length once.
// Strict: a quote left open, or text after a closing quote, gives `badQuote`, the index of
// the opening quote; otherwise an open quote takes the rest of the text and text after a
// closing quote is kept. `spaced`: white space before an opening quote and after a closing
// one is layout, as people type `a, "b,c", d`. Without `keep` the record is only scanned
// (where it ends and how many fields it has).
const stops = new Map();
// What ends a field without quotes: one pattern per list of separators, searched natively.
function stopPattern(separators) {
  let re = stops.get(separators);
  if (!re) {
    const chars = [...new Set([...separators, '\r', '\n'])].map((c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
    re = new RegExp(`[${chars.join('')}]`, 'g');
    stops.set(separators, re);
  }
  return re;
}

// A character with the Unicode White_Space property (full-width and no-break spaces, tabs,
// line breaks), which the register trims from names and accounts too, or a byte-order mark,
// which the register keeps but a spreadsheet program leaves before a file's first cell: a
// cell read here never carries one to the register.
export function isSpace(code) {
  if (code < 0x80) return code === 32 || (code >= 9 && code <= 13);
  return code === 0x85 || code === 0xa0 || code === 0x1680 || (code >= 0x2000 && code <= 0x200a) || code === 0x2028 ||
    code === 0x2029 || code === 0x202f || code === 0x205f || code === 0x3000 || code === 0xfeff;
}

// Without white space at either end (isSpace); a loop, never an anchored pattern, so a long
// cell costs its length once.
export function trimSpace(s) {
  let a = 0;
  let b = s.length;
  while (a < b && isSpace(s.charCodeAt(a))) a += 1;
  while (b > a && isSpace(s.charCodeAt(b - 1))) b -= 1;
  return a === 0 && b === s.length ? s : s.slice(a, b);
}

// A character that turns or hides text without being seen: the bidirectional controls
// (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) and the zero-width ones
// (U+200B-U+200D, U+2060, U+FEFF).
export function isInvisibleControl(code) {
  return code === 0x061c || (code >= 0x200b && code <= 0x200f) || (code >= 0x202a && code <= 0x202e) || code === 0x2060 ||
    (code >= 0x2066 && code <= 0x2069) || code === 0xfeff;
}

const INVISIBLE = /[\u061c\u200b-\u200f\u202a-\u202e\u2060\u2066-\u2069\ufeff]/g;
const HAS_INVISIBLE = new RegExp(INVISIBLE.source);

// A name (a dealer, an account, an alias, a region) as the register stores and compares
// it: without those controls anywhere and without white space at either end, so two
// names that look alike are one name.
export function cleanName(s) {
  const t = text(s);
  return trimSpace(HAS_INVISIBLE.test(t) ? t.replace(INVISIBLE, '') : t);
}

function readRecord(s, start, separators, strict, keep = true, spaced = false) {
  const n = s.length;
  const fields = [];
  let count = 0;
  const stop = stopPattern(separators);
  let i = start;
  const plainEnd = (from) => {
    stop.lastIndex = from;
    return stop.test(s) ? stop.lastIndex - 1 : n;
  };
  // Where a quoted field opens when white space before its quote is layout: the quote
  // itself, or -1 when the field holds no such quote.
  const spacedQuote = (from) => {
    let k = from;
    while (k < n && isSpace(s.charCodeAt(k)) && !isLineEnd(s[k]) && !separators.includes(s[k])) k += 1;
    return k > from && s.charCodeAt(k) === QUOTE ? k : -1;
  };
  for (;;) {
    const open = s.charCodeAt(i) === QUOTE ? i : spaced ? spacedQuote(i) : -1;
    if (open >= 0) {
      let value = '';
      let from = open + 1;
      for (;;) {
        const q = s.indexOf('"', from);
        if (q < 0) {
          if (strict) return { badQuote: open };
          if (keep) value += s.slice(from);
          i = n;
          break;
        }
        if (keep) value += s.slice(from, q);
        if (s.charCodeAt(q + 1) === QUOTE) {
          if (keep) value += '"';
          from = q + 2;
          continue;
        }
        i = q + 1;
        break;
      }
      const j = plainEnd(i);
      if (j > i && !(spaced && trimSpace(s.slice(i, j)) === '')) {
        if (strict) return { badQuote: open };
        if (keep) value += s.slice(i, j);
      }
      i = j;
      if (keep) fields.push(value);
    } else {
      const j = plainEnd(i);
      if (keep) fields.push(s.slice(i, j));
      i = j;
    }
    count += 1;
    if (i >= n) return { fields, count, next: n };
    if (isLineEnd(s[i])) return { fields, count, next: i + (s[i] === '\r' && s[i + 1] === '\n' ? 2 : 1) };
    i += 1; // a separator: another field follows
  }
}

const withoutBom = (raw) => {
  const s = text(raw);
  return s.charCodeAt(0) === 0xfeff ? s.slice(1) : s;
};

// CSV per RFC 4180: commas between fields, double quotes around a field that holds
// commas, quotes or line breaks, "" for a quote inside; a record ends at CR, LF or CRLF.
// Fields are not trimmed and keep their text: a leading "=" is data, never a formula.
// `separators` lists the characters that end a field (a comma unless told otherwise).
export function parseCsv(text, separators = ',') {
  const s = withoutBom(text);
  const rows = [];
  for (let i = 0; i < s.length; ) {
    const record = readRecord(s, i, separators, false);
    rows.push(record.fields);
    i = record.next;
  }
  return rows;
}

// The line (from 1) of index `at`: CR, LF and CRLF each end one.
function lineOf(s, at) {
  let line = 1;
  for (let i = 0; i < at; i += 1) {
    if (s[i] === '\n' || (s[i] === '\r' && s[i + 1] !== '\n')) line += 1;
  }
  return line;
}

// Lines as typed: each record is split on the separator that gives it more fields
// outside quotes, tabs (rows copied from a spreadsheet) or any character of `commas`, so a
// stray tab on a comma line or a comma in a tab line's cell changes nothing; a tie goes to
// tabs unless only commas read the line cleanly (`"a,b",c<TAB>d`). Read with RFC 4180
// quotes, white space around a quoted field being layout. A quote left open, or followed
// by more text once closed, refuses the whole text, naming the line it opened on: nothing
// half-read is taken.
export function parseTypedLines(text, commas = ',') {
  const s = withoutBom(text);
  const rows = [];
  for (let i = 0; i < s.length; ) {
    const byTabs = readRecord(s, i, '\t', false, false, true).count;
    const byCommas = readRecord(s, i, commas, false, false, true).count;
    let record = readRecord(s, i, byTabs >= byCommas ? '\t' : commas, true, true, true);
    if (record.badQuote !== undefined && byTabs === byCommas) {
      const other = readRecord(s, i, commas, true, true, true);
      if (other.badQuote === undefined) record = other;
    }
    if (record.badQuote !== undefined) throw new Error(`第 ${lineOf(s, record.badQuote)} 行的引号未闭合，未导入任何数据`);
    rows.push(record.fields);
    i = record.next;
  }
  return rows;
}

// The error values a worksheet cell may hold, by the code the spreadsheet library keeps.
const ERROR_TEXTS = { 0x00: '#NULL!', 0x07: '#DIV/0!', 0x0f: '#VALUE!', 0x17: '#REF!', 0x1d: '#NAME?', 0x24: '#NUM!', 0x2a: '#N/A', 0x2b: '#GETTING_DATA' };

// A worksheet cell as the import sees it: numbers (date-formatted ones, formula results
// included, as their serial), truth values and text as they are; an error value as the
// spreadsheet shows it (#N/A, #DIV/0!); empty cells as empty text; a formula as its last
// result.
function cellValue(cell) {
  if (!cell) return '';
  switch (cell.t) {
    case 'n':
      return Number.isFinite(cell.v) ? cell.v : '';
    case 'b':
      return cell.v === true;
    case 's':
    case 'str':
      return typeof cell.v === 'string' ? cell.v : text(cell.v);
    case 'd':
      return cell.w ?? (cell.v instanceof Date ? cell.v.toISOString().slice(0, 10) : text(cell.v));
    case 'e':
      return ERROR_TEXTS[cell.v] ?? (typeof cell.w === 'string' ? cell.w : '#N/A');
    default:
      return '';
  }
}

const blank = (v) => v === '' || (typeof v === 'string' && v.trim() === '');

const holdsValue = (cell) => cell && cell.t !== 'z' && cell.v !== undefined && cell.v !== null;

// The last cell a spreadsheet program's sheet can hold is XFD1048576 (column 16384, row
// 1048576); a file naming one beyond it was not written by one.
const LAST_ROW = 1048575;
const LAST_COL = 16383;
export const BEYOND_SHEET = '工作表的单元格超出 XFD1048576，不是有效的表格文件';

// Rows of values from the cells a sheet holds, `visit(fn)` calling fn(r, c, value) for
// each in row order (twice: once to find the leftmost column, once to build). The used
// area starts at the leftmost column that holds a value; rows blank throughout are left
// out. A row is never filled out to the widest column: it ends at its own last cell, and a
// cell it does not hold is a hole in it, read as nothing (text() of it is empty). Every
// cell is checked against the largest sheet first, so nothing is built for a file that is
// refused.
function rowsFromCells(visit) {
  let left = Infinity;
  visit((r, c) => {
    if (!(r >= 0 && r <= LAST_ROW && c >= 0 && c <= LAST_COL)) throw new Error(BEYOND_SHEET);
    if (c < left) left = c;
  });
  const rows = [];
  let row = null;
  let at = -1;
  let filled = false;
  visit((r, c, v) => {
    if (r !== at) {
      if (row && filled) rows.push(row);
      row = [];
      at = r;
      filled = false;
    }
    row[c - left] = v;
    if (!blank(v)) filled = true;
  });
  if (row && filled) rows.push(row);
  return rows;
}

const inLimits = (range) => range.e.r <= LAST_ROW && range.e.c <= LAST_COL && range.s.r >= 0 && range.s.c >= 0;

// The first worksheet's used area as rows of values (see rowsFromCells). Only the cells the
// sheet holds are visited: a sheet may declare a range of millions of positions
// (A1:Y1048576) around a handful of cells.
export function sheetRows(XLSX, workbook) {
  const name = workbook && workbook.SheetNames && workbook.SheetNames[0];
  if (!name) throw new Error('工作簿中没有工作表');
  const ws = workbook.Sheets[name];
  if (!ws || !ws['!ref']) return [];
  const range = XLSX.utils.decode_range(ws['!ref']);
  if (!inLimits(range)) throw new Error(BEYOND_SHEET);
  const take = (fn) => (r, c, cell) => {
    if (r >= range.s.r && r <= range.e.r && c >= range.s.c && c <= range.e.c && holdsValue(cell)) fn(r, c, cellValue(cell));
  };
  if (Array.isArray(ws['!data'])) {
    // Dense storage, row by row: forEach passes over the rows and cells never written.
    const data = ws['!data'];
    return rowsFromCells((fn) => {
      const each = take(fn);
      data.forEach((cells, r) => Array.isArray(cells) && cells.forEach((cell, c) => each(r, c, cell)));
    });
  }
  const byRow = new Map();
  for (const key of Object.keys(ws)) {
    if (key[0] === '!') continue;
    const { r, c } = XLSX.utils.decode_cell(key);
    let list = byRow.get(r);
    if (!list) byRow.set(r, (list = []));
    list.push(c, key);
  }
  const order = [...byRow.keys()].sort((a, b) => a - b);
  return rowsFromCells((fn) => {
    const each = take(fn);
    for (const r of order) {
      const list = byRow.get(r);
      for (let i = 0; i < list.length; i += 2) each(r, list[i], ws[list[i + 1]]);
    }
  });
}

// The first worksheet of an .xlsx package through the fast reader (xlsxRows.js); undefined
// when the package is not laid out as that reader follows.
function xlsxRows(XLSX, bytes) {
  const rs = [];
  const cs = [];
  const vs = [];
  let sorted = true;
  const read = eachXlsxCell(bytes, {
    dimension(ref) {
      if (!inLimits(XLSX.utils.decode_range(ref))) throw new Error(BEYOND_SHEET);
    },
    cell(r, c, v) {
      if (!(r <= LAST_ROW && c <= LAST_COL)) throw new Error(BEYOND_SHEET);
      if (rs.length && r < rs[rs.length - 1]) sorted = false;
      rs.push(r);
      cs.push(c);
      vs.push(v);
    },
  });
  if (!read) return undefined;
  // Rows stored out of order are put in order; within a row a later cell wins.
  const order = Array.from(rs.keys());
  if (!sorted) order.sort((a, b) => rs[a] - rs[b] || a - b);
  return rowsFromCells((fn) => {
    for (const i of order) fn(rs[i], cs[i], vs[i]);
  });
}

// Rows in slices of about `cells` values each (a row's length counts whole, anything but an
// array as one; a row is never split), so that handing them from the reading worker to the page costs the page's main
// thread a short task per slice rather than one long one for the whole sheet.
export function* rowSlices(rows, cells = 10000) {
  let from = 0;
  while (from < rows.length) {
    let to = from;
    let count = 0;
    do {
      count += Array.isArray(rows[to]) ? Math.max(1, rows[to].length) : 1;
      to += 1;
    } while (to < rows.length && count < cells);
    yield rows.slice(from, to);
    from = to;
  }
}

// Why the page's reader failed, as a Chinese sentence: its own refusals say it already;
// whatever the spreadsheet library or the engine threw ("Cannot read properties of
// undefined", "Invalid array length") means a file it could not follow.
export function readFailureText(e) {
  const said = text(e && e.message ? e.message : e);
  if (/[\u4e00-\u9fff]/.test(said)) return said;
  return '文件已损坏或不是有效的表格文件，无法读取';
}

export function isCsvName(name) {
  return /\.csv$/i.test(text(name));
}

export function isWorkbookName(name) {
  return /\.(xlsx|xls)$/i.test(text(name));
}

// UTF-8 text of a file's bytes, without a byte-order mark; bytes that are not UTF-8 are
// refused rather than turned into replacement characters.
export function utf8Text(bytes) {
  let text;
  try {
    text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch (_) {
    throw new Error('文件不是 UTF-8 编码，请另存为 UTF-8 的 CSV 或 Excel 文件');
  }
  return text.charCodeAt(0) === 0xfeff ? text.slice(1) : text;
}

export const ENCRYPTED_WORKBOOK = '工作簿已加密，请在表格程序中取消密码后另存再导入';

const OLE_MAGIC = [0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1];

// Whether the bytes are the compound file Office wraps around a workbook saved under a
// password (an .xlsx so saved is no zip but an encrypted package inside one).
function isEncryptedPackage(XLSX, bytes) {
  if (bytes.length < 8 || OLE_MAGIC.some((b, i) => bytes[i] !== b)) return false;
  let cfb;
  try {
    cfb = XLSX.CFB.read(bytes, { type: 'array' });
  } catch (_) {
    return false; // not a compound file after all: the workbook reader says what it is
  }
  return cfb.FullPaths.some((p) => /\/(EncryptionInfo|EncryptedPackage)$/.test(p));
}

// A workbook through the spreadsheet library; one kept under a password is refused in the
// same words as the program's own reader uses.
export function readWorkbook(XLSX, bytes) {
  const data = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  if (isEncryptedPackage(XLSX, data)) throw new Error(ENCRYPTED_WORKBOOK);
  try {
    return XLSX.read(data, { type: 'array', dense: true, cellFormula: false, cellHTML: false, cellStyles: false });
  } catch (e) {
    if (/password|encrypt/i.test(text(e && e.message))) throw new Error(ENCRYPTED_WORKBOOK);
    throw e;
  }
}

// A table file's rows: .csv through the CSV reader, anything else through the
// spreadsheet library (xlsx, xls).
export function readTableBytes(XLSX, name, bytes) {
  if (isCsvName(name)) return parseCsv(utf8Text(bytes));
  const data = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  if (data[0] === 0x50 && data[1] === 0x4b) {
    const rows = xlsxRows(XLSX, data);
    if (rows) return rows;
  }
  return sheetRows(XLSX, readWorkbook(XLSX, data));
}
