// Reading free-text orders pasted from a chat into quantities per product.
//
// The rules are deliberately literal: a quantity is read only after a product name,
// names are tried longest first so "草莓酸奶" wins over "草莓", and a name is cut out of
// its segment once it matched, so a shorter name inside it cannot match again.

import { text } from '../../src/lib/text.js';

export const UNITS = ['件', '箱', '提', '个', '瓶', '袋', '盒', '包', '份'];
export const TITLE_KEYWORDS = ['店名', '订货', '订单', '模板', '日期', '备注', '电话', '地址'];

const UNIT_CLASS = '[件箱提个瓶袋盒包份]';
const SEPARATORS = /[\n\r,，;；、]+/;
const LEADING_NUMBER = /^[:：xX*×]?\s*(\d+(?:\.\d+)?)/;
const NUMBER_BEFORE_UNIT = new RegExp(`(\\d+(?:\\.\\d+)?)\\s*${UNIT_CLASS}`);
const TRAILING_QTY = new RegExp(`(\\d+)\\s*${UNIT_CLASS}?\\s*$`);
const TRAILING_QTY_RUN = /[\d\s件箱提个瓶袋盒包份:：xX*×]+$/;

// The integer reading of a quantity text: its leading digits, 0 when there are none.
export function qtyValue(value) {
  const m = /^\d+/.exec(text(value).trim());
  return m ? parseInt(m[0], 10) : 0;
}

export const qtyCounts = (text) => qtyValue(text) > 0;

export function splitSegments(value) {
  return text(value)
    .trim()
    .split(SEPARATORS)
    .map((s) => s.trim())
    .filter((s) => s !== '');
}

export const isTitleLine = (segment) => TITLE_KEYWORDS.some((k) => segment.includes(k));

// The quantity written after a product name: "：10", "x2", "*3", " 5件", " 2.5" (read as 2).
export function readQuantity(after) {
  const t = text(after).trim();
  if (t === '') return 0;
  const m = LEADING_NUMBER.exec(t);
  if (m) {
    const rest = t.slice(m[0].length).trim();
    if (rest === '' || UNITS.includes(rest[0])) return parseInt(m[1], 10);
  }
  const u = NUMBER_BEFORE_UNIT.exec(t);
  return u ? parseInt(u[1], 10) : 0;
}

// The quantity shown for a segment nobody recognised: the integer at its very end.
export function trailingQuantity(text) {
  const m = TRAILING_QTY.exec(text);
  return m ? parseInt(m[1], 10) : 0;
}

// The name a user marks as a new product: the segment without its trailing quantity.
export function cleanNewProductName(text) {
  const cut = String(text).replace(TRAILING_QTY_RUN, '').trim();
  return cut === '' ? String(text).trim() : cut;
}

// Candidate names longest first; a stable sort keeps equal lengths in their given order.
export function orderCandidates(names) {
  const seen = new Set();
  const list = [];
  for (const n of names) {
    if (n === '' || seen.has(n)) continue;
    seen.add(n);
    list.push(n);
  }
  return list.map((name, i) => ({ name, i })).sort((a, b) => b.name.length - a.name.length || a.i - b.i).map((c) => c.name);
}

// Lower-cases for the case-insensitive search. Lower-casing never changes the length of
// the texts seen here (CJK, ASCII); where it would, the search falls back to exact case
// so a cut still falls on the right characters.
function lowered(text) {
  const l = text.toLowerCase();
  return l.length === text.length ? l : text;
}

const collapse = (s) => s.replace(/\s+/g, ' ').trim();

// The ordered candidates of one parse, indexed by their first two characters so a
// segment only tries the names that can start somewhere in it: an order of thousands of
// lines against thousands of products stays a matter of milliseconds.
export function makeMatcher(names, targetOf) {
  const list = orderCandidates(names);
  const lower = list.map(lowered);
  const byStart = new Map();
  lower.forEach((n, i) => {
    const key = n.slice(0, 2);
    if (!byStart.has(key)) byStart.set(key, []);
    byStart.get(key).push(i);
  });
  return { list, lower, targets: list.map(targetOf), byStart, mark: new Uint8Array(list.length) };
}

