// The plan view's computations: which periods to offer, what each customer achieved in a
// period, the rows to edit, what a save sends and how values and rates read. Kept apart
// from the view so they can be checked without a browser.
import { failureText } from './failure.js';
import { fixedHalfUp, percentText } from './sales.js';
import { achievedByPair } from './taskGroups.js';

// A master row's amount as a number; a missing or non-numeric value counts as nothing.
export function amount(v) {
  const n = Number(v);
  return v === null || v === undefined || v === '' || !Number.isFinite(n) ? 0 : n;
}

// Plain code-unit order, not the locale's, so the order is the same on every machine.
export function byCodeUnits(a, b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

// Every period the plans, the sales rows or the fetch log's sales entries (`logMonths`, the
// months it names) have, newest first: a month the fetch log holds is offered though no row
// came of it (it failed for all).
export function periodList(planPeriods, masterRows, logMonths = []) {
  const sales = (masterRows || []).map((r) => r && r.period);
  return [...new Set([...(planPeriods || []), ...sales, ...(logMonths || [])].filter((p) => p).map(String))].sort(byCodeUnits).reverse();
}

// Every customer of every period and every registered dealer (one whose password was
// refused has no rows yet and is still to be planned), once each.
export function customerList(masterRows, register = []) {
  const names = new Set();
  for (const r of masterRows || []) if (r && r.customer) names.add(String(r.customer));
  for (const c of register || []) if (c && c.name) names.add(String(c.name));
  return [...names].sort(byCodeUnits);
}

export function quantityKey(customer, material) {
  return `${customer ?? ''}|${material ?? ''}`;
}

// What the period's sales rows give: revenue per customer in 10,000 yuan, the first
// region seen per customer, and per customer and material description what was achieved
// (pieces and revenue, as the new-product tab counts them) from `materialRows`, the rows
// naming materials (by default the same rows).
export function periodValues(masterRows, period, materialRows = masterRows) {
  const actuals = new Map();
  const regions = new Map();
  for (const r of masterRows || []) {
    if (!r || !r.period || String(r.period) !== period) continue;
    if (r.customer) {
      const c = String(r.customer);
      actuals.set(c, (actuals.get(c) || 0) + amount(r.netRevenue));
      if (!regions.has(c) && r.region) regions.set(c, String(r.region));
    }
  }
  for (const [c, v] of actuals) actuals.set(c, v / 10000);
  return { actuals, regions, achieved: achievedByPair(materialRows || [], period) };
}

function numberOrNull(v) {
  return v === null || v === undefined || v === '' ? null : amount(v);
}

// The rows to edit for one period. Customers with sales anywhere come first so that a
// dealer who has not bought yet this month can still be given a task.
export function buildRows(plans, customers, period) {
  const dealerPlans = new Map();
  // a set, not a search of the list per plan: a period plans every one of thousands of dealers
  const known = new Set(customers);
  const extra = [];
  for (const d of plans.dealers || []) {
    if (!d || d.period !== period || !d.customer) continue;
    if (dealerPlans.has(d.customer)) continue; // where a customer has several plans, the first counts
    if (!known.has(d.customer)) extra.push(d.customer);
    dealerPlans.set(d.customer, d);
  }
  const dealers = [...customers, ...extra].map((customer) => {
    const p = dealerPlans.get(customer);
    return { customer, task: p ? numberOrNull(p.task) : null, target: p ? numberOrNull(p.target) : null };
  });
  const products = (plans.products || [])
    .filter((p) => p && p.period === period)
    .map((p) => ({ product: p.product || '', customer: p.customer || '', target: numberOrNull(p.target) }));
  if (!products.length) products.push(emptyProductRow());
  return { dealers, products };
}

// The rows of each period the user has edited, kept while the view lives. A period shown
// again shows its edited rows, not rows rebuilt from the plans last read: those may come
// from before an edit whose save is still waiting or on its way, and the next save of the
// period would send the rebuilt rows without that edit.
export function periodDrafts() {
  const edited = new Map();
  return {
    rows(plans, customers, period) {
      return edited.get(period) ?? buildRows(plans, customers, period);
    },
    edit(period, rows) {
      edited.set(period, rows);
    },
  };
}

export function emptyProductRow() {
  return { product: '', customer: '', target: null };
}

// An emptied number input holds '' and still counts as set: the user cleared a plan,
// which must reach the store as 0.
function isSet(v) {
  return v !== null && v !== undefined;
}

function sent(v) {
  return v === '' || v === null || v === undefined ? 0 : amount(v);
}

export function savePayload(period, dealers, products) {
  return {
    period,
    dealers: dealers
      .filter((d) => isSet(d.task) || isSet(d.target))
      .map((d) => ({ customer: d.customer, task: sent(d.task), target: sent(d.target) })),
    products: products
      .filter((p) => p.product && p.customer && isSet(p.target))
      .map((p) => ({ product: p.product, customer: p.customer, target: sent(p.target) })),
  };
}

function nonZero(v) {
  return v !== null && v !== undefined && v !== '' && Number(v) !== 0;
}

export function dealerFilled(row) {
  return nonZero(row.task) || nonZero(row.target);
}

export function productFilled(row) {
  return !!(row.product && row.customer) && nonZero(row.target);
}

export function formatActual(v) {
  return typeof v === 'number' && Number.isFinite(v) ? `${fixedHalfUp(v, 2)} 万` : '—';
}

function ratio(value, plan) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return null;
  if (plan === null || plan === undefined || plan === '') return null;
  const p = Number(plan);
  return !Number.isFinite(p) || p === 0 ? null : value / p;
}

export function formatRate(value, plan) {
  const r = ratio(value, plan);
  return r === null ? '—' : percentText(r);
}

export function rateClass(value, plan) {
  const r = ratio(value, plan);
  if (r === null) return '';
  return r >= 1 ? 'rate-ok' : r >= 0.5 ? 'rate-mid' : 'rate-low';
}

export function saveNotice(reply, automatic) {
  if (reply && reply.ok) {
    const head = automatic ? '已自动保存 ' : '已保存 ';
    return `${head}${reply.dealerCount ?? 0} 家经销商计划、${reply.productCount ?? 0} 条新品计划`;
  }
  return `保存失败：${failureText(reply, '未知错误')}`;
}
