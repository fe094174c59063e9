// The customer detail view: one customer's month, with estimated previous-month and
// same-month-last-year revenue, the category → series → material table and the chart.
import { num, yearOf, monthOf, pad2, currentPeriod, portalToday, daysInMonth, makeComparator, comparisonPeriods, stableSort, cut, SERIES_COLORS, wan2, fixedHalfUp, saleFailure, changeRate, notCurrentText } from './sales.js';
import { cleanName } from './table.js';

// The month to show: the query's when both are given, else the customer's latest, else
// the current one.
export function chooseMonth(rows, customer, query, today = portalToday()) {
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

// Everything the view shows for one customer and month.
// `fetchStatus`: the fetch log's customer|period map, which tells a month read empty from
// one never read or failed. `rows` give each month's revenue; `monthRows`, when given, are
// the shown month's rows by series and material (the store's sums), else they are taken
// from `rows`. `cutoff`: the current month's cut-off day as the store reckons it.
export function customerMonth({ rows, monthRows: shown = null, invoiceRows, fetchStatus, customer, year, month, today = portalToday(), cutoff: monthCutoff = null }) {
  const period = `${year}-${month}`;
  const monthRows = (shown || rows).filter((r) => r.customer === customer && yearOf(r.period) === year && monthOf(r.period) === month);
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
  const comparator = makeComparator({ rows, invoiceRows, fetchStatus, today, cutoff: monthCutoff });
  const { same, prev } = comparisonPeriods([year], month);
  const prevCmp = comparator.compare(customer, period, prev[0]);
  const sameCmp = comparator.compare(customer, period, same[0]);
  // the current month is compared up to its cut-off day, a month that is over whole
  const cutoff = period === comparator.current ? comparator.cutoff : daysInMonth(period);
  const totalForShare = total.netRevenue === 0 ? 1 : total.netRevenue;
  const chart = series.map((s, i) => {
    // one decimal always, half up, as every percentage the views show ("19.0" beside "29.4")
    const share = fixedHalfUp((s.netRevenue / totalForShare) * 100, 1);
    return {
      name: s.series,
      label: cut(s.series, 10),
      value: wan2(s.netRevenue),
      share,
      width: Math.max(Number(share), 1.5),
      color: SERIES_COLORS[i % SERIES_COLORS.length],
      tooltip: `${s.series}：${wan2(s.netRevenue)} 万 · 占比 ${share}%`,
    };
  });
  const rate = (c) => (c.value === undefined ? '—' : changeRate(total.netRevenue, c.value));
  // figures read before a later read of the month failed say so, with when they were read
  const notCurrent = monthRows.length > 0 ? notCurrentText(fetchStatus, customer, period) : null;
  return { period, monthRows, categories, total, prev: prevCmp, same: sameCmp, mom: rate(prevCmp), yoy: rate(sameCmp), chart, cutoff, notCurrent };
}

// What the 同期 and 上期 measure, in the words of the notes: a month that is over compares
// whole months; the current month compares the compared months up to its cut-off day.
export function comparisonBasisText(period, cutoff, today = portalToday()) {
  const { same, prev } = comparisonPeriods([yearOf(period)], monthOf(period));
  if (!same.length) return '';
  const whole = period !== currentPeriod(today);
  const part = (label, name, compared) =>
    whole || cutoff >= daysInMonth(compared) ? `${label} = ${name}（整月口径）` : `${label} = ${name} 1–${cutoff} 日（截至 ${cutoff} 日口径）`;
  return `${part('同期', '去年同月', same[0])}；${part('上期', '上一月', prev[0])}`;
}

export const asOfDate = (today = portalToday()) => `${today.getMonth() + 1}月${today.getDate()}日`;
export const shareFileName = (customer, year, month) => `Quorin工作台_客户详情_${cleanName(customer)}_${year}年${parseInt(month, 10)}月.png`;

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
