// The one writer of CSV files and copied tables: texts from outside stay texts in a
// spreadsheet, the program's figures stay numbers, and a pasted table keeps its shape.
// The written files are read back through LibreOffice (as a user opening them would) and
// the workbook it makes is read with openpyxl.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { field, figure, delimitedText, csvFileText, tsvTableText } from '../../web/src/lib/delimited.js';
import { pivotRows, exportCells, csvText, tsvText } from '../../web/src/lib/pivot.js';
import { brandOrderCsv, uploadOrderCsv } from '../../web/order-stats/lib/csv.js';
import { parseCsv } from '../../web/src/lib/table.js';

// Names a hostile portal, a careless import or a plugin could hand in.
const HOSTILE = [
  '=1+1',
  '=HYPERLINK("http://127.0.0.1:1/x","点我")',
  "=cmd|' /c calc'!A1",
  '@SUM(1)',
  '+1+1',
  '-1+1',
  '\t=1+1',
  '\r=1+1',
  '<img src=x onerror=alert(1)>',
  '{{7*7}}',
  '<b>粗</b>',
  '东门,店',
  '榴莲"味',
  '第一行\n=1+1',
  '甲\t乙',
];

test('a field: formula-like texts get an apostrophe, figures never do, and quoting keeps the shape', () => {
  const cases = [
    // cell, in a CSV, in a copied table
    ['plain', 'plain', 'plain'],
    ['=1+1', "'=1+1", "'=1+1"],
    ['+1', "'+1", "'+1"],
    ['-0.70', "'-0.70", "'-0.70"], // a text that looks like a figure is still a text
    ['@SUM(1)', "'@SUM(1)", "'@SUM(1)"],
    ['\t=1', "'\t=1", `"'\t=1"`],
    ['\r=1', `"'\r=1"`, `"'\r=1"`],
    ['a,b', '"a,b"', 'a,b'],
    ['a\tb', 'a\tb', '"a\tb"'],
    ['say "x"', '"say ""x"""', '"say ""x"""'],
    ['a\nb', '"a\nb"', '"a\nb"'],
    ['=x,"y"', `"'=x,""y"""`, `"'=x,""y"""`],
    [figure('-0.70'), '-0.70', '-0.70'],
    [figure('1,234'), '1,234', '1,234'], // the program never groups digits in a figure it exports
    [-0.7, '-0.7', '-0.7'],
    [0, '0', '0'],
    [null, '', ''],
    [undefined, '', ''],
  ];
  for (const [cell, csv, tsv] of cases) {
    assert.equal(field(cell, ','), csv, `csv ${JSON.stringify(String(cell))}`);
    assert.equal(field(cell, '\t'), tsv, `tsv ${JSON.stringify(String(cell))}`);
  }
  assert.equal(field('x', ',', true), '"x"');
  assert.equal(field(figure('3'), ',', true), '3');
  assert.equal(delimitedText([['a', figure('-1')], ['=b', 2]]), "a,-1\r\n'=b,2");
  assert.equal(csvFileText([['a']], { lineEnd: '\n' }), '\uFEFFa');
  assert.equal(tsvTableText([['a\tb', 'c'], ['d', 'e\nf']]), '"a\tb"\tc\nd\t"e\nf"');
});

// A pivot of dealers and materials named by the hostile texts, with a return: the table
// as exported and as copied.
function hostilePivot() {
  const rows = HOSTILE.map((name, i) => ({
    period: '2025-09', region: '', customer: name, materialCode: '', materialName: HOSTILE[(i + 3) % HOSTILE.length], productSeries: '',
    qtyEA: i === 0 ? -3 : 3264, qtyGiftEA: 0, qtyNetWeight: 5, taxableRevenue: 0, tax: 0, netRevenue: i === 0 ? -7000 : 7000,
  }));
  const table = pivotRows({ rows, rowFields: ['customer', 'material'], valueFields: ['netRevenue', 'qtyEA'] });
  return exportCells(table, ['customer', 'material'], ['netRevenue', 'qtyEA']);
}

