// The program killed outright (SIGKILL) in the middle of its work: a crawl, a bulk import,
// a LAN import from the phone and a report export, each at a few points. The real program (`quorin --serve`) runs on a
// real data folder against the fake portal (`quorin-fakes`), both on 127.0.0.1; the fake
// portal is slowed down for real so that "in the middle" is a moment the program's own
// progress events or files show. After each kill the program starts again on the same
// folder, and then: every row committed before the kill is still there, the database is
// sound, the sales workbook, the status files and the export are each a complete file
// (the old one or the new one), the crawl lock is free and the next crawl completes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import http from 'node:http';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { invokeDoor, sqlOn, startFakes, startProgram } from '../page/harness.mjs';

const TOKEN = 'fault-run-token-0123456789abcdef';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let root;
let appData;
let dataDir;
let fakes;
let program;
const ACCOUNTS = 3;

before(async () => {
  root = mkdtempSync(path.join(tmpdir(), 'quorin-faults-'));
  appData = path.join(root, 'appdata');
  mkdirSync(appData, { recursive: true, mode: 0o700 });
  dataDir = path.join(appData, 'morvanta');
  fakes = await startFakes();
  program = await start();
  // The crawl accounts every run below crawls, known to the portal.
  for (let i = 1; i <= ACCOUNTS; i++) {
    const name = `故障客户${i}`;
    await portal('accounts', { account: `fault${i}`, password: `pw-${i}`, customer: name });
    const r = await invoke('db_add', { payload: { name, account: `fault${i}`, credential: `pw-${i}`, district: '东区' } });
    assert.equal(r.ok, true, JSON.stringify(r));
  }
});

after(async () => {
  await program?.stop();
  await fakes?.stop();
  if (root) rmSync(root, { recursive: true, force: true });
});

const start = () => startProgram({ appData, serverUrl: fakes.url, portalUrl: fakes.url, token: TOKEN });

// Ends the program at once, as a power cut or `kill -9` would, and starts it again on the
// same data folder.
async function killAndRestart() {
  program.child.kill('SIGKILL');
  await program.child.exited;
  program = await start();
}

// One command over the door; a call cut off by the kill rejects.
const invoke = (cmd, args = {}) => invokeDoor(program.origin, TOKEN, cmd, args);

// The program's event stream, as the page receives it.
function watchEvents() {
  const events = [];
  let wake = () => {};
  const req = http.get(`${program.origin}/__mv/events?token=${TOKEN}`, { agent: false }, (res) => {
    let buf = '';
    res.setEncoding('utf8');
    res.on('data', (d) => {
      buf += d;
      let end;
      while ((end = buf.indexOf('\n\n')) >= 0) {
        const frame = buf.slice(0, end);
        buf = buf.slice(end + 2);
        const data = frame.split('\n').filter((l) => l.startsWith('data: ')).map((l) => l.slice(6)).join('\n');
        if (data) events.push(JSON.parse(data));
        wake();
      }
    });
    res.on('error', () => {});
  });
  req.on('error', () => {});
  return {
    events,
    async until(pred, ms = 60000) {
      const deadline = Date.now() + ms;
      while (!pred(events)) {
        if (Date.now() > deadline) throw new Error(`no such event within ${ms} ms: ${JSON.stringify(events)}`);
        await new Promise((r) => {
          wake = r;
          setTimeout(r, 50);
        });
      }
    },
    close: () => req.destroy(),
  };
}

// A script of Debian's python3, given JSON on its input, answering JSON.
function python(script, input) {
  const r = spawnSync('/usr/bin/python3', ['-c', script], { input: JSON.stringify(input), encoding: 'utf8', maxBuffer: 1 << 28 });
  if (r.status !== 0) throw new Error(r.stderr);
  return JSON.parse(r.stdout);
}

const sql = (statement, params = []) => sqlOn(path.join(dataDir, 'customers.db'), statement, params);

