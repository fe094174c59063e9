// Benchmark: what a user waits for when a view opens on a store as a year of crawling leaves
// it. A store of 300 (or --dealers 1500, 6000, …) dealers x 36 months x 120 sales lines and
// 120 invoice rows a month read, with the fetch log a crawl writes (a row per dealer, month,
// kind and account; months read without lines, failed, corrected), accounts, the product-
// series dictionary, regions and region rules, plans and task groups, is made once in a data
// folder of its own (bench_page_store). Each of 客户数据, 客户数据 with a material chosen and
// the whole year shown, 客户详情, 达成情况, 透视分析 (as it opens, and with 客户 + 物料 as its
// rows) and 计划值维护 is opened in the real page, first in headless Chromium against
// `quorin --serve`, then in the program's own window (WebKitGTK) under a virtual display
// (bench_page_window), each opening followed by its floor: the commands the page asked
// meanwhile, asked of SQLite alone on the same file.
//
// Measured, from the click on the entry to the figures standing in the page (open_view.js):
// the wall time, the page's main-thread CPU time over it (the thread's schedstat sampled
// every 2 ms; the web process's CPU over the whole step, settling included, is printed too), the longest main-thread task (Chromium: its long tasks; WebKit: the longest
// stall of a 5 ms timer in the page) with its CPU time, and the web process's peak memory
// (Chromium's renderer, the window's WebKitWebProcess: VmHWM, reset before each opening; in
// Chromium after the page's garbage is collected, while the window's WebKit collects none on
// request, so what earlier openings left uncollected counts in its peak).
// Goals: every view's figures within 1 s of the click at 300 and 1,500 dealers and within
// 2 s above that (6,000); no main-thread task over 200 ms; the web process under 300 MB at
// up to 1,500 dealers, under 500 MB above. The time is the median of the rounds, the task
// and the memory the worst. On a machine whose load is above its cores a wall time says
// more about the machine than the page: the goals on time are then judged on main-thread
// CPU time, and the output says so.
//
//   node bench/page/views.mjs [--dealers 300|1500|6000] [--rounds N] [--only chromium|webkit]
//   (after building quorin, quorin-fakes, bench_page_store and bench_page_window)
import path from 'node:path';
import os from 'node:os';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { Worker } from 'node:worker_threads';
import { createInterface } from 'node:readline';

const usage = 'usage: node bench/page/views.mjs [--dealers 300|1500|6000] [--rounds N] [--only chromium|webkit]';
let dealers = 300;
let rounds = 3;
let engines = ['chromium', 'webkit'];
for (let i = 2; i < process.argv.length; i += 2) {
  const [flag, value] = [process.argv[i], Number(process.argv[i + 1])];
  if (flag === '--dealers' && Number.isInteger(value) && value >= 10) dealers = value;
  else if (flag === '--rounds' && Number.isInteger(value) && value >= 1) rounds = value;
  else if (flag === '--only' && ['chromium', 'webkit'].includes(process.argv[i + 1])) engines = [process.argv[i + 1]];
  else {
    console.error(`unknown argument: ${process.argv.slice(i, i + 2).join(' ')}\n${usage}`);
    process.exit(2);
  }
}
process.argv.splice(2); // the shared page set-up takes none
const { root, median } = await import('./env.mjs');
const { Verdict } = await import('./verdict.mjs');
const { startFakes, startProgram, launchChromium, addServerAccount, signIn, sqlOn, freeLoopbackPort, holds } = await import('../../tests/page/harness.mjs');

const STORE_BIN = process.env.QUORIN_BENCH_STORE || path.join(root, 'build/bench/page/bench_page_store');
const WINDOW_BIN = process.env.QUORIN_BENCH_WINDOW || path.join(root, 'build/bench/page/bench_page_window');
const SCRIPT = readFileSync(path.join(root, 'bench/page/open_view.js'), 'utf8');
const large = dealers > 1500;
const GOAL = large ? { shown: 2000, task: 200, mb: 500 } : { shown: 1000, task: 200, mb: 300 };
const CORES = os.cpus().length;
const ACCOUNT = ['13700000077', 'bench-secret-77'];
const verdict = new Verdict();

