// One table of pasted and file lines as the credentials import reads them, shared by the
// import's rules under node and by the dialog in the browser, which also stores each case
// and reads the register back.
import * as XLSX from '../../web/node_modules/@e965/xlsx/xlsx.mjs';
import { readImportFile, splitPasted } from '../../web/src/lib/credentials.js';

// Pasted and file lines as typed: each line on the separator that gives it more cells,
// quotes that must close (white space around them is layout), a header when two or more
// of its cells are whole header names, its other columns left out and named. What the
// rows would store (account, password, name, region) and the columns left out, or the
// reason the whole text is refused; `storeError` when the register refuses what was read
// (an account without a name), naming its line.
export const stored = (rows) => rows.map((r) => [r.account, r.credential, r.name, r.district]);
export const typedCases = [
  { what: 'comma header over spreadsheet rows', paste: '客户账号,登录密码,送达方描述\n13800000001\tpw1\t甲商行\n13800000002\tpw2\t乙商行',
    want: [['13800000001', 'pw1', '甲商行', ''], ['13800000002', 'pw2', '乙商行', '']] },
  { what: 'a quoted line break, a byte-order mark, CR, LF and CRLF', paste: '\ufeffA1,"p\nq",甲商行\rA2,pw2,乙商行\r\nA3\tpw3\t丙商行\n',
    want: [['A1', 'p\nq', '甲商行', ''], ['A2', 'pw2', '乙商行', ''], ['A3', 'pw3', '丙商行', '']] },
  { what: 'a quote inside a quoted password, Chinese header with full-width commas', paste: '客户账号，登录密码，送达方描述\nC1，"p""1"，庚商行',
    want: [['C1', 'p"1', '庚商行', '']] },
  { what: 'tab header over comma rows', paste: '客户账号\t登录密码\t送达方描述\n13800000002,pw2,乙商行',
    want: [['13800000002', 'pw2', '乙商行', '']] },
  { what: 'tabs, commas and full-width commas line by line', paste: '13800000001\tp,1\t甲商行\n13800000002,pw2,乙商行\r\n13800000003，pw3，丙商行',
    want: [['13800000001', 'p,1', '甲商行', ''], ['13800000002', 'pw2', '乙商行', ''], ['13800000003', 'pw3', '丙商行', '']] },
  { what: 'a tab inside quotes leaves a comma line', paste: 'b,"x\ty",乙商行', want: [['b', 'x\ty', '乙商行', '']] },
  { what: 'a quoted password after a tab', paste: '13800000001\t"p""\tq"\t甲商行', want: [['13800000001', 'p"\tq', '甲商行', '']] },
  { what: 'password opening a quote never closed', paste: '13800000001,"x1,甲商行\n13800000002,pw2,乙商行\n13800000003,pw3,丙商行',
    error: '第 1 行的引号未闭合，未导入任何数据' },
  { what: 'a quote closed lines later by another cell', paste: 'A1,p,甲商行\n\nA2,"x1,乙商行\r\nA3,"pw3",丙商行',
    error: '第 3 行的引号未闭合，未导入任何数据' },
  { what: 'an open quote on the last line', paste: 'A1,p,甲商行\r\nA2,p,乙商行\r\nA3,"p', error: '第 3 行的引号未闭合，未导入任何数据' },
  { what: 'an open quote in a tab line', paste: 'A1\t"p\t甲商行', error: '第 1 行的引号未闭合，未导入任何数据' },
  { what: 'region holding a header word', paste: '13800000001,pw1,甲商行,张三,138,正常,0,鲁西区域\n13800000002,pw2,乙商行,李四,139,正常,0,鲁西区域',
    want: [['13800000001', 'pw1', '甲商行', '鲁西区域'], ['13800000002', 'pw2', '乙商行', '鲁西区域']] },
  { what: 'name holding a header word', paste: '13800000001,pw1,东区客户服务部\n13800000002,pw2,乙商行',
    want: [['13800000001', 'pw1', '东区客户服务部', ''], ['13800000002', 'pw2', '乙商行', '']] },
  { what: 'password spelling an English header', paste: '13800000001,Password,甲商行\n13800000002,pw2,乙商行',
    want: [['13800000001', 'Password', '甲商行', ''], ['13800000002', 'pw2', '乙商行', '']] },
  { what: 'English header in any case, tabs', paste: 'REGION\tAccount\tpassword\tName\n济宁\tE1\tpw\t戊商行',
    want: [['E1', 'pw', '戊商行', '济宁']] },
  { what: 'English and Chinese names mixed, empty cells allowed', paste: 'account,密码,,Name\nE2,pw,x,己商行',
    want: [['E2', 'pw', '己商行', '']], leftOut: ['第 3 列（无列名）'] },
  { what: 'CSV file: comma header over tab lines', file: '\ufeff客户账号,登录密码,送达方描述\r\nF1\tp,1\t庚商行\r\n',
    want: [['F1', 'p,1', '庚商行', '']] },
  { what: 'CSV file: full-width commas are text', file: 'F2,p，1,辛商行\n', want: [['F2', 'p，1', '辛商行', '']] },
  { what: 'CSV file: a quoted line break under a header in any case', file: 'ACCOUNT,Password,name\r\nF7,"p\r\nq",子商行\r\n',
    want: [['F7', 'p\r\nq', '子商行', '']] },
  { what: 'CSV file: text after a closing quote', file: 'F8,p,丑商行\nF9,"p"q,寅商行\n', error: '第 2 行的引号未闭合，未导入任何数据' },
  { what: 'CSV file: a quote never closed', file: '客户账号,登录密码\nF3,"p\nF4,q\n', error: '第 2 行的引号未闭合，未导入任何数据' },
  // Headers with columns the import does not know, first, in the middle and last.
  { what: 'unknown column first', paste: '序号,客户名称,账号,密码\n1,甲商行,13800000001,pw1',
    want: [['13800000001', 'pw1', '甲商行', '']], leftOut: ['序号'] },
  { what: 'unknown column in the middle, tabs', paste: '客户账号\t备注\t密码\t送达方描述\n13800000001\t老客户\tpw1\t甲商行',
    want: [['13800000001', 'pw1', '甲商行', '']], leftOut: ['备注'] },
  { what: 'unknown column last', paste: '客户名称,账号,密码,备注\n甲商行,13800000001,pw1,周三送货',
    want: [['13800000001', 'pw1', '甲商行', '']], leftOut: ['备注'] },
  { what: 'unknown columns first and last, a last cell left empty', paste: '序号,客户名称,账号,密码,备注\n1,甲商行,13800000001,pw1,周三送货\n2,乙商行,13800000002,pw2,',
    want: [['13800000001', 'pw1', '甲商行', ''], ['13800000002', 'pw2', '乙商行', '']], leftOut: ['序号', '备注'] },
  { what: 'English header, unknown column first', paste: 'No.,Name,Account,Password\n1,甲商行,13800000001,pw1',
    want: [['13800000001', 'pw1', '甲商行', '']], leftOut: ['No.'] },
  { what: 'English header, unknown columns in the middle and last', paste: 'account\tNote\tpassword\tname\tregion\tRemark\nE3\tvip\tpw3\t庚商行\t济宁\tx',
    want: [['E3', 'pw3', '庚商行', '济宁']], leftOut: ['Note', 'Remark'] },
  { what: 'many unknown columns, one heading long and unbroken', paste: `SourceSystemExportReferenceIdentifierWithoutAnyBreaks,客户账号,${'备注,'.repeat(3)}密码,客户名称,${Array.from({ length: 12 }, (_, i) => `附加信息${i + 1}`).join(',')}\nX,13800000001,a,b,c,pw1,甲商行`,
    want: [['13800000001', 'pw1', '甲商行', '']],
    leftOut: ['SourceSystemExportReferenceIdentifierWithoutAnyBreaks', '备注', '备注', '备注', ...Array.from({ length: 12 }, (_, i) => `附加信息${i + 1}`)] },
  { what: 'a field named twice: the later column, the earlier named', paste: '账号,客户账号,密码,客户名称\nOLD,13800000001,pw1,甲商行',
    want: [['13800000001', 'pw1', '甲商行', '']], leftOut: ['账号（后面同义的列已导入）'] },
  { what: 'English header, unknown columns first and in the middle, tabs', paste: 'No.\tName\tNote\tAccount\tPassword\n1\t甲商行\tvip\t13800000001\tpw1',
    want: [['13800000001', 'pw1', '甲商行', '']], leftOut: ['No.', 'Note'] },
  // Stray separators: the line is split on the one that gives it more cells.
  { what: 'a stray tab at a comma line\'s end', paste: '13800000001,pw1,甲商行\t\n13800000002,pw2,乙商行\t',
    want: [['13800000001', 'pw1', '甲商行', ''], ['13800000002', 'pw2', '乙商行', '']] },
  { what: 'a stray tab inside a name', paste: '13800000001,pw1,甲商行\t东区', want: [['13800000001', 'pw1', '甲商行\t东区', '']] },
  { what: 'a stray comma at a line\'s end', paste: '13800000001,pw1,甲商行,\n13800000002\tpw2\t乙商行\t',
    want: [['13800000001', 'pw1', '甲商行', ''], ['13800000002', 'pw2', '乙商行', '']] },
  { what: 'a comma inside a name on a tab line', paste: '13800000001\tpw1\t甲商行,东区', want: [['13800000001', 'pw1', '甲商行,东区', '']] },
  { what: 'a tie goes to tabs', paste: '13800000001\tp,1', want: [['13800000001', 'p,1', '', '']],
    storeError: '第 1 行（账号 13800000001）：请填写送达方描述（客户名称），未导入任何客户' },
  { what: 'a first row of mostly empty cells is data', paste: ',,客户\n13800000001,pw1,甲商行',
    want: [['', '', '客户', ''], ['13800000001', 'pw1', '甲商行', '']] },
  // White space around quotes and accounts.
  { what: 'a space before an opening quote', paste: '13800000001, "p,w" , 甲商行\n13800000002\t "p\tq"\t乙商行',
    want: [['13800000001', 'p,w', '甲商行', ''], ['13800000002', 'p\tq', '乙商行', '']] },
  { what: 'text after a spaced quote', paste: 'A1,p,甲商行\n13800000001, "p,w"x, 甲商行', error: '第 2 行的引号未闭合，未导入任何数据' },
  { what: 'accounts without Unicode spaces at either end', paste: '\u3000 13800000001\u00a0,pw1,甲商行\u0085\n" 13800000002\u2003",pw2,乙商行',
    want: [['13800000001', 'pw1', '甲商行', ''], ['13800000002', 'pw2', '乙商行', '']] },
  { what: 'CSV file: unknown columns first and last', file: '\ufeff序号,客户账号,登录密码,送达方描述,备注\r\n1,F5,"p,5",壬商行,周三\r\n2,F6\t,p6, 癸商行\r\n',
    want: [['F5', 'p,5', '壬商行', ''], ['F6', 'p6', '癸商行', '']], leftOut: ['序号', '备注'] },
  { what: 'workbook: an unknown column in the middle, numbers as typed', sheet: [['客户账号', '序号', '密码', '客户名称'], [13800000001, 1, 123456, '\u3000甲商行']],
    want: [['13800000001', '123456', '甲商行', '']], leftOut: ['序号'] },
  { what: 'workbook: one header name is no header', sheet: [['', '', '客户'], ['W1', 'pw', '甲商行']],
    want: [['', '', '客户', ''], ['W1', 'pw', '甲商行', '']] },
];

export const xlsxBytes = (rows) => {
  const wb = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet(rows), 'S');
  return new Uint8Array(XLSX.write(wb, { type: 'array', bookType: 'xlsx' }));
};
// A case's table as the dialog reads it: a CSV file, a workbook or pasted text.
export const typedTable = (c) => {
  if (c.file !== undefined) return readImportFile(XLSX, 'x.csv', Buffer.from(c.file));
  if (c.sheet !== undefined) return readImportFile(XLSX, 'x.xlsx', xlsxBytes(c.sheet));
  return splitPasted(c.paste);
};
