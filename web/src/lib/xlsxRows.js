// The first worksheet of an .xlsx package read straight from its XML: the parts are
// inflated natively fast (fflate) and the sheet is scanned tag by tag, each cell visited
// once and nothing built for a position the sheet does not hold. The spreadsheet library
// takes seconds per hundred thousand rows and inflates in plain script; a sheet of a
// million rows is read here in a second or two. Cells come out as the library's reader
// gives them (see cellValue in table.js): numbers, truth values, text, an error as its text.
import { unzipSync } from 'fflate';

const ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };

// XML character references and entities, then the _xHHHH_ escapes Office writes for
// characters XML cannot carry.
function decodeText(s) {
  let out = s;
  if (out.includes('&')) {
    out = out.replace(/&(#x[0-9a-fA-F]+|#[0-9]+|[a-z]+);/g, (all, name) => {
      if (name[0] !== '#') return ENTITIES[name] ?? all;
      const code = name[1] === 'x' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
      return code <= 0x10ffff ? String.fromCodePoint(code) : all;
    });
  }
  if (out.includes('_x')) out = out.replace(/_x([0-9a-fA-F]{4})_/g, (_, hex) => String.fromCharCode(parseInt(hex, 16)));
  return out;
}

const attributePatterns = new Map();
function attribute(attrs, name) {
  let re = attributePatterns.get(name);
  if (!re) attributePatterns.set(name, (re = new RegExp(`(?:^|\\s)${name}\\s*=\\s*(?:"([^"]*)"|'([^']*)')`)));
  const m = re.exec(attrs);
  return m ? decodeText(m[1] ?? m[2]) : undefined;
}

// "AB12" into a row and a column from 0; undefined when it is no cell reference.
function decodeRef(ref) {
  let c = 0;
  let i = 0;
  for (; i < ref.length; i += 1) {
    const k = ref.charCodeAt(i) | 32;
    if (k < 97 || k > 122) break;
    c = c * 26 + (k - 96);
  }
  if (i === 0 || i === ref.length) return undefined;
  const r = Number(ref.slice(i));
  if (!Number.isInteger(r) || r < 1) return undefined;
  return { r: r - 1, c: c - 1 };
}

// The text of every <t> inside `xml` from `from` to `to`, leaving out phonetic runs (<rPh>).
const TEXT_TAGS = /<(\/?)(?:[\w.-]+:)?(t|rPh)\b[^>]*?(\/?)>/g;
function runsText(xml, from, to) {
  let out = '';
  let phonetic = 0;
  TEXT_TAGS.lastIndex = from;
  for (let m = TEXT_TAGS.exec(xml); m && m.index < to; m = TEXT_TAGS.exec(xml)) {
    if (m[2] === 'rPh') {
      if (!m[3]) phonetic += m[1] ? -1 : 1;
      continue;
    }
    if (m[1] || m[3] || phonetic > 0) continue;
    const end = xml.indexOf('<', TEXT_TAGS.lastIndex);
    out += decodeText(xml.slice(TEXT_TAGS.lastIndex, end < 0 ? to : Math.min(end, to)));
  }
  return out;
}

function sharedStrings(xml) {
  const out = [];
  if (!xml) return out;
  const si = /<(?:[\w.-]+:)?si\b[^>]*?(\/?)>/g;
  for (let m = si.exec(xml); m; m = si.exec(xml)) {
    if (m[1]) {
      out.push('');
      continue;
    }
    const close = closeOf(xml, 'si', si.lastIndex);
    out.push(runsText(xml, si.lastIndex, close.start));
    si.lastIndex = close.end;
  }
  return out;
}

// Where a relationship's target lies in the package, from the folder of its source part.
function partPath(folder, target) {
  const parts = (target.startsWith('/') ? target.slice(1) : folder + target).split('/');
  const out = [];
  for (const p of parts) {
    if (p === '..') out.pop();
    else if (p !== '.' && p !== '') out.push(p);
  }
  return out.join('/');
}

