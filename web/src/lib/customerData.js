// The customer-data view's figures: the customer table ranked within regions, region
// summaries, whole-month comparisons, the series bars and the region donut, and the rules
// for the crawls the view starts.
import {
  num,
  comparisonPeriods,
  yearOf,
  monthOf,
  changeRate,
  SERIES_COLORS,
  DONUT_COLORS,
  cut,
  wan2,
  formatQty,
  currentPeriod,
  shiftPeriod,
  crawlMonth,
  districtMap,
  stableSort,
  MONTHS,
  sumText,
  notCurrentText,
  saleFailure,
  makeComparator,
  portalToday,
  percentText,
} from './sales.js';
import { failedByReason } from './fetchLog.js';
import { failureText } from './failure.js';
import { crawlTargets } from './credentials.js';

export const FILTER_KEY = 'varen_customers_filter_v1';

// The saved region, customer, year and month lists; a field counts only as an array.
export function readSavedFilter(storage) {
  try {
    const raw = storage.getItem(FILTER_KEY);
    if (!raw) return {};
    const v = JSON.parse(raw);
    const out = {};
    if (v && typeof v === 'object') {
      for (const k of ['region', 'customer', 'year', 'month']) if (Array.isArray(v[k])) out[k] = v[k].map(String);
    }
    return out;
  } catch {
    return {};
  }
}

export function writeSavedFilter(storage, filter) {
  try {
    storage.setItem(FILTER_KEY, JSON.stringify({ region: filter.region, customer: filter.customer, year: filter.year, month: filter.month }));
  } catch {
    // a full or refused storage only loses the saved filter
  }
}

// The comparison periods of the selection: only with exactly one month selected.
export function selectionComparisons(filter, allYears) {
  if (filter.month.length !== 1) return null;
  const years = filter.year.length ? filter.year : allYears;
  return comparisonPeriods(years, filter.month[0]);
}

// Sums of netRevenue per customer|period over all master rows (unfiltered).
export function revenueIndex(rows) {
  const index = new Map();
  for (const r of rows) {
    const k = `${r.customer}|${r.period}`;
    index.set(k, (index.get(k) || 0) + num(r.netRevenue));
  }
  return index;
}

// A customer's comparison for one set of periods, by the rule every view compares with
// (`compare(customer, compared)`, makeComparator's for the month each period is compared
// from): { value, period } — 0 for a month read and found empty (status 'nodata') — or,
// when the first month of the set without a figure decides, { status: 'failed', reason?,
// period }, { status: 'unread', period } or, for the current month, { status: 'unbilled',
// period }.
export function comparisonOf(customer, periods, compare) {
  if (!periods || periods.length === 0) return { status: 'unread', period: '' };
  for (const p of periods) {
    const c = compare(customer, p);
    if (c.value !== undefined) continue;
    const out = { status: c.status, period: p };
    if (c.status === 'failed' && c.reason !== '抓取失败') out.reason = c.reason;
    return out;
  }
  const out = { ...compare(customer, periods[0]), period: periods[0] };
  // a sum over the years with one built on a month not current carries its mark
  for (const p of periods) {
    const c = compare(customer, p);
    if (c.notCurrent) return { ...out, notCurrent: c.notCurrent };
  }
  return out;
}

// The tooltip of a comparison that is no figure of sales (read empty, failed, never read).
export function statusTooltip(kind, comparison) {
  const who = kind === 'prev' ? '该客户上一月（' : '该客户去年同期（';
  const p = comparison.period;
  if (comparison.status === 'nodata') return `${who}${p}）已抓取确认门户无数据`;
  if (comparison.status === 'failed' && comparison.reason) return `${who}${p}）抓取失败：${comparison.reason}`;
  if (comparison.status === 'failed') return `${who}${p}）抓取失败，请检查凭证后点「重新抓取最新数据」`;
  if (comparison.status === 'unbilled') return `${who}${p}）没有开票对账记录，无法按本月开票截至日估算`;
  return `${who}${p}）无销售数据或未抓取，可重新拉取该期间确认`;
}

