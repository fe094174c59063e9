// Reading chosen table files in the page: the CSV reader and the first worksheet of a
// workbook as the import views see them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as XLSX from '../../web/node_modules/@e965/xlsx/xlsx.mjs';
import { readFileSync } from 'node:fs';
import {
  BEYOND_SHEET, ENCRYPTED_WORKBOOK, isSpace, parseCsv, parseTypedLines, readFailureText, readTableBytes, rowSlices, sheetRows, trimSpace, utf8Text,
} from '../../web/src/lib/table.js';

const bytes = (s) => new TextEncoder().encode(s);

test('CSV reader: quotes, doubled quotes, line breaks inside quotes, CR/LF/CRLF, BOM', () => {
  const cases = [
    ['a,b\nc,d', [['a', 'b'], ['c', 'd']]],
    ['\ufeff客户账号,密码\r\n1,"x,y"\r\n', [['客户账号', '密码'], ['1', 'x,y']]],
    ['"say ""hi""",2\r3', [['say "hi"', '2'], ['3']]],
    ['"two\nlines",z', [['two\nlines', 'z']]],
    ['a,,\n\n b ', [['a', '', ''], [''], [' b ']]],
    ['=SUM(A1:A2),@x', [['=SUM(A1:A2)', '@x']]],
    ['', []],
  ];
  for (const [input, want] of cases) assert.deepEqual(parseCsv(input), want, JSON.stringify(input));
});

test('CSV files must be UTF-8; a legacy code page is refused with a message', () => {
  assert.equal(utf8Text(bytes('\ufeff名称')), '名称');
  assert.throws(() => utf8Text(new Uint8Array([0xc4, 0xe3, 0xba, 0xc3])), /UTF-8/);
  assert.deepEqual(readTableBytes(XLSX, 'list.CSV', bytes('账号,名称\n007,甲')), [['账号', '名称'], ['007', '甲']]);
});

test('first worksheet: used area, formulas as their result, errors as their text, empty cells as nothing', () => {
  const ws = XLSX.utils.aoa_to_sheet([
    ['客户账号', '客户名称', '余额', '日期'],
    [13800000001, '甲<b>商行</b>', { t: 'n', v: 12.5, f: 'A1*0+12.5' }, { t: 'n', v: 45292, z: 'yyyy-mm-dd' }],
    [{ t: 'e', v: 0x2a }, null, true, { t: 'n', v: 45293, f: 'E4+1', z: 'yyyy-mm-dd' }],
    [{ t: 'e', v: 0x07, f: '1/0' }],
  ], { origin: 'B3' });
  const wb = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(wb, ws, '客户');
  XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet([['other']]), '第二页');
  const file = XLSX.write(wb, { type: 'array', bookType: 'xlsx' });
  const rows = readTableBytes(XLSX, 'c.xlsx', new Uint8Array(file));
  // A cell the sheet does not hold is a hole in its row, never filled in; a date-formatted
  // formula reads as a date-formatted number does (its serial).
  assert.deepEqual(rows, [
    ['客户账号', '客户名称', '余额', '日期'],
    [13800000001, '甲<b>商行</b>', 12.5, 45292],
    ['#N/A', , true, 45293],
    ['#DIV/0!'],
  ]);
  // The legacy format goes through the same reader.
  const xls = readTableBytes(XLSX, 'c.xls', new Uint8Array(XLSX.write(wb, { type: 'array', bookType: 'biff8' })));
  assert.deepEqual(xls[1], [13800000001, '甲<b>商行</b>', 12.5, 45292]);
  assert.deepEqual(xls.slice(2).map((r) => r[0]), ['#N/A', '#DIV/0!']);
  assert.deepEqual(sheetRows(XLSX, { SheetNames: ['x'], Sheets: { x: {} } }), []);
  assert.throws(() => sheetRows(XLSX, { SheetNames: [], Sheets: {} }), /没有工作表/);
});

