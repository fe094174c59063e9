// Browser test harness: the real program (`quorin --serve`) against the fake program
// server (`quorin-fakes`), driven in Debian's Chromium through playwright-core.
//
// It builds nothing: ctest runs it after the build and passes QUORIN_BIN,
// QUORIN_FAKES_BIN, QUORIN_SOURCE_DIR, NODE_PATH and CHROMIUM.
//
//   import { startStack } from './harness.mjs';
//   const stack = await startStack();          // fakes + program + browser, temp data folder
//   const page = await stack.openPage();       // fresh browser context on http://127.0.0.1:PORT/?mv_token=…#/
//   await stack.invoke('auth_get_server', {}); // a command over the same door, from node
//   await stack.restartProgram();              // same data folder, new program process
//   await stack.screenshot(page, 'name');      // tests/page/artifacts/name.png
//   await stack.cjkRendered(page);             // true when Chinese is drawn with real glyphs
//   stack.sql('INSERT …', [params]);           // one statement on the program's database file
//   stack.downloads                            // where the program saves without a window
//   await stack.stop();                        // always, e.g. in after()
//
// startStack({ fakes: false }) skips the fake server; { trial: true } starts it with the
// trial's data; { programEnv } adds environment
// variables for the program. The fakes serve the program's server and the brand portal
// on one address, and the program is pointed at both. The program's scheduler stays off
// (QUORIN_SCHEDULER=off) unless programEnv sets QUORIN_SCHEDULER, so no crawl of its own
// joins a test that runs past 20 seconds. Everything listens on 127.0.0.1 only.
import { spawn, spawnSync } from 'node:child_process';
import http from 'node:http';
import { createRequire } from 'node:module';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { once } from 'node:events';
import net from 'node:net';

const require = createRequire(import.meta.url);

function need(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run the page tests through ctest)`);
  return v;
}

export const sourceDir = () => need('QUORIN_SOURCE_DIR');
// ctest names a folder in the build tree; a run by hand keeps them beside the tests.
export const artifactsDir = () => process.env.QUORIN_ARTIFACTS_DIR || path.join(sourceDir(), 'tests', 'page', 'artifacts');

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A child whose standard error is kept for the failure report.
function startChild(bin, args, env) {
  const child = spawn(bin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.log = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => {
    child.log += d;
    if (child.log.length > 200000) child.log = child.log.slice(-100000);
  });
  child.exited = once(child, 'exit');
  return child;
}

async function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  if ((await exitCodeOf(child, 3000)) === 'still running') {
    child.kill('SIGKILL');
    await child.exited;
  }
}

// A started child's exit code once it ends, or 'still running' after `limit` ms (by
// default a hang guard: a sanitized program on a busy machine can take long to end). The
// guard's timer is cleared either way, or it would hold the test file open that long.
export async function exitCodeOf(child, limit = 300000) {
  let guard;
  const hang = new Promise((r) => {
    guard = setTimeout(() => r(['still running']), limit);
  });
  try {
    const [code] = await Promise.race([child.exited, hang]);
    return code;
  } finally {
    clearTimeout(guard);
  }
}

// Whether `check()` holds, waiting for it up to `limit` ms (a hang guard).
export async function holds(check, limit = 300000) {
  const until = Date.now() + limit;
  while (!check() && Date.now() < until) await sleep(50);
  return check();
}

// Whether the file exists, waiting for it up to `limit` ms (a hang guard).
export async function fileAppears(file, limit = 300000) {
  return holds(() => existsSync(file), limit);
}

// quorin-fakes --port 0: its first line on standard output names its address. `args`
// adds flags (['--trial'] for the trial's dozen customers).
export async function startFakes(args = []) {
  const child = startChild(need('QUORIN_FAKES_BIN'), ['--port', '0', ...args], process.env);
  child.stdout.setEncoding('utf8');
  let out = '';
  const url = await new Promise((resolve, reject) => {
    // Hang guards only (a child that ends says so at once): a sanitized build on a busy
    // machine can take many seconds to start.
    const timer = setTimeout(() => reject(new Error(`quorin-fakes did not start:\n${child.log}`)), 300000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^listening on (http:\/\/127\.0\.0\.1:\d+)\s*$/m.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`quorin-fakes exited (${code}):\n${child.log}`));
    });
  });
  child.stdout.resume();
  return { child, url, stop: () => stopChild(child) };
}

// A port on 127.0.0.1 that nothing listened on a moment ago.
export async function freeLoopbackPort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

// quorin --serve --port 0; the program writes its port to QUORIN_PORT_FILE. Its LAN sync
// server gets a free port of its own (QUORIN_LAN_PORT), so parallel tests never meet on 9101.
export async function startProgram({ appData, serverUrl, portalUrl, token, env = {} }) {
  const portFile = path.join(appData, `port-${process.pid}-${Date.now()}.txt`);
  const childEnv = {
    ...process.env,
    QUORIN_LAN_PORT: String(await freeLoopbackPort()),
    APPDATA: appData,
    LOCALAPPDATA: appData,
    QUORIN_IPC_TOKEN: token,
    QUORIN_PORT_FILE: portFile,
    QUORIN_SCHEDULER: 'off',
    ...(serverUrl ? { QUORIN_SERVER_URL: serverUrl, QUORIN_PORTAL_URL: serverUrl } : {}),
    ...(portalUrl ? { QUORIN_PORTAL_URL: portalUrl } : {}),
    ...env,
  };
  const child = startChild(need('QUORIN_BIN'), ['--serve', '--port', '0'], childEnv);
  const deadline = Date.now() + 300000;
  let port = 0;
  while (!port) {
    if (child.exitCode !== null) throw new Error(`quorin exited (${child.exitCode}):\n${child.log}`);
    if (Date.now() > deadline) {
      await stopChild(child);
      throw new Error(`quorin wrote no port file:\n${child.log}`);
    }
    try {
      const n = Number(readFileSync(portFile, 'utf8').trim());
      if (Number.isInteger(n) && n > 0) port = n;
    } catch (_) {
      /* not written yet */
    }
    if (!port) await sleep(50);
  }
  rmSync(portFile, { force: true });
  const origin = `http://127.0.0.1:${port}`;
  return {
    child,
    port,
    lanPort: Number(childEnv.QUORIN_LAN_PORT),
    origin,
    pageUrl: `${origin}/?mv_token=${token}#/`,
    stop: () => stopChild(child),
  };
}

