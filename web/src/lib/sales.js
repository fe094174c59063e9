// Shared computations of the sales views (customer data, customer detail, pivot): the
// rows as read from the sales master workbook, mapped through the customer register and
// the product-series dictionary, filtered, and shown in the views' number formats.

import { text } from './text.js';

export const REGION_PREFIX = '菏泽-';
export const regionLabel = (name) => (text(name).startsWith(REGION_PREFIX) ? text(name).slice(REGION_PREFIX.length) : text(name));

const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
export { num };

// Rows that carry an alias of a registered customer are shown under the customer's name.
export function applyAliasMap(rows, customers) {
  const names = new Map();
  for (const c of customers || []) if (c && c.name && c.alias) names.set(c.alias, c.name);
  if (names.size === 0) return rows;
  return rows.map((r) => (names.has(r.customer) ? { ...r, customer: names.get(r.customer) } : r));
}

// The product-series dictionary gives each row its series and category. An empty
// dictionary leaves the rows as read. `keepUnknown` keeps the row's own series for a
// material the dictionary does not know (the detail view); otherwise both are emptied.
export function applySeriesDictionary(rows, dictionary, { keepUnknown = false } = {}) {
  if (!Array.isArray(dictionary) || dictionary.length === 0) return rows;
  const map = new Map();
  for (const d of dictionary) if (d && d.material) map.set(d.material, d);
  return rows.map((r) => {
    const d = map.get(r.materialName);
    if (d) return { ...r, productSeries: d.series ?? '', productCategory: d.l1 ?? '' };
    if (keepUnknown) return { ...r, productSeries: r.productSeries ?? '' };
    return { ...r, productSeries: '', productCategory: '' };
  });
}

// customer|period -> { sale, invoice } from the fetch log; a later row overwrites.
export function fetchStatusMap(log) {
  const map = new Map();
  for (const row of log || []) {
    if (!row || (row.kind !== 'sale' && row.kind !== 'invoice')) continue;
    const key = `${row.customer}|${row.period}`;
    const entry = map.get(key) || { sale: '', invoice: '' };
    entry[row.kind] = row.status ?? '';
    // Why the latest fetch failed, kept only for a failure that says so.
    const reasonKey = `${row.kind}Reason`;
    if (row.status === 'fail' && typeof row.reason === 'string' && row.reason) entry[reasonKey] = row.reason;
    else delete entry[reasonKey];
    map.set(key, entry);
  }
  return map;
}

// The failed sales fetch of a customer's period in that map: its reason (or "抓取失败" when
// the log gave none), or null when the period was not a failure.
export function saleFailure(fetchStatus, customer, period) {
  const entry = fetchStatus && fetchStatus.get(`${customer}|${period}`);
  return entry && entry.sale === 'fail' ? entry.saleReason || '抓取失败' : null;
}

export const yearOf = (period) => {
  const s = text(period);
  const i = s.indexOf('-');
  return i < 0 ? s : s.slice(0, i);
};
export const monthOf = (period) => {
  const s = text(period);
  const i = s.indexOf('-');
  return i < 0 ? '' : s.slice(i + 1);
};
export const pad2 = (n) => String(n).padStart(2, '0');