// A sheet may declare a range of millions of positions around a few cells (A1:Y1048576):
// only the cells it holds are visited. Counted through a proxy of the worksheet, and read
// from a real file, which would take minutes if every declared position were visited.
test('a sparse sheet: only the cells it holds are visited', () => {
  const ws = XLSX.utils.aoa_to_sheet([['物料编码', '月目标'], ['100211', 40]]);
  ws.Y1048576 = { t: 's', v: '末' };
  ws['!ref'] = 'A1:Y1048576';
  let visited = 0;
  const counted = new Proxy(ws, {
    get(target, key) {
      if (typeof key === 'string' && key[0] !== '!') visited += 1;
      return target[key];
    },
  });
  const rows = sheetRows(XLSX, { SheetNames: ['S'], Sheets: { S: counted } });
  assert.equal(rows.length, 3);
  assert.deepEqual(rows[0], ['物料编码', '月目标']);
  assert.equal(rows[2][24], '末');
  assert.deepEqual(Object.keys(rows[2]), ['24']);
  assert.ok(visited <= 10, `visited ${visited} positions for 5 cells`);

  // The file is written with its true range, then its sheet made to declare A1:Y1048576.
  delete ws.Y1048576;
  ws['!ref'] = 'A1:B2';
  const wb = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(wb, ws, 'S');
  const zip = XLSX.CFB.read(new Uint8Array(XLSX.write(wb, { type: 'array', bookType: 'xlsx' })), { type: 'array' });
  const part = zip.FileIndex[zip.FullPaths.findIndex((p) => p.endsWith('/xl/worksheets/sheet1.xml'))];
  const xml = new TextDecoder().decode(part.content);
  assert.match(xml, /<dimension ref="A1:B2"\/>/);
  part.content = new TextEncoder().encode(xml.replace('<dimension ref="A1:B2"/>', '<dimension ref="A1:Y1048576"/>'));
  const file = new Uint8Array(XLSX.CFB.write(zip, { type: 'array', fileType: 'zip' }));
  assert.equal(XLSX.read(file, { type: 'array' }).Sheets.S['!ref'], 'A1:Y1048576');
  assert.deepEqual(readTableBytes(XLSX, 'sparse.xlsx', file), [['物料编码', '月目标'], ['100211', 40]]);
  const dense = XLSX.read(file, { type: 'array', dense: true });
  assert.deepEqual(sheetRows(XLSX, dense), [['物料编码', '月目标'], ['100211', 40]]);
});

// An .xlsx package around one worksheet's XML, built as the tests above build theirs.
function sheetFile(sheetXml) {
  const wb = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet([[1]]), 'S');
  const zip = XLSX.CFB.read(new Uint8Array(XLSX.write(wb, { type: 'array', bookType: 'xlsx' })), { type: 'array' });
  const part = zip.FileIndex[zip.FullPaths.findIndex((p) => p.endsWith('/xl/worksheets/sheet1.xml'))];
  const xml = new TextDecoder().decode(part.content);
  part.content = new TextEncoder().encode(xml.replace(/<dimension[^>]*\/>[\s\S]*<\/sheetData>/, sheetXml));
  return new Uint8Array(XLSX.CFB.write(zip, { type: 'array', fileType: 'zip' }));
}

const cellXml = (ref, v) => `<c r="${ref}"><v>${v}</v></c>`;

// A package of hand-written parts, for XML the library's writer never produces.
function packageOf(parts) {
  const cfb = XLSX.CFB.utils.cfb_new();
  for (const [path, xml] of Object.entries(parts)) XLSX.CFB.utils.cfb_add(cfb, path, new TextEncoder().encode(xml));
  XLSX.CFB.utils.cfb_del(cfb, '/Sh33tJ5');
  return new Uint8Array(XLSX.CFB.write(cfb, { type: 'array', fileType: 'zip' }));
}
const MAIN = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main';
const REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
function handWritten(sheetXml, { strings = '', prefix = '' } = {}) {
  const p = prefix ? `${prefix}:` : '';
  const ns = prefix ? `xmlns:${prefix}="${MAIN}"` : `xmlns="${MAIN}"`;
  return packageOf({
    '[Content_Types].xml': `<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/data.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/strings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>`,
    '_rels/.rels': `<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>`,
    'xl/workbook.xml': `<?xml version="1.0"?><${p}workbook ${ns} xmlns:r="${REL}"><${p}sheets><${p}sheet name="第一" sheetId="1" r:id="rId7"/><${p}sheet name="第二" sheetId="2" r:id="rId8"/></${p}sheets></${p}workbook>`,
    'xl/_rels/workbook.xml.rels': `<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId8" Type="${REL}/worksheet" Target="worksheets/other.xml"/><Relationship Id="rId7" Type="${REL}/worksheet" Target="/xl/worksheets/data.xml"/><Relationship Id="rId9" Type="${REL}/sharedStrings" Target="strings.xml"/></Relationships>`,
    'xl/strings.xml': `<?xml version="1.0"?><${p}sst ${ns}>${strings}</${p}sst>`,
    'xl/worksheets/data.xml': `<?xml version="1.0"?><${p}worksheet ${ns}><${p}sheetData>${sheetXml}</${p}sheetData></${p}worksheet>`,
    'xl/worksheets/other.xml': `<?xml version="1.0"?><${p}worksheet ${ns}><${p}sheetData><${p}row r="1"><${p}c r="A1"><${p}v>9</${p}v></${p}c></${p}row></${p}sheetData></${p}worksheet>`,
  });
}

