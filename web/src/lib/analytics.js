// The analytics view's achievement figures: regions by their three rules, the month
// arithmetic, the cut-off day that makes comparison months comparable, the estimates of
// past months from their invoices, the achievement rows and the region groups.
import { amount } from './plan.js';
import { currentPeriod, saleFailure, shiftPeriod, sumText } from './sales.js';
import { text } from './text.js';

export { shiftPeriod };

export const NO_REGION = '未分区';

// A sales row's region: an override wins, then what the workbook says, then the
// customer's district from the credentials.
export function salesRowRegion(row, overrides, districts) {
  return text(overrides.get(row.customer)) || text(row.region) || text(districts.get(row.customer));
}

// An invoice row's region: the portal's own region on invoices is the least reliable, so
// the district comes before it.
export function invoiceRowRegion(row, overrides, districts) {
  return text(overrides.get(row.customer)) || text(districts.get(row.customer)) || text(row.region);
}

function dayOf(billDate) {
  const d = Number(text(billDate).split('-')[2]);
  return Number.isFinite(d) ? d : 0;
}

function daysInPeriod(period) {
  const m = /^(\d{4})-(\d{2})$/.exec(text(period));
  return m ? new Date(Number(m[1]), Number(m[2]), 0).getDate() : 0;
}

// The current month is compared up to the last invoiced day so far; a past month whole.
export function cutoffDay(period, invoiceRows, now = new Date()) {
  if (period !== currentPeriod(now)) return daysInPeriod(period);
  const today = now.getDate();
  let best = 0;
  for (const r of invoiceRows) {
    if (r.period !== period) continue;
    const d = dayOf(r.billDate);
    if (d <= today && d > best) best = d;
  }
  return best || today;
}

// Revenue without tax per unit of invoiced receivable, to turn a part of a month's
// invoices into a revenue estimate.
export function revenueRatio(customer, period, salesRows, invoiceRows) {
  let net = 0;
  let receivable = 0;
  for (const r of salesRows) if (r.customer === customer && r.period === period) net += amount(r.netRevenue);
  for (const r of invoiceRows) if (r.customer === customer && r.period === period) receivable += amount(r.receivable);
  return receivable === 0 ? 0 : net / Math.abs(receivable);
}

// Per customer, the estimated revenue of a comparison period up to the cut-off day.
export function estimates(period, cutoff, ctx) {
  const { salesRows, invoiceRows, overrides, districts, region, customer } = ctx;
  const sums = new Map();
  for (const r of invoiceRows) {
    if (r.period !== period || !r.customer || dayOf(r.billDate) > cutoff) continue;
    if (region && invoiceRowRegion(r, overrides, districts) !== region) continue;
    if (customer && r.customer !== customer) continue;
    sums.set(r.customer, (sums.get(r.customer) || 0) + amount(r.receivable));
  }
  const out = new Map();
  for (const [c, sum] of sums) out.set(c, Math.abs(sum) * revenueRatio(c, period, salesRows, invoiceRows));
  // A month compared whole is its revenue, which is what the bills give when they are
  // there; a customer whose month was read for its sales alone (last year, read by the
  // all-months pull) is compared with its sales rows.
  if (cutoff >= daysInPeriod(period)) {
    const billed = new Set();
    for (const r of invoiceRows) if (r.period === period) billed.add(r.customer);
    for (const r of filterSalesRows(ctx)) {
      if (r.period !== period || !r.customer || billed.has(r.customer)) continue;
      out.set(r.customer, (out.get(r.customer) || 0) + amount(r.netRevenue));
    }
  }
  return out;
}

// A customer's home region: that of its first sales row that has one, in any period.
export function ownerRegion(customer, salesRows, overrides, districts) {
  for (const r of salesRows) {
    if (r.customer !== customer) continue;
    const reg = salesRowRegion(r, overrides, districts);
    if (reg) return reg;
  }
  return '';
}

export function filterSalesRows(ctx) {
  const { salesRows, overrides, districts, region, customer } = ctx;
  return salesRows.filter((r) =>
    (!region || salesRowRegion(r, overrides, districts) === region) && (!customer || r.customer === customer));
}

