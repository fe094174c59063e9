// The report preview's and editor's handling of configurations, sheets, custom fields,
// cell texts and the export message.
import { failureText } from './failure.js';
import { percentText } from './sales.js';

// Copies through JSON so the editor never shares objects with the stored configuration.
export function copyConfig(config) {
  return config === undefined ? undefined : JSON.parse(JSON.stringify(config));
}

export function workingCopy(config) {
  const c = copyConfig(config);
  return c && Array.isArray(c.sheets) && c.sheets.length ? c : { sheets: [] };
}

// The arguments that follow the plugin choice: a plugin's own report, or the built-in
// one with the stored configuration.
export function reportArgs(period, pluginId, storedConfig) {
  if (pluginId) return { period, pluginId };
  return storedConfig ? { period, config: storedConfig } : { period };
}

const BASE_NAMES = { customer: '客户达成', newproduct: '新品任务' };

export function sheetName(sheets, source) {
  const base = BASE_NAMES[source] || BASE_NAMES.newproduct;
  const used = new Set(sheets.map((s) => s.name));
  if (!used.has(base)) return base;
  for (let n = 2; ; n++) if (!used.has(`${base}${n}`)) return `${base}${n}`;
}

export function newSheet(sheets, fields, now = Date.now()) {
  const source = sheets.some((s) => s.source === 'customer') ? 'newproduct' : 'customer';
  return {
    id: `s_${now}`,
    name: sheetName(sheets, source),
    source,
    columns: fields.filter((f) => f.source === source && f.defaultOn).map((f) => f.key),
    customFields: [],
  };
}

export function duplicateSheet(sheet, now = Date.now()) {
  return { ...copyConfig(sheet), id: `s_${now}`, name: `${sheet.name}（副本）` };
}

export function toggleColumn(columns, key, on) {
  if (on) return columns.includes(key) ? columns : [...columns, key];
  return columns.filter((k) => k !== key);
}

export function customFieldKind(formulaText) {
  const t = String(formulaText || '');
  if (['率', '占比', '比例'].some((w) => t.includes(w))) return 'pct';
  if (['销量', '数量', '个数'].some((w) => t.includes(w))) return 'int';
  return 'num';
}

// The form's check before the formula goes to be parsed; '' when it may go.
export function customFieldProblem(form) {
  if (!String(form.name || '').trim()) return '请填写字段名称';
  if (!String(form.formulaText || '').trim()) return '请填写公式描述';
  return '';
}

// The field made from a parse reply, or the hint that says why there is none.
export function customFieldFromReply(form, reply, now = Date.now()) {
  const expr = reply && reply.ok && reply.result ? reply.result.expr : '';
  if (!expr) {
    return { error: (reply && reply.result && reply.result.error) || failureText(reply, '公式解析失败，请调整描述') };
  }
  const formulaText = String(form.formulaText).trim();
  return {
    field: {
      key: `cf_${now}`,
      name: String(form.name).trim(),
      formulaText,
      note: String(form.note || '').trim(),
      expr,
      kind: customFieldKind(formulaText),
    },
  };
}

export function removeCustomField(sheet, key) {
  return {
    ...sheet,
    customFields: (sheet.customFields || []).filter((f) => f.key !== key),
    columns: (sheet.columns || []).filter((k) => k !== key),
  };
}

const zhInt = new Intl.NumberFormat('zh-CN', { maximumFractionDigits: 0 });
const zhNum = new Intl.NumberFormat('zh-CN', { minimumFractionDigits: 2, maximumFractionDigits: 2 });

// The change rates carry their sign ("+14.6%"), as every view and the workbook show them.
const SIGNED_RATES = new Set(['mom', 'yoy']);

export function cellText(value, kind, key = '') {
  if (value === null || value === undefined || value === '' || value === '—') return '—';
  // A text where a figure belongs says why there is none ("抓取失败", "12.30（缺 1 家）").
  if (typeof value === 'string' && kind !== 'text' && !Number.isFinite(Number(value))) return value;
  if (kind === 'pct') return percentText(Number(value), { signed: SIGNED_RATES.has(key) });
  if (kind === 'int') return zhInt.format(Number(value));
  if (kind === 'num') return zhNum.format(Number(value));
  return String(value);
}

// The export's message line; null when the user cancelled the save dialog.
export function exportMessage(reply) {
  if (reply && reply.canceled) return null;
  if (reply && reply.ok) {
    const alt = reply.alt ? '；原文件被占用，已自动另存' : '';
    // a plugin's sheet holds its own rows (regions, series), not the period's customers
    if (reply.plugin) return `✅ 每日周报已导出：${reply.path}\n（插件结果 ${reply.rowCount ?? 0} 行${alt}）`;
    return `✅ 每日周报已导出：${reply.path}\n（客户 ${reply.reachCount ?? 0} 家 · 新品任务组 ${reply.groupCount ?? 0} 个${alt}）`;
  }
  return `导出失败：${failureText(reply, '未知错误')}`;
}

// The preview table's body: data rows, then group subtotals, then the total. Each line
// is a list of cells { text, left }; subtotal and total lines put their labels in the
// leading cells and show the remaining columns' values.
export function previewLines(sheet) {
  const columns = (sheet && Array.isArray(sheet.columns)) ? sheet.columns : [];
  const cell = (row, col) => ({
    text: cellText(row && typeof row === 'object' ? row[col.key] : undefined, col.kind, col.key),
    left: col.kind === 'text',
  });
  const lines = [];
  for (const row of (Array.isArray(sheet && sheet.rows) ? sheet.rows : [])) {
    lines.push({ type: 'row', cells: columns.map((c) => cell(row, c)) });
  }
  for (const sub of (Array.isArray(sheet && sheet.subtotalRows) ? sheet.subtotalRows : [])) {
    const head = [{ text: String((sub && sub.groupName) ?? ''), left: true }, { text: '小计', left: true }];
    lines.push({ type: 'subtotal', cells: [...head, ...columns.slice(2).map((c) => cell(sub, c))].slice(0, Math.max(columns.length, 2)) });
  }
  if (sheet && 'totalRow' in sheet) {
    // As the exported workbook writes it: the label in the first text column, no total in
    // the other text columns, every other column its figure.
    const label = columns.findIndex((c) => c.kind === 'text');
    lines.push({
      type: 'total',
      cells: columns.map((c, n) => {
        if (n === label) return { text: '合计', left: true };
        return c.kind === 'text' ? { text: '—', left: true } : cell(sheet.totalRow, c);
      }),
    });
  }
  return lines;
}