// ---- the views, as steps of open_view.js ----
const nav = (text) => ({ selector: '.sidebar .nav-item', text });
const FAILED = ['.cv-error', '.error-box', '.dv-load-error'];
const step = (click, shown) => ({ click, failed: FAILED, ...shown });
const customersShown = { all: [['.cust-row'], ['.cv-figure b', 3], ['.donut-legend .legend-name']], none: ['.waiting-overlay'], rows: '.cust-row', sample: '.cust-row' };
const reachShown = { all: [['.reach-table td.rate']], none: ['.analytics-loading'], rows: '.reach-table tbody tr', sample: '.reach-table tbody tr' };
const pivotShown = { all: [['.pv-table tbody tr']], none: ['.dv-loading'], rows: '.pv-table tbody tr', sample: '.pv-table tbody tr' };
const pivotWith = (labels) => ({ ...pivotShown, texts: labels.map((t) => ['.pv-table thead th', t]) });
const toSettings = step(nav('设置'), { all: [['.topbar-title']], settleMs: 500 });
const VIEWS = [
  { name: '客户数据', before: [toSettings], open: step(nav('客户数据'), customersShown) },
  {
    name: '客户详情',
    before: [toSettings, step(nav('客户数据'), customersShown)],
    open: step({ selector: '.cust-row' }, { all: [['.dv-figures'], ['.dv-figure b'], ['.dv-mname']], none: ['.dv-loading'], rows: '.dv-mname', sample: '.dv-figures' }),
  },
  { name: '达成情况', before: [toSettings], open: step(nav('数据分析'), reachShown) },
  {
    name: '计划值维护',
    before: [toSettings, step(nav('数据分析'), reachShown)],
    open: step({ selector: '.analytics-tabs button', text: '计划值维护' }, { all: [['.plan-dealers tbody tr']], none: ['.plan-loading'], rows: '.plan-dealers tbody tr', sample: '.plan-dealers tbody tr' }),
  },
  { name: '透视分析', before: [toSettings], open: step(nav('透视分析'), pivotShown) },
  {
    name: '透视分析 客户+物料',
    before: [
      toSettings,
      step(nav('透视分析'), pivotShown),
      step({ selector: '.pv-chip', text: '客户' }, pivotWith(['区域', '客户'])),
      step({ selector: '.pv-chip', text: '区域' }, { ...pivotWith(['客户']), notTexts: [['.pv-table thead th', '区域']] }),
    ],
    open: step({ selector: '.pv-chip', text: '物料' }, { ...pivotWith(['客户', '物料']), contains: [['.pv-table tbody .pv-key', '纯牛奶250ml']], sample: '.pv-table tbody tr.pv-level-1' }),
  },
];

const load1 = () => Number(readFileSync('/proc/loadavg', 'utf8').split(' ')[0]);
const status = (pid, key) => Number((new RegExp(`^${key}:\\s+(\\d+)`, 'm').exec(readFileSync(`/proc/${pid}/status`, 'utf8')) || [])[1]);
const run = (bin, args, opts = {}) => spawnSync(bin, args, { encoding: 'utf8', maxBuffer: 1 << 28, ...opts });

// ---- the store and its floor ----
const made = run(STORE_BIN, ['--dealers', String(dealers)], { stdio: ['ignore', 'pipe', 'inherit'] });
if (made.status !== 0) {
  console.error(`FAILED: bench_page_store --dealers ${dealers} (${made.error ? made.error.message : made.signal || made.status})`);
  process.exit(1);
}
const store = JSON.parse(made.stdout.trim().split('\n').pop());
console.log(`${dealers} dealers x 36 months x 120 sales lines and 120 invoice rows a month read, with a year of crawling's fetch log, up to ${store.latest}: ${store.db}`);

