// The plugins view's texts and its rule for asking the market again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  sourceLabel, metaLine, describe, originBadge, shouldFetchMarket, isInstalled, failure,
  installedMessage, updatedMessage,
} from '../../web/src/lib/plugins.js';

test('labels, descriptions and meta lines', () => {
  const labels = [['weekly', '每日周报'], ['sales_total', '销售总表'], ['crm', 'crm'], ['', '—'], [undefined, '—']];
  for (const [s, want] of labels) assert.equal(sourceLabel(s), want, String(s));
  const p = { author: '', source: 'sales_total', installed_at: '2025-10-01 08:00:00', description: '', origin: 'local' };
  assert.equal(metaLine(p, true), '作者：— · 数据源：销售总表 · 安装于 2025-10-01');
  assert.equal(metaLine({ author: '张', source: 'x' }, false), '作者：张 · 数据源：x');
  assert.equal(describe(p), '（无描述）');
  assert.deepEqual([originBadge(p), originBadge({ origin: 'market' })], ['本地导入', '市场安装']);
});

test('the market is asked only with nothing shown, nothing pending and no error', () => {
  const cases = [
    [{ list: [], loading: false, error: '' }, true],
    [{ list: [{ id: 'a' }], loading: false, error: '' }, false],
    [{ list: [], loading: true, error: '' }, false],
    [{ list: [], loading: false, error: '连接失败' }, false],
  ];
  for (const [state, want] of cases) assert.equal(shouldFetchMarket(state), want, JSON.stringify(state));
  assert.equal(isInstalled({ id: 'a', version: '9' }, [{ id: 'a', version: '1' }]), true, 'versions are not compared');
  assert.equal(isInstalled({ id: 'b' }, [{ id: 'a' }]), false);
});

test('action messages', () => {
  assert.equal(failure('安装失败：', { error: 'bad zip' }, '未知错误'), '安装失败：bad zip');
  assert.equal(failure('安装失败：', {}, '未知错误'), '安装失败：未知错误');
  assert.equal(failure('卸载失败：', {}), '卸载失败：');
  assert.equal(installedMessage('清洗'), '插件「清洗」安装成功');
  assert.equal(installedMessage(undefined), '插件「」安装成功');
  assert.equal(updatedMessage('清洗', { plugin: { version: '1.2' } }), '插件「清洗」已更新到 v1.2');
  assert.equal(updatedMessage('清洗', {}), '插件「清洗」已更新到 v');
});