// The selected periods whose sales the portal could not give a customer: the first as
// { period, reason }, or null. The selection is the filter's years (all years of the rows
// when none is chosen) and months (every month when none is chosen). A period the
// customer has rows of is read, whatever a later failed fetch says (`index`: its sums).
export function selectionFailure(customer, filter, allRows, fetchStatus, index) {
  if (!fetchStatus) return null;
  for (const period of selectedPeriods(filter, allRows)) {
    if (index.has(`${customer}|${period}`)) continue;
    const entry = fetchStatus.get(`${customer}|${period}`);
    if (entry && entry.sale === 'fail') return { period, reason: entry.saleReason || '' };
  }
  return null;
}

// The selected periods in order: the filter's years (all years of the rows when none is
// chosen) by its months (every month when none is chosen).
function* selectedPeriods(filter, allRows) {
  const years = filter.year.length ? filter.year : [...new Set((allRows || []).map((r) => yearOf(r.period)).filter(Boolean))].sort();
  const months = filter.month.length ? filter.month : MONTHS;
  for (const y of years) for (const m of months) yield `${y}-${m}`;
}

// The first selected period whose figures the customer has but whose latest read failed
// after they were read: { period, text } (text as the store says it), or null.
export function selectionNotCurrent(customer, filter, allRows, fetchStatus, index) {
  if (!fetchStatus) return null;
  for (const period of selectedPeriods(filter, allRows)) {
    if (!index.has(`${customer}|${period}`)) continue;
    const text = notCurrentText(fetchStatus, customer, period);
    if (text) return { period, text };
  }
  return null;
}

// The registered customers within the filter's regions and customers whose selection
// failed: [{ customer, period, reason }].
export function failedCustomers({ customers, filter, allRows, fetchStatus, index = revenueIndex(allRows || []) }) {
  const out = [];
  for (const c of customers || []) {
    const name = c.name || c.account;
    if (!name || out.some((f) => f.customer === name)) continue;
    if (filter.region.length && !filter.region.includes(c.district ?? '')) continue;
    if (filter.customer.length && !filter.customer.includes(name)) continue;
    const failure = selectionFailure(name, filter, allRows, fetchStatus, index);
    if (failure) out.push({ customer: name, ...failure });
  }
  return out;
}

// The tooltip of a customer's failed selection.
export function failureTooltip(failure) {
  const who = `该客户所选期间（${failure.period}）`;
  return failure.reason ? `${who}抓取失败：${failure.reason}` : `${who}抓取失败，请检查凭证后点「重新抓取最新数据」`;
}

