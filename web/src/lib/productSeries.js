// Rules of the product-series view: labels and their two orders, the three-level
// cascade, the grouped table, the majority category, the automatic match and the
// import with its comparison.

import { text } from './text.js';

export const NO_CATEGORY = '（未分类）';
export const NO_SERIES = '（未指定系列）';
export const NO_MATERIAL = '（无物料描述）';

export const categoryKey = (e) => text(e.l1).trim() || NO_CATEGORY;
export const seriesKey = (e) => text(e.series).trim() || NO_SERIES;
export const materialKey = (e) => text(e.material).trim() || NO_MATERIAL;

const collator = new Intl.Collator('zh-Hans-CN');

// The selects: names that begin with "（" after all others, the rest in pinyin order.
export function selectCompare(a, b) {
  const pa = a.startsWith('（');
  const pb = b.startsWith('（');
  if (pa !== pb) return pa ? 1 : -1;
  return collator.compare(a, b);
}

// The table: only the level's own placeholder goes last.
export function tableCompare(placeholder) {
  return (a, b) => {
    if ((a === placeholder) !== (b === placeholder)) return a === placeholder ? 1 : -1;
    return collator.compare(a, b);
  };
}

export function entriesOf(reply) {
  return reply.data.map((r) => ({ id: r.id, material: r.material, series: r.series, l1: r.l1 }));
}

// The unmatched list: under data.unmatched, or data itself when that is the list.
export function unmatchedOf(data) {
  if (Array.isArray(data)) return data;
  if (data && Array.isArray(data.unmatched)) return data.unmatched;
  return [];
}

function counted(entries, keyOf) {
  const counts = new Map();
  for (const e of entries) {
    const k = keyOf(e);
    counts.set(k, (counts.get(k) || 0) + 1);
  }
  return [...counts.keys()].sort(selectCompare).map((key) => ({ key, count: counts.get(key) }));
}

// Options of the three selects for the current choice. Every level compares labels, so
// a placeholder option chosen at any level shows the entries it stands for.
export function cascadeOptions(entries, { category = '', series = '' } = {}) {
  const inCategory = category ? entries.filter((e) => categoryKey(e) === category) : entries;
  const inSeries = series ? inCategory.filter((e) => seriesKey(e) === series) : inCategory;
  return {
    categories: counted(entries, categoryKey),
    series: counted(inCategory, seriesKey),
    materials: counted(inSeries, materialKey),
  };
}

export function isFiltering({ category, series, material, search }) {
  return !!(category || series || material || text(search).trim());
}

// The shown entries with their positions in the list, in list order.
export function filterEntries(entries, { category = '', series = '', material = '', search = '' } = {}) {
  const q = text(search).trim().toLowerCase();
  const out = [];
  entries.forEach((entry, index) => {
    if (category && categoryKey(entry) !== category) return;
    if (series && seriesKey(entry) !== series) return;
    if (material && materialKey(entry) !== material) return;
    if (q) {
      const hay = [text(entry.material), text(entry.series), categoryKey(entry)];
      if (!hay.some((h) => h.toLowerCase().includes(q))) return;
    }
    out.push({ entry, index });
  });
  return out;
}

// Table rows grouped by category and series, with the spans of their first rows.
export function groupTable(shown) {
  const cats = new Map();
  for (const item of shown) {
    const c = categoryKey(item.entry);
    const s = seriesKey(item.entry);
    if (!cats.has(c)) cats.set(c, new Map());
    const ser = cats.get(c);
    if (!ser.has(s)) ser.set(s, []);
    ser.get(s).push(item);
  }
  const rows = [];
  let groups = 0;
  for (const c of [...cats.keys()].sort(tableCompare(NO_CATEGORY))) {
    const ser = cats.get(c);
    const catSpan = [...ser.values()].reduce((n, list) => n + list.length, 0);
    let firstOfCategory = true;
    for (const s of [...ser.keys()].sort(tableCompare(NO_SERIES))) {
      groups += 1;
      ser.get(s).forEach((item, i) => {
        rows.push({
          ...item,
          category: c,
          series: s,
          categorySpan: firstOfCategory ? catSpan : 0,
          seriesSpan: i === 0 ? ser.get(s).length : 0,
        });
        firstOfCategory = false;
      });
    }
  }
  return { rows, counts: { entries: shown.length, categories: cats.size, groups } };
}