// The page reads .xlsx sheets with its own scanner and everything else through the
// library: both give the same rows for the same cells.
test('the xlsx scanner reads as the spreadsheet library does', () => {
  const strings = '<si><t>牛奶</t></si><si><r><t>甲</t></r><r><rPr><b/></rPr><t xml:space="preserve"> 乙 </t></r><rPh sb="0" eb="1"><t>コウ</t></rPh></si><si><t>A&amp;B &lt;1&gt; &#x4E19;_x000D_</t></si><si/>';
  const cases = [
    ['shared strings, rich text and phonetic runs, entities', '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="s"><v>2</v></c><c r="D1" t="s"><v>3</v></c></row>'],
    ['numbers, truth values, errors, formula text', '<row r="2"><c r="B2"><v>12.5</v></c><c r="C2" t="b"><v>1</v></c><c r="D2" t="e"><f>1/0</f><v>#DIV/0!</v></c><c r="E2" t="str"><f>A1&amp;"x"</f><v>牛奶x</v></c><c r="F2" t="b"><v>0</v></c></row>'],
    ['inline text, empty and stub cells', '<row r="3"><c r="A3" t="inlineStr"><is><t>行内</t></is></c><c r="B3" s="1"/><c r="C3"><v></v></c><c r="D3"><f>1</f></c><c r="E3"><v>-0.25</v></c></row>'],
    ['cells and rows without references', '<row><c><v>1</v></c><c><v>2</v></c></row><row><c t="inlineStr"><is><t>x</t></is></c></row>'],
    ['rows stored out of order, a later cell winning', '<row r="5"><c r="B5"><v>5</v></c></row><row r="2"><c r="A2"><v>2</v></c><c r="A2"><v>3</v></c></row>'],
    ['a blank row and a far cell', '<row r="1"><c r="A1" t="inlineStr"><is><t> </t></is></c></row><row r="4"><c r="C4"><v>7</v></c><c r="H4"><v>8</v></c></row>'],
  ];
  for (const prefix of ['', 'x']) {
    for (const [what, xml] of cases) {
      const p = prefix ? `${prefix}:` : '';
      const file = handWritten(prefix ? xml.replace(/<(\/?)(row|c|v|f|is|t)\b/g, `<$1${p}$2`) : xml, {
        strings: prefix ? strings.replace(/<(\/?)(si|r|t|rPh|rPr|b)\b/g, `<$1${p}$2`) : strings,
        prefix,
      });
      const byLibrary = sheetRows(XLSX, XLSX.read(file, { type: 'array', dense: true }));
      assert.deepEqual(readTableBytes(XLSX, 'hand.xlsx', file), byLibrary, `${what}${prefix ? ' (prefixed)' : ''}`);
    }
  }
  assert.deepEqual(readTableBytes(XLSX, 'hand.xlsx', handWritten(cases[0][1], { strings }))[0], ['牛奶', '甲 乙 ', 'A&B <1> 丙\r']);
});

// A row holds the cells it has: one far cell never widens every other row to its column,
// and a cell past the last a spreadsheet can hold is refused at once, in Chinese.
test('crafted sheets: no row filled to the widest column, nothing beyond XFD1048576', () => {
  let rows = '<row r="1">' + cellXml('A1', 1) + cellXml('XFD1', 2) + '</row>';
  for (let r = 2; r <= 1001; r += 1) rows += `<row r="${r}">${cellXml(`A${r}`, r)}</row>`;
  const wide = readTableBytes(XLSX, 'wide.xlsx', sheetFile(`<dimension ref="A1:XFD1001"/><sheetData>${rows}</sheetData>`));
  assert.equal(wide.length, 1001);
  assert.equal(wide[0][16383], 2);
  assert.equal(wide.reduce((n, row) => n + Object.keys(row).length, 0), 1002);
  assert.deepEqual(wide[1000], [1001]);

  const beyond = [
    ['a declared range', '<dimension ref="A1:ZZZZZZ1"/><sheetData><row r="1">' + cellXml('A1', 1) + '</row></sheetData>'],
    ['a cell past column XFD', '<dimension ref="A1"/><sheetData><row r="1">' + cellXml('A1', 1) + cellXml('ZZZZZZ1', 2) + '</row></sheetData>'],
    ['a cell past row 1048576', '<sheetData><row r="1048577">' + cellXml('A1048577', 1) + '</row></sheetData>'],
  ];
  for (const [what, xml] of beyond) {
    assert.throws(() => readTableBytes(XLSX, 'beyond.xlsx', sheetFile(xml)), { message: BEYOND_SHEET }, what);
  }
});