// The customer table: registered customers of the selected regions first (with zero
// sums), then every customer met in the filtered rows; regions by revenue, customers by
// revenue within their region, ties in creation order. A customer one of whose selected
// months failed (and has no rows) carries `failed` ({ period, reason }); the sums over
// customers count how many they lack (`lacking`, `prevLacking`, `sameLacking`). A month
// that is over is compared with whole months, the current month up to its cut-off day by
// the compared months' bills (`invoiceRows`), as in every other view. `unread`: why the
// months' sums could not be read; then no row has a figure (`unread` on each), only "—".
export function customerTable({ customers, filtered, allRows, filter, fetchStatus, comparisons, invoiceRows = [], today = portalToday(), unread = '' }) {
  const index = revenueIndex(allRows);
  const { compare } = makeComparator({ rows: allRows, invoiceRows, fetchStatus, today });
  // each compared period from the month it is compared with: the month after a previous
  // one, the year after a same one
  const comparePrev = (customer, p) => compare(customer, shiftPeriod(p, 1), p);
  const compareSame = (customer, p) => compare(customer, shiftPeriod(p, 12), p);
  const districts = districtMap(customers);
  const rows = new Map();
  const add = (name, region) => {
    const row = {
      customer: name,
      region,
      netRevenue: 0,
      taxableRevenue: 0,
      qtyEA: 0,
      qtyGiftEA: 0,
      hasCurrentData: false,
      order: rows.size,
      prev: comparisons ? comparisonOf(name, comparisons.prev, comparePrev) : null,
      same: comparisons ? comparisonOf(name, comparisons.same, compareSame) : null,
    };
    rows.set(name, row);
    return row;
  };
  for (const c of customers || []) {
    const name = c.name || c.account;
    if (!name || rows.has(name)) continue;
    if (filter.region.length && !filter.region.includes(c.district ?? '')) continue;
    add(name, c.district ?? '');
  }
  for (const r of filtered) {
    const name = r.customer || '未知客户';
    const row = rows.get(name) || add(name, r.region || districts.get(r.customer) || '');
    row.netRevenue += num(r.netRevenue);
    row.taxableRevenue += num(r.taxableRevenue);
    row.qtyEA += num(r.qtyEA);
    row.qtyGiftEA += num(r.qtyGiftEA);
    row.hasCurrentData = true;
  }
  const list = [...rows.values()];
  for (const row of list) {
    if (unread) {
      // nothing was read: no failure of the portal's, no 0 of a month read empty
      row.unread = unread;
      row.failed = null;
      row.notCurrent = null;
      if (comparisons) row.prev = row.same = { status: 'unread', period: '' };
    } else {
      row.failed = selectionFailure(row.customer, filter, allRows, fetchStatus, index);
      row.notCurrent = row.hasCurrentData ? selectionNotCurrent(row.customer, filter, allRows, fetchStatus, index) : null;
    }
  }
  const regionKey = (row) => row.region || '未知区域';
  const regionRevenue = new Map();
  for (const row of list) regionRevenue.set(regionKey(row), (regionRevenue.get(regionKey(row)) || 0) + row.netRevenue);
  const regionOrder = stableSort([...regionRevenue.keys()], (a, b) => regionRevenue.get(b) - regionRevenue.get(a));
  const rank = new Map(regionOrder.map((r, i) => [r, i]));
  const ordered = stableSort(list, (a, b) => rank.get(regionKey(a)) - rank.get(regionKey(b)) || b.netRevenue - a.netRevenue || a.order - b.order);
  const summaries = new Map();
  for (const row of ordered) {
    const k = regionKey(row);
    const s = summaries.get(k) || {
      unread: !!unread, region: k, count: 0, revenue: 0, qtyEA: 0, qtyGiftEA: 0, revenuePrev: 0, revenueSame: 0,
      withData: 0, lacking: 0, withPrev: 0, prevLacking: 0, withSame: 0, sameLacking: 0,
      notCurrent: 0, prevNotCurrent: 0, sameNotCurrent: 0,
    };
    s.count += 1;
    if (row.hasCurrentData) s.withData += 1;
    // a month confirmed empty is a known figure too (0)
    if (row.prev && row.prev.value !== undefined) s.withPrev += 1;
    if (row.same && row.same.value !== undefined) s.withSame += 1;
    s.revenue += row.netRevenue;
    s.qtyEA += row.qtyEA;
    s.qtyGiftEA += row.qtyGiftEA;
    if (row.failed) s.lacking += 1;
    if (row.prev && row.prev.value > 0) s.revenuePrev += row.prev.value;
    if (row.same && row.same.value > 0) s.revenueSame += row.same.value;
    if (row.prev && row.prev.status === 'failed') s.prevLacking += 1;
    if (row.same && row.same.status === 'failed') s.sameLacking += 1;
    if (row.notCurrent) s.notCurrent += 1;
    if (row.prev && row.prev.notCurrent) s.prevNotCurrent += 1;
    if (row.same && row.same.notCurrent) s.sameNotCurrent += 1;
    summaries.set(k, s);
  }
  return { rows: ordered, summaries, regionOrder, unread };
}

// A region change rate: "—" when the base or the revenue is 0, or when either sum lacks
// a customer's failed month (the two would not cover the same customers).
export const regionRate = (revenue, base, lacking = 0) => (lacking > 0 || num(base) === 0 || num(revenue) === 0 ? '—' : changeRate(revenue, base));

// A customer's change rate: "—" when its own selected month failed or the compared one
// has no figure (failed, never read) or a figure of 0.
export function customerRate(row, comparison) {
  if (row.failed || comparison.value === undefined) return '—';
  return changeRate(row.netRevenue, comparison.value);
}