// 'YYYY-MM' moved by k calendar months; anything else has no neighbours.
export function shiftPeriod(period, k) {
  const m = /^(\d{4})-(\d{2})$/.exec(text(period));
  if (!m) return '';
  const index = Number(m[1]) * 12 + (Number(m[2]) - 1) + k;
  const year = Math.floor(index / 12);
  const month = index - year * 12 + 1;
  return `${String(year).padStart(4, '0')}-${pad2(month)}`;
}
// The months a view of the selected months reads from the store: each of them, the month
// before it and the same month a year earlier (its 上期 and 同期), once each, in order.
export function monthsShown(selected) {
  const out = [];
  for (const p of selected || []) {
    for (const m of [text(p), shiftPeriod(p, -1), shiftPeriod(p, -12)]) if (/^\d{4}-\d{2}$/.test(m) && !out.includes(m)) out.push(m);
  }
  return out;
}
// The months a year-and-month filter shows and compares: its years (every stored year when
// none is chosen) by its months (all twelve when none is chosen), each with its 上期 and
// 同期. `stored` is the list of months the store holds.
export const filterMonthsShown = (filter, stored) => monthsShown(filterMonthsChosen(filter, stored));
// The months a year-and-month filter chooses, without those it compares them with.
export function filterMonthsChosen(filter, stored) {
  const storedYears = [...new Set((stored || []).map((p) => text(p).slice(0, 4)).filter((y) => /^\d{4}$/.test(y)))].sort();
  const years = filter.year.length ? filter.year : storedYears;
  const months = filter.month.length ? filter.month : MONTHS;
  const selected = [];
  for (const y of years) for (const m of months) selected.push(`${y}-${m}`);
  return selected;
}
// Every month the store holds, as the sales read names them, in rows of their own: what
// the views list their months from when they have read only the months they show.
export const storedMonthRows = (reply) => (reply && Array.isArray(reply.periods) ? reply.periods : []).map((period) => ({ period }));
// A month as the crawls ask for it: { y: '2025', mo: '03' }.
export const crawlMonth = (y, m) => ({ y: String(y), mo: pad2(m) });
export const MONTHS = Array.from({ length: 12 }, (_, i) => pad2(i + 1));
export const monthLabel = (m) => `${parseInt(m, 10)}月`;

// The same month of the year before and the month before (December of the year before
// for January), for each selected year, in the order of the years.
export function comparisonPeriods(years, month) {
  const same = [];
  const prev = [];
  for (const y of years) {
    const Y = parseInt(y, 10);
    if (!Number.isFinite(Y)) continue;
    same.push(`${Y - 1}-${month}`);
    prev.push(shiftPeriod(`${Y}-${month}`, -1));
  }
  return { same, prev };
}

// Rounds half up at `digits` decimals as the decimal value reads, not its binary
// neighbour: 13.005 gives "13.01", 59.225 "59.23". The product is taken at 15 significant
// digits first. Every figure the views show goes through here, rounded once.
export function fixedHalfUp(value, digits) {
  const v = num(value);
  const scaled = Math.round(Number((Math.abs(v) * 10 ** digits).toPrecision(15))) / 10 ** digits;
  const out = (v < 0 ? -scaled : scaled).toFixed(digits);
  return /^-0\.?0*$/.test(out) ? out.slice(1) : out;
}

// Money in units of 10,000 (万) with two decimals, rounded half up: the one format of
// 万 in every view, its tables, sums, charts and cards.
export const wan2 = (value) => fixedHalfUp(num(value) / 10000, 2);

// A ratio (0.146) as a percentage with one decimal ("14.6%"); `signed` puts "+" before
// 0 and above, as change rates read.
export function percentText(ratio, { signed = false } = {}) {
  const t = fixedHalfUp(num(ratio) * 100, 1);
  return `${signed && !t.startsWith('-') ? '+' : ''}${t}%`;
}

// "（缺 N 家）" after a sum that lacks N customers' failed months; '' when it lacks none.
export const lackingText = (n) => (n > 0 ? `（缺 ${n} 家）` : '');
// "（含 N 家非最新数据）" after a sum holding N customers' figures read before a later read
// failed; '' when it holds none.
export const notCurrentCountText = (n) => (n > 0 ? `（含 ${n} 家非最新数据）` : '');

// A sum over customers of which `lacking` have a failed month in it: "抓取失败" when no
// customer gave it a figure (`hasValue` false), else the figure with how many it lacks and
// how many of its figures are not current (`notCurrent`).
export function sumText(text, hasValue, lacking, notCurrent = 0) {
  if (lacking > 0 && !hasValue) return '抓取失败';
  return `${text}${lackingText(lacking)}${notCurrentCountText(notCurrent)}`;
}

// What a dealer-month's stored figures say beside them when its latest read failed after
// they were read ("截至 12-03 08:30；之后抓取失败：登录失败"), the store's text; null when its
// latest read did not fail. Only for a month the dealer has figures of.
export function notCurrentText(fetchStatus, customer, period) {
  const entry = fetchStatus && fetchStatus.get(`${customer}|${period}`);
  if (!entry || entry.sale !== 'fail') return null;
  return entry.saleNotCurrent || `之前读取的数据；之后抓取失败：${entry.saleReason || '抓取失败'}`;
}

const zhNumber = new Intl.NumberFormat('zh-CN');
export const formatQty = (value) => zhNumber.format(num(value));