// 客户数据 with a material chosen and then the whole year shown (its one month unticked): the
// view asks that material's sums of twelve months and the months they are compared with.
// Opened last in each round: the window's WebKit collects no garbage on request, and what
// this opening leaves would count in the peaks of the views opened after it.
{
  const filterList = (n) => ({ selector: `.sales-filter > .ms:nth-child(${n}) > .ms-button` });
  const MATERIAL = '纯牛奶250ml*24-0';
  const monthShown = `${Number(store.latest.slice(5))}月`;
  const withMaterial = { ...customersShown, none: [...customersShown.none, '.cv-empty'] };
  VIEWS.push({
    name: '客户数据 物料+全年',
    before: [
      toSettings,
      step(nav('客户数据'), customersShown),
      step(filterList(7), { all: [['.ms-panel .ms-option']], texts: [['.ms-panel .ms-option', MATERIAL]], settleMs: 200 }),
      step({ selector: '.ms-panel .ms-option', text: MATERIAL }, { ...withMaterial, texts: [['.sales-tag', '物料·1项']] }),
      step(filterList(4), { texts: [['.ms-panel .ms-option', monthShown]], settleMs: 200 }),
    ],
    // the month's tag goes in the same render that sets the figures aside until the year's stand
    open: step({ selector: '.ms-panel .ms-option', text: monthShown }, { ...withMaterial, notTexts: [['.sales-tag', monthShown]] }),
  });
}

// One floor process for the run: a line of asks in, a line of figures out.
const floorChild = spawn(STORE_BIN, ['--floor', store.db], { stdio: ['pipe', 'pipe', 'inherit'] });
const floorLines = createInterface({ input: floorChild.stdout })[Symbol.asyncIterator]();
async function floor(asks) {
  floorChild.stdin.write(JSON.stringify(asks) + '\n');
  const { value, done } = await floorLines.next();
  if (done) throw new Error('the floor process ended');
  return JSON.parse(value);
}

// ---- the renderer's main-thread CPU, sampled off node's own thread ----
const SAMPLER = `
const { workerData, parentPort } = require('node:worker_threads');
const fs = require('node:fs');
const out = new Float64Array(workerData.samples);
const ctl = new Int32Array(workerData.ctl);
let n = 0;
const take = () => {
  try {
    const ns = Number(fs.readFileSync(workerData.file, 'utf8').split(' ')[0]);
    if (2 * n + 1 < out.length) { out[2 * n] = performance.timeOrigin + performance.now(); out[2 * n + 1] = ns; n++; }
  } catch (_) { /* the process ended */ }
};
while (Atomics.load(ctl, 0) === 0) { take(); Atomics.wait(ctl, 1, 0, 2); }
take();
parentPort.postMessage(n);
`;
function startSampler(pid) {
  const samples = new SharedArrayBuffer(8 * 2 * 400000);
  const ctl = new SharedArrayBuffer(8);
  const worker = new Worker(SAMPLER, { eval: true, workerData: { file: `/proc/${pid}/task/${pid}/schedstat`, samples, ctl } });
  const count = new Promise((r) => worker.once('message', r));
  return async () => {
    Atomics.store(new Int32Array(ctl), 0, 1);
    const n = await count;
    await worker.terminate();
    const s = new Float64Array(samples);
    const at = (t) => {
      if (!n) return 0;
      if (t <= s[0]) return s[1];
      if (t >= s[2 * (n - 1)]) return s[2 * (n - 1) + 1];
      let lo = 0, hi = n - 1;
      while (hi - lo > 1) {
        const mid = (lo + hi) >> 1;
        if (s[2 * mid] <= t) lo = mid;
        else hi = mid;
      }
      const f = (t - s[2 * lo]) / Math.max(1e-9, s[2 * hi] - s[2 * lo]);
      return s[2 * lo + 1] + f * (s[2 * hi + 1] - s[2 * lo + 1]);
    };
    const cpu = (a, b) => (at(b) - at(a)) / 1e6;
    cpu.samples = n;
    return cpu;
  };
}