// Whether a writer holds the database's write lock now: a connection of Debian's python3
// that may not wait fails to begin a write transaction.
function writing() {
  return python(
    ['import json, sqlite3, sys', 'a = json.load(sys.stdin)', 'c = sqlite3.connect(a["db"], timeout=0, isolation_level=None)',
      'try:', '    c.execute("BEGIN IMMEDIATE")', '    c.execute("ROLLBACK")', '    print("false")',
      'except sqlite3.OperationalError:', '    print("true")'].join('\n'),
    { db: path.join(dataDir, 'customers.db') },
  );
}

// Waits until the command in flight holds the write lock, or has answered already (then
// the kill comes after it: what it reported done must be there).
async function untilWriting(running, what) {
  let settled = false;
  running.then(() => { settled = true; });
  const deadline = Date.now() + 60000;
  while (!settled && !writing()) {
    assert.ok(Date.now() < deadline, `${what} never began writing`);
    await sleep(1);
  }
}

// A workbook read whole: every member of the zip checks out and openpyxl opens it; its
// first sheet's row count, or an error text.
function readWorkbook(file) {
  return python(
    ['import json, sys, zipfile, openpyxl', 'a = json.load(sys.stdin)', 'try:',
      '    bad = zipfile.ZipFile(a["f"]).testzip()', '    if bad: raise Exception("damaged member " + bad)',
      '    wb = openpyxl.load_workbook(a["f"], read_only=True)', '    ws = wb.worksheets[0]',
      '    print(json.dumps({"rows": sum(1 for _ in ws.iter_rows(values_only=True))}))',
      'except Exception as e:', '    print(json.dumps({"error": repr(e)}))'].join('\n'),
    { f: file },
  );
}

// The database is sound (it writes ahead to a log: a transaction the kill cut off never
// committed there, and whoever opens the file next reads only committed ones).
function assertDatabaseSound() {
  assert.deepEqual(sql('PRAGMA integrity_check'), [['ok']]);
}

// The sales workbook and the two status files are complete files, whichever run wrote
// them last.
function assertStatusFilesWhole() {
  const master = path.join(dataDir, '销售数据总表.xlsx');
  if (existsSync(master)) {
    const book = readWorkbook(master);
    assert.equal(book.error, undefined, `the sales workbook is damaged: ${book.error}`);
  }
  const statusFile = path.join(dataDir, 'fetch_status.json');
  if (existsSync(statusFile)) {
    const status = JSON.parse(readFileSync(statusFile, 'utf8'));
    assert.equal(typeof status, 'object');
    const csv = readFileSync(path.join(dataDir, 'fetch_periods.csv'), 'utf8').replace(/^\uFEFF/, '').split('\r\n');
    assert.equal(csv[0], '期间,首次抓取时间,是否已抓取');
    for (const line of csv.slice(1)) assert.match(line, /^\d{4}-\d{2},[^,]*,已抓取$/);
  }
}

// Hidden temporary files of writes, named after their writer's process: the restarted
// program has cleared those the killed one left (and writes none while it is idle).
function assertNoLeftoverTemps(dir) {
  assert.deepEqual(readdirSync(dir).filter((f) => /^\..+\.(tmp|sheet)\d+\.[A-Za-z0-9]+$/.test(f)), []);
}

// Sales rows per customer and period, in one order.
const salesOf = (months) =>
  sql(
    `SELECT customer, period, materialCode, qtyEA, netRevenue FROM sales WHERE period IN (${months.map(() => '?').join(',')})
     ORDER BY customer, period, materialCode`,
    months,
  );

const monthSpecs = (months) => months.map((m) => ({ y: m.slice(0, 4), mo: m.slice(5) }));

