// The order-statistics tool's reading of orders and its workbook logic, without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as XLSX from '../../web/node_modules/@e965/xlsx/xlsx.mjs';
import {
  parseBrandOrder,
  parseUploadOrder,
  readQuantity,
  cleanNewProductName,
  counters,
  columnText,
  trailingQuantity,
} from '../../web/order-stats/lib/parse.js';
import { PRODUCTS, ALIASES, PRODUCT_INFO } from '../../web/order-stats/lib/vocabulary.js';
import { brandOrderCsv, uploadOrderCsv, csvField, daySheetName, localDate, orderDate, shownDate, typedDate } from '../../web/order-stats/lib/csv.js';
import {
  findHeaderRow,
  detectColumns,
  layoutOf,
  findProductRow,
  defaultTemplate,
  sampleTemplate,
  sheetGrid,
  writeStoreOrder,
  workbookBytes,
  readWorkbook,
  xlsxFileName,
  tableView,
  firstSheetStores,
} from '../../web/order-stats/lib/workbook.js';

const N = '草莓酸奶';
const A = '酸奶';
const B = '草莓乳酸菌';
const grid3 = [N, A, B, '奶酪棒'];

function brand(text, extra = {}) {
  return parseBrandOrder(text, { products: grid3, aliases: {}, customProducts: [], ...extra });
}
const q = (res) => Object.fromEntries(res.quantities);

test('vocabulary: 41 products, 61 aliases onto them, article data per product', () => {
  assert.equal(PRODUCTS.length, 41);
  assert.equal(new Set(PRODUCTS).size, 41);
  assert.equal(Object.keys(ALIASES).length, 61);
  for (const [alias, p] of Object.entries(ALIASES)) assert.ok(PRODUCTS.includes(p), `${alias} -> ${p}`);
  for (const p of PRODUCTS) {
    const bc = PRODUCT_INFO[p].barcode;
    if (bc === '') continue;
    assert.match(bc, /^\d{13}$/);
    const sum = [...bc.slice(0, 12)].reduce((s, d, i) => s + Number(d) * (i % 2 ? 3 : 1), 0);
    assert.equal((10 - (sum % 10)) % 10, Number(bc[12]), `EAN check digit of ${p}`);
  }
});

test('quantity reading after a name', () => {
  const cases = [
    ['：10', 10], [' x2', 2], ['*3', 3], [' 5件', 5], [' 2.5', 2], ['×4箱', 4], [' X7', 7],
    ['', 0], ['  ', 0], [' 0', 0], [' 5 榴莲 7', 0], [' 好的 3箱', 3], [' ５', 0], ['12瓶 另 3件', 12],
  ];
  for (const [after, want] of cases) assert.equal(readQuantity(after), want, JSON.stringify(after));
});

test('segments: separators, title lines, longest names first, cut-out', () => {
  const cases = [
    // each separator, runs of separators counting once
    [`${N}：10，奶酪棒 2;;${B}*3、`, { [N]: '10', 奶酪棒: '2', [B]: '3' }, []],
    [`${N} 2.5`, { [N]: '2' }, []],
    // A 3 B 4: B is tried first; once cut out, A's "3" is followed by "4" and no unit
    ['酸奶 3 草莓乳酸菌 4', { [B]: '4' }, []],
    ['酸奶 3件 草莓乳酸菌 4件', { [A]: '3', [B]: '4' }, []],
    // a number followed by a word that is no name: nothing, unrecognised with the last number
    [`${N} 5 榴莲味 7`, {}, [{ text: `${N} 5 榴莲味 7`, qty: 7, status: 'pending' }]],
    // quantity 0 records nothing
    [`${N} 0`, {}, [{ text: `${N} 0`, qty: 0, status: 'pending' }]],
    // title lines are not read, even with a product and a quantity in them
    [`店名：${N}\n订单 ${N} 5`, {}, []],
    // full-width digits are not quantities
    [`${N} ５`, {}, []],
    // a second segment for a product that already has a quantity is unrecognised
    ['奶酪棒 2\n奶酪棒 9', { 奶酪棒: '2' }, [{ text: '奶酪棒 9', qty: 9, status: 'pending' }]],
    // letter case is ignored
    ['ad钙奶 x6', { AD钙奶: '6' }, []],
  ];
  for (const [text, want, unrec] of cases) {
    const res = brand(text, { products: [...grid3, 'AD钙奶'] });
    assert.deepEqual(q(res), want, text);
    if (unrec.length) assert.deepEqual(res.unrecognised, unrec, text);
  }
  // "A 3 B 4" leaves no unrecognised item: B matched
  assert.deepEqual(brand('酸奶 3 草莓乳酸菌 4').unrecognised, []);
});