// (current − base) / base × 100 with one decimal and a sign; "—" without a base.
export function changeRate(current, base) {
  const b = num(base);
  if (b === 0) return '—';
  return percentText((num(current) - b) / b, { signed: true });
}

export const sortText = (list) => [...list].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
// The distinct non-empty values of `pick` over the list, in order of first appearance,
// in one pass without a copy of the list.
const distinct = (list, pick = (v) => v) => {
  const seen = new Set();
  for (const item of list) {
    const v = pick(item);
    if (v !== '' && v !== undefined && v !== null) seen.add(v);
  }
  return [...seen];
};

// The distinct periods of the rows: a few dozen, however many rows.
const periodsOf = (rows) => {
  const seen = new Set();
  for (const r of rows) seen.add(r.period);
  return seen;
};

// The years of the rows, sorted.
export const yearsOf = (rows) => [...new Set([...periodsOf(rows)].map(yearOf).filter(Boolean))].sort();

// The category of a row: its category, else its series.
export const categoryOf = (r) => r.productCategory || r.productSeries || '';

export function districtMap(customers) {
  const map = new Map();
  for (const c of customers || []) if (c && c.name) map.set(c.name, c.district ?? '');
  return map;
}

// The region a row counts in for filtering: its own, else its customer's district.
export const rowRegion = (r, districts) => r.region || districts.get(r.customer) || '';

// Whether a row passes the filter. Empty lists and empty choices mean all.
export function rowPasses(r, filter, ctx) {
  if (ctx.registered.size > 0 && !ctx.registered.has(r.customer)) return false;
  if (filter.region.length && !filter.region.includes(rowRegion(r, ctx.districts))) return false;
  if (filter.customer.length && !filter.customer.includes(r.customer)) return false;
  if (!periodPasses(r.period, filter, ctx.periods)) return false;
  if (filter.category && categoryOf(r) !== filter.category) return false;
  if (filter.series && (r.productSeries || '') !== filter.series) return false;
  if (filter.material.length && !filter.material.includes(r.materialName)) return false;
  return true;
}

// Whether a period passes the year and month choices; `memo`, when given, keeps the
// answer per period for one filtering.
function periodPasses(period, filter, memo) {
  let ok = memo ? memo.get(period) : undefined;
  if (ok === undefined) {
    ok = (!filter.year.length || filter.year.includes(yearOf(period))) && (!filter.month.length || filter.month.includes(monthOf(period)));
    if (memo) memo.set(period, ok);
  }
  return ok;
}

export function filterContext(customers) {
  return {
    registered: new Set((customers || []).map((c) => c && c.name).filter(Boolean)),
    districts: districtMap(customers),
    periods: new Map(),
  };
}

// A plain copy of the filter's choices: the views hand in a reactive filter, whose every
// read per row would cost far more than the test itself.
const plainFilter = (f) => ({
  region: [...f.region],
  customer: [...f.customer],
  year: [...f.year],
  month: [...f.month],
  category: f.category,
  series: f.series,
  material: [...f.material],
});

export const filterRows = (rows, filter, customers) => {
  const ctx = filterContext(customers);
  const choices = plainFilter(filter);
  return rows.filter((r) => rowPasses(r, choices, ctx));
};

export const emptyFilter = () => ({ region: [], customer: [], year: [], month: [], category: '', series: '', material: [], materialSearch: '' });