// The renderers this run started (playwright launches the browser as a child of ours).
function ourRenderers() {
  const parents = new Map();
  for (const e of readdirSync('/proc')) {
    if (!/^\d+$/.test(e)) continue;
    try {
      const stat = readFileSync(`/proc/${e}/stat`, 'utf8');
      parents.set(Number(e), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch (_) { /* ended meanwhile */ }
  }
  const ours = (pid) => {
    for (let p = pid; p > 1; p = parents.get(p) ?? 0) if (p === process.pid) return true;
    return false;
  };
  return [...parents.keys()].filter((pid) => {
    try {
      return ours(pid) && readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=renderer');
    } catch (_) {
      return false;
    }
  });
}
// The whole process's CPU time in ms (every thread: Chromium parses large replies off the
// main thread), in the kernel's ticks.
const TICK_MS = 1000 / Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout.trim() || 100);
const processCpuMs = (pid) => {
  const rest = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ').pop().split(' ');
  return (Number(rest[11]) + Number(rest[12])) * TICK_MS;
};
const mainThreadNs = (pid) => {
  try {
    return Number(readFileSync(`/proc/${pid}/task/${pid}/schedstat`, 'utf8').split(' ')[0]);
  } catch (_) {
    return 0;
  }
};

// The page's renderer: the one whose main thread works while the page is kept busy.
async function rendererOf(page) {
  const pids = ourRenderers();
  const before = new Map(pids.map((pid) => [pid, mainThreadNs(pid)]));
  await page.evaluate(() => {
    const t = performance.now();
    while (performance.now() - t < 1000);
  });
  let best = null;
  for (const pid of pids) {
    const ns = mainThreadNs(pid) - before.get(pid);
    if (!best || ns > best.ns) best = { pid, ns };
  }
  return best && best.ns > 50e6 ? best.pid : undefined;
}

// ---- one opening's figures ----
const results = []; // { engine, view, round, ... }
function figures(engine, view, round, o, cpu, pid, loadAt, processCpu) {
  const stalls = engine === 'chromium' && o.longTasks.length ? o.longTasks : o.gaps;
  let longest = 0;
  let longestCpu = 0;
  for (const [a, b] of stalls) {
    longest = Math.max(longest, b - a - (stalls === o.gaps ? 5 : 0));
    longestCpu = Math.max(longestCpu, cpu(a, b));
  }
  return {
    engine, view, round, load: loadAt, shown_ms: o.shown_ms, shown_cpu_ms: cpu(o.t0, o.t1), step_cpu_ms: cpu(o.t0, o.end),
    longest_task_ms: longest, longest_task_cpu_ms: longestCpu, process_cpu_ms: processCpu, samples: cpu.samples, peak_mb: status(pid, 'VmHWM') / 1024, rows: o.rows, sample: o.sample, asks: o.asks.length,
  };
}
const show = (r) => console.log(JSON.stringify(Object.fromEntries(Object.entries(r).map(([k, v]) => [k, typeof v === 'number' ? Math.round(v * 10) / 10 : v]))));

// ---- Chromium against the program's door ----
async function inChromium(program) {
  const browser = await launchChromium();
  stopAll.unshift(() => browser.close());
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, locale: 'zh-CN' });
  const page = await context.newPage();
  page.setDefaultTimeout(600000);
  await page.goto(program.pageUrl);
  await signIn(page, ...ACCOUNT);
  await page.locator('.cust-row').first().waitFor();
  const renderer = await rendererOf(page);
  if (!renderer) throw new Error('no renderer process found');
  const cdp = await context.newCDPSession(page);
  const openIn = (want) => page.evaluate(`${SCRIPT}(${JSON.stringify(want)})`);
  for (let round = 1; round <= rounds; round++) {
    for (const v of VIEWS) {
      let failed = '';
      for (const b of v.before) {
        const r = await openIn(b);
        if (r.error) {
          failed = `before the step: ${r.error}`;
          break;
        }
      }
      let o = null;
      if (!failed) {
        // What earlier openings left is collected first: the peak is this opening's.
        await cdp.send('HeapProfiler.collectGarbage');
        writeFileSync(`/proc/${renderer}/clear_refs`, '5');
        const loadAt = load1();
        const stop = startSampler(renderer);
        const processAt = processCpuMs(renderer);
        o = await openIn(v.open);
        const processCpu = processCpuMs(renderer) - processAt;
        const cpu = await stop();
        if (o.error) failed = o.error;
        else {
          const r = figures('chromium', v.name, round, o, cpu, renderer, loadAt, processCpu);
          results.push(r);
          show(r);
        }
      }
      if (failed) {
        verdict.fail(`Chromium, ${v.name}, round ${round}: ${failed}`);
        continue;
      }
      const f = { engine: 'floor-chromium', view: v.name, round, ...(await floor(o.asks)) };
      if (!(f.rows > 0)) verdict.fail(`the floor of ${v.name} read no rows`);
      results.push(f);
      show(f);
    }
}
await browser.close();
stopAll.shift();
}

