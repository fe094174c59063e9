// The credentials view's rules, run under node: list filtering and pages, stored
// passwords, the form record, import parsing, the template, the crawl months and timing,
// and the pairing link.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as XLSX from '../../web/node_modules/@e965/xlsx/xlsx.mjs';
import {
  balanceText,
  brandLabel,
  checkForm,
  crawlLogs,
  crawlMonths,
  crawlPayload,
  customerList,
  displayCredential,
  filterCustomers,
  formFromRow,
  formRecord,
  headerColumns,
  importedCrawlRecords,
  pageCount,
  pageRows,
  copyFailedText,
  pairingCopyText,
  pairingDetails,
  pairingInfo,
  pairingLink,
  parseImportRows,
  readImportFile,
  readImportRows,
  refusalInPreview,
  remainingText,
  formatElapsed,
  splitPasted,
  statusClass,
  storedPassword,
  templateCsv,
  withoutDuplicates,
  duplicateCount,
  importCounts,
} from '../../web/src/lib/credentials.js';
import { cleanName, parseCsv, readTableBytes } from '../../web/src/lib/table.js';
import { shareFileName } from '../../web/src/lib/customerDetail.js';
import { stored, typedCases, typedTable } from './typed-lines.mjs';

const b64 = (s) => Buffer.from(s, 'utf8').toString('base64');

test('list: reply shapes, search over five fields, status filter, pages of 20', () => {
  assert.deepEqual(customerList({ ok: true, data: [{ id: 1 }] }), [{ id: 1 }]);
  assert.deepEqual(customerList([{ id: 2 }]), [{ id: 2 }]);
  assert.deepEqual(customerList({ ok: false, error: 'x' }), []);
  const list = [
    { id: 1, account: 'A100', name: '恒达商贸', status: '正常' },
    { id: 2, account: 'b200', alias: 'HENG', status: '冻结' },
    { id: 3, contact_info: '13800000001', status: '' },
    { id: 4, contact_name: null, status: '停用' },
  ];
  const ids = (rows) => rows.map((r) => r.id);
  assert.deepEqual(ids(filterCustomers(list, 'heng', '')), [2]);
  assert.deepEqual(ids(filterCustomers(list, 'a1', '')), [1]);
  assert.deepEqual(ids(filterCustomers(list, '0001', '')), [3]);
  assert.deepEqual(ids(filterCustomers(list, '', '正常')), [1, 3], 'an empty status counts as 正常');
  assert.deepEqual(ids(filterCustomers(list, '恒达', '冻结')), []);
  assert.deepEqual([0, 1, 20, 21, 40, 41].map((n) => pageCount(n)), [1, 1, 1, 2, 2, 3]);
  const rows = Array.from({ length: 21 }, (_, i) => i);
  assert.deepEqual(pageRows(rows, 2), [20]);
  assert.deepEqual([statusClass('冻结'), statusClass('停用'), statusClass('跟进中')], ['status-frozen', 'status-disabled', 'status-normal']);
  assert.deepEqual([balanceText(3), balanceText(null), balanceText('abc'), balanceText('2.5')], ['3.00', '0.00', '0.00', '2.50']);
  assert.deepEqual([brandLabel('molbrant'), brandLabel(''), brandLabel('nope'), brandLabel('ostvale')], ['Kelmora', 'Kelmora', 'Kelmora', 'Ostvale']);
});

test('stored passwords: shown decoded only when printable; the crawl gets the password itself', () => {
  const cases = [
    // stored, shown in the form, handed to the crawl
    ['', '', ''],
    [b64('Pass1234'), 'Pass1234', 'Pass1234'],
    [b64('密码abc'), '密码abc', '密码abc'],
    [b64('pässwörd'), b64('pässwörd'), 'pässwörd'],
    [b64('a\tb'), b64('a\tb'), 'a\tb'],
    ['plain-pw', 'plain-pw', 'plain-pw'],
    ['abc', 'abc', 'abc'],
    ['//79', '//79', '//79'], // base64-shaped, not UTF-8
    ['ab=c', 'ab=c', 'ab=c'],
  ];
  for (const [stored, shown, plain] of cases) {
    assert.equal(displayCredential(stored), shown, `shown: ${stored}`);
    assert.equal(storedPassword(stored), plain, `plain: ${stored}`);
  }
});