// ctx: salesRows, invoiceRows, dealers (plan rows), customers (credential names),
// overrides, districts (Maps), period, region, customer, now.
export function achievementRows(ctx) {
  const { salesRows, invoiceRows, dealers, customers, overrides, districts, period, region, customer } = ctx;
  const passes = (c) => (!customer || c === customer) && (!region || ownerRegion(c, salesRows, overrides, districts) === region);

  const monthSums = new Map();
  const monthRegions = new Map();
  for (const r of filterSalesRows(ctx)) {
    if (r.period !== period || !r.customer) continue;
    monthSums.set(r.customer, (monthSums.get(r.customer) || 0) + amount(r.netRevenue));
    if (!monthRegions.has(r.customer) && r.region) monthRegions.set(r.customer, text(r.region));
  }
  const plans = new Map();
  const order = [];
  const add = (c) => { if (c && !order.includes(c)) order.push(c); };
  for (const d of dealers) {
    if (d.period !== period || !passes(d.customer)) continue;
    if (!plans.has(d.customer)) plans.set(d.customer, d);
    add(d.customer);
  }
  for (const c of monthSums.keys()) add(c);
  for (const c of customers) if (passes(c)) add(c);

  const cutoff = cutoffDay(period, invoiceRows, ctx.now);
  const prevEst = estimates(shiftPeriod(period, -1), cutoff, ctx);
  const sameEst = estimates(shiftPeriod(period, -12), cutoff, ctx);
  const growth = (a, b) => (b === null || b === 0 ? null : (a - b) / b);

  // A month the portal could not give a dealer reads as that failure (its reason), never
  // as a lack of sales: ctx.fetchStatus is the fetch log's customer|period map.
  const failure = (c, p) => saleFailure(ctx.fetchStatus, c, p);
  const prevPeriod = shiftPeriod(period, -1);
  const samePeriod = shiftPeriod(period, -12);

  const rows = order.map((c) => {
    const p = plans.get(c);
    const actual = (monthSums.get(c) || 0) / 10000;
    const prev = prevEst.has(c) ? prevEst.get(c) / 10000 : null;
    const same = sameEst.has(c) ? sameEst.get(c) / 10000 : null;
    const failed = {
      actual: monthSums.has(c) ? null : failure(c, period),
      prev: prev === null ? failure(c, prevPeriod) : null,
      same: same === null ? failure(c, samePeriod) : null,
    };
    return {
      failed,
      customer: c,
      region: text(overrides.get(c)) || monthRegions.get(c) || text(districts.get(c)),
      task: p ? amount(p.task) : 0,
      target: p ? amount(p.target) : 0,
      actual,
      prev,
      same,
      // nothing is compared with a month the portal failed to give
      mom: failed.actual ? null : growth(actual, prev),
      yoy: failed.actual ? null : growth(actual, same),
    };
  });
  const key = (r) => (r.task ? r.actual / r.task : -1);
  return rows.map((r, i) => [r, i]).sort((a, b) => key(a[0]) - key(b[0]) || a[1] - b[1]).map(([r]) => r);
}

// Groups by region, the largest sum first; ties keep their first appearance. `lacking`
// counts the dealers whose month failed.
export function regionGroups(rows) {
  const groups = [];
  const byName = new Map();
  for (const r of rows) {
    const name = r.region || NO_REGION;
    if (!byName.has(name)) {
      const g = { region: name, rows: [], sum: 0, lacking: 0 };
      byName.set(name, g);
      groups.push(g);
    }
    const g = byName.get(name);
    g.rows.push(r);
    g.sum += r.actual;
    if (r.failed && r.failed.actual) g.lacking += 1;
  }
  return groups.map((g, i) => [g, i]).sort((a, b) => b[0].sum - a[0].sum || a[1] - b[1]).map(([g]) => g);
}

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

export function formatPlanValue(v) {
  return finite(v) && v !== 0 ? v.toFixed(1) : '—';
}

export function formatAmount(v) {
  return finite(v) ? v.toFixed(2) : '—';
}

export function formatPercent(v) {
  return finite(v) ? `${(v * 100).toFixed(1)}%` : '—';
}

// None for a dealer whose month failed: its actual is not known.
export function achievementRate(row) {
  if (row.failed && row.failed.actual) return null;
  return row.task ? row.actual / row.task : null;
}

// A region group's head: its dealers and their sum, with how many dealers it lacks.
export function groupSumText(g) {
  return `${g.rows.length} 家 · 实际达成合计 ${sumText(`${g.sum.toFixed(2)} 万`, g.rows.length > g.lacking, g.lacking)}`;
}

export function rateLevel(row) {
  const r = achievementRate(row);
  return r === null ? '' : r >= 1 ? 'high' : r >= 0.5 ? 'mid' : 'low';
}

export function direction(v) {
  return finite(v) ? (v >= 0 ? 'up' : 'down') : '';
}