// ---- the program's own window ----
async function inWindow() {
  const work = mkdtempSync(path.join(os.tmpdir(), 'quorin-page-views-'));
  stopAll.push(() => rmSync(work, { recursive: true, force: true }));
  writeFileSync(path.join(work, 'plan.json'), JSON.stringify(VIEWS));
  const env = {
    ...process.env, APPDATA: store.root, LOCALAPPDATA: store.root, QUORIN_SERVER_URL: fakes.url, QUORIN_PORTAL_URL: fakes.url,
    QUORIN_SCHEDULER: 'off', QUORIN_LAN_PORT: String(await freeLoopbackPort()), XDG_DOWNLOAD_DIR: path.join(work, 'Downloads'),
  };
  const window = spawn('xvfb-run', ['-a', '-s', '-screen 0 1600x1000x24', 'dbus-run-session', '--', WINDOW_BIN, path.join(root, 'bench/page/open_view.js'), path.join(work, 'plan.json'), String(rounds)], {
    env, stdio: ['ignore', 'pipe', 'pipe'], detached: true,
  });
  stopAll.unshift(() => {
    try {
      process.kill(-window.pid, 'SIGTERM');
    } catch (_) { /* over */ }
  });
  let windowLog = '';
  window.stderr.on('data', (d) => (windowLog = (windowLog + d).slice(-20000)));
  for await (const line of createInterface({ input: window.stdout })) {
    if (!line.startsWith('{')) continue;
    const r = JSON.parse(line);
    // The window reports each opening as it ends: the load then is the load it ran under.
    r.load ??= load1();
    if (r.error) verdict.fail(`the window, ${r.view ?? ''}, round ${r.round ?? ''}: ${r.error}`);
    else if (r.engine === 'floor-webkit' && !(r.rows > 0)) verdict.fail(`the floor of ${r.view} read no rows`);
    else {
      results.push(r);
      show(r);
    }
}
const [code] = await new Promise((r) => (window.exitCode !== null ? r([window.exitCode]) : window.once('exit', (...a) => r(a))));
stopAll.shift();
if (code !== 0) verdict.fail(`the window's run ended with ${code}:\n${windowLog}`);
}