async function portal(route, body) {
  const res = await fetch(`${fakes.url}/__fake/portal/${route}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body ?? {}) });
  assert.equal(res.status, 200, await res.text());
}

// A crawl of every account over `months`, run to its end: the lock is free and the run
// stores what the portal shows, the workbook holding every stored row.
async function crawlCompletes(months, accounts) {
  await portal('reset');
  const run = await invoke('crawler_run_period', { payload: { months: monthSpecs(months), force: true } });
  assert.equal(run.ok, true, JSON.stringify(run));
  assert.equal(run.data.successCount, accounts, JSON.stringify(run));
  const master = await invoke('sales_read_master', {});
  assert.equal(master.ok, true, JSON.stringify(master).slice(0, 500));
  const [[stored]] = sql('SELECT count(*) FROM sales');
  assert.equal(master.data.length, stored, 'the workbook holds every stored row');
}

test('a crawl killed part-way loses no stored account and leaves whole files', async () => {
  const baseMonths = ['2025-03'];
  await crawlCompletes(baseMonths, ACCOUNTS);
  const baseline = salesOf(baseMonths);
  assert.ok(baseline.length > 0);

  // Killed after the first account, after the second and as the last one is stored
  // (then the workbook is being written). The crawl pauses between its requests as it
  // does with the real portal, and the portal's report pages come slowly on top.
  const rounds = [
    { months: ['2025-04'], after: 1 },
    { months: ['2025-05', '2025-06'], after: 2 },
    { months: ['2025-07'], after: ACCOUNTS },
  ];
  for (const { months, after: stored } of rounds) {
    await portal('reset');
    await portal('faults', { page: 'sales', kind: 'delay', stallMs: 150, times: 1000 });
    const stream = watchEvents();
    const crawl = invoke('crawler_run_period', { payload: { months: monthSpecs(months), force: true } }).catch((e) => e);
    // An account's end ("<name> 完成：N 行") is announced once its rows are committed.
    const done = (evs) =>
      evs.filter((e) => e.event === 'crawler-progress' && e.payload.msg.startsWith(`${e.payload.name} 完成：`));
    await stream.until((evs) => done(evs).length >= stored);
    await killAndRestart();
    stream.close();
    // The last account's end leaves only the bookkeeping and the workbook: the kill may
    // come after them.
    if (stored < ACCOUNTS) assert.ok((await crawl) instanceof Error, 'the crawl was cut off');
    else await crawl;
    const finished = done(stream.events).map((e) => e.payload.name);

    assertDatabaseSound();
    assertStatusFilesWhole();
    assertNoLeftoverTemps(dataDir);
    assert.deepEqual(salesOf(baseMonths), baseline, 'rows stored before the crawl are intact');
    const afterKill = salesOf(months);

    await crawlCompletes(months, ACCOUNTS);
    const complete = salesOf(months);
    // Each account announced as stored has all of its rows; none is there in part.
    for (const name of finished) {
      const mine = (rows) => rows.filter((r) => r[0] === name);
      assert.ok(mine(complete).length > 0);
      assert.deepEqual(mine(afterKill), mine(complete), `the rows of ${name} survived the kill`);
    }
    assert.deepEqual(salesOf(baseMonths), baseline);
  }
});

test('a bulk import killed part-way is all there or not there at all', async () => {
  const base = Array.from({ length: 40 }, (_, i) => ({ name: `基线客户${i}`, district: '西区', amt: i }));
  const first = await invoke('db_bulk_import', { payload: { rows: base } });
  assert.equal(first.ok, true, JSON.stringify(first));
  const countOf = (prefix) => sql('SELECT count(*) FROM customers WHERE name LIKE ?', [`${prefix}%`])[0][0];

  const ROWS = 60000;
  // Killed as the import's transaction takes the write lock, and twice while its rows go in.
  for (const [round, delay] of [[0, 0], [1, 40], [2, 150]]) {
    const prefix = `导入${round}-`;
    const rows = Array.from({ length: ROWS }, (_, i) => ({ name: `${prefix}${i}`, district: '北区', owner: '王', kg: i * 0.5, amt: i }));
    const running = invoke('db_bulk_import', { payload: { rows } }).catch((e) => e);
    await untilWriting(running, 'the import');
    await sleep(delay);
    await killAndRestart();
    const reply = await running;

    assertDatabaseSound();
    assert.equal(countOf('基线客户'), base.length, 'the rows imported before are intact');
    const kept = countOf(prefix);
    if (reply instanceof Error) assert.ok(kept === 0 || kept === ROWS, `${kept} of ${ROWS} rows kept`);
    else assert.equal(kept, ROWS, 'an import reported done is kept whole');
  }
  await crawlCompletes(['2025-10'], ACCOUNTS);
});

test('a LAN import from the phone killed part-way is all there or not there at all', async () => {
  const countOf = (prefix) => sql('SELECT count(*) FROM customers WHERE account LIKE ?', [`${prefix}%`])[0][0];
  // Tens of thousands of customers from the imports before: compared by a fingerprint.
  const register = (upTo) => sql(
    'SELECT count(*), sum(id), sum(length(name) * id), group_concat(account) FROM customers WHERE id <= ?', [upTo]);
  const lastId = sql('SELECT max(id) FROM customers')[0][0];
  const before = register(lastId);
  const ITEMS = 20000;
  for (const [round, delay] of [[0, 0], [1, 20], [2, 80]]) {
    const info = await invoke('lan_sync_info');
    assert.equal(info.running, true, JSON.stringify(info));
    const prefix = `lan${round}-`;
    const credentials = Array.from({ length: ITEMS }, (_, i) => ({ account: `${prefix}${i}`, credential: 'eA==', name: `局域网${round}-${i}` }));
    const body = JSON.stringify({ credentials });
    const running = new Promise((resolve) => {
      const req = http.request({ host: '127.0.0.1', port: info.port, method: 'POST', agent: false,
        path: `/api/credentials/import?token=${info.token}`, headers: { 'Content-Length': Buffer.byteLength(body) } }, (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d) => { text += d; });
        res.on('end', () => resolve({ status: res.statusCode, text }));
        res.on('error', (e) => resolve(e));
      });
      req.on('error', (e) => resolve(e));
      req.end(body);
    });
    await untilWriting(running, 'the LAN import');
    await sleep(delay);
    await killAndRestart();
    const reply = await running;

    assertDatabaseSound();
    assert.deepEqual(register(lastId), before, 'the customers stored before are intact');
    const kept = countOf(prefix);
    if (reply instanceof Error || reply.status !== 200) assert.ok(kept === 0 || kept === ITEMS, `${kept} of ${ITEMS} items kept`);
    else assert.equal(kept, ITEMS, 'an import answered done is kept whole');
    // The later crawls would sign in with each of these accounts.
    sql('DELETE FROM customers WHERE account LIKE ?', [`${prefix}%`]);
  }
});

test('a report export killed part-way leaves the old report or the new one, whole', async () => {
  // Enough customers that writing the report takes a while.
  const CUSTOMERS = 10000;
  python(
    ['import json, sqlite3, sys', 'a = json.load(sys.stdin)', 'c = sqlite3.connect(a["db"], timeout=10)',
      'c.executemany("INSERT INTO sales (period, region, customer, owner, materialCode, materialName, qtyEA, qtyGiftEA,"',
      '  " qtyNetWeight, taxableRevenue, tax, netRevenue, productSeries, productCategory, productSubcategory)"',
      '  " VALUES (\'2024-12\', ?, ?, \'王\', \'M1\', \'纯牛奶\', ?, 0, 1, ?, 0, ?, \'常温\', \'奶\', \'白奶\')",',
      '  [(["华东", "华南", "华北"][i % 3], "报表客户%05d" % i, i % 50 + 1, i * 10.0, i * 10.0) for i in range(a["n"])])',
      'c.commit()', 'print("[]")'].join('\n'),
    { db: path.join(dataDir, 'customers.db'), n: CUSTOMERS },
  );
  const outDir = path.join(root, 'exports');
  mkdirSync(outDir, { recursive: true });
  const target = path.join(outDir, 'weekly.xlsx');
  const exportReport = () => invoke('report_export_weekly', { period: '2024-12', outPath: target, config: null, pluginId: '' });

  const first = await exportReport();
  assert.equal(first.ok, true, JSON.stringify(first));
  const complete = readWorkbook(target);
  assert.equal(complete.error, undefined);
  const oldBytes = readFileSync(target);

  // The export writes a hidden file beside the target first: killed as it appears and
  // while the workbook is being written.
  const temps = () => readdirSync(outDir).filter((f) => f.startsWith('.weekly.xlsx.'));
  for (const delay of [0, 300, 1000]) {
    const before = new Set(temps());
    const running = exportReport().catch((e) => e);
    const deadline = Date.now() + 60000;
    while (!temps().some((f) => !before.has(f))) {
      assert.ok(Date.now() < deadline, 'the export never began writing');
      await sleep(1);
    }
    await sleep(delay);
    await killAndRestart();
    await running;

    const now = readFileSync(target);
    if (!now.equals(oldBytes)) {
      const book = readWorkbook(target);
      assert.equal(book.error, undefined, `the report is damaged: ${book.error}`);
      assert.equal(book.rows, complete.rows);
    }
    assertDatabaseSound();
  }
  const again = await exportReport();
  assert.equal(again.ok, true, JSON.stringify(again));
  assert.equal(readWorkbook(target).rows, complete.rows);
  // The next export of the report cleared what the killed ones left beside it.
  assertNoLeftoverTemps(outDir);
  await crawlCompletes(['2025-11'], ACCOUNTS);
});

test('a plugin update killed part-way is mended at the next start', async () => {
  const plugins = path.join(dataDir, 'table-plugins');
  const folder = path.join(plugins, 'region-summary');
  const first = await invoke('plugin_download_market', { id: 'region-summary', ver: '1.0.0' });
  assert.equal(first.ok, true, JSON.stringify(first));
  const versionOnDisk = () => JSON.parse(readFileSync(path.join(folder, 'manifest.json'), 'utf8')).version;
  assert.equal(versionOnDisk(), '1.0.0');

  // The next version carries many small assets, so unpacking and copying take a while.
  const zip = python(
    ['import base64, io, json, sys, zipfile', 'a = json.load(sys.stdin)', 'buf = io.BytesIO()',
      'with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:',
      '    z.writestr("manifest.json", json.dumps({"id": "region-summary", "name": "区域汇总", "version": "9.0.0", "source": "weekly"}))',
      '    z.writestr("config.json", json.dumps(a["config"]))',
      '    for i in range(a["n"]): z.writestr("assets/%d/%d" % (i % 100, i), "")',
      'print(json.dumps(base64.b64encode(buf.getvalue()).decode()))'].join('\n'),
    {
      n: 40000,
      config: { steps: [{ type: 'output', sheet: '结果', columns: ['customer'] }] },
    },
  );
  const leftovers = () => readdirSync(plugins).filter((f) => /^\.(old|dl|install-tmp)-/.test(f));
  // Killed while the package is unpacked, and while the new files replace the old folder.
  const rounds = [
    ['unpacking', () => leftovers().some((f) => f.startsWith('.install-tmp-')) && !leftovers().some((f) => f.startsWith('.old-'))],
    ['copying', () => leftovers().some((f) => f.startsWith('.old-')) && !existsSync(path.join(folder, 'manifest.json'))],
  ];
  for (const [stage, reached] of rounds) {
    // A fresh connection: the fake closes idle ones, and a large body must not meet a closed one.
    const status = await new Promise((resolve, reject) => {
      const body = JSON.stringify({ path: '/plugin/download', bodyBase64: zip, contentType: 'application/zip' });
      const req = http.request(`${fakes.url}/__fake/server/script`, {
        method: 'POST', agent: false, headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) },
      }, (res) => {
        res.resume();
        res.on('end', () => resolve(res.statusCode));
      });
      req.on('error', reject);
      req.end(body);
    });
    assert.equal(status, 200);
    let answered = false;
    const running = invoke('plugin_download_market', { id: 'region-summary', ver: null })
      .then((r) => { answered = r; })
      .catch((e) => e);
    const deadline = Date.now() + 120000;
    while (!reached()) {
      assert.ok(!answered, `the update ended before it was ${stage}: ${JSON.stringify(answered)}`);
      assert.ok(Date.now() < deadline, `the update was never seen ${stage}`);
      await sleep(1);
    }
    await killAndRestart();
    await running;

    assert.deepEqual(leftovers(), [], `left behind after a kill while ${stage}`);
    assert.equal(versionOnDisk(), '1.0.0', `the previous version is back after a kill while ${stage}`);
    const listed = await invoke('plugin_list');
    assert.deepEqual(listed.list.map((p) => [p.id, p.version]), [['region-summary', '1.0.0']]);
  }
  const again = await invoke('plugin_download_market', { id: 'region-summary', ver: null });
  assert.equal(again.ok, true, JSON.stringify(again));
  assert.equal(versionOnDisk(), '1.1.0');
  assertDatabaseSound();
});