test('form: filled from a row; an edit sends the password only when it was edited', () => {
  const row = { id: 7, account: 'A1', credential: b64('pw12'), name: '甲', alias: null, status: '', balance: '12.5', brand: '' };
  const form = formFromRow(row);
  assert.deepEqual(form, {
    account: 'A1', credential: 'pw12', name: '甲', alias: '', contact_name: '', contact_info: '',
    status: '正常', balance: 12.5, district: '', brand: 'molbrant',
  });
  assert.equal(formFromRow({ balance: 'x' }).balance, 0);
  assert.equal('credential' in formRecord(form, { editing: true, passwordEdited: false }), false);
  assert.equal(formRecord(form, { editing: true, passwordEdited: true }).credential, 'pw12');
  assert.equal(formRecord({ ...form, balance: '' }, {}).balance, 0);
  assert.equal(formRecord(form, {}).credential, 'pw12', 'an add always sends it');
  assert.equal(checkForm({ account: '', name: '' }), '请填写客户账号或送达方描述');
  assert.equal(checkForm({ account: ' ', name: '' }), '', 'not trimmed');
  assert.equal(checkForm({ account: '', name: '乙' }), '');
});

test('header mapping: whole header names only; a later column wins', () => {
  const cases = [
    [['客户账号', '密码', '客户名称', '客户姓名', '联系方式', '状态', '余额', '区域', '品牌'],
      { account: 0, credential: 1, name: 2, contact_name: 3, contact_info: 4, status: 5, balance: 6, district: 7, brand: 8 }],
    [['账号密码', '账户状态'], { credential: 0, status: 1 }],
    [['客户账号（必填）', '备注', ' 送达方描述 '], { name: 2 }],
    [['账号', '登录账号'], { account: 1 }],
    [['销售门户', '所属区域'], { brand: 0, district: 1 }],
  ];
  for (const [header, want] of cases) assert.deepEqual(headerColumns(header), want, header.join('|'));
});

test('import rows: header or positions, skips, defaults, brand, balance', () => {
  // Shuffled headers with a remark, a blank line and a row of blanks, full-width spaces.
  const rows = [
    ['区域', '余额', '客户名称', '客户账号', '品牌', '状态'],
    ['济宁', 'abc', '\u3000甲商行\u3000', 'A1', 'Kelmora', ''],
    [],
    ['', '', '  ', '', '', ''],
    ['菏泽', 12.5, '', 'A2', 'ostvale', '冻结'],
    ['', 0, '', '', 'Lunmark', '正常'],
    ['x', '3', '丙', 0, '不认识', false],
  ];
  assert.deepEqual(parseImportRows(rows), [
    { account: 'A1', credential: '', name: '甲商行', contact_name: '', contact_info: '', status: '', balance: 0, district: '济宁', brand: 'molbrant' },
    { account: 'A2', credential: '', name: '', contact_name: '', contact_info: '', status: '冻结', balance: 12.5, district: '菏泽', brand: 'ostvale' },
    { account: '', credential: '', name: '丙', contact_name: '', contact_info: '', status: '', balance: 3, district: 'x', brand: 'molbrant' },
  ]);
  // No header: positions; eight cells send no brand, a short line no status either (the
  // back end defaults a new customer and leaves a registered one's as stored).
  const pasted = splitPasted('\n A9 ,pw，恒达, 张三 ,138,停用,5,济宁\n\n   \n"B1",,"乙\t商行"\n');
  assert.deepEqual(pasted, [['A9', 'pw', '恒达', '张三', '138', '停用', '5', '济宁'], ['B1', '', '乙\t商行']]);
  const parsed = parseImportRows(pasted);
  assert.deepEqual([parsed[0].status, parsed[0].brand, parsed[1].status, parsed[1].brand], ['停用', '', '', '']);
  // A table without status and brand columns sends neither.
  assert.deepEqual(parseImportRows([['客户账号', '客户名称'], ['A7', '丁商行']]).map((r) => [r.status, r.brand]), [['', '']]);
  assert.equal(parsed[0].credential, 'pw');
  assert.equal(parsed[1].account, 'B1', 'quotes in pasted text are read as in CSV');
  assert.deepEqual(splitPasted('  \n '), []);
  assert.deepEqual(parseImportRows([]), []);
  // Outside text stays text: no cell is interpreted.
  assert.equal(parseImportRows([['A<script>x</script>', '', '<img src=x onerror=alert(1)>']])[0].name, '<img src=x onerror=alert(1)>');
});

