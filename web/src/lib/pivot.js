// The pivot view: nested groups of the filtered sales rows with subtotals and a total,
// estimated same-period and previous-period revenue, and the table as text.
import { num, sumText, wan2, shiftPeriod, finishSteps } from './sales.js';
import { figure, csvFileText, tsvTableText } from './delimited.js';

export const ROW_FIELDS = [
  { key: 'region', label: '区域', value: (r) => r.region || '未知区域' },
  { key: 'customer', label: '客户', value: (r) => r.customer || '未知客户' },
  { key: 'productCategory', label: '产品分类', value: (r) => r.productCategory || '未分类' },
  { key: 'productSeries', label: '产品系列', value: (r) => r.productSeries || '未分类' },
  { key: 'material', label: '物料', value: (r) => r.materialName || '未知物料' },
  { key: 'period', label: '月份', value: (r) => r.period || '—' },
];

export const VALUE_FIELDS = [
  { key: 'netRevenue', label: '不含税收入(万)', money: true },
  { key: 'taxableRevenue', label: '含税收入(万)', money: true },
  { key: 'qtyEA', label: '不含赠数量(EA)' },
  { key: 'qtyGiftEA', label: '含赠数量(EA)' },
  { key: 'qtyNet', label: '净重' },
  { key: 'same', label: '同期(万)', money: true, comparison: true },
  { key: 'prev', label: '上期(万)', money: true, comparison: true },
];

export const DEFAULT_ROW_FIELDS = ['region'];

// What the store sums the months by besides dealer and month: series (with its category)
// and region — the filter offers and tests them, and a dealer-month holds few. Material
// sums, as many as a dealer-month's lines, are read apart (tableCells) and only for the
// table.
export const SUMS_GROUPS = ['series', 'region'];

// The table's own read while it needs materials (as a row or in the filter): the chosen
// months' sums by material, and by region and series only where a row or the filter uses
// them, summed over those months unless the months are a row of their own, so that the
// reply holds the cells the table shows, not a row per month of each. Null while the
// dealer-month sums serve the table.
export function tableCells(rowFields, filter) {
  const f = filter || {};
  if (!rowFields.includes('material') && !(f.material && f.material.length)) return null;
  const by = ['material'];
  if (rowFields.includes('region') || (f.region && f.region.length)) by.push('region');
  if (rowFields.includes('productCategory') || rowFields.includes('productSeries') || f.category || f.series) by.push('series');
  return { by, acrossMonths: !rowFields.includes('period') };
}
export const DEFAULT_VALUE_FIELDS = ['netRevenue', 'qtyEA'];

// Chosen fields always in the table's own order, whatever the order of choosing.
export const orderedRowFields = (chosen) => ROW_FIELDS.filter((f) => chosen.includes(f.key));
export const orderedValueFields = (chosen) => VALUE_FIELDS.filter((f) => chosen.includes(f.key));

// Toggles a value field; while "物料" is a row field, same and prev do not change.
export function toggleValueField(chosen, key, rowFields) {
  const field = VALUE_FIELDS.find((f) => f.key === key);
  if (field && field.comparison && rowFields.includes('material')) return chosen;
  if (chosen.includes(key)) return chosen.filter((k) => k !== key);
  return [...chosen, key];
}

// The label period L: the last selected year (or the latest of the rows) and the last
// selected month (or "01").
export function labelPeriod(filter, rows) {
  let year = filter.year.length ? filter.year[filter.year.length - 1] : '';
  if (!year) for (const r of rows) if (String(r.period).split('-')[0] > year) year = String(r.period).split('-')[0];
  if (!year) return '';
  const month = filter.month.length ? filter.month[filter.month.length - 1] : '01';
  return `${year}-${month}`;
}

// A row of the table is the node of its group itself: a table of tens of thousands of rows
// makes no second object per row, and its keys are read up its parents only when exported.
class PivotNode {
  constructor(key, level, parent, leaf) {
    this.key = key;
    this.level = level;
    this.parent = parent;
    this.children = leaf ? null : new Map();
    this.sums = null;
    this.customers = null;
    this.lacking = null;
    this.known = null;
  }

  // the keys of the row's groups, outermost first
  get path() {
    const keys = new Array(this.level + 1);
    for (let n = this; n && n.level !== undefined; n = n.parent) keys[n.level] = n.key;
    return keys;
  }
}