function relationships(xml) {
  const rels = [];
  const re = /<(?:[\w.-]+:)?Relationship\b([^>]*?)\/?>/g;
  for (let m = re.exec(xml ?? ''); m; m = re.exec(xml)) {
    rels.push({ id: attribute(m[1], 'Id'), type: attribute(m[1], 'Type') ?? '', target: attribute(m[1], 'Target') ?? '' });
  }
  return rels;
}

const decoder = new TextDecoder();

// The package's parts the first sheet needs, as text: the workbook, its relationships, the
// first sheet and the shared strings. Undefined when the package is not laid out so.
function firstSheetParts(bytes) {
  const names = new Set(['xl/workbook.xml', 'xl/_rels/workbook.xml.rels']);
  const head = unzipSync(bytes, { filter: (f) => names.has(f.name) });
  const workbook = head['xl/workbook.xml'];
  if (!workbook) return undefined;
  const wb = decoder.decode(workbook);
  const sheet = /<(?:[\w.-]+:)?sheet\b([^>]*?)\/?>/.exec(wb);
  if (!sheet) return { sheet: undefined };
  const id = attribute(sheet[1], 'r:id') ?? attribute(sheet[1], '[\\w.-]+:id');
  const rels = relationships(head['xl/_rels/workbook.xml.rels'] && decoder.decode(head['xl/_rels/workbook.xml.rels']));
  const target = rels.find((r) => r.id === id);
  if (!target) return undefined;
  const sheetPath = partPath('xl/', target.target);
  const strings = rels.find((r) => /\/sharedStrings$/.test(r.type));
  const stringsPath = strings ? partPath('xl/', strings.target) : 'xl/sharedStrings.xml';
  const body = unzipSync(bytes, { filter: (f) => f.name === sheetPath || f.name === stringsPath });
  if (!body[sheetPath]) return undefined;
  return { sheet: decoder.decode(body[sheetPath]), strings: body[stringsPath] && decoder.decode(body[stringsPath]) };
}

// A tag of the sheet's XML at `lt` (the index of its "<"): its local name (without a
// namespace prefix), whether it closes or is empty, and where its ">" is.
function tagAt(xml, lt) {
  let i = lt + 1;
  const closing = xml.charCodeAt(i) === 47; // '/'
  if (closing) i += 1;
  let start = i;
  for (;;) {
    const k = xml.charCodeAt(i);
    if (k === 58) start = i + 1; // ':' ends a prefix
    else if (k === 32 || k === 62 || k === 47 || k === 9 || k === 10 || k === 13 || Number.isNaN(k)) break;
    i += 1;
  }
  const gt = xml.indexOf('>', i);
  const end = gt < 0 ? xml.length : gt;
  return { name: xml.slice(start, i), closing, empty: xml.charCodeAt(end - 1) === 47, attrsFrom: i, gt: end };
}

// An attribute's raw value inside a tag's text [from, to), or undefined. Searched in the
// tag alone: a search of the document would cost its length per cell.
function attributeIn(xml, from, to, name) {
  const tag = xml.slice(from, to);
  for (let at = tag.indexOf(name); at >= 0; at = tag.indexOf(name, at + 1)) {
    const before = tag.charCodeAt(at - 1);
    if (!(before === 32 || before === 9 || before === 10 || before === 13)) continue;
    let i = at + name.length;
    while (tag.charCodeAt(i) === 32) i += 1;
    if (tag.charCodeAt(i) !== 61) continue; // '='
    i += 1;
    while (tag.charCodeAt(i) === 32) i += 1;
    const quote = tag[i];
    if (quote !== '"' && quote !== "'") continue;
    const close = tag.indexOf(quote, i + 1);
    return close < 0 ? undefined : tag.slice(i + 1, close);
  }
  return undefined;
}

