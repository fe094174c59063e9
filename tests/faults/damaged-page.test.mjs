// A database with one damaged page: every command that reads `sales`, `sales_invoice`, the
// customer register, the plans, the task groups, today's crawl runs, the saved report
// layout or the series dictionary through that page answers a Chinese
// error naming the database fault, and the program logs it -- never the rows read before
// the page as if they were all. The real program (`quorin --serve`, AI answers mocked) runs on a data
// folder whose database had one leaf page of one table zeroed while it was closed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { damageLeafPage, invokeDoor, startProgram } from '../page/harness.mjs';

const TOKEN = 'damaged-page-token-0123456789abc';
const PERIOD = '2025-09';
const FAULT = '数据库文件已损坏';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let root;
let seed; // a data folder with enough rows for several leaf pages of each table

// The rows of a sound folder, written through SQLite itself: a register of 400 dealers,
// 6,000 sales lines and 3,000 invoice lines of one month, and 3,000 plan rows.
function fillRows(db) {
  const script = `
import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
names = ["受损测试经销商%04d有限责任公司" % i for i in range(400)]
c.executemany("INSERT INTO customers (name, alias, district, account, credential, status, brand) VALUES (?, '', ?, ?, 'cHc=', '正常', '品牌')",
              [(n, "华东" if i % 2 else "华北", "acct%d" % i) for i, n in enumerate(names)])
c.executemany("INSERT INTO sales (period, region, customer, materialCode, materialName, qtyEA, netRevenue) VALUES (?, ?, ?, ?, ?, ?, ?)",
              [("${PERIOD}", "" if i % 3 == 0 else "华东", names[i % 400], "M%02d" % (i % 50), "物料%02d" % (i % 50), 1 + i % 7, 100.0 + i) for i in range(6000)])
c.executemany("INSERT INTO sales_invoice (period, billDate, region, customer, invoiceNos, materialCode, materialName, qtyEA, totalAmount, receivable) VALUES (?, '2025-09-01', '华东', ?, ?, 'M01', '物料01', 1, 10, 10)",
              [("${PERIOD}", names[i % 400], "INV%06d" % i) for i in range(3000)])
c.executemany("INSERT INTO sales_plan (period, customer, task, target) VALUES (?, ?, 10, 12)",
              [("2024-%02d" % (1 + i // 400), names[i % 400]) for i in range(3000)])
c.executemany("INSERT INTO plugins (id, name, version, source, enabled) VALUES (?, ?, '1', ?, 1)",
              [("all-rows", "全部行", "sales_total"), ("by-region", "按区域", "weekly")])
c.execute("INSERT INTO task_groups (id, name, period, updated_at) VALUES (1, '新品任务', '${PERIOD}', '2025-09-01 08:00:00')")
c.executemany("INSERT INTO crawl_runs (run_date, slot, triggered_by, status, started_at, finished_at, note) VALUES (date('now', 'localtime'), ?, 'schedule', 'ok', '', '', '定时自动抓取')",
              [(7 + i % 2 * 14,) for i in range(3000)])
c.execute("INSERT INTO daily_report_config (id, payload) VALUES (1, ?)", ('{"sheets": []}',))
c.executemany("INSERT INTO product_series (material, series, l1) VALUES (?, ?, '乳品')",
              [("受损测试物料%04d（常温）" % i, "系列%02d" % (i % 40)) for i in range(3000)])
c.executemany("INSERT INTO task_group_items (id, group_id, material, label, sort) VALUES (?, 1, ?, ?, ?)",
              [(i + 1, "受损测试新品物料%04d（常温）" % i, "新品%04d" % i, i) for i in range(1500)])
c.commit()
`;
  const r = spawnSync('/usr/bin/python3', ['-c', script, db], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`filling the rows failed: ${r.stderr}`);
}

function writePlugin(dataDir, id, source, steps) {
  const dir = path.join(dataDir, 'table-plugins', id);
  mkdirSync(dir, { recursive: true });
  writeFileSync(path.join(dir, 'manifest.json'), JSON.stringify({ id, name: id, version: '1', source, author: '测试' }));
  writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ steps }));
}

before(async () => {
  root = mkdtempSync(path.join(tmpdir(), 'quorin-damaged-'));
  seed = path.join(root, 'seed');
  mkdirSync(seed, { recursive: true, mode: 0o700 });
  // The program makes its folder and tables, and leaves the database as one closed file.
  const program = await startProgram({ appData: seed, token: TOKEN });
  await program.stop();
  const dataDir = path.join(seed, 'morvanta');
  fillRows(path.join(dataDir, 'customers.db'));
  writePlugin(dataDir, 'all-rows', 'sales_total', [{ type: 'output', sheet: '结果', columns: ['customer', 'netRevenue'] }]);
  writePlugin(dataDir, 'by-region', 'weekly', [
    { type: 'group', by: [{ field: 'region' }], aggs: [{ fn: 'sum', field: 'actual', as: 'total' }] },
    { type: 'output', sheet: '区域', columns: [{ key: 'region', name: '区域' }, { key: 'total', name: '实际' }] },
  ]);
});