const emptySums = () => ({ netRevenue: 0, taxableRevenue: 0, qtyEA: 0, qtyGiftEA: 0, qtyNet: 0, same: 0, prev: 0 });

// The pivot rows, depth first with parents before children, then the total "合计".
// `compare` is the comparator every view compares with (makeComparator): a row's 同期 and
// 上期 are the sums over the distinct customers under it, each customer's whole figure
// once, however many of its series, categories or months lie below the row. A node's
// `lacking` holds, per comparison, the customers whose compared month failed, `known`
// those that gave a figure, and `customers` every customer under it.
export const pivotRows = (args) => finishSteps(pivotSteps(args));

// How many rows a step of pivotSteps takes.
const STEP_ROWS = 1000;

// The pivot rows as pivotRows gives them, built in steps: each `next()` takes up to
// STEP_ROWS of the rows into the groups, or sums or lists up to STEP_ROWS of the groups, so a
// table of tens of thousands of rows can be built in short tasks; the result is the
// generator's return value.
export function* pivotSteps({ rows, rowFields, valueFields, comparisons, compare }) {
  const fields = orderedRowFields(rowFields);
  // no rows, no table: not a total of zeros
  if (fields.length === 0 || valueFields.length === 0 || rows.length === 0) return [];
  // One pass down a tree of the row fields' values, each leaf summing its rows; the
  // customers of a node are kept only when a comparison column is shown.
  const withCustomers = !!(comparisons && compare) && valueFields.some((k) => k === 'same' || k === 'prev');
  const valueOf = fields.map((f) => f.value);
  const depth = valueOf.length;
  const root = { children: new Map() };
  let taken = 0;
  for (const r of rows) {
    if (++taken % STEP_ROWS === 0) yield;
    let node = root;
    for (let level = 0; level < depth; level++) {
      const v = valueOf[level](r);
      let child = node.children.get(v);
      if (!child) {
        child = new PivotNode(v, level, node === root ? null : node, level + 1 === depth);
        if (level + 1 === depth) {
          child.sums = emptySums();
          if (withCustomers) child.customers = new Set();
        }
        node.children.set(v, child);
      }
      node = child;
    }
    if (withCustomers) node.customers.add(r.customer);
    const s = node.sums;
    const qty = num(r.qtyEA);
    s.netRevenue += num(r.netRevenue);
    s.taxableRevenue += num(r.taxableRevenue);
    s.qtyEA += qty;
    s.qtyGiftEA += qty + num(r.qtyGiftEA);
    s.qtyNet += num(r.qtyNetWeight);
  }
  // Each customer's comparisons, asked once: { same, prev }.
  const compared = new Map();
  const periods = withCustomers ? { same: comparisons.same[0], prev: comparisons.prev[0] } : null;
  // the month these comparisons belong to: the one after the compared previous month
  const selected = withCustomers ? shiftPeriod(periods.prev, 1) : '';
  const comparisonsOf = (c) => {
    let cmp = compared.get(c);
    if (!cmp) {
      cmp = {};
      for (const k of ['same', 'prev']) cmp[k] = periods[k] ? compare(c, selected, periods[k]) : null;
      compared.set(c, cmp);
    }
    return cmp;
  };
  // A node's 同期 and 上期 from the customers under it, each once.
  const compareNode = (node) => {
    if (!withCustomers) return;
    node.lacking = emptyLacking();
    node.known = emptyLacking();
    for (const c of node.customers) {
      const cmp = comparisonsOf(c);
      for (const k of ['same', 'prev']) {
        if (!cmp[k]) continue;
        if (cmp[k].value !== undefined) {
          node.sums[k] += cmp[k].value;
          node.known[k].add(c);
        } else if (cmp[k].status === 'failed') node.lacking[k].add(c);
      }
    }
  };
  // A group's sums take each of its groups' sums (their 同期 and 上期 are their own
  // customers', never added up) and customers.
  // (each figure by its name: a table of 180,000 cells adds them up a million times)
  const takeChild = (node, child) => {
    const to = node.sums;
    const from = child.sums;
    to.netRevenue += from.netRevenue || 0;
    to.taxableRevenue += from.taxableRevenue || 0;
    to.qtyEA += from.qtyEA || 0;
    to.qtyGiftEA += from.qtyGiftEA || 0;
    to.qtyNet += from.qtyNet || 0;
    if (withCustomers) for (const c of child.customers) node.customers.add(c);
  };
  const open = (node) => {
    node.sums = emptySums();
    node.customers = withCustomers ? new Set() : null;
    return [node, node.children.values()];
  };
  // Every group summed after the groups below it, in their order, a step every STEP_ROWS
  // of them: without recursion, so that a step may end anywhere in the tree.
  let visited = 0;
  const stack = [open(root)];
  while (stack.length) {
    const [node, children] = stack[stack.length - 1];
    const next = children.next();
    if (next.done) {
      stack.pop();
      compareNode(node);
      if (stack.length) takeChild(stack[stack.length - 1][0], node);
      continue;
    }
    if (++visited % STEP_ROWS === 0) yield;
    const child = next.value;
    if (child.children) {
      stack.push(open(child));
      continue;
    }
    child.sums = child.sums || emptySums();
    compareNode(child);
    takeChild(node, child);
  }
  const total = root.sums;
  // The rows, parents before their children, in steps as well.
  const out = [];
  const walking = [root.children.values()];
  while (walking.length) {
    const next = walking[walking.length - 1].next();
    if (next.done) {
      walking.pop();
      continue;
    }
    out.push(next.value);
    if (out.length % STEP_ROWS === 0) yield;
    if (next.value.children) walking.push(next.value.children.values());
  }
  out.push({ level: 0, key: '合计', path: [], total: true, sums: total, lacking: root.lacking ?? null, known: root.known ?? null, customers: root.customers });
  return out;
}