const fakes = await startFakes();
const stopAll = [];
try {
  await addServerAccount({ fakes }, ...ACCOUNT, '销售');
  const token = 'bench-page-views-0123456789abcdef';
  const program = await startProgram({ appData: store.root, serverUrl: fakes.url, token });
  stopAll.push(() => program.stop());
  // The workbook copy the start writes: openings during its rewrite would measure it too.
  const copy = path.join(store.root, 'morvanta', '销售数据总表.xlsx');
  const dbFile = path.join(store.root, 'morvanta', 'customers.db');
  const behind = () => {
    try {
      return sqlOn(dbFile, 'SELECT COUNT(*) FROM sales_master_copy')[0][0] > 0;
    } catch (_) {
      return false;
    }
  };
  const t0 = Date.now();
  if (!(await holds(() => existsSync(copy) && !behind(), 3600000))) throw new Error('the workbook copy was not written within an hour');
  console.log(`the program's start wrote its workbook copy in ${((Date.now() - t0) / 1000).toFixed(0)} s`);

  if (engines.includes('chromium')) await inChromium(program);

  // The window on the same data folder signs in by the sign-in remembered there.
  const invoke = async (cmd, args) => {
    const res = await fetch(`${program.origin}/__mv/invoke`, { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-MV-Token': token }, body: JSON.stringify({ cmd, args }) });
    return (await res.json()).r;
  };
  const signed = await invoke('auth_login', { payload: { account: ACCOUNT[0], password: ACCOUNT[1], remember: true } });
  if (!signed?.ok) throw new Error(`remembering the sign-in: ${JSON.stringify(signed)}`);
  await program.stop();
  stopAll.shift();

  if (engines.includes('webkit')) await inWindow();
} catch (e) {
  verdict.fail(String(e?.stack || e));
} finally {
  for (const stop of stopAll) await stop();
  floorChild.stdin.end();
  await fakes.stop();
}

// ---- the verdict ----
const busy = results.some((r) => r.load > CORES);
console.log(`\nload (1 min) over the openings: ${Math.min(...results.map((r) => r.load ?? Infinity))}–${Math.max(...results.map((r) => r.load ?? 0))} on ${CORES} cores; ${os.loadavg().map((l) => l.toFixed(1)).join(' ')} now`);
console.log(busy
  ? `the machine is busy (load above its ${CORES} cores): time goals are judged on the page's main-thread CPU time, not on the wall time`
  : 'the machine is not busy: time goals are judged on the wall time');
console.log('view / engine: shown ms (median wall; main-thread CPU) | longest task ms (worst wall; its CPU) | peak MB | rows | floor ms (median)');
for (const engine of engines) {
  for (const v of VIEWS) {
    const runs = results.filter((r) => r.engine === engine && r.view === v.name);
    const floors = results.filter((r) => r.engine === `floor-${engine}` && r.view === v.name);
    if (runs.length < rounds) {
      verdict.fail(`${engine}, ${v.name}: ${runs.length} of ${rounds} openings measured`);
      continue;
    }
    const shown = median(runs.map((r) => r.shown_ms));
    const shownCpu = median(runs.map((r) => r.shown_cpu_ms));
    const task = Math.max(...runs.map((r) => r.longest_task_ms));
    const taskCpu = Math.max(...runs.map((r) => r.longest_task_cpu_ms));
    const mb = Math.max(...runs.map((r) => r.peak_mb));
    const floorMs = median(floors.map((f) => f.ms));
    console.log(`  ${v.name} / ${engine}: ${shown.toFixed(0)} (${shownCpu.toFixed(0)} CPU) | ${task.toFixed(0)} (${taskCpu.toFixed(0)} CPU) | ${mb.toFixed(0)} | ${runs[0].rows} | ${floorMs.toFixed(0)}`);
    const judged = busy ? shownCpu : shown;
    const how = busy ? 'main-thread CPU' : 'wall';
    verdict.goal(judged <= GOAL.shown, `${v.name} in ${engine} shown within ${GOAL.shown} ms at ${dealers} dealers (${how} ${judged.toFixed(0)} ms)`);
    const taskJudged = busy ? taskCpu : task;
    verdict.goal(taskJudged <= GOAL.task, `${v.name} in ${engine}: no main-thread task over ${GOAL.task} ms (${how} ${taskJudged.toFixed(0)} ms)`);
    verdict.goal(mb < GOAL.mb, `${v.name} in ${engine}: web process under ${GOAL.mb} MB (${mb.toFixed(0)} MB)`);
  }
}
process.exitCode = verdict.exitCode();
