// The adapter script, evaluated in a bare script context with a fake shell object that
// records every command call and lets the test settle subscriptions when it likes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const root = process.env.QUORIN_SOURCE_DIR || join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const source = readFileSync(join(root, 'web', 'adapter', 'adapter.js'), 'utf8');
const script = new vm.Script(source, { filename: 'adapter.js' });

function fakeShell({ reply = (cmd, args) => ({ ok: true, cmd }), holdListen = false } = {}) {
  const calls = [];
  const listens = [];
  const shell = {
    invoke(cmd, args) {
      calls.push({ cmd, args });
      try {
        return Promise.resolve(reply(cmd, args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    event: {
      listen(name, cb) {
        const entry = { name, cb, active: true, unlistened: 0 };
        listens.push(entry);
        const unlisten = () => { entry.active = false; entry.unlistened += 1; };
        if (!holdListen) return Promise.resolve(unlisten);
        return new Promise((resolve) => { entry.settle = () => resolve(unlisten); });
      },
    },
  };
  // Sends an event the way the shell does: an event object with the payload inside.
  const emit = (name, payload) => {
    for (const l of listens) if (l.name === name && l.active) l.cb({ event: name, payload });
  };
  return { shell, calls, listens, emit };
}

function page(globals = {}) {
  const ctx = { Promise, ...globals };
  ctx.window = ctx;
  vm.createContext(ctx);
  const run = () => script.runInContext(ctx);
  run();
  return { win: ctx, run };
}

const P = { any: 'thing', n: [1, 2] };

// [function path, call arguments, command, argument object sent]
const CASES = [
  ['auth.getServer', [], 'auth_get_server', {}],
  ['auth.register', [P], 'auth_register', { payload: P }],
  ['auth.login', [P], 'auth_login', { payload: P }],
  ['auth.verify', [], 'auth_verify', {}],
  ['auth.me', [], 'auth_me', {}],
  ['auth.changePassword', [P], 'auth_change_password', { payload: P }],
  ['auth.resetPassword', [P], 'auth_reset_password', { payload: P }],
  ['auth.updateProfile', [P], 'auth_update_profile', { payload: P }],
  ['auth.logout', [], 'auth_logout', {}],
  ['db.getAll', [], 'db_get_all', {}],
  ['db.add', [P], 'db_add', { payload: P }],
  ['db.update', [P], 'db_update', { payload: P }],
  ['db.delete', [P], 'db_delete', { payload: P }],
  ['db.bulkImport', [P], 'db_bulk_import', { payload: P }],
  ['db.getFetchLog', [{ need: 'any' }], 'db_get_fetch_log', { need: 'any' }],
  ['sales.readMaster', [], 'sales_read_master', {}],
  ['sales.readMaster', [{ periods: ['2025-08'], customer: '甲' }], 'sales_read_master', { periods: ['2025-08'], customer: '甲' }],
  ['sales.getAllInvoiceSales', [], 'db_get_invoice_sales', {}],
  ['sales.getAllInvoiceSales', [{ customer: '甲', other: 1 }], 'db_get_invoice_sales', { customer: '甲' }],
  ['sales.getFetchLog', [{ need: 'failed', kind: 'sale', months: ['2025-08'], other: 1 }], 'db_get_fetch_log',
    { need: 'failed', kind: 'sale', months: ['2025-08'] }],
  ['sales.getFetchLog', [{ need: 'months', kind: null }], 'db_get_fetch_log', { need: 'months' }],
  ['sales.viewSums', [], 'sales_view_sums', {}],
  ['sales.viewSums', [{ periods: ['2025-08'], by: ['series'], today: '2025-08-09', customer: null, other: 1 }], 'sales_view_sums',
    { periods: ['2025-08'], by: ['series'], today: '2025-08-09' }],
  ['sales.viewSums', [{ periods: [], readMonths: ['2025-08'] }], 'sales_view_sums', { periods: [], readMonths: ['2025-08'] }],
  ['sales.viewSums', [{ periods: ['2025-08'], by: ['material'], acrossMonths: true }], 'sales_view_sums', { periods: ['2025-08'], by: ['material'], acrossMonths: true }],
  ['productSeries.getAll', [], 'product_series_get_all', {}],
  ['productSeries.add', [P], 'product_series_add', { payload: P }],
  ['productSeries.update', [P], 'product_series_update', { payload: P }],
  ['productSeries.delete', [P], 'product_series_delete', { payload: P }],
  ['productSeries.getUnmatched', [], 'product_series_get_unmatched', {}],
  ['productSeries.getMeta', [], 'product_series_get_meta', {}],
  ['productSeries.bulkReplace', [P], 'product_series_bulk_replace', { payload: P }],
  ['productSeries.syncCloud', [], 'product_series_sync_cloud', {}],
  ['plan.getAll', [], 'plan_get_all', {}],
  ['plan.save', [P], 'plan_save', { payload: P }],
  ['region.getAll', [], 'region_get_all', {}],
  ['region.save', [[{ customer: 'a', region: 'b' }]], 'region_save', { list: [{ customer: 'a', region: 'b' }] }],
  ['health.check', [], 'health_check', {}],
  ['health.fix', [], 'health_fix', {}],
  ['taskGroup.get', [], 'task_group_get', {}],
  ['taskGroup.save', [P], 'task_group_save', { payload: P }],
  ['taskGroup.customersByMaterial', ['M1'], 'task_group_customers_by_material', { material: 'M1' }],
  ['taskGroup.list', [], 'task_group_list', {}],
  ['taskGroup.getById', [3], 'task_group_get_by_id', { id: 3 }],
  ['taskGroup.delete', [4], 'task_group_delete', { id: 4 }],
  ['app.openExportsFolder', [], 'app_open_exports_folder', {}],
  ['app.getDataInfo', [], 'app_get_data_info', {}],
  ['app.getScheduleStatus', [], 'app_get_schedule_status', {}],
  ['app.getStoreStatus', [], 'app_get_store_status', {}],
  ['app.openExternal', ['https://x.test/'], 'app_open_external', { url: 'https://x.test/' }],
  ['app.saveTextFile', [P], 'app_save_text_file', { payload: P }],
  ['app.saveImageFile', [P], 'app_save_image_file', { payload: P }],
  ['app.copyText', ['hi'], 'app_copy_text', { text: 'hi' }],
  ['app.copyImage', ['data:x,AA=='], 'app_copy_image', { dataUrl: 'data:x,AA==' }],
  ['app.shareWeChat', ['data:y,AA=='], 'app_share_wechat', { dataUrl: 'data:y,AA==' }],
  ['lanSync.info', [], 'lan_sync_info', {}],
  ['lanSync.restart', [], 'lan_sync_restart', {}],
  ['importTable.parse', ['/tmp/a.xlsx'], 'import_parse_file', { filePath: '/tmp/a.xlsx' }],
  ['crawler.testLogin', [P], 'crawler_test_login', { payload: P }],
  ['crawler.run', [P], 'crawler_run', { payload: P }],
  ['crawler.autoRun', [], 'crawler_auto_run', {}],
  ['crawler.runPeriod', [P], 'crawler_run_period', { payload: P }],
  ['crawler.runInvoicePeriod', [P], 'crawler_run_invoice_period', { payload: P }],
  ['crawler.prefetch', [P], 'crawler_prefetch', { payload: P }],
  ['plugin.list', [], 'plugin_list', {}],
  ['plugin.listMarket', [], 'plugin_list_market', {}],
  ['plugin.downloadMarket', ['p1', '1.2'], 'plugin_download_market', { id: 'p1', ver: '1.2' }],
  ['plugin.importLocal', [], 'plugin_import_local', {}],
  ['plugin.uninstall', ['p1'], 'plugin_uninstall', { id: 'p1' }],
  ['plugin.toggle', ['p1', true], 'plugin_toggle', { id: 'p1', enabled: true }],
  ['plugin.update', ['p1'], 'plugin_update', { id: 'p1' }],
  ['plugin.run', ['p1', '2025-09'], 'plugin_run', { id: 'p1', period: '2025-09' }],
  ['plugin.runWeekly', ['2025-09', 'p1'], 'plugin_run_weekly', { period: '2025-09', pluginId: 'p1' }],
  ['plugin.exportWeekly', ['2025-09', 'p1', '/tmp/o.xlsx'], 'plugin_export_weekly',
    { period: '2025-09', pluginId: 'p1', outPath: '/tmp/o.xlsx' }],
  ['report.getWeeklyData', ['2025-09', P, 'p1'], 'report_get_weekly_data', { period: '2025-09', config: P, pluginId: 'p1' }],
  ['report.exportWeekly', ['2025-09', '/tmp/r.xlsx', P, 'p1'], 'report_export_weekly',
    { period: '2025-09', outPath: '/tmp/r.xlsx', config: P, pluginId: 'p1' }],
  ['report.getConfig', [], 'report_get_config', {}],
  ['report.getDefaultConfig', [], 'report_get_default_config', {}],
  ['report.saveConfig', [P], 'report_save_config', { config: P }],
  ['report.parseFormula', ['a+b', 'customer'], 'report_parse_formula', { text: 'a+b', source: 'customer' }],
  ['report.poolFields', ['newproduct'], 'report_pool_fields', { source: 'newproduct' }],
  ['update.check', [], 'update_check', {}],
  ['update.quitAndInstall', [], 'update_quit_install', {}],
  ['update.state', [], 'update_state', {}],
  ['update.emitTest', ['ready'], 'update_emit_test', { updateType: 'ready' }],
  ['ai.status', [], 'ai_status', {}],
  ['ai.market', [], 'ai_market', {}],
  ['ai.installFromDir', [], 'ai_install_from_dir', {}],
  ['ai.downloadPlugin', [], 'ai_download_plugin', {}],
  ['ai.uninstallPlugin', [], 'ai_uninstall_plugin', {}],
  ['ai.ask', [P], 'ai_ask', { payload: P }],
];

// The "||" fallbacks and the boolean conversion, with the values a page really passes.
const FALLBACKS = [
  ['importTable.parse', [], 'import_parse_file', { filePath: null }],
  ['importTable.parse', [''], 'import_parse_file', { filePath: null }],
  ['plugin.downloadMarket', ['p1'], 'plugin_download_market', { id: 'p1', ver: null }],
  ['plugin.downloadMarket', ['p1', ''], 'plugin_download_market', { id: 'p1', ver: null }],
  ['plugin.toggle', ['p1'], 'plugin_toggle', { id: 'p1', enabled: false }],
  ['plugin.toggle', ['p1', 'no'], 'plugin_toggle', { id: 'p1', enabled: true }],
  ['plugin.toggle', ['p1', 0], 'plugin_toggle', { id: 'p1', enabled: false }],
  ['plugin.update', [], 'plugin_update', { id: '' }],
  ['plugin.run', ['p1'], 'plugin_run', { id: 'p1', period: '' }],
  ['plugin.runWeekly', [null, 'p1'], 'plugin_run_weekly', { period: '', pluginId: 'p1' }],
  ['plugin.exportWeekly', ['', 'p1'], 'plugin_export_weekly', { period: '', pluginId: 'p1', outPath: null }],
  ['report.getWeeklyData', [], 'report_get_weekly_data', { period: '', config: null, pluginId: null }],
  ['report.exportWeekly', ['2025-09'], 'report_export_weekly',
    { period: '2025-09', outPath: null, config: null, pluginId: null }],
  ['report.parseFormula', [], 'report_parse_formula', { text: '', source: null }],
  ['report.poolFields', [], 'report_pool_fields', { source: null }],
  ['update.emitTest', [], 'update_emit_test', { updateType: 'none' }],
  ['ai.ask', [], 'ai_ask', { payload: {} }],
  ['ai.ask', [null], 'ai_ask', { payload: {} }],
];

function fn(win, path) {
  const [ns, name] = path.split('.');
  return win[ns][name];
}

// What the page's JSON transport sends: undefined members are dropped.
const wire = (v) => JSON.parse(JSON.stringify(v));

test('every function sends its command with the right argument object', async () => {
  const { shell, calls } = fakeShell();
  const { win } = page({ __MV_SHELL__: shell });
  for (const [path, args, cmd, sent] of [...CASES, ...FALLBACKS]) {
    calls.length = 0;
    const reply = await fn(win, path)(...args);
    assert.equal(calls.length, 1, path);
    assert.equal(calls[0].cmd, cmd, path);
    assert.deepEqual(wire(calls[0].args), sent, path);
    // The reply comes back unchanged.
    assert.deepEqual(reply, { ok: true, cmd }, path);
  }
});

test('the table covers 86 functions and all 84 commands', () => {
  const { win } = page({ __MV_SHELL__: fakeShell().shell });
  const subs = new Set(['app.onDataUpdated', 'app.onLauncherFailed', 'app.onStorePreparation', 'crawler.onProgress', 'update.onEvent']);
  const names = ['auth', 'db', 'sales', 'productSeries', 'plan', 'region', 'health', 'taskGroup', 'app', 'lanSync',
    'importTable', 'crawler', 'plugin', 'report', 'update', 'ai'];
  const defined = [];
  for (const ns of names) {
    for (const k of Object.keys(win[ns])) {
      assert.equal(typeof win[ns][k], 'function', `${ns}.${k}`);
      if (!subs.has(`${ns}.${k}`)) defined.push(`${ns}.${k}`);
    }
  }
  assert.equal(defined.length, 86);
  const tested = new Set(CASES.map((c) => c[0]));
  tested.add('auth.env');
  assert.deepEqual([...defined].sort(), [...tested].sort());
  assert.equal(new Set(CASES.map((c) => c[2])).size, 84);
  // An undefined payload is not sent at all, so the dispatcher reports the missing key.
  assert.deepEqual(wire({ payload: undefined }), {});
});

// The back end's command table, read from its source: each command's arguments, their keys
// and kinds, in the order the table lists them.
function commandTable() {
  const source = readFileSync(join(root, 'src', 'core', 'command_table.cpp'), 'utf8');
  const table = new Map();
  for (const [, name, rest] of source.matchAll(/cmd\("([a-z_]+)",\s*[SAR]([^)]*)\)/g)) {
    const args = [...rest.matchAll(/\{"(\w+)",\s*K::(\w+)\}/g)].map(([, key, kind]) => ({ key, kind }));
    table.set(name, args);
  }
  assert.equal(table.size, source.split('cmd("').length - 1, 'every entry of the table read');
  return table;
}

// Whether a member as the page sends it (undefined: left out) is what the back end reads
// for an argument of `kind`.
function fits(kind, value) {
  switch (kind) {
    case 'Json': return value !== undefined;
    case 'Text': return typeof value === 'string';
    case 'Int': return Number.isInteger(value);
    case 'Bool': return typeof value === 'boolean';
    case 'OptText': return value === undefined || value === null || typeof value === 'string';
    case 'OptJson': return true;
    default: throw new Error(`unknown argument kind ${kind}`);
  }
}

// Members the page sends that the back end does not read: the package the user picks, not
// the card, decides which plugin an update installs.
const UNREAD = { plugin_update: ['id'] };

test('the page calls every command of the back end, each with the arguments its table reads', async () => {
  const table = commandTable();
  const { shell, calls } = fakeShell();
  const { win } = page({ __MV_SHELL__: shell });
  const sent = [];
  for (const [path, args] of [...CASES, ...FALLBACKS]) {
    calls.length = 0;
    await fn(win, path)(...args);
    sent.push(...calls.map((c) => ({ path, ...c })));
  }
  calls.length = 0;
  await win.auth.env();
  sent.push(...calls.map((c) => ({ path: 'auth.env', ...c })));
  for (const { path, cmd, args } of sent) {
    const spec = table.get(cmd);
    assert.ok(spec, `${path}: ${cmd} is not in the command table`);
    const members = wire(args);
    for (const key of Object.keys(members)) {
      const read = spec.some((a) => a.key === key) || (UNREAD[cmd] || []).includes(key);
      assert.ok(read, `${path}: ${cmd} reads no ${key}`);
    }
    for (const { key, kind } of spec) {
      assert.ok(fits(kind, members[key]), `${path}: ${cmd} reads ${key} as ${kind}, sent ${JSON.stringify(members[key])}`);
    }
  }
  assert.deepEqual([...new Set(sent.map((c) => c.cmd))].sort(), [...table.keys()].sort());
});

test('a payload function called without an argument leaves the key out on the wire', async () => {
  const { shell, calls } = fakeShell();
  const { win } = page({ __MV_SHELL__: shell });
  await win.db.add();
  await win.plugin.runWeekly('2025-09');
  assert.deepEqual(wire(calls[0].args), {});
  assert.deepEqual(wire(calls[1].args), { period: '2025-09' });
});

test('a second evaluation changes nothing', () => {
  const { shell } = fakeShell();
  const { win, run } = page({ __MV_SHELL__: shell });
  assert.equal(win.__MV_ADAPTER_LOADED__, true);
  const before = {};
  for (const ns of Object.keys(win.mv)) before[ns] = { obj: win[ns], fns: { ...win[ns] } };
  const mv = win.mv;
  const lan = win.lanSync;
  run();
  run();
  assert.equal(win.mv, mv);
  assert.equal(win.lanSync, lan);
  for (const ns of Object.keys(before)) {
    assert.equal(win[ns], before[ns].obj, ns);
    for (const [k, f] of Object.entries(before[ns].fns)) assert.equal(win[ns][k], f, `${ns}.${k}`);
  }
});

test('the alias object holds fifteen namespaces in order, without lanSync', () => {
  const { win } = page({ __MV_SHELL__: fakeShell().shell });
  assert.deepEqual(Object.keys(win.mv), ['auth', 'db', 'sales', 'productSeries', 'plan', 'region', 'health',
    'taskGroup', 'app', 'crawler', 'importTable', 'plugin', 'report', 'update', 'ai']);
  for (const k of Object.keys(win.mv)) assert.equal(win.mv[k], win[k]);
});

test('objects the page already has are taken over, an existing mv is left alone', async () => {
  const { shell, calls } = fakeShell();
  const ownDb = { mine: () => 'kept', getAll: () => 'replaced' };
  const ownMv = { custom: 1 };
  const { win } = page({ __MV_SHELL__: shell, db: ownDb, mv: ownMv });
  assert.equal(win.db, ownDb);
  assert.equal(win.db.mine(), 'kept');
  await win.db.getAll();
  assert.equal(calls[0].cmd, 'db_get_all');
  assert.equal(win.mv, ownMv);
  assert.deepEqual(Object.keys(win.mv), ['custom']);
});

test('an element reachable by its id is not taken for a namespace', () => {
  class Node {}
  const element = new Node();
  const { win } = page({ __MV_SHELL__: fakeShell().shell, Node, app: element });
  assert.notEqual(win.app, element);
  assert.equal(typeof win.app.copyText, 'function');
  assert.equal(element.copyText, undefined);
});

test('auth.env answers the server address and the data folder, or empty texts, and passes the server rejection on', async () => {
  const dir = '/home/u/.local/share/morvanta';
  const info = { ok: true, data: { userDataDir: dir, dbPath: `${dir}/customers.db` } };
  const rows = [
    [{ ok: true, data: 'https://srv.test' }, info, 'https://srv.test', dir],
    [{ ok: true }, info, '', dir],
    [{ ok: true, data: '' }, { ok: false, error: 'x' }, '', ''],
    [null, null, '', ''],
    [{ ok: true, data: 'https://srv.test' }, { ok: true, data: { userDataDir: 7 } }, 'https://srv.test', ''],
    [{ ok: true, data: 'https://srv.test' }, 'throw', 'https://srv.test', ''],
  ];
  for (const [serverReply, infoReply, server, userDataPath] of rows) {
    const { shell, calls } = fakeShell({
      reply: (cmd) => {
        if (cmd === 'auth_get_server') return serverReply;
        if (infoReply === 'throw') throw 'Command app_get_data_info not found';
        return infoReply;
      },
    });
    const { win } = page({ __MV_SHELL__: shell });
    const env = await win.auth.env();
    assert.deepEqual({ ...env }, { server, isEncryptionAvailable: false, appVersion: '', userDataPath });
    assert.deepEqual(Object.keys(env), ['server', 'isEncryptionAvailable', 'appVersion', 'userDataPath']);
    assert.deepEqual(calls.map((c) => c.cmd), ['auth_get_server', 'app_get_data_info']);
  }
  const { shell } = fakeShell({ reply: () => { throw 'Command auth_get_server not found'; } });
  const { win } = page({ __MV_SHELL__: shell });
  await assert.rejects(win.auth.env(), (e) => e === 'Command auth_get_server not found');
});

test('a rejected command rejects the function with the same reason', async () => {
  const reason = 'invalid args `payload` for command `db_add`: command db_add missing required key payload';
  const { shell } = fakeShell({ reply: () => { throw reason; } });
  const { win } = page({ __MV_SHELL__: shell });
  await assert.rejects(win.db.add(), (e) => e === reason);
});

test('without a shell a command fails at once and a subscription does nothing', () => {
  const { win } = page({});
  assert.throws(() => win.db.getAll(), (e) => e.name === 'TypeError');
  const off = win.app.onDataUpdated(() => {});
  assert.equal(typeof off, 'function');
  off();
  // A shell without an event group: no subscription is made either.
  const { shell, listens } = fakeShell();
  const { win: win2 } = page({ __MV_SHELL__: { invoke: shell.invoke } });
  assert.equal(typeof win2.update.onEvent(() => {}), 'function');
  assert.equal(listens.length, 0);
});

test('subscriptions deliver the payload of their own event to a function handler', async () => {
  const { shell, listens, emit } = fakeShell();
  const { win } = page({ __MV_SHELL__: shell });
  const got = [];
  const offs = [
    win.app.onDataUpdated((p) => got.push(['data', p])),
    win.crawler.onProgress((p) => got.push(['progress', p])),
    win.update.onEvent((p) => got.push(['update', p])),
    win.update.onEvent('not a function'),
    win.app.onLauncherFailed((p) => got.push(['launcher', p])),
  ];
  assert.deepEqual(listens.map((l) => l.name), ['data-updated', 'crawler-progress', 'update-event', 'update-event', 'launcher-failed']);
  for (const off of offs) assert.equal(typeof off, 'function');
  emit('data-updated', { message: 'm', ts: 1 });
  emit('crawler-progress', { done: 1, total: 2 });
  emit('update-event', { type: 'none' });
  emit('launcher-failed', { error: 'e' });
  assert.deepEqual(got, [['data', { message: 'm', ts: 1 }], ['progress', { done: 1, total: 2 }], ['update', { type: 'none' }], ['launcher', { error: 'e' }]]);
  offs[1]();
  await new Promise((r) => setImmediate(r));
  assert.equal(listens[1].unlistened, 1);
  emit('crawler-progress', { done: 2, total: 2 });
  assert.equal(got.length, 4);
});

test('unsubscribing before the subscription is in place ends it once it is', async () => {
  const { shell, listens, emit } = fakeShell({ holdListen: true });
  const { win } = page({ __MV_SHELL__: shell });
  const got = [];
  const off = win.update.onEvent((p) => got.push(p));
  off();
  await new Promise((r) => setImmediate(r));
  assert.equal(listens[0].unlistened, 0);
  listens[0].settle();
  await new Promise((r) => setImmediate(r));
  assert.equal(listens[0].unlistened, 1);
  emit('update-event', { type: 'ready' });
  assert.deepEqual(got, []);
});