const emptyLacking = () => ({ same: new Set(), prev: new Set() });

// A cell of a pivot row as the table shows it: a comparison that lacks customers whose
// month failed says how many ("抓取失败" when it lacks every one).
// A comparison none of whose customers gave a figure (months never read) reads "—",
// never 0.00.
export function cellText(row, key) {
  return comparisonCell(row, key, displayValue(key, row.sums[key]));
}

function comparisonCell(row, key, shown) {
  const lacking = row.lacking && row.lacking[key];
  const known = row.known && row.known[key];
  if (lacking && lacking.size > 0) return sumText(shown, !!known && known.size > 0, lacking.size);
  if (known && row.customers && row.customers.size > 0 && known.size === 0) return '—';
  return shown;
}

const zh = new Intl.NumberFormat('zh-CN', { maximumFractionDigits: 3 });

// A value as the table shows it.
export function displayValue(key, value) {
  const v = num(value);
  if (key === 'netRevenue' || key === 'taxableRevenue' || key === 'same' || key === 'prev') return wan2(v);
  if (key === 'qtyNet' && v >= 10000) return `${wan2(v)} 万`;
  return zh.format(v);
}

// A value as the copied text and the CSV carry it: no digit grouping.
export function exportValue(key, value) {
  const v = num(value);
  if (key === 'netRevenue' || key === 'taxableRevenue' || key === 'same' || key === 'prev') return wan2(v);
  if (key === 'qtyNet') {
    if (v === 0) return '0';
    return v >= 10000 ? wan2(v) : String(Math.round(v));
  }
  return String(Math.round(v));
}

// The header and the lines of the table as cells.
export function exportCells(rows, rowFields, valueFields) {
  const rf = orderedRowFields(rowFields);
  const vf = orderedValueFields(valueFields);
  const header = [...rf.map((f) => f.label), ...vf.map((f) => f.label)];
  const lines = rows.map((row) => {
    const keys = row.total ? ['合计', ...rf.slice(1).map(() => '')] : rf.map((_, n) => row.path[n] ?? '');
    // The figures are marked as numbers the program wrote; the keys are texts from the
    // store and are written as texts, whatever they begin with.
    return [...keys, ...vf.map((f) => {
      const shown = figure(exportValue(f.key, row.sums[f.key]));
      return f.comparison ? comparisonCell(row, f.key, shown) : shown;
    })];
  });
  return { header, lines };
}

// The copied table and the exported file: one writer for both (delimited.js).
export const tsvText = ({ header, lines }) => tsvTableText([header, ...lines]);
export const csvText = ({ header, lines }) => csvFileText([header, ...lines], { quoteTexts: true });

// The image scale: smaller for long tables.
export const imageScale = (rowCount) => (rowCount > 500 ? 1 : rowCount > 200 ? 1.5 : 2);
