// The plugins view's texts and its rule for asking the market again.
import { failureText } from './failure.js';

const SOURCE_LABELS = { weekly: '每日周报', sales_total: '销售总表' };

export function sourceLabel(source) {
  if (!source) return '—';
  return SOURCE_LABELS[source] || String(source);
}

export function metaLine(p, installed) {
  const base = `作者：${p.author || '—'} · 数据源：${sourceLabel(p.source)}`;
  return installed ? `${base} · 安装于 ${String(p.installed_at || '').slice(0, 10)}` : base;
}

export function describe(p) {
  return p.description || '（无描述）';
}

export function originBadge(p) {
  return p.origin === 'local' ? '本地导入' : '市场安装';
}

// The market is asked once it has nothing to show and no answer is pending; a failure
// stays on screen until the view is opened anew, so a down market is not hammered.
export function shouldFetchMarket({ list, loading, error }) {
  return !list.length && !loading && !error;
}

export function isInstalled(entry, installed) {
  return installed.some((p) => p.id === entry.id);
}

// Messages of the actions; a trailing reason is joined without a space.
export function failure(prefix, reply, fallback = '') {
  return `${prefix}${failureText(reply, fallback)}`;
}

export function installedMessage(name) {
  return `插件「${name || ''}」安装成功`;
}

export function updatedMessage(name, reply) {
  return `插件「${name}」已更新到 v${(reply && reply.plugin && reply.plugin.version) || ''}`;
}
