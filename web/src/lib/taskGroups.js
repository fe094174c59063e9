// The new-product task groups: the three-level material filter, the cards that follow the
// picked materials, what a save sends, the history's short times and the table import.

import { pad2, percentText, wan2 } from './sales.js';
import { text } from './text.js';

export const DEFAULT_GROUP_NAME = '新品任务';
export const UNSORTED = '未分类';

export function dictionaryEntries(rows) {
  return (rows || []).map((r) => ({
    material: text(r.material),
    l1: String(r.l1 || '') || UNSORTED,
    series: String(r.series || '') || UNSORTED,
  }));
}

const distinct = (list) => [...new Set(list)];
const matches = (value, search) => value.toLowerCase().includes(String(search || '').trim().toLowerCase());

// Options of each level; a level with nothing selected lets everything through.
export function filterOptions(entries, { categories = [], series = [], seriesSearch = '', materialSearch = '' }) {
  const inCategory = entries.filter((e) => !categories.length || categories.includes(e.l1));
  const inSeries = inCategory.filter((e) => !series.length || series.includes(e.series));
  const allMaterials = distinct(inSeries.map((e) => e.material).filter((m) => m));
  return {
    categories: distinct(entries.map((e) => e.l1)),
    series: distinct(inCategory.map((e) => e.series)).filter((s) => matches(s, seriesSearch)),
    materialCount: allMaterials.length,
    materials: allMaterials.filter((m) => matches(m, materialSearch)),
  };
}

export function filterPath(categories, series, materials) {
  if (!categories.length && !series.length && !materials.length) return '未筛选 · 显示全部新品';
  const part = (list, unit) => (list.length === 1 ? list[0] : `${list.length} 个${unit}`);
  return [part(categories, '分类'), part(series, '品类'), part(materials, '物料')].join(' › ');
}

// The material list draws only the rows near the visible part of its box.
export const ROW_HEIGHT = 30;
export const LIST_HEIGHT = 210;
export function visibleWindow(scrollTop, total, size = 15) {
  const start = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - 4);
  return { start, end: Math.min(total, start + size) };
}

// Cards keep their order and edits; newly picked materials get a card listing every
// customer with target 0.
export function followSelection(cards, materials, customers) {
  const kept = cards.filter((c) => materials.includes(c.material));
  const have = new Set(kept.map((c) => c.material));
  const added = materials
    .filter((m) => !have.has(m))
    .map((material) => ({ material, label: '', customers: customers.map((customer) => ({ customer, target: 0 })) }));
  return { cards: [...kept, ...added], added: added.length > 0 };
}

export function targetNumber(v) {
  const n = Number(v);
  return v === '' || v === null || v === undefined || !Number.isFinite(n) ? 0 : n;
}

export function savePayload({ id, name, period, cards }) {
  const payload = {
    name: String(name || '').trim() || DEFAULT_GROUP_NAME,
    period,
    items: cards.map((c) => ({
      material: c.material,
      label: String(c.label || '').trim(),
      customers: c.customers.filter((r) => r.customer).map((r) => ({ customer: r.customer, target: targetNumber(r.target) })),
    })),
  };
  return id === undefined || id === null ? payload : { id, ...payload };
}

// Cards of a stored group.
export function cardsOfGroup(group) {
  return (group.items || []).map((it) => ({
    material: it.material,
    label: it.label || '',
    customers: (it.customers || []).map((r) => ({ customer: r.customer, target: targetNumber(r.target) })),
  }));
}

export function clockTime(date = new Date()) {
  return `${pad2(date.getHours())}:${pad2(date.getMinutes())}`;
}

export function shortTime(updatedAt) {
  const t = String(updatedAt || '');
  const m = /(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2})/.exec(t);
  return m ? `${m[2]}-${m[3]} ${m[4]}:${m[5]}` : t.slice(5, 16);
}

// What each customer achieved of each material in the period, from the filtered rows:
// pieces (qty, shown as 达成(EA)) and revenue without tax in 10,000 yuan (wan). A target is
// in 10,000 yuan, so the rate is revenue over target, the weekly report's rate.
export function achievedByPair(rows, period) {
  const out = new Map();
  for (const r of rows) {
    if (r.period !== period) continue;
    const key = `${r.customer ?? ''}|${r.materialName ?? ''}`;
    const a = out.get(key) || { qty: 0, revenue: 0 };
    a.qty += targetNumber(r.qtyEA);
    a.revenue += targetNumber(r.netRevenue);
    out.set(key, a);
  }
  for (const a of out.values()) a.wan = a.revenue / 10000;
  return out;
}