// The candidates that can occur in a text, in candidate order.
function candidatesIn(text, { byStart, mark }) {
  const touched = [];
  const take = (key) => {
    const idx = byStart.get(key);
    if (!idx) return;
    for (const i of idx) {
      if (mark[i]) continue;
      mark[i] = 1;
      touched.push(i);
    }
  };
  for (let k = 0; k < text.length; k += 1) {
    take(text[k]); // one-character names
    if (k + 1 < text.length) take(text.slice(k, k + 2));
  }
  for (const i of touched) mark[i] = 0;
  return touched.sort((a, b) => a - b);
}

// Reads one segment into `quantities` (product -> text). Returns whether a name matched.
export function readSegment(segment, matcher, quantities) {
  const { list, lower, targets } = matcher;
  let rest = segment;
  let restLower = lowered(rest);
  let matched = false;
  for (const i of candidatesIn(restLower, matcher)) {
    const target = targets[i];
    if (qtyCounts(quantities.get(target))) continue;
    const at = restLower.indexOf(lower[i]);
    if (at < 0) continue;
    const name = list[i];
    const qty = readQuantity(rest.slice(at + name.length));
    if (qty > 0) {
      quantities.set(target, String(qty));
      matched = true;
      rest = collapse(rest.slice(0, at) + ' ' + rest.slice(at + name.length));
      restLower = lowered(rest);
    }
  }
  return matched;
}

const hasAsciiDigit = (s) => /[0-9]/.test(s);

// Panel 1: the current product list, the built-in aliases and the user's custom products.
// A generator that yields after each segment, so a long order can be read in slices
// without freezing the page (see runSliced); parseBrandOrder runs it at once.
export function* brandOrderSteps(text, { products, aliases, customProducts }) {
  const productSet = new Set(products);
  const targetOf = (name) => {
    if (productSet.has(name)) return name;
    if (Object.prototype.hasOwnProperty.call(aliases, name)) return aliases[name];
    return name;
  };
  const matcher = makeMatcher([...products, ...Object.keys(aliases), ...customProducts], targetOf);
  const quantities = new Map();
  const unrecognised = [];
  for (const segment of splitSegments(text)) {
    if (!isTitleLine(segment)) {
      const matched = readSegment(segment, matcher, quantities);
      if (!matched && hasAsciiDigit(segment)) {
        unrecognised.push({ text: segment, qty: trailingQuantity(segment), status: 'pending' });
      }
    }
    yield;
  }
  return { quantities, unrecognised };
}

// Panel 2: the uploaded workbook's products only, no title lines, no aliases.
export function* uploadOrderSteps(text, products) {
  const matcher = makeMatcher(products, (n) => n);
  const quantities = new Map();
  const unrecognised = [];
  for (const segment of splitSegments(text)) {
    const matched = readSegment(segment, matcher, quantities);
    if (!matched && hasAsciiDigit(segment)) unrecognised.push(segment);
    yield;
  }
  return { quantities, unrecognised };
}

export function runAtOnce(steps) {
  let r = steps.next();
  while (!r.done) r = steps.next();
  return r.value;
}

// Runs steps in slices of about `sliceMs`, giving the page its turn in between.
export async function runSliced(steps, sliceMs = 30) {
  let start = performance.now();
  let r = steps.next();
  while (!r.done) {
    if (performance.now() - start > sliceMs) {
      await new Promise((resolve) => setTimeout(resolve, 0));
      start = performance.now();
    }
    r = steps.next();
  }
  return r.value;
}

// Hands each [key, value] pair to `apply`, a batch at a time with a task between batches,
// so the cells a batch changes are drawn before the next batch goes in.
export async function applyInBatches(pairs, apply, size = 250) {
  let n = 0;
  for (const [key, value] of pairs) {
    if (n > 0 && n % size === 0) await new Promise((resolve) => setTimeout(resolve, 0));
    apply(key, value);
    n += 1;
  }
}

export const parseBrandOrder = (text, options) => runAtOnce(brandOrderSteps(text, options));
export const parseUploadOrder = (text, products) => runAtOnce(uploadOrderSteps(text, products));

// The three counters of a result card over the grid's products.
export function counters(products, quantities, pendingCount) {
  let recognised = 0;
  let total = 0;
  for (const p of products) {
    const v = qtyValue(quantities.get(p));
    if (v > 0) {
      recognised += 1;
      total += v;
    }
  }
  return { recognised, total, pending: pendingCount };
}

// One line per product, its quantity or "0", for pasting down a spreadsheet column.
export function columnText(products, quantities) {
  return products
    .map((p) => {
      const q = String(quantities.get(p) ?? '').trim();
      return q === '' ? '0' : q;
    })
    .join('\n');
}