// The options of the filter bar.
// `storedPeriods`, where given, are every month the store holds (the rows may hold only
// the months shown): the years offered come from them. `materialRows`, where given, are the
// materials of the months shown (sums need not name them): the materials offered come from
// them, else from the rows.
export function filterOptions(rows, customers, filter, storedPeriods = null, materialRows = null) {
  const regions = sortText(distinct(customers || [], (c) => c.district));
  const names = sortText(distinct(customers || [], (c) => c.name));
  // one pass over the rows for the periods, the categories, the series of the chosen
  // category and the materials of the chosen category and series
  const chosenCategory = filter.category;
  const chosenSeries = filter.series;
  const periods = new Set();
  const categories = new Set();
  const series = new Set();
  const materials = new Set();
  const keep = (set, v) => {
    if (v !== '' && v !== undefined && v !== null) set.add(v);
  };
  for (const r of rows) {
    periods.add(r.period);
    const category = categoryOf(r);
    keep(categories, category);
    if (chosenCategory) {
      if (category !== chosenCategory) continue;
      keep(series, r.productSeries);
    }
    if (materialRows) continue;
    if (chosenSeries && (r.productSeries || '') !== chosenSeries) continue;
    keep(materials, r.materialName);
  }
  for (const r of materialRows || []) {
    if (chosenCategory && categoryOf(r) !== chosenCategory) continue;
    if (chosenSeries && (r.productSeries || '') !== chosenSeries) continue;
    keep(materials, r.materialName);
  }
  const q = text(filter.materialSearch).trim();
  return {
    regions,
    customers: names,
    years: sortText(distinct(storedPeriods ? [...storedPeriods, ...periods] : [...periods], yearOf)),
    months: MONTHS,
    categories: sortText([...categories]),
    series: chosenCategory ? sortText([...series]) : [],
    materials: sortText([...materials])
      .filter((m) => !q || m.includes(q))
      .slice(0, 300),
  };
}

// The tags at the end of the filter bar.
export function filterTags(filter, today = portalToday()) {
  const tags = [];
  if (filter.region.length) tags.push(filter.region.length > 2 ? `区域·${filter.region.length}项` : filter.region.map(regionLabel).join('/'));
  if (filter.customer.length) tags.push(`客户·${filter.customer.length}项`);
  if (filter.year.length) tags.push(`${filter.year.join('/')}年`);
  if (filter.month.length) tags.push(filter.month.map(monthLabel).join('/'));
  if (today) tags.push(`截至 ${today.getMonth() + 1}月${today.getDate()}日`);
  if (filter.category) tags.push(`分类·${filter.category}`);
  if (filter.series) tags.push(`系列·${filter.series}`);
  if (filter.material.length) tags.push(`物料·${filter.material.length}项`);
  return tags;
}

// The latest year among the rows (text order) and its latest month.
export function latestPeriod(rows) {
  const periods = periodsOf(rows);
  let year = '';
  for (const p of periods) {
    const y = yearOf(p);
    if (y > year) year = y;
  }
  if (!year) return null;
  let month = '';
  for (const p of periods) if (yearOf(p) === year && monthOf(p) > month) month = monthOf(p);
  return { year, month };
}

// The day part of a bill date "YYYY-M-D": 0 when missing, NaN when not a number.
export function billDay(billDate) {
  const parts = text(billDate).split('-');
  if (parts.length < 3 || parts[2].trim() === '') return 0;
  const t = parts[2].trim();
  return /^\d+$/.test(t) ? parseInt(t, 10) : NaN;
}

// The portal dates its lines and bills in China Standard Time (UTC+8, no daylight saving),
// so its calendar (the current month, a month's end, the cut-off day) is reckoned there
// whatever the machine's zone: a Date whose own fields read the portal's date and time
// at the instant `now`.
export function portalToday(now = new Date()) {
  const china = new Date(now.getTime() + 8 * 3600 * 1000);
  return new Date(china.getUTCFullYear(), china.getUTCMonth(), china.getUTCDate(), china.getUTCHours(), china.getUTCMinutes(), china.getUTCSeconds());
}

// The portal's date "YYYY-MM-DD": the day the store cuts the current month's bills at.
export const portalDate = (today = portalToday()) => `${today.getFullYear()}-${pad2(today.getMonth() + 1)}-${pad2(today.getDate())}`;