test('aliases map onto products; custom products count as matched; missing grid names are kept aside', () => {
  const res = parseBrandOrder('纯牛奶 3箱\n黄桃2\n榴莲味 4\n新口味 5', {
    products: PRODUCTS,
    aliases: ALIASES,
    customProducts: ['新口味'],
  });
  assert.equal(res.quantities.get('250ml纯牛奶'), '3');
  assert.equal(res.quantities.get('100g黄桃酸奶'), '2');
  assert.equal(res.quantities.get('新口味'), '5');
  assert.deepEqual(res.unrecognised, [{ text: '榴莲味 4', qty: 4, status: 'pending' }]);
  const c = counters(PRODUCTS, res.quantities, 1);
  assert.deepEqual(c, { recognised: 2, total: 5, pending: 1 });
  // a longer alias wins over the short one inside it
  const r2 = parseBrandOrder('纯牛奶1L 2', { products: PRODUCTS, aliases: ALIASES, customProducts: [] });
  assert.deepEqual(Object.fromEntries(r2.quantities), { '1L纯牛奶': '2' });
});

test('new product names and trailing quantities', () => {
  assert.equal(cleanNewProductName('榴莲味 3箱'), '榴莲味');
  assert.equal(cleanNewProductName('榴莲味x 3'), '榴莲味');
  assert.equal(cleanNewProductName(' 12 箱 '), '12 箱');
  assert.equal(trailingQuantity('芒果 7 箱 '), 7);
  assert.equal(trailingQuantity('3箱纯牛奶'), 0);
});

test('panel 2 reads every segment against the uploaded products only', () => {
  const res = parseUploadOrder(`订单 ${N} 4\n纯牛奶 3\n${A}*2`, [N, A, '']);
  assert.deepEqual(Object.fromEntries(res.quantities), { [N]: '4', [A]: '2' });
  assert.deepEqual(res.unrecognised, ['纯牛奶 3']);
});

test('column text and CSV files', () => {
  const quantities = new Map([[N, '3'], ['奶酪棒', '']]);
  assert.equal(columnText([N, A, '奶酪棒'], quantities), '3\n0\n0');
  const csv = brandOrderCsv({ customer: '东门,店', date: '2025-09-02', products: [N, '=1+2'], quantities, newProducts: ['榴莲"味'] });
  assert.equal(
    csv,
    '\uFEFF门店,"东门,店"\n日期,2025-09-02\n\n产品名称,数量\n草莓酸奶,3\n\'=1+2,0\n\n新产品（表格中暂无对应行）:\n"榴莲""味",\n',
  );
  assert.equal(uploadOrderCsv([N, A], quantities), '\uFEFF产品,数量\n草莓酸奶,3\n酸奶,0');
  for (const [v, want] of [['-5', "'-5"], ['@x', "'@x"], ['a\nb', '"a\nb"'], ['plain', 'plain']]) assert.equal(csvField(v), want);
});

test('dates: the local date when the field is empty, day sheet names without zeros', () => {
  // 01:30 local on the 2nd is still the 1st in UTC for zones ahead of it; the local date wins
  const d = new Date(2025, 8, 2, 1, 30);
  assert.equal(localDate(d), '2025-09-02');
  assert.equal(orderDate('', d), '2025-09-02');
  assert.equal(orderDate('2025-10-11', d), '2025-10-11');
  assert.equal(daySheetName('2025-09-02'), '9.2');
  assert.equal(daySheetName('2025-12-31'), '12.31');
});

test('header row and column detection', () => {
  const blank = ['', ' ', ''];
  assert.equal(findHeaderRow([blank, blank, blank, ['序号', '名称'], ['1']]), 3);
  assert.equal(findHeaderRow(Array.from({ length: 12 }, () => blank)), 1);
  assert.deepEqual(detectColumns(['a', 'b', 'c', 'd', 'e', '合计']), { productCol: 2, remarkCol: null, storeStart: 4 });
  assert.deepEqual(detectColumns(['a', 'b', 'c', 'd', 'e', '产品简称', '备注']), { productCol: 5, remarkCol: 6, storeStart: 7 });
  assert.deepEqual(detectColumns(['a', '产品简称']), { productCol: 1, remarkCol: null, storeStart: 4 });
  const lay = layoutOf([['h1', 'h2', 'h3', 'h4', '东门店', '合计', '实际下单', '东门店', '西门店'], ['', '', 'P1'], ['', '', 'P1'], ['', '', ' P2 ']]);
  assert.deepEqual([lay.products, lay.stores], [['P1', 'P2'], ['东门店', '西门店']]);
});