test('the copied pivot reads back into the same rows and columns, every name whole', () => {
  const cells = hostilePivot();
  const back = parseCsv(tsvText(cells), '\t');
  assert.equal(back.length, cells.lines.length + 1);
  for (const [i, line] of cells.lines.entries()) {
    assert.equal(back[i + 1].length, cells.header.length, `line ${i}`);
    // A name is the name with, at most, the apostrophe that keeps it a text.
    for (const k of [0, 1]) assert.equal(back[i + 1][k].replace(/^'(?=[=+\-@\t\r])/, ''), String(line[k]), `line ${i}`);
  }
  // The file carries the same cells, every text quoted, every figure bare.
  const csv = parseCsv(csvText(cells));
  assert.deepEqual(csv.map((r) => r.length), [cells.header, ...cells.lines].map((r) => r.length));
  assert.ok(csvText(cells).includes('"\'=1+1","\'@SUM(1)",-0.70,-3'), 'the return stays a number beside the names');
});

// LibreOffice's own import of the files, as a user opening them: every cell it makes a
// formula is listed, with the cells' types.
// One profile for the whole file: LibreOffice spends most of its first start making one.
const profile = mkdtempSync(path.join(tmpdir(), 'quorin-office-'));
after(() => rmSync(profile, { recursive: true, force: true }));

function throughLibreOffice(files, filter) {
  const dir = mkdtempSync(path.join(tmpdir(), 'quorin-sheet-'));
  try {
    const paths = files.map(([name, content]) => {
      const p = path.join(dir, name);
      writeFileSync(p, content);
      return p;
    });
    execFileSync('soffice', [`-env:UserInstallation=file://${profile}`, '--headless', `--infilter=${filter}`, '--convert-to', 'xlsx', '--outdir', dir, ...paths], {
      stdio: 'pipe', timeout: 120_000,
    });
    const script = `
import json, sys, openpyxl
out = {}
for p in sys.argv[1:]:
    wb = openpyxl.load_workbook(p)
    out[p] = [[[c.value if c.data_type != 'd' else str(c.value), c.data_type] for c in row] for row in wb.active.iter_rows()]
print(json.dumps(out))`;
    const books = paths.map((p) => p.replace(/\.[^.]+$/, '.xlsx'));
    const read = JSON.parse(execFileSync('/usr/bin/python3', ['-c', script, ...books], { encoding: 'utf8' }));
    return books.map((b) => read[b]);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const formulas = (sheet) => sheet.flat().filter(([value, type]) => type === 'f' || (typeof value === 'string' && value.startsWith('=')));

test('LibreOffice makes no formula of the texts in the pivot file, the order files or a pasted table', () => {
  const cells = hostilePivot();
  const quantities = new Map(HOSTILE.map((p, i) => [p, i === 0 ? '-2' : i === 1 ? '=2*3' : String(i)]));
  const [pivot, brand, upload] = throughLibreOffice(
    [
      ['pivot.csv', csvText(cells)],
      ['brand.csv', brandOrderCsv({ customer: '=HYPERLINK("http://127.0.0.1:1/x","点我")', date: '2025-09-02', products: HOSTILE, quantities, newProducts: HOSTILE })],
      ['upload.csv', uploadOrderCsv(HOSTILE, quantities)],
    ],
    'CSV:44,34,76,1',
  );
  const [pasted] = throughLibreOffice([['pasted.csv', tsvText(cells)]], 'CSV:9,34,76,1');
  for (const [name, sheet] of Object.entries({ pivot, brand, upload, pasted })) assert.deepEqual(formulas(sheet), [], name);

  // The pivot keeps its shape and its figures: the return is the number -0.7, the
  // quantities numbers, the names texts.
  for (const [name, sheet] of Object.entries({ pivot, pasted })) {
    assert.equal(sheet.length, cells.lines.length + 1, name);
    const returned = sheet.find((r) => r[0][0] === "'=1+1");
    assert.ok(returned, `${name}: the return's row`);
    assert.deepEqual(returned.slice(2), [[-0.7, 'n'], [-3, 'n']], name);
    assert.ok(sheet.slice(1, -1).every((r) => r[2][1] === 'n' && r[3][1] === 'n' && r[0][1] === 's'), name);
  }
  // An order's typed quantities: numbers stay numbers, a typed formula stays text.
  const qty = (sheet, product) => sheet.find((r) => r[0][0] === product)?.[1];
  assert.deepEqual(qty(upload, "'=1+1"), [-2, 'n']);
  assert.deepEqual(qty(upload, '<img src=x onerror=alert(1)>'), [8, 'n']);
  assert.deepEqual(qty(upload, "'=HYPERLINK(\"http://127.0.0.1:1/x\",\"点我\")"), ["'=2*3", 's']);
  assert.deepEqual(brand[0].map((c) => c[0]), ['门店', "'=HYPERLINK(\"http://127.0.0.1:1/x\",\"点我\")"]);
});