// A view's sums as its figures read them (the store's `sales_view_sums` reply): the summed
// rows stand for the lines they sum; each dealer-month's bills become the part billed up to
// the store's cut-off day (dated that day) and the rest (dated no day), which the estimate
// cuts exactly as it would the bills themselves; the dealers' reads are the fetch status;
// the months' materials (with their series and category) are what the filter lists.
export function viewSums(reply) {
  const r = reply || {};
  const bills = [];
  const cutoff = Number.isInteger(r.cutoff) ? r.cutoff : null;
  for (const b of Array.isArray(r.bills) ? r.bills : []) {
    if (!b) continue;
    const receivable = num(b.receivable);
    if (cutoff === null) {
      bills.push({ customer: b.customer, period: b.period, billDate: '', receivable });
      continue;
    }
    const billed = num(b.billed);
    bills.push({ customer: b.customer, period: b.period, billDate: `${b.period}-${cutoff}`, receivable: billed });
    if (receivable !== billed) bills.push({ customer: b.customer, period: b.period, billDate: `${b.period}-x`, receivable: receivable - billed });
  }
  const status = new Map();
  for (const e of Array.isArray(r.reads) ? r.reads : []) {
    if (!e) continue;
    const entry = { sale: e.sale ?? '', invoice: e.invoice ?? '' };
    if (e.sale === 'fail' && e.saleReason) entry.saleReason = e.saleReason;
    if (e.sale === 'fail' && e.saleNotCurrent) entry.saleNotCurrent = e.saleNotCurrent;
    if (e.invoice === 'fail' && e.invoiceReason) entry.invoiceReason = e.invoiceReason;
    status.set(`${e.customer}|${e.period}`, entry);
  }
  const rows = r.cells && typeof r.cells === 'object' ? rowsOfCells(r.cells) : Array.isArray(r.data) ? r.data : [];
  return { rows, bills, status, materials: Array.isArray(r.materials) ? r.materials.filter(Boolean) : [] };
}

// The rows of sums the store sent as columns (its "cells": each text once in `texts`, a
// text column as indexes into them, a figure column as numbers; plain lists or typed
// arrays alike), each a plain object as a row of "data" is, a group the reply does not
// have undefined. The rows share the texts: tens of thousands of cells name a few hundred
// dealers and materials. Every row is made of one literal, so all share one shape.
export const rowsOfCells = (cells) => finishSteps(cellRowSteps(cells));

// What a generator of steps returns, its steps taken one after another in this task: the
// whole result at once, where a caller has no page to keep answering.
export function finishSteps(steps) {
  for (;;) {
    const step = steps.next();
    if (step.done) return step.value;
  }
}

// rowsOfCells in steps of CELL_STEP rows, the rows the generator's return value: tens of
// thousands of cells are made rows in short tasks.
const CELL_STEP = 5000;
export function* cellRowSteps(cells) {
  const texts = Array.isArray(cells.texts) ? cells.texts : [];
  const none = { length: 0 };
  const column = (k) => (cells[k] && typeof cells[k].length === 'number' ? cells[k] : none);
  const [customer, region, materialCode, materialName, productSeries, productCategory] =
    ['customer', 'region', 'materialCode', 'materialName', 'productSeries', 'productCategory'].map(column);
  // the figures a table shows: cells carry no tax and no count of lines
  const [netRevenue, taxableRevenue, qtyEA, qtyGiftEA, qtyNetWeight] =
    ['netRevenue', 'taxableRevenue', 'qtyEA', 'qtyGiftEA', 'qtyNetWeight'].map(column);
  const text = (c, i) => (c === none ? undefined : texts[c[i]] ?? '');
  const n = customer.length;
  const rows = new Array(n);
  for (let i = 0; i < n; i++) {
    if (i > 0 && i % CELL_STEP === 0) yield;
    rows[i] = {
      customer: texts[customer[i]] ?? '',
      region: text(region, i),
      materialCode: text(materialCode, i),
      materialName: text(materialName, i),
      productSeries: text(productSeries, i),
      productCategory: text(productCategory, i),
      netRevenue: netRevenue[i],
      taxableRevenue: taxableRevenue[i],
      qtyEA: qtyEA[i],
      qtyGiftEA: qtyGiftEA[i],
      qtyNetWeight: qtyNetWeight[i],
    };
  }
  return rows;
}

export const currentPeriod = (today = portalToday()) => `${today.getFullYear()}-${pad2(today.getMonth() + 1)}`;
export const daysInMonth = (period) => {
  const [y, m] = String(period).split('-').map((v) => parseInt(v, 10));
  return new Date(y, m, 0).getDate();
};

// The cut-off day of the current month: its latest bill day up to today (of any
// customer), else today. A month that is over is compared whole and has none.
export function currentCutoff(invoiceRows, today = portalToday()) {
  const period = currentPeriod(today);
  let day = -1;
  for (const r of invoiceRows || []) {
    if (r.period !== period) continue;
    const d = billDay(r.billDate);
    if (!Number.isNaN(d) && d <= today.getDate() && d > day) day = d;
  }
  return day < 0 ? today.getDate() : day;
}