test('the view\'s own template, filled in, imports from CSV and from a workbook alike', () => {
  const csv = templateCsv();
  assert.equal(csv.split('\n').length, 3);
  assert.ok(!csv.startsWith('\ufeff') && !csv.endsWith('\n'));
  assert.equal(csv.split('\n')[0], '客户账号,密码,客户名称,客户姓名,联系方式,状态,余额,区域,品牌');
  const want = [
    { account: 'demo001', credential: 'Kqz790508', name: '示例客户一', contact_name: '甲某', contact_info: '13800000001', status: '启用', balance: 0, district: '华东', brand: 'molbrant' },
    { account: 'demo002', credential: 'Kqz790508', name: '示例客户二', contact_name: '乙某', contact_info: '13800000002', status: '启用', balance: 0, district: '华南', brand: 'molbrant' },
  ];
  assert.deepEqual(parseImportRows(parseCsv(csv)), want);
  const wb = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet(parseCsv(csv)), 'S');
  const bytes = new Uint8Array(XLSX.write(wb, { type: 'array', bookType: 'xlsx' }));
  assert.deepEqual(parseImportRows(readTableBytes(XLSX, 't.xlsx', bytes)), want);
});

test('a refused row is named by its number in the preview, whatever rows were left out before it', () => {
  const rows = [{ account: 'A1' }, { account: 'A2' }, { account: 'A3' }, { account: 'A4' }];
  const sent = [rows[1], rows[3]];
  const why = '：请填写送达方描述（客户名称），未导入任何客户';
  assert.equal(refusalInPreview(`第 2 行（账号 A4）${why}`, 2, sent, rows), `第 4 行（账号 A4）${why}`);
  assert.equal(refusalInPreview(`第 1 行（账号 A2）${why}`, 1, sent, rows), `第 2 行（账号 A2）${why}`);
  // A reason naming no row, or a row that was not sent, is kept as it is.
  assert.equal(refusalInPreview('数据库暂时无法读取', undefined, sent, rows), '数据库暂时无法读取');
  assert.equal(refusalInPreview(`第 9 行${why}`, 9, sent, rows), `第 9 行${why}`);
  // The row is the reply's, never read back out of its text.
  assert.equal(refusalInPreview(`第 2 行（账号 A4）${why}`, undefined, sent, rows), `第 2 行（账号 A4）${why}`);
  assert.equal(refusalInPreview(`第 12 行（账号 A4）${why}`, 1, sent, rows), `第 12 行（账号 A4）${why}`);
});

test('duplicates: rows whose account is a non-empty account of the list or of an earlier row', () => {
  const list = [{ account: 'A1' }, { account: '' }, { account: 'A3' }];
  const rows = ['A1', 'A2', 'A3', '', 'A4', 'A2', '', 'A5'].map((account, i) => ({ account, name: `n${i}` }));
  assert.deepEqual(withoutDuplicates(rows, list).map((r) => r.name), ['n1', 'n3', 'n4', 'n6', 'n7']);
  assert.equal(duplicateCount(rows, list), 3);
});

test('pasted lines: tabs when the first line has one, else commas; RFC 4180 quotes; English headers', () => {
  const cases = [
    ['a\tp,w\t甲', [['a', 'p,w', '甲']]],
    ['a,"p,""q""",甲', [['a', 'p,"q"', '甲']]],
    ['a，p，甲\nb,"x\ty",乙', [['a', 'p', '甲'], ['b', 'x\ty', '乙']]],
    ['\tp\t甲', [['', 'p', '甲']]],
  ];
  for (const [pasted, want] of cases) assert.deepEqual(splitPasted(pasted), want, pasted);
  assert.deepEqual(headerColumns(['Account', 'PASSWORD', 'name', 'Alias', 'Region', 'Status', 'Balance']),
    { account: 0, credential: 1, name: 2, alias: 3, district: 4, status: 5, balance: 6 });
  const [row] = parseImportRows([['Account', 'Name', 'Alias'], ['E1', '甲', '甲简']]);
  assert.deepEqual([row.account, row.name, row.alias], ['E1', '甲', '甲简']);
  assert.equal(parseImportRows([['Accounting', '甲']])[0].account, 'Accounting', 'only whole English names make a header');
});