// The texts of a region summary row: each sum says how many customers it lacks.
export function summaryTexts(s) {
  if (s.unread) return { revenue: '—', qtyEA: '—', qtyAll: '—', prev: '—', same: '—', mom: '—', yoy: '—' };
  const data = s.withData > 0;
  // "—" only when no customer has a figure: customers read empty sum to 0.00
  const comparison = (value, count, lacking, notCurrent) => sumText(count > 0 ? wan2(value) : '—', count > 0, lacking, notCurrent);
  return {
    revenue: sumText(wan2(s.revenue), data, s.lacking, s.notCurrent),
    qtyEA: sumText(formatQty(s.qtyEA), data, s.lacking, s.notCurrent),
    qtyAll: sumText(formatQty(s.qtyEA + s.qtyGiftEA), data, s.lacking, s.notCurrent),
    prev: comparison(s.revenuePrev, s.withPrev, s.prevLacking, s.prevNotCurrent),
    same: comparison(s.revenueSame, s.withSame, s.sameLacking, s.sameNotCurrent),
    mom: regionRate(s.revenue, s.revenuePrev, s.lacking + s.prevLacking),
    yoy: regionRate(s.revenue, s.revenueSame, s.lacking + s.sameLacking),
  };
}

// The key figure of the whole selection: the sum of the rows with how many customers it
// lacks, "抓取失败" when it has no row and some customer's selection failed.
export function totalText(total, table) {
  if (table.unread) return '—';
  const lacking = table.rows.filter((r) => r.failed).length;
  const notCurrent = table.rows.filter((r) => r.notCurrent).length;
  return sumText(`¥${wan2(total)}`, table.rows.some((r) => r.hasCurrentData), lacking, notCurrent);
}

// A progress line of the all-months pull: the dealer once, whether or not the message
// already begins with its name.
export function pullProgressLine(p) {
  const msg = String((p && p.msg) || '');
  const name = String((p && p.name) || '');
  return name && !msg.startsWith(name) ? `${name} · ${msg}` : msg;
}

// The product-series bars: the ten largest series by revenue.
export function seriesBars(filtered) {
  const groups = new Map();
  for (const r of filtered) {
    const k = r.productSeries || '未分类';
    const g = groups.get(k) || { name: k, value: 0, customers: new Set() };
    g.value += num(r.netRevenue);
    g.customers.add(r.customer);
    groups.set(k, g);
  }
  const top = stableSort([...groups.values()], (a, b) => b.value - a.value).slice(0, 10);
  const largest = Math.max(1, ...top.map((g) => g.value));
  return top.map((g, i) => ({
    name: g.name,
    label: cut(g.name, 11),
    value: wan2(g.value),
    customers: g.customers.size,
    width: Math.max(1.5, (g.value / largest) * 100),
    color: SERIES_COLORS[i % SERIES_COLORS.length],
    tooltip: `${g.name}：${wan2(g.value)} 万 · 覆盖 ${g.customers.size} 客户`,
  }));
}

export const DONUT = { width: 140, height: 128, cx: 70, cy: 64, r: 50, stroke: 16 };
export const CIRCUMFERENCE = 2 * Math.PI * DONUT.r;

// The region donut: one arc per region, largest first, from the top.
export function regionDonut(filtered, customers) {
  const districts = districtMap(customers);
  const groups = new Map();
  for (const r of filtered) {
    const k = r.region || districts.get(r.customer) || '未知';
    groups.set(k, (groups.get(k) || 0) + num(r.netRevenue));
  }
  const list = stableSort([...groups.entries()].map(([name, value]) => ({ name, value })), (a, b) => b.value - a.value);
  const sum = list.reduce((s, g) => s + g.value, 0);
  const total = sum === 0 ? 1 : sum;
  let offset = 0;
  const arcs = list.map((g, i) => {
    const share = g.value / total;
    const length = share * CIRCUMFERENCE;
    const arc = {
      name: g.name,
      value: wan2(g.value),
      share: percentText(share),
      color: DONUT_COLORS[i % DONUT_COLORS.length],
      dasharray: `${length} ${CIRCUMFERENCE - length}`,
      dashoffset: -offset,
    };
    offset += length;
    return arc;
  });
  return { arcs, total: wan2(sum), legend: arcs.slice(0, 8) };
}

