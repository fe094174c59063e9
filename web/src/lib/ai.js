// Rules and texts of the AI view: reading the engine status, the status bar and package
// card texts, answers turned into chat messages, and how result cells are shown.

import { text } from './text.js';

export const TASK_TABS = [
  { type: 'chat', label: '简单问答' },
  { type: 'table', label: '表格查询' },
  { type: 'market', label: '市场分析' },
  { type: 'report', label: '报告导出' },
];

export const EXAMPLES = [
  { label: '各区域收入排名', type: 'table', question: '上个月各区域不含税收入排名' },
  { label: '区域结构分析', type: 'market', question: '分析我们目前的市场区域结构' },
  { label: '数据在哪', type: 'chat', question: '这个平台的数据存在哪里？' },
];

const TIER_LABELS = { S: '轻量模式', M: '标准模式', L: '高效模式' };
const FEATURE_LABELS = { 'table-qa': '表格问答', 'market-analysis': '市场分析', chat: '问答', report: '报告' };

export const ENGINE_HINT = '提示：本地推理引擎未安装时，AI 调用不可用（可设置 AI_DEV_MOCK=1 开发联调）';
export const UNINSTALL_CONFIRM = '确定卸载 AI 分析插件？模型文件将被删除。';

export function initialStatus() {
  return { installed: false, manifest: null, version: '', engineReady: false, mockMode: false, tier: 'M', memGB: 8, hasGpu: false };
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// The view's status from an `ai_status` reply, or null when the reply changes nothing.
export function statusFromReply(reply) {
  if (!isObject(reply) || reply.ok !== true || !isObject(reply.data)) return null;
  const plugin = isObject(reply.data.plugin) ? reply.data.plugin : {};
  const engine = isObject(reply.data.engine) ? reply.data.engine : {};
  const hardware = isObject(engine.hardware) ? engine.hardware : {};
  const manifest = isObject(plugin.manifest) ? plugin.manifest : null;
  return {
    installed: plugin.installed === true,
    manifest,
    version: manifest && manifest.version != null ? String(manifest.version) : '',
    engineReady: !!engine.available,
    mockMode: !!engine.mockMode,
    tier: hardware.tier ? String(hardware.tier) : 'M',
    memGB: Number(hardware.memGB) || 0,
    hasGpu: !!hardware.hasGpu,
  };
}

// While the development answers are on, the hint says so instead of suggesting them.
export const MOCK_HINT = '提示：本地推理引擎未安装，当前为开发联调模式（AI_DEV_MOCK 已设置），回答为演示数据';

export function hintAfterStatus(status) {
  if (status.engineReady) return '';
  return status.mockMode ? MOCK_HINT : ENGINE_HINT;
}

export function pluginStatusText({ installed, version }) {
  if (!installed) return '未安装';
  return version ? `已安装 v${version}` : '已安装';
}

export function engineStatusText({ engineReady, mockMode }) {
  if (engineReady) return '就绪';
  return mockMode ? '开发模式（模拟）' : '未就绪';
}

export function tierLabel(tier) {
  return Object.prototype.hasOwnProperty.call(TIER_LABELS, tier) ? TIER_LABELS[tier] : String(tier);
}

export function deviceText({ tier, memGB, hasGpu }) {
  return `${tierLabel(tier)}（${memGB}GB 内存${hasGpu ? ' + GPU' : '，无独立显卡'}）`;
}

const listOf = (manifest, key) => (manifest && Array.isArray(manifest[key]) ? manifest[key] : []);

export function modelsText(manifest) {
  const models = listOf(manifest, 'models');
  return models.length ? models.map(String).join('、') : '—';
}

export function featuresText(manifest) {
  const codes = listOf(manifest, 'features');
  if (!codes.length) return '—';
  return codes.map((c) => (Object.prototype.hasOwnProperty.call(FEATURE_LABELS, c) ? FEATURE_LABELS[c] : String(c))).join('、');
}

export function taskLabel(type) {
  const tab = TASK_TABS.find((t) => t.type === type);
  return tab ? tab.label : String(type);
}

// The trimmed question, or '' when nothing may be sent.
export function questionToSend(input, sending) {
  const q = text(input).trim();
  return sending ? '' : q;
}

// Enter alone sends; Enter with any modifier (Shift for a new line) does not.
export function sendsOnEnter(event) {
  return event.key === 'Enter' && !event.shiftKey && !event.ctrlKey && !event.altKey && !event.metaKey && !event.isComposing;
}

export function userMessage(type, question) {
  return { role: 'user', type, content: question };
}

// The chat message for an `ai_ask` reply.
export function answerMessage(reply) {
  if (isObject(reply) && reply.ok === true) {
    const data = isObject(reply.data) ? reply.data : {};
    const content = data.summary || data.answer || '（无返回内容）';
    return {
      role: 'ai',
      content: String(content),
      sql: data.sql ? String(data.sql) : '',
      columns: Array.isArray(data.columns) ? data.columns.map(String) : [],
      rows: Array.isArray(data.rows) ? data.rows : [],
      mock: !!data.mock,
      error: false,
    };
  }
  const error = isObject(reply) && reply.error ? String(reply.error) : '调用失败';
  return { role: 'ai', content: error, error: true };
}

// A result cell: nothing as "—", whole numbers as digits, other numbers with two decimals.
export function formatCell(value) {
  if (value === undefined || value === null || value === '') return '—';
  if (typeof value === 'number') return Number.isInteger(value) ? String(value) : value.toFixed(2);
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

export function cellOf(row, column) {
  return formatCell(isObject(row) ? row[column] : undefined);
}

// The hint after a download: success notice or the error.
export function downloadHint(reply) {
  if (isObject(reply) && reply.ok === true) {
    const v = isObject(reply.manifest) && reply.manifest.version != null ? String(reply.manifest.version) : '';
    return { ok: true, hint: `插件安装成功（v${v}）` };
  }
  return { ok: false, hint: isObject(reply) && reply.error ? String(reply.error) : '下载失败' };
}

// What a folder installation leads to: a refresh, nothing (cancelled) or a hint.
export function folderInstallOutcome(reply) {
  if (isObject(reply) && reply.ok === true) return { refresh: true, hint: null };
  if (isObject(reply) && reply.canceled) return { refresh: false, hint: null };
  return { refresh: false, hint: isObject(reply) && reply.error ? String(reply.error) : '安装失败' };
}

export function waitingText(engineReady) {
  return engineReady ? '本地模型推理中…（预计 10-60 秒，取决于本机性能）' : '处理中…';
}

// A table answer may hold thousands of rows and dozens of columns. Its box draws only the
// rows near the part in view, one fixed height each, so a full-size answer costs a screen
// of rows to draw however long it is, and scrolling draws the rest as it comes into view.
export const TABLE_ROW_HEIGHT = 28;
const OVERSCAN_ROWS = 8;

// The rows to draw for the box scrolled to `scrollTop` and `viewHeight` tall: [start, end)
// and the heights standing in for the rows above and below them.
export function rowWindow(scrollTop, viewHeight, total, rowHeight = TABLE_ROW_HEIGHT) {
  const first = Math.floor(Math.max(0, scrollTop) / rowHeight);
  const start = Math.max(0, Math.min(total, first - OVERSCAN_ROWS));
  const end = Math.min(total, first + Math.ceil(Math.max(0, viewHeight) / rowHeight) + OVERSCAN_ROWS);
  return { start, end: Math.max(start, end), before: start * rowHeight, after: (total - Math.max(start, end)) * rowHeight };
}

// Width in pixels of a text at the table's 12 px: Han and other wide characters take a
// whole em, the rest about 0.6 em.
function textWidth(text) {
  let w = 0;
  for (const ch of text) w += ch.codePointAt(0) > 0x2e7f ? 12 : 7.2;
  return w;
}

const CELL_PADDING = 18;
const MIN_COLUMN = 48;
export const MAX_COLUMN = 360;

// One width per column, wide enough for its header and the widest of its cells in a sample
// of rows spread over the whole answer (formatting every cell of 5,000 × 30 would hold the
// page up as long as drawing them). A cell wider than its column is cut and shown whole in
// its tooltip. Fixed widths keep the columns still while other rows scroll into view.
// An answer's rows never change, so its widths are worked out once and found again when
// the view is shown anew.
const WIDTH_SAMPLE = 400;
const widthsOf = new WeakMap();
export function columnWidths(columns, rows) {
  const known = widthsOf.get(rows);
  if (known && known.columns === columns) return known.widths;
  const step = Math.max(1, Math.ceil(rows.length / WIDTH_SAMPLE));
  const widths = columns.map((c) => {
    let w = textWidth(String(c));
    for (let i = 0; i < rows.length; i += step) w = Math.max(w, textWidth(cellOf(rows[i], c)));
    return Math.round(Math.min(MAX_COLUMN, Math.max(MIN_COLUMN, w + CELL_PADDING)));
  });
  widthsOf.set(rows, { columns, widths });
  return widths;
}

// A cell's tooltip: its whole text when the column is too narrow for it.
export function cellTitle(text, width) {
  return textWidth(text) + CELL_PADDING > width ? text : '';
}

export function tableSummary(rows, columns) {
  return `共 ${rows.length} 行 · ${columns.length} 列`;
}