test('crawl months: current, previous, same month a year earlier; payload and logs', () => {
  const cases = [
    [new Date(2026, 0, 15), [['2026', '01'], ['2025', '12'], ['2025', '01']]],
    [new Date(2026, 6, 1), [['2026', '07'], ['2026', '06'], ['2025', '07']]],
  ];
  for (const [now, want] of cases) assert.deepEqual(crawlMonths(now).map((m) => [m.y, m.mo]), want);
  const p = crawlPayload({ account: 'A', credential: 'UGFzcw==', name: '甲', brand: '' }, new Date(2026, 4, 2));
  assert.equal(p.password, 'UGFzcw==', 'the plain password is sent as typed, never decoded again');
  assert.equal(p.historyMonths, 1);
  assert.equal(p.brand, 'molbrant');
  assert.deepEqual(crawlLogs({ ok: true, logs: ['1', '2', '3', '4', '5', '6'] }), ['2', '3', '4', '5', '6']);
  assert.deepEqual(crawlLogs({ ok: false, logs: ['1', '2', '3', '4', '5'], error: '登录失败' }), ['2', '3', '4', '5', '登录失败']);
  assert.deepEqual(crawlLogs({ ok: false }), ['抓取失败']);
  // After an import, a row that updated a registered account is crawled as that customer:
  // the cells it left empty come from the register; a new account is crawled as imported.
  // The stored password is sent as typed, whatever characters it holds (never its encoding).
  const list = [
    { account: 'B1', name: '乙', credential: b64('pw乙'), brand: 'ostvale' },
    { account: 'C1', name: '丙', credential: b64('Pässwort1'), brand: 'molbrant' },
    { account: 'D1', name: '丁', credential: b64('密码①\t😀'), brand: 'molbrant' },
  ];
  assert.deepEqual(importedCrawlRecords([
    { account: 'B1', name: '', credential: '', brand: '', status: '' },
    { account: 'B1', name: '乙商行', credential: 'new', brand: 'molbrant' },
    { account: 'E1', name: '戊', credential: 'pw', brand: '' },
    { account: 'C1', name: '', credential: '', brand: '' },
    { account: 'D1', name: '', credential: '', brand: '' },
  ], list), [
    { account: 'B1', name: '乙', credential: 'pw乙', brand: 'ostvale', status: '' },
    { account: 'B1', name: '乙商行', credential: 'new', brand: 'molbrant' },
    { account: 'E1', name: '戊', credential: 'pw', brand: '' },
    { account: 'C1', name: '丙', credential: 'Pässwort1', brand: 'molbrant' },
    { account: 'D1', name: '丁', credential: '密码①\t😀', brand: 'molbrant' },
  ]);
});

test('crawl timing texts', () => {
  assert.deepEqual([0, 59, 187, 3600 + 5].map(formatElapsed), ['00:00', '00:59', '03:07', '60:05']);
  const cases = [
    [{ current: 0, total: 3, elapsed: 10 }, '即将完成…'],
    [{ current: 1, total: 3, elapsed: 0 }, '即将完成…'],
    [{ current: 3, total: 3, elapsed: 30 }, '即将完成…'],
    [{ current: 1, total: 0, elapsed: 30 }, '即将完成…'],
    [{ current: 1, total: 2, elapsed: 1 }, '约 5 秒'],
    [{ current: 1, total: 3, elapsed: 40 }, '约 1 分 20 秒'],
    [{ current: 2, total: 3, elapsed: 70 }, '约 35 秒'],
  ];
  for (const [p, want] of cases) assert.equal(remainingText(p), want, JSON.stringify(p));
});

test('pairing: the link takes the first address or 127.0.0.1; a stopped server gives nothing', () => {
  assert.equal(pairingInfo({ running: false, port: 9101 }), null);
  assert.equal(pairingInfo(undefined), null);
  const none = pairingInfo({ running: true, port: 9101, token: 'abcd', ips: [] });
  assert.equal(pairingLink(none), 'varen://sync?host=127.0.0.1&port=9101&token=abcd');
  const two = pairingInfo({ running: true, port: 9200, token: 't0k', ips: ['192.168.1.5', '10.0.0.2'] });
  assert.equal(pairingLink(two), 'varen://sync?host=192.168.1.5&port=9200&token=t0k');
  assert.equal(
    pairingCopyText(two),
    'Quorin工作台手机同步\n电脑 IP：192.168.1.5\n端口：9200\n同步令牌：t0k\n手机端打开 Quorin工作台→客户凭证→扫码同步',
  );
});

test('pairing: a stopped server still names the port that is set and the LAN addresses', () => {
  const cases = [
    [{ running: false, port: 43817, ips: ['192.168.1.5', '10.0.0.2'], error: '端口被占用' }, 9101, { port: 43817, ips: ['192.168.1.5', '10.0.0.2'] }],
    [{ running: false, port: 43817 }, 9101, { port: 43817, ips: [] }],
    [{ running: false }, 9200, { port: 9200, ips: [] }],
    [undefined, 9101, { port: 9101, ips: [] }],
    [{ running: true, port: 9300, ips: [7] }, 9101, { port: 9300, ips: ['7'] }],
  ];
  for (const [reply, last, want] of cases) assert.deepEqual(pairingDetails(reply, last), want, JSON.stringify(reply));
});