// The month that selecting one year and month may offer to back-fill, before the store
// says whether it was read: null when it is the current, previous or same month a year
// ago, or has stored rows.
export function backfillCandidate({ filter, rows, loading, today = portalToday() }) {
  if (loading || filter.year.length !== 1 || filter.month.length !== 1) return null;
  const period = `${filter.year[0]}-${filter.month[0]}`;
  const current = currentPeriod(today);
  if (period === current || period === shiftPeriod(current, -1) || period === shiftPeriod(current, -12)) return null;
  if (rows.some((r) => r.period === period)) return null;
  return period;
}

// Whether the back-fill is offered, by the store's answer for that month (asked with
// readMonths): not when some dealer has read it after its end, or its failure shows.
export function backfillWanted(period, reply) {
  const r = reply || {};
  const read = (Array.isArray(r.read) ? r.read : []).some((e) => e && Array.isArray(e.sale) && e.sale.includes(period));
  const failed = (Array.isArray(r.reads) ? r.reads : []).some((e) => e && e.period === period && e.sale === 'fail');
  return !read && !failed;
}

// Every month from January of the start year to the current month, for "全部": the
// smallest year among the rows, the previous year at the latest (so 同期 and 同比 have
// their months on a fresh install), never before 2024.
export function allMonthsToCrawl(rows, today = portalToday()) {
  let start = today.getFullYear() - 1;
  for (const r of rows) {
    const y = parseInt(yearOf(r.period), 10);
    if (Number.isFinite(y) && y < start) start = y;
  }
  start = Math.max(start, 2024);
  const months = [];
  for (let y = start; y <= today.getFullYear(); y += 1) {
    const last = y === today.getFullYear() ? today.getMonth() + 1 : 12;
    for (let m = 1; m <= last; m += 1) months.push(crawlMonth(y, m));
  }
  return months;
}

// Who reads a dealer's months: its name and its account.
const readerKey = (name, account, period) => JSON.stringify([name, account, period]);

// The keys (readerKey) of the months whose report of `kind` each dealer has read after they
// ended, as the store judges them: its `read` answer to readMonths.
function readMonths(read, kind) {
  const out = new Set();
  for (const e of Array.isArray(read) ? read : []) {
    if (!e || !Array.isArray(e[kind])) continue;
    for (const period of e[kind]) out.add(readerKey(e.customer, e.account, period));
  }
  return out;
}

// What the all-months pull will ask: of every account the crawl works through, the months
// it has not read after they ended (the current month always), as the store says with its
// `read` answer for those months; the months some account is asked, the customer-months,
// and the accounts asked anything.
export function allMonthsAsked(months, customers, storeRead, today = portalToday()) {
  const targets = crawlTargets(customers || []);
  const read = readMonths(storeRead, 'sale');
  const current = currentPeriod(today);
  const asked = new Set();
  let monthCount = 0;
  let customerMonths = 0;
  for (const { y, mo } of months) {
    const period = `${y}-${mo}`;
    const lacking = targets.filter((c) => period === current || !read.has(readerKey(c.name, c.account, period)));
    if (lacking.length > 0) monthCount += 1;
    customerMonths += lacking.length;
    for (const c of lacking) asked.add(c.account);
  }
  return { monthCount, customerMonths, accounts: asked.size };
}

// The crawl's pacing: one portal request every half second at the least (the crawler's
// request interval), up to two seconds when the portal answers slowly; an account signs
// in with five pages, then asks one report per month.
const REQUEST_SECONDS = [0.5, 2];
const SIGN_IN_REQUESTS = 5;

// The question's estimate, from the requests the pull will make.
export function allMonthsEstimate({ monthCount, customerMonths, accounts = 0 }, customerCount) {
  const requests = customerMonths + accounts * SIGN_IN_REQUESTS;
  const [low, high] = REQUEST_SECONDS.map((s) => Math.max(1, Math.ceil((requests * s) / 60)));
  const span = low === high ? `${low}` : `${low}~${high}`;
  return `按当前 ${customerCount} 个客户与缺失的 ${monthCount} 个月份估算，预计耗时约 ${span} 分钟`;
}