export function distinctSeriesCount(entries) {
  return new Set(entries.map((e) => text(e.series)).filter((s) => s !== '')).size;
}

// The category most entries of a series carry; ties go to the one met first.
export function majorityCategory(entries, series) {
  if (!series) return '';
  const counts = new Map();
  for (const e of entries) {
    if (e.series !== series) continue;
    const l1 = text(e.l1);
    if (l1.trim() === '' || l1 === NO_CATEGORY) continue;
    counts.set(l1, (counts.get(l1) || 0) + 1);
  }
  let best = '';
  let bestCount = 0;
  for (const [l1, n] of counts) {
    if (n > bestCount) {
      best = l1;
      bestCount = n;
    }
  }
  return best;
}

// The longest series name found inside a material description not yet in the dictionary.
export function autoMatch(material, entries, seriesList) {
  const name = text(material).trim();
  if (!name || !seriesList.length || entries.some((e) => e.material === name)) return '';
  let best = '';
  for (const s of seriesList) {
    const sx = text(s);
    if (sx && name.includes(sx) && [...sx].length > [...best].length) best = sx;
  }
  return best;
}

export function monthsText(months) {
  const list = Array.isArray(months) ? months.map(text) : [];
  const last = list.slice(-3).join(', ');
  return list.length > 3 ? `${last} …` : last;
}

export function suggestions(list, typed, { limit = Infinity } = {}) {
  const q = text(typed).trim().toLowerCase();
  return list
    .map(text)
    .filter((s) => s !== '' && s !== NO_CATEGORY && s.toLowerCase().includes(q))
    .slice(0, limit);
}

export function cutMaterial(m) {
  const chars = [...text(m)];
  return chars.length > 24 ? `${chars.slice(0, 24).join('')}…` : text(m);
}

// "当前筛选：…" over the selects.
export function filterSummary({ category, series, material }) {
  const parts = [];
  if (category) parts.push(`分类：${category}`);
  if (series) parts.push(`品类：${series}`);
  if (material) parts.push(`物料：${cutMaterial(material)}`);
  return parts.length ? `当前筛选：${parts.join(' → ')}` : '未启用筛选';
}

// The line under an empty table while a choice or search is active.
export function emptyFilterLine({ category, series, material }) {
  const parts = [];
  if (category) parts.push(`分类 ${category}`);
  if (series) parts.push(`品类 ${series}`);
  if (material) parts.push(`物料 ${material}`);
  return `当前筛选：${parts.join(' → ')}`;
}

export function emptyText({ category, series, material, search }) {
  if (text(search).trim()) return '无匹配的物料';
  if (category || series || material) return '当前筛选条件下暂无物料';
  return '模板为空，点击「＋ 添加物料」开始录入';
}

// The entries of the auto-match: recognised pairs, and the new entries among them.
export function autoMatchPlan(unmatched, entries, seriesList) {
  const pairs = [];
  for (const u of unmatched) {
    const series = autoMatch(u.materialName, entries, seriesList);
    if (series) pairs.push({ material: text(u.materialName), series });
  }
  const known = new Set(entries.map((e) => e.material));
  const added = pairs
    .filter((p) => !known.has(p.material))
    .map((p) => ({ material: p.material, series: p.series, l1: majorityCategory(entries, p.series) }));
  return { pairs, added };
}

export const complete = (e) => !!text(e.material) && !!text(e.series);

export function plainEntries(list) {
  return list.map((e) => ({ material: text(e.material), series: text(e.series), l1: text(e.l1) }));
}

// ---- import -----------------------------------------------------------------------