// Whatever the spreadsheet library or the engine throws reaches the user as a Chinese
// sentence; the reader's own refusals keep their words.
test('every failure of the reader is a Chinese sentence', () => {
  const overread = readFileSync(new URL('../formats/data/iconv_overread.xls', import.meta.url));
  let failure;
  try {
    readTableBytes(XLSX, 'iconv_overread.xls', new Uint8Array(overread));
  } catch (e) {
    failure = e;
  }
  assert.ok(failure, 'the damaged workbook was read');
  assert.equal(readFailureText(failure), '文件已损坏或不是有效的表格文件，无法读取');
  assert.equal(readFailureText(new RangeError('Invalid array length')), '文件已损坏或不是有效的表格文件，无法读取');
  assert.equal(readFailureText(new Error(ENCRYPTED_WORKBOOK)), ENCRYPTED_WORKBOOK);
  assert.equal(readFailureText(new Error(BEYOND_SHEET)), BEYOND_SHEET);
});

// The rows reach the page in slices of bounded size that together are the rows, in order.
test('rows are handed over in bounded slices', () => {
  const rows = Array.from({ length: 2500 }, (_, r) => (r === 7 ? new Array(300).fill(r) : [r, 'x']));
  const slices = [...rowSlices(rows, 1000)];
  assert.deepEqual(slices.flat(1), rows);
  for (const slice of slices) {
    const cells = slice.reduce((n, row) => n + row.length, 0);
    assert.ok(cells <= 1000 + 300, `a slice of ${cells} values`);
  }
  assert.ok(slices.length >= 5);
  assert.deepEqual([...rowSlices([])], []);
  // Records (an import's rows once read) count one each.
  const items = Array.from({ length: 2500 }, (_, i) => ({ material: String(i) }));
  assert.deepEqual([...rowSlices(items, 1000)].map((slice) => slice.length), [1000, 1000, 500]);
});

// Office keeps a workbook saved under a password as an encrypted package in a compound
// file; the page refuses it in the same words as the program's own reader.
test('a password-protected workbook is refused in one Chinese text', () => {
  const cfb = XLSX.CFB.utils.cfb_new();
  XLSX.CFB.utils.cfb_add(cfb, '/EncryptionInfo', new Uint8Array([4, 0, 4, 0, 0x40, 0, 0, 0, ...new Array(200).fill(0)]));
  XLSX.CFB.utils.cfb_add(cfb, '/EncryptedPackage', new Uint8Array(5000).fill(7));
  const locked = new Uint8Array(XLSX.CFB.write(cfb, { type: 'array' }));
  assert.equal(ENCRYPTED_WORKBOOK, '工作簿已加密，请在表格程序中取消密码后另存再导入');
  for (const name of ['locked.xlsx', 'locked.xls']) {
    assert.throws(() => readTableBytes(XLSX, name, locked), { message: ENCRYPTED_WORKBOOK }, name);
  }
});

// A line that ties between tabs and commas goes to the separator that reads it without an
// error; tabs when both do; refused when neither does.
test('typed lines: a tie goes to the separator that reads the line', () => {
  const cases = [
    ['"a,b",c\td', [['a,b', 'c\td']]],
    ['"p,1",a\tb,c\td', [['p,1', 'a\tb', 'c\td']]],
    ['a\tb,c', [['a', 'b,c']]],
    ['"a\tb"\tc,d', [['a\tb', 'c,d']]],
  ];
  for (const [line, want] of cases) {
    let got;
    try {
      got = parseTypedLines(line);
    } catch (e) {
      got = e.message;
    }
    assert.deepEqual(got, want, JSON.stringify(line));
  }
  assert.throws(() => parseTypedLines('"a,b"x\tc'), /第 1 行的引号未闭合/);
});

// Every character with the Unicode White_Space property, and CR alone, goes from either
// end of a cell (and a stray byte-order mark); what is inside stays.
test('trimSpace: every White_Space character at both ends', () => {
  const whiteSpace = [
    0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0x85, 0xa0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a,
    0x2028, 0x2029, 0x202f, 0x205f, 0x3000, 0xfeff,
  ];
  for (const code of whiteSpace) {
    const ch = String.fromCharCode(code);
    const what = `U+${code.toString(16).padStart(4, '0')}`;
    assert.ok(isSpace(code), what);
    assert.equal(trimSpace(`${ch}A001${ch}`), 'A001', what);
    assert.equal(trimSpace(`${ch}${ch}A 001${ch}${ch}`), 'A 001', what);
    assert.equal(trimSpace(`A${ch}001`), `A${ch}001`, what);
    assert.equal(trimSpace(ch), '', what);
  }
  assert.equal(trimSpace('A001\r'), 'A001');
  assert.equal(trimSpace('\r\nA001\r\n'), 'A001');
  for (const kept of ['A001', '\u200bA001', 'A001\u200b', '_A001_']) assert.equal(trimSpace(kept), kept);
});