// A crawl in which no account succeeded and some failed: nothing new can be trusted, so
// the view says it failed, with the first reason the back end met.
export function crawlFailedWholly(data) {
  const d = data || {};
  return !(d.successCount > 0) && d.failCount > 0;
}
const firstReason = (d) => (typeof d.firstError === 'string' && d.firstError ? d.firstError : '所有账号均抓取失败');

// The months that some account could not fetch: "2026-07、2026-08".
export function failedPeriodLabels(data) {
  const list = data && Array.isArray(data.failedPeriods) ? data.failedPeriods : [];
  return list.map((f) => (f && typeof f.period === 'string' ? f.period : '')).filter(Boolean);
}
const failedTail = (d) => {
  const labels = failedPeriodLabels(d);
  return labels.length ? `；抓取失败：${labels.join('、')}` : '';
};

// A crawl that had no account to ask answers only its message: that is what it says.
const noAccountText = (d) => (d.successCount === undefined && d.failCount === undefined && typeof d.message === 'string' && d.message ? d.message : '');

// The messages of the crawls started from the view.
export function firstCrawlMessage(data) {
  const d = data || {};
  if (noAccountText(d)) return noAccountText(d);
  if (crawlFailedWholly(d)) return `抓取失败：${firstReason(d)}`;
  let msg = `抓取完成：成功 ${d.successCount ?? 0} 个账号，新增 ${d.totalInserted ?? 0} 行数据`;
  if (d.failCount) msg += `，失败 ${d.failCount} 个`;
  return msg + failedTail(d);
}

export function recrawlMessage(data, logs) {
  const d = data || {};
  if (noAccountText(d)) return noAccountText(d);
  if (crawlFailedWholly(d)) return `更新失败：${firstReason(d)}`;
  let msg = `更新完成：新增 ${d.totalInserted ?? 0} 行，跳过已存在 ${d.totalSkipped ?? 0} 行，成功 ${d.successCount ?? 0} 个账号`;
  if (d.failCount) msg += `，失败 ${d.failCount} 个`;
  msg += failedTail(d);
  const tail = (logs || []).slice(-2);
  if (tail.length) msg += `（${tail.join(' | ')}）`;
  return msg;
}

// The dealers that failed every month asked of them: "甲（reason）、乙（reason）".
function whollyFailedText(d) {
  const list = Array.isArray(d.failedEveryMonth) ? d.failedEveryMonth : [];
  return list
    .filter((f) => f && typeof f.name === 'string' && f.name)
    .map((f) => (typeof f.reason === 'string' && f.reason ? `${f.name}（${f.reason}）` : f.name))
    .join('、');
}

// The current month's 上期 and 同期 are compared up to its last bill day so far, which
// only the bills of those months can cut: the previous month and the same month last
// year, where some customer has not read its invoice report of them (the store's `read`
// answer for those months).
export const crawlMonthOf = (period) => crawlMonth(yearOf(period), monthOf(period));
export const comparedInvoiceMonths = (today = portalToday()) => [shiftPeriod(currentPeriod(today), -1), shiftPeriod(currentPeriod(today), -12)];
export function comparisonInvoiceMonths(customers, storeRead, today = portalToday()) {
  const read = readMonths(storeRead, 'invoice');
  const current = currentPeriod(today);
  const targets = crawlTargets(customers || []);
  return [shiftPeriod(current, -1), shiftPeriod(current, -12)]
    .filter((p) => targets.some((c) => !read.has(readerKey(c.name, c.account, p))))
    .map((p) => crawlMonth(yearOf(p), monthOf(p)));
}

// The failed months' own first reason (a dealer refused at sign-in is named on its own),
// else the run's.
const periodReason = (d) =>
  (Array.isArray(d.failedPeriods) ? d.failedPeriods : []).find((f) => f && typeof f.reason === 'string' && f.reason)?.reason || firstReason(d);

const everyMonthNames = (d) => (Array.isArray(d.failedEveryMonth) ? d.failedEveryMonth : []).filter((f) => f && typeof f.name === 'string').map((f) => f.name);