test('pairing: a failed copy is one sentence, the reason last without a second full stop', () => {
  const cases = [
    [{ ok: false, error: '写入剪贴板失败：The selected clipboard is not supported with the current system configuration.' },
      '复制失败，请手动抄写连接信息（写入剪贴板失败：The selected clipboard is not supported with the current system configuration）'],
    [{ ok: false, error: '剪贴板不可用。' }, '复制失败，请手动抄写连接信息（剪贴板不可用）'],
    [{ ok: false, error: '  ' }, '复制失败，请手动抄写连接信息（未知错误）'],
    [{ ok: false }, '复制失败，请手动抄写连接信息（未知错误）'],
    [undefined, '复制失败，请手动抄写连接信息（未知错误）'],
  ];
  for (const [reply, want] of cases) assert.equal(copyFailedText(reply), want, JSON.stringify(reply));
});

test('pasted and file lines as typed: separators, quotes, header names, columns left out', () => {
  for (const c of typedCases) {
    const read = () => readImportRows(typedTable(c));
    if (c.error) {
      assert.throws(read, { message: c.error }, c.what);
      continue;
    }
    const got = read();
    assert.deepEqual(stored(got.rows), c.want, c.what);
    assert.deepEqual(got.leftOut, c.leftOut ?? [], c.what);
  }
});

test('a 10 MB paste: every line read, a long line whole, an open quote on the last line named', () => {
  const lines = Array.from({ length: 200000 }, (_, i) => `${13800000000 + i}\tpw${i}\t客户${i}号商行,东区区域`);
  const big = lines.join('\n');
  assert.ok(Buffer.byteLength(big) > 10 * 1024 * 1024);
  const rows = parseImportRows(splitPasted(big));
  assert.equal(rows.length, 200000);
  assert.deepEqual(stored([rows[0], rows[199999]]), [['13800000000', 'pw0', '客户0号商行,东区区域', ''], ['13800199999', 'pw199999', '客户199999号商行,东区区域', '']]);
  const name = '甲'.repeat(4 * 1024 * 1024);
  assert.deepEqual(stored(parseImportRows(splitPasted(`L1,"p,1",${name}`))), [['L1', 'p,1', name, '']]);
  assert.throws(() => splitPasted(`${big}\nX,"open`), { message: '第 200001 行的引号未闭合，未导入任何数据' });
});

// Names read from a paste or a file are the names the register stores: controls that turn
// text around or hide characters are gone, so the preview shows and counts what is stored;
// a password keeps every character it was given.
test('imported names lose direction and zero-width controls; look-alike names are one name', () => {
  const cases = [
    ['经销商\u202Egnp.exe', '经销商gnp.exe'],
    ['经\u200D销商\u200B', '经销商'],
    ['\uFEFF\u2066甲\u2069 ', '甲'],
    ['\u3000\u200E乙\u200F\u00A0', '乙'],
    ['=1+1', '=1+1'],
    ['\u200B', ''],
  ];
  for (const [typed, stored] of cases) assert.equal(cleanName(typed), stored, JSON.stringify(typed));
  const table = [
    ['客户账号', '客户名称', '客户简称', '区域', '密码'],
    ['A\u200B1', '经销商\u202Egnp.exe', '\u2066简\u2069', '\uFEFF济宁\u200D', 'p\u200Bw'],
    ['', '经销商\u200B', '', '\u3000', ''],
  ];
  const rows = parseImportRows(table);
  assert.deepEqual(rows.map((r) => [r.account, r.name, r.alias, r.district, r.credential]), [
    ['A1', '经销商gnp.exe', '简', '济宁', 'p\u200Bw'],
    ['', '经销商', '', '', ''],
  ]);
  // Registered as "经销商" and "A1": both rows update a customer, none adds a second one.
  const list = [{ name: '经销商', account: '' }, { name: '丙', account: 'A\u200B1' }];
  assert.deepEqual(importCounts(rows, list), { adds: 0, updates: 2 });
  assert.deepEqual(withoutDuplicates(rows, list).map((r) => r.name), ['经销商']);
  // A file named after a dealer an older version stored with an override holds none.
  assert.equal(shareFileName('经销商\u202Egnp.exe', '2025', '09'), 'Quorin工作台_客户详情_经销商gnp.exe_2025年9月.png');
});
