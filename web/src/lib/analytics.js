// The analytics view's achievement figures: regions by their three rules, the month
// arithmetic, the achievement rows with their comparisons and the region groups.
import { amount } from './plan.js';
import { fixedHalfUp, makeComparator, notCurrentText, percentText, saleFailure, shiftPeriod, sumText } from './sales.js';
import { text } from './text.js';

export { shiftPeriod };

export const NO_REGION = '未分区';

// A sales row's region: an override wins, then what the workbook says, then the
// customer's district from the credentials.
export function salesRowRegion(row, overrides, districts) {
  return text(overrides.get(row.customer)) || text(row.region) || text(districts.get(row.customer));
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

// Every customer's home region at once (ownerRegion for each), in one pass over the rows.
export function ownerRegions(salesRows, overrides, districts) {
  const out = new Map();
  for (const r of salesRows) {
    if (out.has(r.customer)) continue;
    const reg = salesRowRegion(r, overrides, districts);
    if (reg) out.set(r.customer, reg);
  }
  return out;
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
  const homes = region ? ownerRegions(salesRows, overrides, districts) : null;
  const passes = (c) => (!customer || c === customer) && (!region || (homes.get(c) || '') === region);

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

  // the one rule of 上期 and 同期, as every view compares
  const { compare } = makeComparator({ rows: salesRows, invoiceRows, fetchStatus: ctx.fetchStatus, today: ctx.now });
  const growth = (a, b) => (b === null || b === 0 ? null : (a - b) / b);

  // A month the portal could not give a dealer reads as that failure (its reason), never
  // as a lack of sales: ctx.fetchStatus is the fetch log's customer|period map.
  const failure = (c, p) => saleFailure(ctx.fetchStatus, c, p);
  const prevPeriod = shiftPeriod(period, -1);
  const samePeriod = shiftPeriod(period, -12);

  // Figures that could not be read are none, never 0.00 (ctx.unread: the month's read failed).
  const unread = Boolean(ctx.unread);
  const rows = order.map((c) => {
    const p = plans.get(c);
    if (unread) {
      return {
        failed: { actual: null, prev: null, same: null }, unread: true, customer: c,
        region: text(overrides.get(c)) || text(districts.get(c)),
        task: p ? amount(p.task) : 0, target: p ? amount(p.target) : 0,
        actual: null, prev: null, same: null, mom: null, yoy: null,
      };
    }
    const actual = (monthSums.get(c) || 0) / 10000;
    const prevCmp = compare(c, period, prevPeriod);
    const sameCmp = compare(c, period, samePeriod);
    const prev = prevCmp.value !== undefined ? prevCmp.value / 10000 : null;
    const same = sameCmp.value !== undefined ? sameCmp.value / 10000 : null;
    const failed = {
      actual: monthSums.has(c) ? null : failure(c, period),
      prev: prevCmp.status === 'failed' ? prevCmp.reason : null,
      same: sameCmp.status === 'failed' ? sameCmp.reason : null,
    };
    // figures read before a later failed read say so, with when they were read
    const notCurrent = {
      actual: monthSums.has(c) ? notCurrentText(ctx.fetchStatus, c, period) : null,
      prev: prevCmp.notCurrent || null,
      same: sameCmp.notCurrent || null,
    };
    return {
      failed,
      notCurrent,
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
  const key = (r) => (r.task && !r.unread ? r.actual / r.task : -1);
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
      const g = { region: name, rows: [], sum: 0, lacking: 0, notCurrent: 0 };
      byName.set(name, g);
      groups.push(g);
    }
    const g = byName.get(name);
    g.rows.push(r);
    if (r.unread) g.unread = (g.unread || 0) + 1;
    else g.sum += r.actual;
    if (r.failed && r.failed.actual) g.lacking += 1;
    if (r.notCurrent && r.notCurrent.actual) g.notCurrent += 1;
  }
  return groups.map((g, i) => [g, i]).sort((a, b) => b[0].sum - a[0].sum || a[1] - b[1]).map(([g]) => g);
}

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

export function formatPlanValue(v) {
  return finite(v) && v !== 0 ? fixedHalfUp(v, 1) : '—';
}

// Amounts already in 万, rounded half up as every view rounds them.
export function formatAmount(v) {
  return finite(v) ? fixedHalfUp(v, 2) : '—';
}

// A rate once rounded; a change rate (`signed`) carries its sign.
export function formatPercent(v, signed = false) {
  return finite(v) ? percentText(v, { signed }) : '—';
}

// None for a dealer whose month failed: its actual is not known.
export function achievementRate(row) {
  if (row.unread || (row.failed && row.failed.actual)) return null;
  return row.task ? row.actual / row.task : null;
}

// A region group's head: its dealers and their sum, with how many dealers it lacks.
export function groupSumText(g) {
  if (g.unread && g.unread === g.rows.length) return `${g.rows.length} 家 · 实际达成合计 —`;
  return `${g.rows.length} 家 · 实际达成合计 ${sumText(`${fixedHalfUp(g.sum, 2)} 万`, g.rows.length > g.lacking, g.lacking, g.notCurrent)}`;
}

export function rateLevel(row) {
  const r = achievementRate(row);
  return r === null ? '' : r >= 1 ? 'high' : r >= 0.5 ? 'mid' : 'low';
}

export function direction(v) {
  return finite(v) ? (v >= 0 ? 'up' : 'down') : '';
}