after(() => {
  if (root) rmSync(root, { recursive: true, force: true });
});

// Tables of one row: their only page is the one damaged.
const ONE_ROW = new Set(['daily_report_config']);

// A copy of the seed folder with one leaf page of `table` zeroed, and the program on it.
async function startDamaged(table) {
  const appData = path.join(root, `damaged-${table}`);
  cpSync(seed, appData, { recursive: true });
  const minLeaves = ONE_ROW.has(table) ? 1 : 3;
  const damaged = damageLeafPage(path.join(appData, 'morvanta', 'customers.db'), table, { minLeaves });
  assert.ok(damaged.leaves >= minLeaves, JSON.stringify(damaged));
  const program = await startProgram({ appData, token: TOKEN, env: { AI_DEV_MOCK: '1' } });
  return { appData, program };
}

// What the user reads: a rejection's text, a reply's error, or the reply itself when it
// says it succeeded.
async function answerOf(program, cmd, args) {
  try {
    const reply = await invokeDoor(program.origin, TOKEN, cmd, args);
    if (reply && reply.ok === false) return String(reply.error ?? reply.message ?? JSON.stringify(reply));
    return `ok: ${JSON.stringify(reply).slice(0, 300)}`;
  } catch (e) {
    return e.message;
  }
}

// The log lines written since `from`, once they name the fault (a hang guard bounds the wait).
async function loggedSince(program, from) {
  const until = Date.now() + 60000;
  for (;;) {
    const text = program.child.log.slice(from);
    if (text.includes('malformed') || Date.now() > until) return text;
    await sleep(20);
  }
}

const cases = {
  sales: (out) => [
    ['plugin_run', { id: 'all-rows', period: PERIOD }],
    ['plugin_run', { id: 'by-region', period: PERIOD }],
    ['plugin_run_weekly', { period: PERIOD, pluginId: 'by-region' }],
    ['plugin_export_weekly', { period: PERIOD, pluginId: 'by-region', outPath: path.join(out, 'plugin.xlsx') }],
    ['report_get_weekly_data', { period: PERIOD, config: null, pluginId: null }],
    ['report_export_weekly', { period: PERIOD, outPath: path.join(out, 'weekly.xlsx'), config: null, pluginId: null }],
    ['product_series_get_unmatched', {}],
    ['task_group_customers_by_material', { material: '物料07' }],
    // (the health check reads no line: it answers from the (dealer, region) index)
    ['health_fix', {}],
    ['region_save', { list: [{ customer: '受损测试经销商0001有限责任公司', region: '华南' }] }],
    ['ai_ask', { payload: { type: 'table', question: '各区域销售额' } }],
  ],
  sales_invoice: () => [['db_get_invoice_sales', {}]],
  customers: () => [
    ['db_get_all', {}],
    ['health_check', {}],
    ['report_get_weekly_data', { period: PERIOD, config: null, pluginId: null }],
    ['crawler_run_period', { payload: { months: [{ y: '2025', mo: '09' }], force: true } }],
    ['crawler_auto_run', {}],
  ],
  sales_plan: () => [['plan_get_all', {}]],
  crawl_runs: () => [['app_get_schedule_status', {}]],
  daily_report_config: (out) => [
    ['report_get_config', {}],
    ['report_get_weekly_data', { period: PERIOD, config: null, pluginId: null }],
    ['report_export_weekly', { period: PERIOD, outPath: path.join(out, 'weekly.xlsx'), config: null, pluginId: null }],
  ],
  // (the unmatched list reads the materials through their intact index, and is answered)
  product_series: () => [
    ['product_series_get_meta', {}],
    ['product_series_get_all', {}],
  ],
  task_group_items: () => [
    ['task_group_get', {}],
    ['task_group_get_by_id', { id: 1 }],
    ['report_get_weekly_data', { period: PERIOD, config: null, pluginId: null }],
  ],
};

for (const [table, commands] of Object.entries(cases)) {
  test(`a damaged page of ${table}: every command reading it names the fault and logs it`, async () => {
    const { appData, program } = await startDamaged(table);
    const out = path.join(appData, 'exports');
    mkdirSync(out, { recursive: true });
    try {
      for (const [cmd, args] of commands(out)) {
        const from = program.child.log.length;
        const answer = await answerOf(program, cmd, args);
        assert.ok(answer.includes(FAULT), `${cmd}: ${answer}`);
        const logged = await loggedSince(program, from);
        assert.match(logged, /\[app\].*database disk image is malformed/, `${cmd} left no log line:\n${logged}`);
      }
    } finally {
      await program.stop();
    }
  });
}