function firstNonEmpty(obj, keys) {
  for (const k of keys) {
    const v = obj[k];
    if (v !== undefined && v !== null && text(v) !== '') return text(v);
  }
  return '';
}

function jsonItems(value) {
  return value.map((el) => {
    const o = el && typeof el === 'object' ? el : {};
    return {
      material: firstNonEmpty(o, ['material', 'materialName', '物料描述']),
      series: firstNonEmpty(o, ['series', 'productSeries', '产品系列']),
      l1: firstNonEmpty(o, ['l1', 'productCategory', '产品分类']),
    };
  });
}

const unquote = (c) => c.trim().replace(/^"/, '').replace(/"$/, '');

// Rows of a table (the header row first) into items: material, series, category.
export function itemsFromRows(rows) {
  const out = [];
  for (const row of rows.slice(1)) {
    const cells = row.map((c) => unquote(text(c)));
    if (!cells[0]) continue;
    out.push({ material: cells[0], series: cells[1] || '', l1: cells[2] || '' });
  }
  return out;
}

// A JSON array when the text is one, else null.
export function jsonArrayItems(name, body) {
  if (!/\.json$/i.test(name) && !body.trim().startsWith('[')) return null;
  try {
    const value = JSON.parse(body);
    return Array.isArray(value) ? jsonItems(value) : null;
  } catch (_) {
    return null;
  }
}

// Text that is no JSON array: comma-separated lines, the first a header.
export function lineItems(body) {
  const lines = body.split(/\r?\n/).filter((l) => l.trim() !== '');
  if (lines.length < 2) return [];
  return itemsFromRows(lines.map((l) => l.split(',')));
}

export const NOTHING_PARSED = '未解析到有效数据，请检查文件格式';

export function compareImport(entries, items) {
  const byMaterial = new Map(entries.map((e) => [e.material, e]));
  const named = new Set();
  const added = [];
  const changed = [];
  const unchanged = [];
  for (const item of items) {
    if (!complete(item)) continue;
    named.add(item.material);
    const present = byMaterial.get(item.material);
    if (!present) added.push(item);
    else if (present.series !== item.series) changed.push({ material: item.material, from: present.series, to: item.series });
    else unchanged.push(item);
  }
  const removed = entries.filter((e) => !named.has(e.material));
  return { existing: entries.length, imported: items.length, added, changed, removed, unchanged };
}

// What "确认导入" sends: the list and whether rows it leaves out are deleted.
export function importPayload(entries, items, mode, deleteOption) {
  if (mode === 'overwrite') {
    return { products: plainEntries(items.filter(complete)), deleteMissing: true };
  }
  const map = new Map(entries.map((e) => [e.material, { material: e.material, series: e.series, l1: e.l1 }]));
  for (const item of items) {
    if (!complete(item)) continue;
    const present = map.get(item.material);
    map.set(item.material, { material: item.material, series: item.series, l1: item.l1 || (present && present.l1) || '' });
  }
  if (deleteOption) {
    const named = new Set(items.map((i) => i.material));
    for (const m of [...map.keys()]) if (!named.has(m)) map.delete(m);
  }
  return { products: plainEntries([...map.values()].filter(complete)), deleteMissing: !!deleteOption };
}

// What the import did, in its own words: new entries are 新增, changed ones 更新, from the
// comparison the user confirmed (`diff` of compareImport).
export function importDoneText(mode, deleteOption, diff = null) {
  const d = diff || { added: [], changed: [], removed: [] };
  const parts = [];
  if (mode === 'overwrite') parts.push('覆盖');
  if (d.added.length) parts.push(`新增 ${d.added.length} 条`);
  if (d.changed.length) parts.push(`更新 ${d.changed.length} 条`);
  if ((mode === 'overwrite' || deleteOption) && d.removed.length) parts.push(`删除 ${d.removed.length} 条`);
  if (!parts.length) parts.push('无变化');
  return `导入成功（${parts.join('，')}）`;
}