// Calls `cell(r, c, value)` for each cell of the first worksheet that holds a value, in the
// order the file stores them; `dimension(ref)` with the range the sheet declares. Answers
// false when the package is not one this reader follows (the library's reader then reads it).
export function eachXlsxCell(bytes, { cell, dimension }) {
  const parts = firstSheetParts(bytes);
  if (!parts) return false;
  if (!parts.sheet) return true;
  const strings = sharedStrings(parts.strings);
  const xml = parts.sheet;
  let row = -1;
  let col = -1;
  for (let lt = xml.indexOf('<'); lt >= 0; ) {
    const k = xml.charCodeAt(lt + 1);
    if (k === 33 || k === 63) {
      // a comment, declaration or processing instruction
      const gt = xml.indexOf('>', lt);
      if (gt < 0) break;
      lt = xml.indexOf('<', gt);
      continue;
    }
    const tag = tagAt(xml, lt);
    let next = tag.gt + 1;
    if (!tag.closing) {
      if (tag.name === 'c') {
        const ref = attributeIn(xml, tag.attrsFrom, tag.gt, 'r');
        const at = ref ? decodeRef(ref) : undefined;
        if (at) {
          row = at.r;
          col = at.c;
        } else {
          col += 1;
        }
        if (!tag.empty) {
          const close = closeOf(xml, 'c', next);
          const type = attributeIn(xml, tag.attrsFrom, tag.gt, 't');
          const value = cellValue(xml, next, close.start, type ? decodeText(type) : 'n', strings);
          next = close.end;
          if (value !== undefined) cell(row, col, value);
        }
      } else if (tag.name === 'row') {
        const r = Number(attributeIn(xml, tag.attrsFrom, tag.gt, 'r'));
        row = Number.isInteger(r) && r >= 1 ? r - 1 : row + 1;
        col = -1;
      } else if (tag.name === 'dimension') {
        const ref = attributeIn(xml, tag.attrsFrom, tag.gt, 'ref');
        if (ref) dimension(decodeText(ref));
      }
    }
    lt = xml.indexOf('<', next);
  }
  return true;
}

// The end of the element whose content starts at `from`: the first closing tag of that
// local name, found by tags (a cell holds only a few: f, v, is and its runs).
function closeOf(xml, name, from) {
  for (let lt = xml.indexOf('</', from); lt >= 0; lt = xml.indexOf('</', lt + 2)) {
    const tag = tagAt(xml, lt);
    if (tag.name === name) return { start: lt, end: tag.gt + 1 };
  }
  return { start: xml.length, end: xml.length };
}

// A cell's value from its inner XML [from, to); undefined when it holds none.
function cellValue(xml, from, to, type, strings) {
  let raw;
  for (let lt = xml.indexOf('<', from); lt >= 0 && lt < to; ) {
    const tag = tagAt(xml, lt);
    if (!tag.closing && tag.name === 'is' && type === 'inlineStr') return runsText(xml, lt, to);
    if (!tag.closing && tag.name === 'v') {
      if (tag.empty) return undefined;
      const end = xml.indexOf('<', tag.gt + 1);
      raw = xml.slice(tag.gt + 1, end < 0 || end > to ? to : end);
      break;
    }
    lt = xml.indexOf('<', tag.gt + 1);
  }
  if (raw === undefined) return undefined;
  switch (type) {
    case 's': {
      // An empty shared text holds nothing, as the library reads it.
      const s = strings[Number(raw)];
      return s === undefined || s === '' ? undefined : s;
    }
    case 'str':
    case 'inlineStr':
      return decodeText(raw);
    case 'b':
      return raw.trim() === '1' || raw.trim() === 'true';
    case 'e':
      return decodeText(raw).trim();
    case 'd':
      return decodeText(raw).trim().slice(0, 10);
    default: {
      if (raw.trim() === '') return undefined;
      const n = Number(raw);
      return Number.isFinite(n) ? n : '';
    }
  }
}