// A task's rate, in the new-product tab, the plan view and the weekly report alike:
// revenue in 10,000 yuan over the target, with the achievement view's three levels; none
// without a target, 0.0% for a task without any sale. The tooltip names the revenue.
export function targetRate(achieved, target) {
  const t = targetNumber(target);
  if (!t) return { text: '—', level: '', title: '' };
  const a = achieved || { revenue: 0, wan: 0 };
  const r = a.wan / t;
  return {
    text: percentText(r),
    level: r >= 1 ? 'high' : r >= 0.5 ? 'mid' : 'low',
    title: `不含税收入 ${wan2(a.revenue)} 万元`,
  };
}

// Header words tried in this order; the first group with a hit names the column's role.
const HEADER_RULES = [
  [['物料', '产品', '描述', '品名', '规格'], 'material'],
  [['客户', '经销商', '名称', '单位', '区域'], 'customer'],
  [['任务名'], 'label'],
  [['目标', '任务', '计划', '数量', '金额', '万元', '指标', '销量'], 'target'],
  [['标签', '备注', '说明', '注释'], 'label'],
];

export const ROLE_LABELS = { material: '物料', customer: '客户', target: '目标(万元)', label: '任务名', ignore: '忽略' };

export function headerRole(cell) {
  const h = text(cell).trim();
  if (!h) return 'ignore';
  for (const [words, role] of HEADER_RULES) if (words.some((w) => h.includes(w))) return role;
  return 'ignore';
}

// The parsed table's header and data rows, or the message to show.
export function readTable(rows) {
  if (!rows || !rows.length || !rows[0] || !rows[0].length) return { error: '表格为空或缺少表头' };
  const headers = rows[0].map((c) => text(c).trim());
  return { headers, roles: headers.map(headerRole), data: rows.slice(1) };
}

const cellText = (row, i) => (i < 0 || row[i] === null || row[i] === undefined ? '' : String(row[i]).trim());

// A plan lists each material once per customer, so a material on many rows is the
// expected layout; only a material named again for the same customer is a repeat.
export function previewRows(data, roles) {
  const col = (role) => roles.indexOf(role);
  const [m, c, t, l] = [col('material'), col('customer'), col('target'), col('label')];
  const seen = new Set();
  const out = [];
  for (const row of data) {
    const material = cellText(row, m);
    const customer = cellText(row, c);
    if (!material && !customer) continue;
    const pair = JSON.stringify([material, customer]);
    const duplicate = !!material && seen.has(pair);
    if (material) seen.add(pair);
    out.push({ material, customer, target: t < 0 ? 0 : targetNumber(row[t]), label: cellText(row, l), duplicate });
  }
  return out;
}

export function checkText(row, customers) {
  const base = !row.customer ? '缺客户' : customers.includes(row.customer) ? '✓' : '未匹配';
  return row.duplicate ? `${base} 重复物料` : base;
}

export function previewSummary(rows) {
  const materials = new Set(rows.map((r) => r.material).filter((x) => x)).size;
  const withCustomer = rows.filter((r) => r.customer).length;
  return `${rows.length} 行 → ${materials} 个物料${withCustomer < rows.length ? ` · ${withCustomer} 行带客户` : ''}`;
}

// Items of an imported group: grouped by material in first-seen order, repeats kept.
export function importItems(rows) {
  const byMaterial = new Map();
  for (const r of rows) {
    if (!r.material || !r.customer) continue;
    if (!byMaterial.has(r.material)) byMaterial.set(r.material, { material: r.material, label: '', customers: [] });
    const item = byMaterial.get(r.material);
    item.customers.push({ customer: r.customer, target: targetNumber(r.target) });
    if (!item.label && r.label) item.label = r.label;
  }
  return [...byMaterial.values()];
}

export function importName(date = new Date()) {
  return `导入任务 ${pad2(date.getMonth() + 1)}/${pad2(date.getDate())}`;
}

// The tab's saves run one at a time, an edit made during one saved by one more after it.
export { serialSaver } from './autosave.js';