// `env` adds to the browser process's environment (a desktop's locale, for instance).
export async function launchChromium({ env } = {}) {
  const { chromium } = require('playwright-core');
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    ...(env ? { env: { ...process.env, ...env } } : {}),
  });
}

// Lets a test hand the page a server-sent frame exactly as the program's event stream
// would, for events that no command can make the back end send yet.
function eventTapScript() {
  const Real = window.EventSource;
  if (!Real) return;
  const sources = [];
  window.EventSource = class extends Real {
    constructor(...args) {
      super(...args);
      sources.push(this);
    }
  };
  window.__injectServerEvent = (event, payload) => {
    const data = JSON.stringify({ event, payload });
    for (const s of sources) s.dispatchEvent(new MessageEvent('message', { data }));
    return sources.length;
  };
}

export async function startStack({ fakes = true, portal = false, trial = false, programEnv = {}, token = 'page-test-token-0123456789abcdef' } = {}) {
  const root = mkdtempSync(path.join(tmpdir(), 'quorin-page-'));
  const appData = path.join(root, 'appdata');
  mkdirSync(appData, { recursive: true, mode: 0o700 });
  // Saves without a window land in the Downloads folder: a test's own, never the runner's.
  const downloads = path.join(root, 'downloads');
  programEnv = { XDG_DOWNLOAD_DIR: downloads, ...programEnv };
  const stack = { root, appData, downloads, token, fakes: null, program: null, browser: null, contexts: [] };
  let portalUrl;
  try {
    if (fakes) stack.fakes = await startFakes(trial ? ['--trial'] : []);
    portalUrl = portal ? stack.fakes?.url : undefined;
    stack.program = await startProgram({ appData, serverUrl: stack.fakes?.url, portalUrl, token, env: programEnv });
    stack.browser = await launchChromium();
  } catch (e) {
    await stopStack(stack);
    throw e;
  }

  stack.openPage = async ({ tapEvents = false, viewport = { width: 1440, height: 900 } } = {}) => {
    const context = await stack.browser.newContext({ viewport, locale: 'zh-CN' });
    stack.contexts.push(context);
    if (tapEvents) await context.addInitScript(eventTapScript);
    const page = await context.newPage();
    page.consoleErrors = [];
    page.on('console', (m) => {
      if (m.type() === 'error') page.consoleErrors.push(m.text());
    });
    page.on('pageerror', (e) => page.consoleErrors.push(String(e)));
    await page.goto(stack.program.pageUrl);
    return page;
  };

  // One command over the program's door, as the page would send it.
  stack.invoke = (cmd, args = {}) => invokeDoor(stack.program.origin, token, cmd, args);

  stack.restartProgram = async () => {
    await stack.program.stop();
    stack.program = await startProgram({ appData, serverUrl: stack.fakes?.url, portalUrl, token, env: programEnv });
  };

  stack.screenshot = async (page, name) => {
    mkdirSync(artifactsDir(), { recursive: true });
    const file = path.join(artifactsDir(), `${name}.png`);
    await page.screenshot({ path: file });
    return file;
  };

  // Whether the page's font stack draws Chinese with real glyphs: a missing glyph is
  // drawn as the same box as an unassigned code point, so the two pictures would match.
  stack.cjkRendered = (page, sample = '客户数据') =>
    page.evaluate((text) => {
      const font = getComputedStyle(document.body).fontFamily;
      const draw = (t) => {
        const c = document.createElement('canvas');
        c.width = 200;
        c.height = 50;
        const g = c.getContext('2d');
        g.font = `32px ${font}`;
        g.fillText(t, 4, 38);
        return { px: Array.from(g.getImageData(0, 0, 200, 50).data), width: g.measureText(t).width };
      };
      const boxes = draw('\u{10FFFD}'.repeat(Array.from(text).length));
      const real = draw(text);
      const inked = real.px.some((v, i) => i % 4 === 3 && v > 0);
      const same = real.px.every((v, i) => v === boxes.px[i]);
      return inked && !same;
    }, sample);

  // One statement on the program's own database file; answers the rows it read.
  stack.sql = (statement, params = []) => sqlOn(path.join(appData, 'morvanta', 'customers.db'), statement, params);

  // The children's standard error, for a failing test's message.
  stack.logs = () =>
    `--- quorin ---\n${stack.program?.child.log ?? ''}\n--- quorin-fakes ---\n${stack.fakes?.child.log ?? ''}`;

  stack.stop = () => stopStack(stack);
  return stack;
}

