// The customer detail view: one customer's month, with estimated previous-month and
// same-month-last-year revenue, the category → series → material table and the chart.
import { num, yearOf, monthOf, pad2, billDay, currentPeriod, daysInMonth, makeEstimator, comparisonPeriods, stableSort, cut, SERIES_COLORS, wan2, saleFailure } from './sales.js';

// The month to show: the query's when both are given, else the customer's latest, else
// the current one.
export function chooseMonth(rows, customer, query, today = new Date()) {
  if (query && query.y && query.m) return { year: String(query.y), month: pad2(parseInt(query.m, 10) || 0) };
  const own = rows.filter((r) => r.customer === customer);
  let year = '';
  for (const r of own) if (yearOf(r.period) > year) year = yearOf(r.period);
  let month = '';
  for (const r of own) if (yearOf(r.period) === year && monthOf(r.period) > month) month = monthOf(r.period);
  return { year: year || String(today.getFullYear()), month: month || pad2(today.getMonth() + 1) };
}

// The customer's years in the rows, and the shown year though it has none (a dealer
// without rows still has its year to choose).
export const customerYears = (rows, customer, shown = '') =>
  [...new Set([...rows.filter((r) => r.customer === customer).map((r) => yearOf(r.period)), shown].filter(Boolean))].sort();

// The cut-off day of the shown period: the latest bill day of this month up to today
// for the current month, the whole month otherwise.
export function detailCutoff(period, invoiceRows, today = new Date()) {
  if (period !== currentPeriod(today)) return daysInMonth(period);
  let day = -1;
  for (const r of invoiceRows || []) {
    if (r.period !== period) continue;
    const d = billDay(r.billDate);
    if (!Number.isNaN(d) && d <= today.getDate() && d > day) day = d;
  }
  return day < 0 ? today.getDate() : day;
}

// Everything the view shows for one customer and month.
export function customerMonth({ rows, invoiceRows, customer, year, month, today = new Date() }) {
  const period = `${year}-${month}`;
  const monthRows = rows.filter((r) => r.customer === customer && yearOf(r.period) === year && monthOf(r.period) === month);
  const sums = (list) => list.reduce(
    (s, r) => ({
      qtyEA: s.qtyEA + num(r.qtyEA),
      qtyGiftEA: s.qtyGiftEA + num(r.qtyGiftEA),
      netRevenue: s.netRevenue + num(r.netRevenue),
      taxableRevenue: s.taxableRevenue + num(r.taxableRevenue),
    }),
    { qtyEA: 0, qtyGiftEA: 0, netRevenue: 0, taxableRevenue: 0 },
  );
  const bySeries = new Map();
  for (const r of monthRows) {
    const name = r.productSeries || '未分类';
    if (!bySeries.has(name)) bySeries.set(name, { series: name, category: r.productCategory || '未分类', rows: [] });
    bySeries.get(name).rows.push(r);
  }
  const series = stableSort(
    [...bySeries.values()].map((s) => {
      const materials = new Map();
      for (const r of s.rows) {
        const m = r.materialName || '';
        if (!materials.has(m)) materials.set(m, []);
        materials.get(m).push(r);
      }
      return {
        series: s.series,
        category: s.category,
        ...sums(s.rows),
        materials: stableSort([...materials.entries()].map(([name, list]) => ({ name, ...sums(list) })), (a, b) => b.netRevenue - a.netRevenue),
      };
    }),
    (a, b) => b.netRevenue - a.netRevenue,
  );
  const byCategory = new Map();
  for (const s of series) {
    if (!byCategory.has(s.category)) byCategory.set(s.category, { category: s.category, series: [], qtyEA: 0, qtyGiftEA: 0, netRevenue: 0, taxableRevenue: 0 });
    const c = byCategory.get(s.category);
    c.series.push(s);
    for (const k of ['qtyEA', 'qtyGiftEA', 'netRevenue', 'taxableRevenue']) c[k] += s[k];
  }
  const categories = stableSort([...byCategory.values()], (a, b) => b.netRevenue - a.netRevenue);
  const total = sums(monthRows);
  const cutoff = detailCutoff(period, invoiceRows, today);
  const est = makeEstimator(rows, invoiceRows);
  const { same, prev } = comparisonPeriods([year], month);
  const prevValue = same.length ? est.estimate(customer, prev[0], cutoff) : 0;
  const sameValue = same.length ? est.estimate(customer, same[0], cutoff) : 0;
  const totalForShare = total.netRevenue === 0 ? 1 : total.netRevenue;
  const chart = series.map((s, i) => {
    const share = Math.round((s.netRevenue / totalForShare) * 1000) / 10;
    return {
      name: s.series,
      label: cut(s.series, 10),
      value: wan2(s.netRevenue),
      share,
      width: Math.max(share, 1.5),
      color: SERIES_COLORS[i % SERIES_COLORS.length],
      tooltip: `${s.series}：${wan2(s.netRevenue)} 万 · 占比 ${share}%`,
    };
  });
  return { period, monthRows, categories, total, prevValue, sameValue, chart, cutoff };
}

// What the share card's 同期 and 上期 measure, in the words of its note: a compared month
// counts up to the cut-off day, so it is whole for a month that is over (unless the
// compared month is the longer one: for February, January's days 29 to 31 are left
// out) and up to the cut-off day for the current month.
export function comparisonBasisText(period, cutoff) {
  const { same, prev } = comparisonPeriods([yearOf(period)], monthOf(period));
  if (!same.length) return '';
  const part = (label, name, compared) =>
    cutoff >= daysInMonth(compared) ? `${label} = ${name}（整月口径）` : `${label} = ${name} 1–${cutoff} 日（截至 ${cutoff} 日口径）`;
  return `${part('同期', '去年同月', same[0])}；${part('上期', '上一月', prev[0])}`;
}

export const asOfDate = (today = new Date()) => `${today.getMonth() + 1}月${today.getDate()}日`;
export const shareFileName = (customer, year, month) => `Quorin工作台_客户详情_${customer}_${year}年${parseInt(month, 10)}月.png`;

// The months the portal could not give for this customer: { current, prev, same } (the
// selected month and its comparisons), each the failure's reason (or null when the month
// was read, or is in the rows anyway).
export function comparisonFailures({ rows, fetchStatus, customer, year, month }) {
  const { same, prev } = comparisonPeriods([year], month);
  const failure = (period) => {
    if (!period || (rows || []).some((r) => r.customer === customer && r.period === period)) return null;
    return saleFailure(fetchStatus, customer, period);
  };
  return { current: failure(`${year}-${month}`), prev: failure(prev[0]), same: failure(same[0]) };
}