test('product rows: an exact match anywhere first, then containment, top row first', () => {
  const grid = [['', '', '产品简称'], ['', '', '草莓酸奶'], ['', '', '酸奶'], ['', '', '老酸奶'], ['', '', 'AD钙奶']];
  assert.equal(findProductRow(grid, 0, 2, '酸奶'), 2);
  assert.equal(findProductRow(grid, 0, 2, ' ad钙奶 '), 4);
  assert.equal(findProductRow(grid, 0, 2, '草莓'), 1);
  assert.equal(findProductRow(grid, 0, 2, '冰糖老酸奶大杯'), 2, 'the top row containing a part wins');
  assert.equal(findProductRow(grid, 0, 2, '黄油'), -1);
});

test('writing day sheets into the built-in template, read back from xlsx bytes', () => {
  let wb = defaultTemplate();
  let asked = 0;
  const yes = () => {
    asked += 1;
    return true;
  };
  const r1 = writeStoreOrder(wb, {
    sheetName: '9.2', store: '东门店', confirmNewStore: yes,
    items: [{ name: '250ml纯牛奶', qty: 3 }, { name: '榴莲味', qty: 2 }],
  });
  assert.deepEqual(r1, { sheet: '9.2', written: 1, notFound: ['榴莲味'] });
  const r2 = writeStoreOrder(wb, { sheetName: '9.2', store: '西门店', confirmNewStore: yes, items: [{ name: '30g奶酪棒', qty: 7 }] });
  assert.equal(r2.written, 1);
  const r3 = writeStoreOrder(wb, { sheetName: '9.2', store: '东门店', confirmNewStore: yes, items: [{ name: '1L纯牛奶', qty: 1 }] });
  assert.equal(r3.written, 1);
  assert.equal(asked, 2, 'a store already in the sheet is not asked about');
  assert.equal(writeStoreOrder(wb, { sheetName: '9.2', store: '北门店', confirmNewStore: () => false, items: [{ name: '1L纯牛奶', qty: 1 }] }), null);

  wb = readWorkbook(workbookBytes(wb));
  assert.deepEqual(wb.SheetNames, ['产品', '9.2']);
  const day = sheetGrid(wb.Sheets['9.2']);
  assert.deepEqual(day[0], ['序号', '物料名称', '产品简称', '备注', '东门店', '西门店']);
  const row = (p) => day.find((r) => r[2] === p);
  assert.equal(row('250ml纯牛奶')[4], 3);
  assert.equal(row('1L纯牛奶')[4], 1);
  assert.equal(row('30g奶酪棒')[5], 7);
  assert.equal(typeof row('30g奶酪棒')[5], 'number');
  // the product sheet itself is untouched
  assert.deepEqual(sheetGrid(wb.Sheets['产品'])[0], ['序号', '物料名称', '产品简称', '备注']);
  assert.deepEqual(firstSheetStores(wb), []);
  const view = tableView(sheetGrid(wb.Sheets['产品']), 0);
  assert.deepEqual(view.header, ['序号', '物料名称', '产品简称', '备注']);
  assert.equal(view.body.length, 41);
});

test('a new day sheet empties the store columns and adds new stores after them', () => {
  const ws = XLSX.utils.aoa_to_sheet([
    ['序号', '物料名称', '产品简称', '备注', '东门店', '合计'],
    [1, '鲜奶', '鲜奶', '', 5, 5],
    [2, '酸奶', '酸奶', '', 6, 6],
  ]);
  const wb = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(wb, ws, '产品');
  const res = writeStoreOrder(wb, { sheetName: '10.1', store: '南门店', confirmNewStore: () => true, items: [{ name: '酸奶', qty: 2 }] });
  assert.equal(res.written, 1);
  const g = sheetGrid(wb.Sheets['10.1']);
  assert.deepEqual(g[0], ['序号', '物料名称', '产品简称', '备注', '', '', '南门店']);
  assert.deepEqual(g[2], [2, '酸奶', '酸奶', '', '', '', 2]);
  // panel 2 writes into the first sheet, into the store's existing column
  const res2 = writeStoreOrder(wb, { sheetName: null, store: '东门店', confirmNewStore: () => false, items: [{ name: '鲜奶', qty: 9 }] });
  assert.deepEqual(res2, { sheet: '产品', written: 1, notFound: [] });
  assert.equal(sheetGrid(wb.Sheets['产品'])[1][4], 9);
});

