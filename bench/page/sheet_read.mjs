// Benchmark: the page's table reader on workbooks that once cost far more than their cells
// (readTableBytes as the reading worker runs it), under node: a one-column sheet of
// 1,048,576 rows; A1, XFD1 and A2:A1001; 10,000 rows each holding A and XFD; a sheet
// declaring A1:ZZZZZZ1. For each: the time to read, the values the rows hold, and the
// longest structured clone of one slice the worker hands the page (a stand-in for the
// page's main-thread task as each slice arrives). Goals: the million rows within 5 s, no
// slice clone over 200 ms, the crafted sheets holding only their cells. Min/median/max of
// three rounds.
//
//   node bench/page/sheet_read.mjs
import { median } from './env.mjs';
import { Verdict } from './verdict.mjs';
import * as XLSX from '../../web/node_modules/@e965/xlsx/xlsx.mjs';
import { strToU8, zipSync } from '../../web/node_modules/fflate/esm/index.mjs';
import { BEYOND_SHEET, readTableBytes, rowSlices } from '../../web/src/lib/table.js';

const ROUNDS = 3;
const MAIN = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main';
const REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
function xlsx(dimension, rowsXml) {
  return zipSync({
    '[Content_Types].xml': strToU8(`<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>`),
    '_rels/.rels': strToU8(`<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>`),
    'xl/workbook.xml': strToU8(`<?xml version="1.0"?><workbook xmlns="${MAIN}" xmlns:r="${REL}"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>`),
    'xl/_rels/workbook.xml.rels': strToU8(`<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${REL}/worksheet" Target="worksheets/sheet1.xml"/></Relationships>`),
    'xl/worksheets/sheet1.xml': strToU8(`<?xml version="1.0"?><worksheet xmlns="${MAIN}"><dimension ref="${dimension}"/><sheetData>${rowsXml}</sheetData></worksheet>`),
  }, { level: 6 });
}
const rowsOf = (n, cells) => Array.from({ length: n }, (_, i) => `<row r="${i + 1}">${cells(i + 1)}</row>`).join('');
const c = (ref, v) => `<c r="${ref}"><v>${v}</v></c>`;

const files = {
  'one column, 1,048,576 rows': { file: xlsx('A1:A1048576', rowsOf(1048576, (r) => c(`A${r}`, r % 7))), held: 1048576, goalMs: 5000 },
  'A1, XFD1 and A2:A1001': { file: xlsx('A1:XFD1001', rowsOf(1001, (r) => c(`A${r}`, r) + (r === 1 ? c('XFD1', 2) : ''))), held: 1002 },
  '10,000 rows of A and XFD': { file: xlsx('A1:XFD10000', rowsOf(10000, (r) => c(`A${r}`, r) + c(`XFD${r}`, r))), held: 20000 },
  'A1:ZZZZZZ1': { file: xlsx('A1:ZZZZZZ1', `<row r="1">${c('A1', 1)}${c('ZZZZZZ1', 2)}</row>`), refused: BEYOND_SHEET },
};

const verdict = new Verdict();
for (const [shape, { file, held, goalMs, refused }] of Object.entries(files)) {
  const times = [];
  let slowestSlice = 0;
  let values = 0;
  for (let round = 0; round < ROUNDS; round++) {
    const t0 = performance.now();
    let rows;
    try {
      rows = readTableBytes(XLSX, 'bench.xlsx', file);
    } catch (e) {
      times.push(performance.now() - t0);
      if (e.message !== refused) verdict.fail(`${shape}: ${e.message}`);
      continue;
    }
    times.push(performance.now() - t0);
    if (refused) verdict.fail(`${shape}: read, not refused`);
    values = rows.reduce((n, row) => n + Object.keys(row).length, 0);
    for (const slice of rowSlices(rows)) {
      const s0 = performance.now();
      structuredClone(slice);
      slowestSlice = Math.max(slowestSlice, performance.now() - s0);
    }
  }
  console.log(JSON.stringify({ shape, kb: Math.round(file.length / 1024), ms: { min: Math.round(Math.min(...times)), median: Math.round(median(times)), max: Math.round(Math.max(...times)) },
    values, slowest_slice_clone_ms: +slowestSlice.toFixed(1) }));
  if (held !== undefined) verdict.goal(values === held, `${shape}: holds its ${held} cells only`);
  if (goalMs !== undefined) verdict.goal(median(times) <= goalMs, `${shape}: read within ${goalMs / 1000} s`);
  verdict.goal(slowestSlice <= 200, `${shape}: no slice clone over 200 ms`);
  if (refused) verdict.goal(Math.max(...times) <= 1000, `${shape}: refused within a second`);
}
process.exitCode = verdict.exitCode();
