// Shared computations of the sales views (customer data, customer detail, pivot): the
// rows as read from the sales master workbook, mapped through the customer register and
// the product-series dictionary, filtered, and shown in the views' number formats.

export const REGION_PREFIX = '菏泽-';
export const regionLabel = (name) => (String(name ?? '').startsWith(REGION_PREFIX) ? String(name).slice(REGION_PREFIX.length) : String(name ?? ''));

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
  const s = String(period ?? '');
  const i = s.indexOf('-');
  return i < 0 ? s : s.slice(0, i);
};
export const monthOf = (period) => {
  const s = String(period ?? '');
  const i = s.indexOf('-');
  return i < 0 ? '' : s.slice(i + 1);
};
export const pad2 = (n) => String(n).padStart(2, '0');

// 'YYYY-MM' moved by k calendar months; anything else has no neighbours.
export function shiftPeriod(period, k) {
  const m = /^(\d{4})-(\d{2})$/.exec(String(period ?? ''));
  if (!m) return '';
  const index = Number(m[1]) * 12 + (Number(m[2]) - 1) + k;
  const year = Math.floor(index / 12);
  const month = index - year * 12 + 1;
  return `${String(year).padStart(4, '0')}-${pad2(month)}`;
}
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
// neighbour: 13.005 gives "13.01". The product is taken at 15 significant digits first.
function fixedHalfUp(v, digits) {
  const scaled = Math.round(Number((Math.abs(v) * 10 ** digits).toPrecision(15))) / 10 ** digits;
  const out = (v < 0 ? -scaled : scaled).toFixed(digits);
  return /^-0\.?0*$/.test(out) ? out.slice(1) : out;
}

// Money in units of 10,000 (万): "0.00" for 0, plain digits for a whole number, else the
// first of 2 to 6 decimals that shows a non-zero digit.
export function formatWan(value) {
  const v = num(value) / 10000;
  if (v === 0) return '0.00';
  if (Number.isInteger(v)) return String(v);
  for (let d = 2; d <= 6; d += 1) {
    const t = fixedHalfUp(v, d);
    if (/[1-9]/.test(t.split('.')[1])) return t;
  }
  return fixedHalfUp(v, 2);
}

// Money for charts and the detail view: 万 with two decimals, rounded half up.
export const wan2 = (value) => fixedHalfUp(num(value) / 10000, 2);

// "（缺 N 家）" after a sum that lacks N customers' failed months; '' when it lacks none.
export const lackingText = (n) => (n > 0 ? `（缺 ${n} 家）` : '');

// A sum over customers of which `lacking` have a failed month in it: "抓取失败" when no
// customer gave it a figure (`hasValue` false), else the figure with how many it lacks.
export function sumText(text, hasValue, lacking) {
  if (lacking > 0 && !hasValue) return '抓取失败';
  return `${text}${lackingText(lacking)}`;
}

const zhNumber = new Intl.NumberFormat('zh-CN');
export const formatQty = (value) => zhNumber.format(num(value));

// (current − base) / base × 100 with one decimal and a sign; "—" without a base.
export function changeRate(current, base) {
  const b = num(base);
  if (b === 0) return '—';
  const r = ((num(current) - b) / b) * 100;
  return `${r >= 0 ? '+' : ''}${r.toFixed(1)}%`;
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
export function filterOptions(rows, customers, filter) {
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
    if (chosenSeries && (r.productSeries || '') !== chosenSeries) continue;
    keep(materials, r.materialName);
  }
  const q = String(filter.materialSearch ?? '').trim();
  return {
    regions,
    customers: names,
    years: sortText(distinct([...periods], yearOf)),
    months: MONTHS,
    categories: sortText([...categories]),
    series: chosenCategory ? sortText([...series]) : [],
    materials: sortText([...materials])
      .filter((m) => !q || m.includes(q))
      .slice(0, 300),
  };
}

// The tags at the end of the filter bar.
export function filterTags(filter, today = new Date()) {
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
  const parts = String(billDate ?? '').split('-');
  if (parts.length < 3 || parts[2].trim() === '') return 0;
  const t = parts[2].trim();
  return /^\d+$/.test(t) ? parseInt(t, 10) : NaN;
}

export const currentPeriod = (today = new Date()) => `${today.getFullYear()}-${pad2(today.getMonth() + 1)}`;
export const daysInMonth = (period) => {
  const [y, m] = String(period).split('-').map((v) => parseInt(v, 10));
  return new Date(y, m, 0).getDate();
};

// Revenue estimates from the invoice rows: a customer's master revenue in a period
// scaled by the share of its receivables billed up to a cut-off day.
export function makeEstimator(masterRows, invoiceRows) {
  const revenue = new Map();
  for (const r of masterRows) {
    const k = `${r.customer}|${r.period}`;
    revenue.set(k, (revenue.get(k) || 0) + num(r.netRevenue));
  }
  const invoices = new Map();
  for (const r of invoiceRows || []) {
    const k = `${r.customer}|${r.period}`;
    if (!invoices.has(k)) invoices.set(k, []);
    invoices.get(k).push(r);
  }
  const ratio = (customer, period) => {
    const k = `${customer}|${period}`;
    const receivable = Math.abs((invoices.get(k) || []).reduce((s, r) => s + num(r.receivable), 0));
    return receivable === 0 ? 0 : (revenue.get(k) || 0) / receivable;
  };
  const estimate = (customer, period, cutoff) => {
    const bills = invoices.get(`${customer}|${period}`);
    // A month compared whole is its revenue, which is what the bills give when they are
    // there; without them (a year read for its sales alone) the sales rows still know it.
    if (!bills && cutoff >= daysInMonth(period)) return revenue.get(`${customer}|${period}`) || 0;
    const billed = (bills || []).reduce((s, r) => {
      const d = billDay(r.billDate);
      return Number.isNaN(d) || d > cutoff ? s : s + num(r.receivable);
    }, 0);
    return Math.abs(billed) * ratio(customer, period);
  };
  return { ratio, estimate, invoices };
}

export const SERIES_COLORS = ['#0f9d6b', '#0ea5e9', '#f59e0b', '#ef4444', '#8b5cf6', '#ec4899', '#6E8BFF', '#f97316', '#6366f1', '#84cc16'];
export const DONUT_COLORS = ['#0071e3', '#0a84ff', '#30d158', '#ff9f0a', '#ff3b30', '#bf5af2', '#5e5ce6', '#64d2ff', '#ffd60a', '#ff375f'];
export const cut = (text, n) => (Array.from(String(text)).length > n ? `${Array.from(String(text)).slice(0, n).join('')}…` : String(text));

// Array sort is stable, so equal keys keep the order in which the rows were made.
export const stableSort = (list, compare) => [...list].sort(compare);
