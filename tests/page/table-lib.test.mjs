// Reading chosen table files in the page: the CSV reader and the first worksheet of a
// workbook as the import views see them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as XLSX from '../../web/node_modules/@e965/xlsx/xlsx.mjs';
import { parseCsv, readTableBytes, sheetRows, utf8Text } from '../../web/src/lib/table.js';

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

test('first worksheet: used area, formulas as their result, error and empty cells as empty text', () => {
  const ws = XLSX.utils.aoa_to_sheet([
    ['客户账号', '客户名称', '余额'],
    [13800000001, '甲<b>商行</b>', { t: 'n', v: 12.5, f: 'A1*0+12.5' }],
    [{ t: 'e', v: 0x2a }, null, true],
  ], { origin: 'B3' });
  const wb = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(wb, ws, '客户');
  XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet([['other']]), '第二页');
  const file = XLSX.write(wb, { type: 'array', bookType: 'xlsx' });
  const rows = readTableBytes(XLSX, 'c.xlsx', new Uint8Array(file));
  assert.deepEqual(rows, [
    ['客户账号', '客户名称', '余额'],
    [13800000001, '甲<b>商行</b>', 12.5],
    ['', '', true],
  ]);
  // The legacy format goes through the same reader.
  const xls = XLSX.write(wb, { type: 'array', bookType: 'biff8' });
  assert.deepEqual(readTableBytes(XLSX, 'c.xls', new Uint8Array(xls))[1], [13800000001, '甲<b>商行</b>', 12.5]);
  assert.deepEqual(sheetRows(XLSX, { SheetNames: ['x'], Sheets: { x: {} } }), []);
  assert.throws(() => sheetRows(XLSX, { SheetNames: [], Sheets: {} }), /没有工作表/);
});
