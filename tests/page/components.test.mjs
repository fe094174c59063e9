// The shell's shared components rendered to HTML under node (Vue's server renderer over
// the real single-file components), for what the views see of them before any view
// uses them in the running page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { sourceDir } from './harness.mjs';

let vite;
let vue;
let renderToString;
before(async () => {
  const web = path.join(sourceDir(), 'web');
  const mods = path.join(web, 'node_modules');
  const { createServer } = await import(path.join(mods, 'vite/dist/node/index.js'));
  const { default: vuePlugin } = await import(path.join(mods, '@vitejs/plugin-vue/dist/index.mjs'));
  vue = await import(path.join(mods, 'vue/index.mjs'));
  ({ renderToString } = await import(path.join(mods, 'vue/server-renderer/index.mjs')));
  vite = await createServer({
    root: web,
    configFile: false,
    plugins: [vuePlugin()],
    server: { middlewareMode: true, hmr: false, ws: false },
    optimizeDeps: { noDiscovery: true, include: [] },
    appType: 'custom',
    logLevel: 'error',
  });
});
after(async () => {
  await vite?.close();
});

// The component's markup and what it put into the document body, as plain text.
async function render(file, props = {}) {
  const { default: component } = await vite.ssrLoadModule(file);
  const ctx = {};
  const html = await renderToString(vue.createSSRApp({ render: () => vue.h(component, props) }), ctx);
  const body = (ctx.teleports && ctx.teleports.body) || '';
  const text = (h) => h.replace(/<!--.*?-->/g, '').replace(/<[^>]+>/g, '|').replace(/\|+/g, '|').replace(/^\||\|$/g, '');
  return { html, body, text: text(html), bodyText: text(body) };
}

test('waiting overlay: heading, message, progress line and estimate per case', async (t) => {
  // The estimate counts from startMs to the present: hold the clock still while rendering,
  // or a slow render moves the expected seconds.
  const now = Date.now();
  const realNow = Date.now;
  Date.now = () => now;
  t.after(() => {
    Date.now = realNow;
  });
  const cases = [
    // props, the texts of the card in order (null: nothing in the body), bar width
    [{ visible: false }, null, null],
    [{ visible: true }, '处理中…|预计剩余 即将完成…|请保持软件运行，不要关闭窗口', null],
    [{ visible: true, title: '正在加载本地数据', message: '读取中', showProgress: false, total: 3 }, '正在加载本地数据|读取中|请保持软件运行，不要关闭窗口', null],
    [{ visible: true, done: 0, total: 3 }, '处理中…|已完成 0 / 3 个账号|约 1 分 6 秒|请保持软件运行，不要关闭窗口', '0%'],
    [{ visible: true, done: 1, total: 3, startMs: now - 40000 }, '处理中…|已完成 1 / 3 个账号|约 1 分 20 秒|请保持软件运行，不要关闭窗口', '33%'],
    [{ visible: true, done: 0, total: 1 }, '处理中…|已完成 0 / 1 个账号|约 22 秒|请保持软件运行，不要关闭窗口', '0%'],
    [{ visible: true, done: 5, total: 3 }, '处理中…|已完成 3 / 3 个账号|即将完成…|请保持软件运行，不要关闭窗口', '100%'],
    [{ visible: true, done: 1, total: 4, kindLabel: '客户' }, '处理中…|已完成 1 / 4 个客户|约 1 分 6 秒|请保持软件运行，不要关闭窗口', '25%'],
    // A total below zero is no run at all: neither the progress line nor an estimate.
    [{ visible: true, total: -1 }, '处理中…|请保持软件运行，不要关闭窗口', null],
  ];
  for (const [props, texts, bar] of cases) {
    const r = await render('/src/components/WaitingOverlay.vue', props);
    const label = JSON.stringify(props);
    if (texts === null) {
      assert.equal(r.bodyText, '', label);
      continue;
    }
    assert.equal(r.bodyText, texts, label);
    const width = /waiting-bar-fill" style="width:([^;"]*);?"/.exec(r.body);
    assert.equal(width ? width[1] : null, bar, label);
  }
});

test('release-notes dialog: newest release with its sections, the history toggle and the close buttons', async () => {
  const r = await render('/src/components/UpdateLogModal.vue');
  assert.ok(
    r.text.startsWith('Quorin工作台|✕|v0.2.27|赠品字段口径修复 + 客户详情页 KPI 升级|2026-09|修复|'),
    r.text,
  );
  assert.match(r.html, /aria-label="关闭"/);
  assert.match(r.html, /class="log-tag tag-fix">修复</);
  assert.match(r.html, /class="log-tag tag-better">优化</);
  assert.ok(r.text.includes('|查看历史版本（6）|'), r.text);
  assert.ok(r.text.endsWith('|好的，知道了'), r.text);
  // The older releases stay folded until the toggle opens them.
  assert.ok(!r.text.includes('v0.2.26'), r.text);
});