// What the invoice read after the all-months pull could not give: "2025-12（reason）";
// a dealer the sales pull already named as failing every month is not named again.
function invoiceShortfall(reply, months, named) {
  if (!reply) return '';
  const asked = (months || []).map(({ y, mo }) => `${y}-${mo}`);
  if (!reply.ok) return `${asked.join('、')}（${failureText(reply, '未知错误')}）`;
  const d = reply.data || {};
  const labels = failedPeriodLabels(d);
  const known = everyMonthNames(d).filter((n) => named.includes(n)).length;
  if (!labels.length && !((d.failCount || 0) > known)) return '';
  return `${(labels.length ? labels : asked).join('、')}（${periodReason(d)}）`;
}

// The failed months with the dealers that failed them, from the fetch log's answer read
// after the pull (its failed dealers of those months), by reason: "2026-07（11 家：reason）" when more than three failed it alike,
// "2026-07（甲、乙：reason）" otherwise. A dealer that failed every month is named on its
// own and not again here. Without a log, the months with the run's first reason.
function failedMonthsText(d, labels, failedDealers) {
  if (!failedDealers) return `${labels.join('、')}（${periodReason(d)}）`;
  const named = new Set(everyMonthNames(d));
  return labels
    .map((label) => {
      const byReason = failedByReason(failedDealers, label, named);
      if (byReason.size === 0) return `${label}（${periodReason(d)}）`;
      const parts = [...byReason].map(([reason, names]) => `${names.length > 3 ? `${names.length} 家` : names.join('、')}：${reason}`);
      return `${label}（${parts.join('；')}）`;
    })
    .join('、');
}

// The result of the all-months pull: { text, failed } where failed says it is an error.
// `invoices` is the invoice read that followed it ({ reply, months }), when there was one;
// `failedDealers` the fetch log's failed dealers of the failed months, read after it, which
// names every dealer a month failed for.
export function allMonthsResult(reply, invoices = null, failedDealers = null) {
  if (!reply || !reply.ok) return { text: failureText(reply, '全部月份拉取失败，请稍后重试'), failed: true };
  const d = reply.data || {};
  if (crawlFailedWholly(d)) return { text: `全部月份拉取失败：${firstReason(d)}`, failed: true };
  const labels = failedPeriodLabels(d);
  const dealers = whollyFailedText(d);
  const bills = invoices ? invoiceShortfall(invoices.reply, invoices.months, everyMonthNames(d)) : '';
  if (labels.length || dealers || bills) {
    const parts = [];
    if (labels.length) parts.push(`以下月份抓取失败：${failedMonthsText(d, labels, failedDealers)}`);
    if (dealers) parts.push(`以下客户所有月份均抓取失败：${dealers}`);
    if (bills) parts.push(`本月上期/同期所需的开票数据未能拉取：${bills}`);
    const rest = dealers ? '其余客户的其余月份已拉取完成' : '其余月份已拉取完成';
    return { text: `全部月份拉取结束，${parts.join('；')}。${rest}，可在「打开数据文件」中查看`, failed: true };
  }
  return { text: '全部月份数据已拉取完成，可在「打开数据文件」中查看', failed: false };
}

export function backfillMessage(period, data, logs) {
  const d = data || {};
  if (crawlFailedWholly(d)) return `${period} 抓取失败：${firstReason(d)}，正在刷新…`;
  let msg = `${period} 数据抓取完成：成功 ${d.successCount ?? 0} 个账号，新增 ${d.totalInserted ?? 0} 行`;
  if (d.failCount) msg += `，失败 ${d.failCount} 个`;
  const last = (logs || []).slice(-1);
  if (last.length) msg += `（${last[0]}）`;
  return `${msg}，正在刷新…`;
}

// Before the first crawl there is no sales master workbook yet. Its absence means no
// data, not a damaged file: the view starts the automatic first crawl as for an empty one.
export const MASTER_MISSING = '销售数据总表不存在，请先抓取数据';
export function masterReadable(reply) {
  return !!reply && (reply.ok || reply.error === MASTER_MISSING);
}

// The automatic crawl answers its counts under `sale.Ok.data`; the no-account reply
// carries them (null) under `data`.
export function autoRunCounts(reply) {
  if (!reply) return {};
  const sale = reply.sale;
  if (sale && sale.Ok && sale.Ok.data) return sale.Ok.data;
  if (sale && sale.data) return sale.data;
  return reply.data || {};
}

export { yearOf, monthOf };
