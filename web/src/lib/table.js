// Reading a chosen table file in the page: CSV text by its own reader, workbooks through
// the spreadsheet library, both into rows of cell values (first sheet only).

// CSV per RFC 4180: commas between fields, double quotes around a field that holds
// commas, quotes or line breaks, "" for a quote inside; a record ends at CR, LF or CRLF.
// Fields are not trimmed and keep their text: a leading "=" is data, never a formula.
// `separators` lists the characters that end a field (a comma unless told otherwise).
export function parseCsv(text, separators = ',') {
  let s = String(text ?? '');
  if (s.charCodeAt(0) === 0xfeff) s = s.slice(1);
  const rows = [];
  let row = [];
  let field = '';
  let quoted = false;
  let i = 0;
  const endField = () => {
    row.push(field);
    field = '';
  };
  const endRow = () => {
    endField();
    rows.push(row);
    row = [];
  };
  while (i < s.length) {
    const c = s[i];
    if (quoted) {
      if (c === '"') {
        if (s[i + 1] === '"') {
          field += '"';
          i += 2;
          continue;
        }
        quoted = false;
      } else {
        field += c;
      }
      i += 1;
      continue;
    }
    if (c === '"' && field === '') quoted = true;
    else if (separators.includes(c)) endField();
    else if (c === '\r' || c === '\n') {
      endRow();
      if (c === '\r' && s[i + 1] === '\n') i += 1;
    } else field += c;
    i += 1;
  }
  if (field !== '' || row.length > 0 || quoted) endRow();
  return rows;
}

// A worksheet cell as the import sees it: numbers, truth values and text as they are;
// error values (#N/A, #DIV/0!) and empty cells as empty text; a formula as its last result.
function cellValue(cell) {
  if (!cell) return '';
  switch (cell.t) {
    case 'n':
      return Number.isFinite(cell.v) ? cell.v : '';
    case 'b':
      return cell.v === true;
    case 's':
    case 'str':
      return typeof cell.v === 'string' ? cell.v : String(cell.v ?? '');
    case 'd':
      return cell.w ?? (cell.v instanceof Date ? cell.v.toISOString().slice(0, 10) : String(cell.v ?? ''));
    default:
      return '';
  }
}

const blank = (v) => v === '' || (typeof v === 'string' && v.trim() === '');

// The first worksheet's used area (the smallest box around the cells that hold a value)
// as rows of values, top to bottom, without the rows that are blank throughout.
export function sheetRows(XLSX, workbook) {
  const name = workbook && workbook.SheetNames && workbook.SheetNames[0];
  if (!name) throw new Error('工作簿中没有工作表');
  const ws = workbook.Sheets[name];
  if (!ws || !ws['!ref']) return [];
  const range = XLSX.utils.decode_range(ws['!ref']);
  const dense = Array.isArray(ws['!data']);
  const at = (r, c) => (dense ? ws['!data'][r] && ws['!data'][r][c] : ws[XLSX.utils.encode_cell({ r, c })]);
  let top = Infinity;
  let bottom = -1;
  let left = Infinity;
  let right = -1;
  for (let r = range.s.r; r <= range.e.r; r++) {
    for (let c = range.s.c; c <= range.e.c; c++) {
      const cell = at(r, c);
      if (!cell || cell.t === 'z' || cell.v === undefined || cell.v === null) continue;
      top = Math.min(top, r);
      bottom = Math.max(bottom, r);
      left = Math.min(left, c);
      right = Math.max(right, c);
    }
  }
  const rows = [];
  for (let r = top; r <= bottom; r++) {
    const row = [];
    for (let c = left; c <= right; c++) row.push(cellValue(at(r, c)));
    if (!row.every(blank)) rows.push(row);
  }
  return rows;
}

export function isCsvName(name) {
  return /\.csv$/i.test(String(name ?? ''));
}

export function isWorkbookName(name) {
  return /\.(xlsx|xls)$/i.test(String(name ?? ''));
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

// A table file's rows: .csv through the CSV reader, anything else through the
// spreadsheet library (xlsx, xls).
export function readTableBytes(XLSX, name, bytes) {
  if (isCsvName(name)) return parseCsv(utf8Text(bytes));
  return sheetRows(XLSX, XLSX.read(bytes, { type: 'array', cellFormula: false, cellHTML: false, cellStyles: false }));
}