// Whether a request is the page's call of one command over the door.
export function sendsCommand(request, cmd) {
  if (!request.url().endsWith('/__mv/invoke')) return false;
  try {
    return JSON.parse(request.postData() || '{}').cmd === cmd;
  } catch (_) {
    return false;
  }
}

// One request on a connection of its own, answered as fetch answers (status, text(),
// json()). The tests read the fakes and the program between synchronous database calls
// (`stack.sql`), which block the event loop for seconds on a busy machine: a kept-alive
// socket that the server closes meanwhile would fail the next request for nothing.
export function fetchOnce(url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const sent = body === undefined ? undefined : Buffer.from(body);
    const all = sent ? { 'Content-Length': sent.length, ...headers } : headers;
    const req = http.request(url, { method, agent: false, headers: all }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        resolve({ status: res.statusCode, ok: res.statusCode >= 200 && res.statusCode < 300, headers: res.headers, text: async () => text, json: async () => JSON.parse(text) });
      });
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(sent);
  });
}

// One command over the door of the program at `origin`. A connection of its own for each
// call, as fetchOnce. A call the program never answers (it was stopped) rejects.
export function invokeDoor(origin, token, cmd, args = {}) {
  return new Promise((resolve, reject) => {
    const body = JSON.stringify({ cmd, args });
    const req = http.request(
      `${origin}/__mv/invoke`,
      { method: 'POST', agent: false, headers: { 'Content-Type': 'application/json', 'X-MV-Token': token, 'Content-Length': Buffer.byteLength(body) } },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d) => (text += d));
        res.on('end', () => {
          try {
            const reply = JSON.parse(text);
            if ('e' in reply) reject(new Error(reply.e));
            else resolve(reply.r);
          } catch (e) {
            reject(new Error(`${res.statusCode}: ${text}`));
          }
        });
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

// One statement on a database file, through Debian's python3 and its sqlite3 module, for
// rows no command can write (sales rows); answers the rows it read.
export function sqlOn(dbPath, statement, params = []) {
  const script = [
    'import json, sqlite3, sys',
    'a = json.load(sys.stdin)',
    'c = sqlite3.connect(a["db"], timeout=10)',
    'rows = c.execute(a["sql"], a["params"]).fetchall()',
    'c.commit()',
    'print(json.dumps(rows, ensure_ascii=False))',
  ].join('\n');
  const r = spawnSync('/usr/bin/python3', ['-c', script], {
    input: JSON.stringify({ db: dbPath, sql: statement, params }),
    encoding: 'utf8',
  });
  if (r.status !== 0) throw new Error(`sql failed: ${r.stderr}`);
  return JSON.parse(r.stdout);
}

// Zeroes one leaf page in the middle of `table` in a closed database file, as a damaged
// disk would: the table's pages are found through SQLite's dbstat table. Reading the table
// through that page then fails ("database disk image is malformed"); the rows on the other
// pages still read. A table of fewer than `minLeaves` leaves is refused; one of a single
// page (a table of one row) loses that page. Answers the page's number and the table's
// count of leaf pages.
export function damageLeafPage(dbPath, table, { minLeaves = 3 } = {}) {
  const script = [
    'import json, sqlite3, sys',
    'a = json.load(sys.stdin)',
    'c = sqlite3.connect(a["db"])',
    'pages = [r[0] for r in c.execute("SELECT pageno FROM dbstat WHERE name = ? AND pagetype = \'leaf\' ORDER BY pageno", (a["table"],))]',
    'size = c.execute("PRAGMA page_size").fetchone()[0]',
    'c.close()',
    'if len(pages) < a["min"]: sys.exit("too few leaf pages to damage one in the middle: %d" % len(pages))',
    'page = pages[len(pages) // 2]',
    'with open(a["db"], "r+b") as f:',
    '    f.seek((page - 1) * size)',
    '    f.write(bytes(size))',
    'print(json.dumps({"page": page, "leaves": len(pages)}))',
  ].join('\n');
  const r = spawnSync('/usr/bin/python3', ['-c', script], { input: JSON.stringify({ db: dbPath, table, min: minLeaves }), encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`damaging ${table} failed: ${r.stderr}`);
  return JSON.parse(r.stdout);
}

async function stopStack(stack) {
  for (const c of stack.contexts.splice(0)) await c.close().catch(() => {});
  if (stack.browser) await stack.browser.close().catch(() => {});
  if (stack.program) await stack.program.stop();
  if (stack.fakes) await stack.fakes.stop();
  rmSync(stack.root, { recursive: true, force: true });
}

// Adds an account to the fake program server (quorin-fakes).
export async function addServerAccount(stack, account, password, nickname) {
  const res = await fetchOnce(`${stack.fakes.url}/__fake/server/accounts`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(nickname ? { account, password, nickname } : { account, password }),
  });
  if (res.status !== 200) throw new Error(`adding ${account} failed: ${res.status}`);
}

// The master workbook's columns, and one line of it from its figures (revenue net of tax;
// weight, tax and the with-gift quantity follow), for tests that write a store.
export const MASTER_HEADER = ['期间', '区域', '客户', '物料编码', '物料描述', '产品系列', '不含赠数量(EA)', '赠品数量(EA)', '净重(KG)', '含税收入', '税额', '不含税收入', '含赠数量(EA)'];
export const masterLine = (period, region, customer, material, series, qty, gift, net) => [period, region, customer, `M-${material}`, material, series, qty, gift, qty * 2, net * 1.13, net * 0.13, net, qty + gift];

// Registers the dealers (db_add payloads) as the credentials view would; a refusal ends the
// test's set-up with its reply.
export async function addDealers(stack, dealers) {
  for (const payload of dealers) {
    const added = await stack.invoke('db_add', { payload });
    if (!added.ok) throw new Error(`adding ${payload.name} failed: ${JSON.stringify(added)}`);
  }
}

// Registers every dealer of the trial's portal (name, account, password, region) as the
// credentials view would; answers the portal's account list.
export async function addTrialDealers(stack) {
  const accounts = await (await fetchOnce(`${stack.fakes.url}/__fake/portal/accounts`)).json();
  await addDealers(stack, accounts.map((a) => ({ name: a.name, account: a.account, credential: a.password, district: a.region })));
  return accounts;
}

// Signs in through the sign-in view (not remembered) and waits for the frame.
export async function signIn(page, account, password) {
  const form = page.locator('form[data-form="login"]');
  await form.locator('input[name="account"]').fill(account);
  await form.locator('input[name="password"]').fill(password);
  await form.locator('input[name="remember"]').setChecked(false);
  await form.getByRole('button', { name: /登\s?录/ }).click();
  await page.waitForFunction(() => window.location.hash === '#/customers');
  await page.locator('.sidebar').waitFor();
}

// A new page of the stack, signed in as `account` (see signIn).
export async function openSignedIn(stack, account, password, options) {
  const page = await stack.openPage(options);
  await signIn(page, account, password);
  return page;
}

// Moves the page to a route and waits until the router is there.
export async function goTo(page, route) {
  await page.evaluate((p) => {
    window.location.hash = '#' + p;
  }, route);
  await page.waitForFunction((p) => window.location.hash === '#' + p, route);
}

// The local month `n` months before this one: its label ("2026-03") and its number.
export function monthsBack(n) {
  const d = new Date();
  d.setDate(1);
  d.setMonth(d.getMonth() - n);
  return { label: `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}`, month: d.getMonth() + 1 };
}

// 客户数据's all-months pull as a user starts it (月份 → 全部 → 确认拉取); answers the result
// box once it shows.
export async function pullAllMonths(page, wait) {
  await goTo(page, '/customers');
  await page.locator('.cust-row').first().waitFor();
  await page.locator('.ms-button', { hasText: '月份' }).click();
  await page.locator('.ms-option', { hasText: '全部' }).click();
  const ask = page.getByRole('alertdialog', { name: '拉取所有月份数据？' });
  await ask.getByRole('button', { name: '确认拉取' }).click();
  const result = page.locator('.cv-result');
  await result.waitFor({ timeout: wait });
  return result;
}

// Answers every confirm and alert of the page, keeping their texts in `seen`; a confirm
// is accepted while `accept` is true.
export function recordDialogs(page) {
  const record = { seen: [], accept: true };
  page.on('dialog', async (d) => {
    record.seen.push(d.message());
    if (d.type() === 'confirm' && !record.accept) await d.dismiss();
    else await d.accept();
  });
  record.waitFor = async (text, timeout = 120000) => {
    const end = Date.now() + timeout;
    while (!record.seen.includes(text)) {
      if (Date.now() > end) throw new Error(`no dialog "${text}"; seen: ${JSON.stringify(record.seen)}`);
      await new Promise((r) => setTimeout(r, 25));
    }
  };
  return record;
}

// Stores sales rows as a crawl would, in the `sales` table the views read, replacing what
// it held: `header` names each row's cells with the workbook's column titles (columns it
// does not know, such as "含赠数量(EA)", are left out).
const SALES_COLUMNS = {
  期间: 'period', 区域: 'region', 客户: 'customer', 物料编码: 'materialCode', 物料描述: 'materialName', 产品系列: 'productSeries',
  '不含赠数量(EA)': 'qtyEA', '赠品数量(EA)': 'qtyGiftEA', '净重(KG)': 'qtyNetWeight', 含税收入: 'taxableRevenue', 税额: 'tax', 不含税收入: 'netRevenue',
};
export async function writeSalesMaster(stack, header, rows) {
  const picked = header.map((h, i) => [SALES_COLUMNS[h], i]).filter(([c]) => c);
  const script = [
    'import json, sqlite3, sys',
    'a = json.load(sys.stdin)',
    'c = sqlite3.connect(a["db"], timeout=10)',
    'c.execute("DELETE FROM sales")',
    'c.executemany(a["sql"], a["rows"])',
    'c.commit()',
  ].join('\n');
  const sql = `INSERT INTO sales (${picked.map(([c]) => c).join(', ')}) VALUES (${picked.map(() => '?').join(', ')})`;
  const values = rows.map((r) => picked.map(([, i]) => (r[i] === undefined ? null : r[i])));
  const r = spawnSync('/usr/bin/python3', ['-c', script], {
    input: JSON.stringify({ db: path.join(stack.appData, 'morvanta', 'customers.db'), sql, rows: values }),
    encoding: 'utf8',
  });
  if (r.status !== 0) throw new Error(`storing sales rows failed: ${r.stderr}`);
}

// Answers the desktop commands a headless program cannot (dialogs, clipboard) and
// records what the page sent.
export async function stubDesktop(page) {
  const sent = [];
  await page.route('**/__mv/invoke', async (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    if (['app_save_text_file', 'app_save_image_file', 'app_copy_text', 'app_copy_image'].includes(body.cmd)) {
      sent.push(body);
      const r = body.cmd === 'app_save_image_file' ? { ok: true, data: { path: '/home/u/Downloads/x.png' } } : { ok: true };
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ r }) });
    }
    return route.continue();
  });
  return sent;
}

// A request a test holds back: the route handler calls arrive() and waits on `opened`; the
// test waits on `reached` (the first request is there), checks what the page shows
// meanwhile, then open()s the gate.
export function gate() {
  let arrive, open;
  const reached = new Promise((resolve) => {
    arrive = resolve;
  });
  const opened = new Promise((resolve) => {
    open = resolve;
  });
  return { reached, arrive, opened, open };
}