// The one rule for a dealer-month's 上期 and 同期, which every view asks:
// `compare(customer, period, compared)` gives the compared month's revenue (yuan) as
// { value } or, when there is none, { status, reason }.
// - A month that is over compares whole months: the compared month's revenue, its sales
//   rows' sum. Without rows, a month read empty is 0 (status 'nodata'); one whose read
//   failed is status 'failed' with the reason; one never read is 'unread'.
// - The current month compares up to its cut-off day: the compared month's billed
//   receivable up to that day, scaled by its revenue per unit billed. A compared month
//   without bills cannot be cut ('unbilled').
// `fetchStatus` is the fetch log's customer|period map.
// `cutoff`: the current month's cut-off day when the bills at hand are not the whole
// month's (one dealer's), as the store reckons it over every dealer.
export function makeComparator({ rows, invoiceRows, fetchStatus, today = portalToday(), cutoff: monthCutoff = null }) {
  const revenue = new Map();
  for (const r of rows || []) {
    const k = `${r.customer}|${r.period}`;
    revenue.set(k, (revenue.get(k) || 0) + num(r.netRevenue));
  }
  const bills = new Map();
  for (const r of invoiceRows || []) {
    const k = `${r.customer}|${r.period}`;
    if (!bills.has(k)) bills.set(k, []);
    bills.get(k).push(r);
  }
  const current = currentPeriod(today);
  const cutoff = Number.isInteger(monthCutoff) ? monthCutoff : currentCutoff(invoiceRows, today);
  const estimate = (k) => {
    const list = bills.get(k) || [];
    const receivable = Math.abs(list.reduce((s, r) => s + num(r.receivable), 0));
    if (receivable === 0) return null;
    const billed = list.reduce((s, r) => {
      const d = billDay(r.billDate);
      return Number.isNaN(d) || d > cutoff ? s : s + num(r.receivable);
    }, 0);
    return (Math.abs(billed) * (revenue.get(k) || 0)) / receivable;
  };
  // A compared month whole (what 客户数据 always shows); figures read before a later
  // failed read carry what they say beside them (`notCurrent`).
  const whole = (customer, compared) => {
    if (!compared) return { status: 'unread' };
    const k = `${customer}|${compared}`;
    if (revenue.has(k)) {
      const notCurrent = notCurrentText(fetchStatus, customer, compared);
      return notCurrent ? { value: revenue.get(k), notCurrent } : { value: revenue.get(k) };
    }
    const entry = fetchStatus && fetchStatus.get(k);
    const sale = entry ? entry.sale : '';
    if (sale === 'fail') return { status: 'failed', reason: entry.saleReason || '抓取失败' };
    // read and found empty; a read that stored rows ('ok') the rows at hand lack is unknown
    if (sale === 'no_data') return { value: 0, status: 'nodata' };
    return { status: 'unread' };
  };
  const compare = (customer, period, compared) => {
    const w = whole(customer, compared);
    if (period !== current || w.status) return w;
    const value = estimate(`${customer}|${compared}`);
    if (value === null) return { status: 'unbilled' };
    return w.notCurrent ? { value, notCurrent: w.notCurrent } : { value };
  };
  return { compare, whole, cutoff, current };
}

// How a view shows a comparison: its figure in 万, "抓取失败", or "—" (never read, or
// nothing to cut it by).
export const comparisonText = (c) => (c && c.value !== undefined ? wan2(c.value) : c && c.status === 'failed' ? '抓取失败' : '—');

export const SERIES_COLORS = ['#0f9d6b', '#0ea5e9', '#f59e0b', '#ef4444', '#8b5cf6', '#ec4899', '#6E8BFF', '#f97316', '#6366f1', '#84cc16'];
export const DONUT_COLORS = ['#0071e3', '#0a84ff', '#30d158', '#ff9f0a', '#ff3b30', '#bf5af2', '#5e5ce6', '#64d2ff', '#ffd60a', '#ff375f'];
export const cut = (text, n) => (Array.from(String(text)).length > n ? `${Array.from(String(text)).slice(0, n).join('')}…` : String(text));

// Array sort is stable, so equal keys keep the order in which the rows were made.
export const stableSort = (list, compare) => [...list].sort(compare);