test('the sample template carries the article data and its widths; csv and xls names save as xlsx', () => {
  const wb = readWorkbook(workbookBytes(sampleTemplate()));
  assert.deepEqual(wb.SheetNames, ['OrderTemplate']);
  const g = sheetGrid(wb.Sheets.OrderTemplate);
  assert.deepEqual(g[0], ['序号', '条码', '物料名称', 'Kelmora编码', 'SAP代码', '产品简称', '备注', '门店示例']);
  assert.equal(g.length, 42);
  assert.equal(g[1][5], PRODUCTS[0]);
  const styled = XLSX.read(workbookBytes(sampleTemplate()), { type: 'array', cellStyles: true });
  const widths = styled.Sheets.OrderTemplate['!cols'].map((c) => c.wch);
  assert.deepEqual(widths, [8, 16, 40, 14, 14, 22, 15, 15]);
  for (const [name, want] of [['订单.xls', '订单.xlsx'], ['订单.CSV', '订单.xlsx'], ['订单.xlsx', '订单.xlsx'], ['Kelmora模板', 'Kelmora模板.xlsx']]) {
    assert.equal(xlsxFileName(name), want);
  }
  // a UTF-8 CSV reads as a workbook with its Chinese text intact
  const csv = new TextEncoder().encode('\uFEFF序号,物料名称,产品简称,备注,东门店\n1,鲜奶,鲜奶,,3\n');
  const lay = layoutOf(sheetGrid(readWorkbook(csv).Sheets[readWorkbook(csv).SheetNames[0]]));
  assert.deepEqual([lay.products, lay.stores], [['鲜奶'], ['东门店']]);
});

test('CSV files are read in UTF-8, else GB18030; a file in neither encoding is refused', async () => {
  const cp = await import('../../web/node_modules/@e965/xlsx/dist/cpexcel.full.mjs');
  const TEXT = '序号,物料名称,产品简称,备注,东门店\n1,鲜奶,鲜奶,,3\n2,草莓酸奶,草莓酸奶,,\n';
  const gbk = new Uint8Array(cp.utils.encode(936, TEXT));
  const utf8 = new TextEncoder().encode(TEXT);
  const warnings = [];
  const { error } = console;
  console.error = (...a) => warnings.push(a.join(' '));
  try {
    // name, bytes
    const cases = [
      ['门店订单.csv', gbk],
      ['门店订单.CSV', utf8],
      ['', gbk],
      ['带BOM.csv', new Uint8Array([0xef, 0xbb, 0xbf, ...utf8])],
    ];
    for (const [name, bytes] of cases) {
      const wb = readWorkbook(bytes, name);
      const lay = layoutOf(sheetGrid(wb.Sheets[wb.SheetNames[0]]));
      assert.deepEqual([lay.products, lay.stores], [['鲜奶', '草莓酸奶'], ['东门店']], name || 'unnamed GBK bytes');
    }
    // Workbooks are still read from their content.
    const wb = readWorkbook(workbookBytes(sampleTemplate()), '模板.xlsx');
    assert.ok(wb.SheetNames.length > 0);
  } finally {
    console.error = error;
  }
  assert.deepEqual(warnings, [], 'no codepage warning on any read');
  // 0x81 0x20 is a broken pair in GB18030 and invalid UTF-8.
  assert.throws(() => readWorkbook(new Uint8Array([0x41, 0x2c, 0x81, 0x20, 0x0a]), '坏文件.csv'), /无法识别文件编码/);
});

test('the date field: shown year first, typed in the usual Chinese forms, impossible dates refused', () => {
  assert.deepEqual(['2025-09-02', '', 'x', '2025-9-2'].map(shownDate), ['2025/09/02', '', '', '']);
  const cases = [
    ['2025/09/02', '2025-09-02'],
    ['2025/9/2', '2025-09-02'],
    [' 2025-9-2 ', '2025-09-02'],
    ['2025.9.2', '2025-09-02'],
    ['2025年9月2日', '2025-09-02'],
    ['2024/2/29', '2024-02-29'],
    ['', ''],
    ['   ', ''],
    ['2025/2/29', null],
    ['2025/13/1', null],
    ['09/02/2025', null],
    ['2025/09', null],
  ];
  for (const [text, want] of cases) assert.equal(typedDate(text), want, text);
});
