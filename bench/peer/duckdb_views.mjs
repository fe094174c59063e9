// Benchmark: the program beside DuckDB on the figures the month views ask for, from the same
// store (bench_page_store's, as a year of crawling leaves it) at 1,500 and 6,000 dealers x
// 36 months x 120 lines:
//   客户数据     the sums of three months (the latest, the month before, the same month a
//                year earlier) by dealer, month, series and region, with their bills (what
//                was billed up to the cut-off day), the dealers' reads of those months, the
//                months' materials and the stored dealers and months;
//   客户+物料    the cells of one month by dealer and material, summed over the month;
//   客户详情     one dealer's opening: its sums by month with its bills and reads and the
//                month-wide cut-off day, then the latest month by series and material.
// The program is asked through its door (`quorin --serve`, the page's own request, the reply
// parsed), DuckDB in this process on its own file, one thread; both sides on one core
// (taskset), taking turns, after a warm-up round each. Every answer of both sides is checked
// to hold the same figures (sums to a relative 1e-9); a side that fails or answers other
// figures fails the run, as does a program slower than DuckDB on a median (the goal).
//
// DuckDB's sqlite extension is fetched from the network at its first use, which this machine
// cannot reach: the tables the figures need are exported once from the SQLite file (sqlite3's
// CSV) into DuckDB's own file beside the store, outside every timed part, and kept while the
// store is the same.
//
//   node bench/peer/duckdb_views.mjs [--dealers N] [--rounds N] [--core N]
//   (after building quorin, quorin-fakes and bench_page_store, and
//   `scripts/setup --bench`, which installs DuckDB's package under bench/peer)
import path from 'node:path';
import os from 'node:os';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync, rmSync, statSync } from 'node:fs';

const usage = 'usage: node bench/peer/duckdb_views.mjs [--dealers N] [--rounds N] [--core N]';
let dealerCounts = [1500, 6000];
let rounds = 5;
let core = os.cpus().length - 1;
const given = process.argv.slice(2);
for (let i = 0; i < given.length; i += 2) {
  const [flag, value] = [given[i], Number(given[i + 1])];
  if (flag === '--dealers' && Number.isInteger(value) && value >= 10) dealerCounts = [value];
  else if (flag === '--rounds' && Number.isInteger(value) && value >= 3) rounds = value;
  else if (flag === '--core' && Number.isInteger(value) && value >= 0 && value < os.cpus().length) core = value;
  else {
    console.error(`unknown argument: ${given.slice(i, i + 2).join(' ')}\n${usage}`);
    process.exit(2);
  }
}

// On one core: this process (DuckDB runs in it) and the program it starts, which inherits it.
if (process.env.QUORIN_PEER_CORE !== String(core)) {
  const pinned = spawnSync('taskset', ['-c', String(core), process.execPath, ...process.execArgv, process.argv[1], ...given], {
    stdio: 'inherit',
    env: { ...process.env, QUORIN_PEER_CORE: String(core) },
  });
  if (pinned.error) console.error(`FAILED: taskset: ${pinned.error.message}`);
  process.exit(pinned.status ?? 1);
}

process.argv.splice(2); // the shared page set-up takes none
const { root, median } = await import('../page/env.mjs');
const { Verdict } = await import('../page/verdict.mjs');
const { startFakes, startProgram, sqlOn, holds } = await import('../../tests/page/harness.mjs');
let duckdb;
try {
  duckdb = await import('@duckdb/node-api');
} catch (e) {
  console.error(`FAILED: DuckDB's package is not installed (scripts/setup --bench): ${e.message}`);
  process.exit(1);
}

const STORE_BIN = process.env.QUORIN_BENCH_STORE || path.join(root, 'build/bench/page/bench_page_store');
const verdict = new Verdict();
const load1 = () => Number(readFileSync('/proc/loadavg', 'utf8').split(' ')[0]);

// ---- the peer's own file of the store's tables ----
const TABLES = {
  sales: {
    sql: 'SELECT period, region, customer, materialCode, materialName, productSeries, productCategory, qtyEA, qtyGiftEA, qtyNetWeight, taxableRevenue, tax, netRevenue FROM sales',
    columns: { period: 'VARCHAR', region: 'VARCHAR', customer: 'VARCHAR', materialCode: 'VARCHAR', materialName: 'VARCHAR', productSeries: 'VARCHAR', productCategory: 'VARCHAR', qtyEA: 'DOUBLE', qtyGiftEA: 'DOUBLE', qtyNetWeight: 'DOUBLE', taxableRevenue: 'DOUBLE', tax: 'DOUBLE', netRevenue: 'DOUBLE' },
  },
  sales_invoice: {
    sql: 'SELECT period, billDate, customer, receivable FROM sales_invoice',
    columns: { period: 'VARCHAR', billDate: 'VARCHAR', customer: 'VARCHAR', receivable: 'DOUBLE' },
  },
  fetch_log: {
    sql: 'SELECT id, period, customer, kind, status, reason, account FROM fetch_log',
    columns: { id: 'BIGINT', period: 'VARCHAR', customer: 'VARCHAR', kind: 'VARCHAR', status: 'VARCHAR', reason: 'VARCHAR', account: 'VARCHAR' },
  },
  customers: { sql: 'SELECT name, account FROM customers', columns: { name: 'VARCHAR', account: 'VARCHAR' } },
  product_series: { sql: 'SELECT material, series, l1 FROM product_series', columns: { material: 'VARCHAR', series: 'VARCHAR', l1: 'VARCHAR' } },
};

async function peerFile(store) {
  const file = path.join(store.root, 'peer.duckdb');
  const markFile = path.join(store.root, 'peer-complete');
  const mark = `${readFileSync(path.join(store.root, 'store-complete'), 'utf8').trim()} db=${statSync(store.db).mtimeMs}`;
  if (existsSync(file) && existsSync(markFile) && readFileSync(markFile, 'utf8') === mark) return file;
  rmSync(file, { force: true });
  rmSync(markFile, { force: true });
  const t0 = Date.now();
  const instance = await duckdb.DuckDBInstance.create(file);
  const conn = await instance.connect();
  for (const [table, { sql, columns }] of Object.entries(TABLES)) {
    const csv = path.join(store.root, `peer-${table}.csv`);
    const spawned = spawnSync('sh', ['-c', `sqlite3 -readonly -csv -header "$1" "$2" > "$3"`, 'sh', store.db, sql, csv], { stdio: 'inherit' });
    if (spawned.status !== 0) throw new Error(`sqlite3 could not export ${table}`);
    const types = Object.entries(columns).map(([c, t]) => `'${c}': '${t}'`).join(', ');
    await conn.run(`CREATE TABLE ${table} AS SELECT * FROM read_csv('${csv}', header = true, columns = {${types}})`);
    rmSync(csv, { force: true });
  }
  conn.closeSync();
  instance.closeSync();
  writeFileSync(markFile, mark);
  console.log(`DuckDB's file of the store written in ${((Date.now() - t0) / 1000).toFixed(0)} s (outside the measured part): ${file}`);
  return file;
}

// ---- the figures, as both sides give them ----
// A reply's figures in one comparable shape: {rows: Map(key -> [7 numbers]), bills, reads,
// materials, customers, periods, cutoff}.
const FIGURES = ['netRevenue', 'taxableRevenue', 'qtyEA', 'qtyGiftEA', 'qtyNetWeight', 'tax', 'lines'];
const TEXTS = ['customer', 'period', 'region', 'productSeries', 'productCategory', 'materialCode', 'materialName'];
const keyOf = (r) => TEXTS.map((t) => r[t] ?? '').join('\u0001');

function programFigures(reply) {
  const out = { rows: new Map(), bills: new Map(), reads: new Set(), materials: new Set(), customers: reply.customers, periods: reply.periods, cutoff: reply.cutoff ?? null };
  if (reply.cells) {
    const c = reply.cells;
    for (let i = 0; i < c.customer.length; i++) {
      const r = {};
      for (const t of TEXTS) if (c[t]) r[t] = c.texts[c[t][i]];
      // a table's cells carry the figures a table shows (not the tax and count): null here,
      // not compared
      out.rows.set(keyOf(r), FIGURES.map((f) => (c[f] ? c[f][i] : undefined)));
    }
  } else {
    for (const r of reply.data) out.rows.set(keyOf(r), FIGURES.map((f) => r[f]));
  }
  for (const b of reply.bills || []) out.bills.set(`${b.customer}|${b.period}`, [b.receivable, b.billed ?? null]);
  for (const r of reply.reads || []) out.reads.add([r.customer, r.period, r.sale, r.saleReason ?? '', r.invoice, r.invoiceReason ?? ''].join('|'));
  for (const m of reply.materials || []) out.materials.add([m.materialCode, m.materialName, m.productSeries, m.productCategory].join('|'));
  return out;
}

const q = (s) => `'${String(s).replace(/'/g, "''")}'`;
const inList = (list) => `(${list.map(q).join(', ')})`;

// The same figures asked of DuckDB: `ask` is the program's request.
async function duckFigures(conn, ask) {
  const by = new Set(ask.by || []);
  const across = ask.acrossMonths === true;
  const where = [ask.periods ? `period IN ${inList(ask.periods)}` : '', ask.customer ? `customer = ${q(ask.customer)}` : ''].filter(Boolean);
  const whereSql = where.length ? `WHERE ${where.map((w) => `s.${w}`).join(' AND ')}` : '';
  const series = by.has('series') || by.has('ownSeries');
  // the dictionary names a material's series and category; a material it lacks has none
  // (its stored series kept where the view asks its own series)
  const seriesSql = by.has('ownSeries') ? "coalesce(d.series, s.productSeries, '')" : "coalesce(d.series, '')";
  const keys = [['customer', 's.customer'], ...(across ? [] : [['period', 's.period']]), ...(by.has('region') ? [['region', 's.region']] : []),
    ...(series ? [['productSeries', seriesSql], ['productCategory', "coalesce(d.l1, '')"]] : []),
    ...(by.has('material') ? [['materialCode', 's.materialCode'], ['materialName', 's.materialName']] : [])];
  const rowsSql = `SELECT ${keys.map(([k, e]) => `${e} AS ${k}`).join(', ')}, SUM(netRevenue), SUM(taxableRevenue), SUM(qtyEA), SUM(qtyGiftEA), SUM(qtyNetWeight), SUM(tax), COUNT(*)::DOUBLE
    FROM sales s ${series ? 'LEFT JOIN product_series d ON d.material = s.materialName' : ''} ${whereSql} GROUP BY ALL`;
  const out = { rows: new Map(), bills: new Map(), reads: new Set(), materials: new Set(), customers: null, periods: null, cutoff: null };
  for (const r of (await conn.runAndReadAll(rowsSql)).getRowsJS()) {
    const row = {};
    keys.forEach(([k], i) => (row[k] = r[i] ?? ''));
    out.rows.set(keyOf(row), r.slice(keys.length));
  }
  out.customers = (await conn.runAndReadAll('SELECT DISTINCT customer FROM sales WHERE customer IS NOT NULL ORDER BY customer')).getRowsJS().map((r) => r[0]);
  out.periods = (await conn.runAndReadAll('SELECT DISTINCT period FROM sales WHERE period IS NOT NULL ORDER BY period DESC')).getRowsJS().map((r) => r[0]);
  if (across) return out;
  if (ask.today) {
    const day = Number(ask.today.slice(8, 10));
    const [[latest]] = (await conn.runAndReadAll(`SELECT max(day) FROM (SELECT TRY_CAST(substr(billDate, 9, 2) AS INTEGER) AS day FROM sales_invoice
      WHERE period = ${q(ask.today.slice(0, 7))}) WHERE day <= ${day}`)).getRowsJS();
    out.cutoff = latest ?? day;
  }
  const billed = out.cutoff === null ? 'NULL' : `SUM(receivable) FILTER (WHERE TRY_CAST(substr(billDate, 9, 2) AS INTEGER) <= ${out.cutoff})`;
  for (const [c, p, r, b] of (await conn.runAndReadAll(`SELECT customer, period, SUM(receivable), ${billed} FROM sales_invoice s ${whereSql} GROUP BY ALL`)).getRowsJS())
    out.bills.set(`${c}|${p}`, [r, out.cutoff === null ? null : b ?? 0]);
  const logWhere = where.length ? `AND ${where.join(' AND ')}` : '';
  // each dealer's and month's latest entry of each kind, of its account as the register has it
  const reads = await conn.runAndReadAll(`WITH latest AS (
      SELECT customer, period, kind, status, reason FROM fetch_log f
      WHERE kind IN ('sale', 'invoice') ${logWhere}
        AND (account IS NULL OR NOT EXISTS (SELECT 1 FROM customers c WHERE c.name = f.customer AND c.account IS NOT NULL)
             OR EXISTS (SELECT 1 FROM customers c WHERE c.name = f.customer AND c.account = f.account))
      QUALIFY row_number() OVER (PARTITION BY customer, period, kind ORDER BY id DESC) = 1)
    SELECT customer, period,
      coalesce(max(status) FILTER (WHERE kind = 'sale'), ''), coalesce(max(CASE WHEN status = 'fail' THEN reason END) FILTER (WHERE kind = 'sale'), ''),
      coalesce(max(status) FILTER (WHERE kind = 'invoice'), ''), coalesce(max(CASE WHEN status = 'fail' THEN reason END) FILTER (WHERE kind = 'invoice'), '')
    FROM latest GROUP BY customer, period`);
  for (const r of reads.getRowsJS()) out.reads.add(r.join('|'));
  const mats = await conn.runAndReadAll(`SELECT DISTINCT s.materialCode, s.materialName, coalesce(d.series, ''), coalesce(d.l1, '')
    FROM sales s LEFT JOIN product_series d ON d.material = s.materialName ${whereSql}`);
  for (const r of mats.getRowsJS()) out.materials.add(r.join('|'));
  return out;
}

const near = (a, b) => (a === null || b === null ? a === b : Math.abs(a - b) <= 1e-9 * Math.max(1, Math.abs(a), Math.abs(b)));
// What differs between the two sides' figures, empty when nothing does.
function differences(a, b) {
  const out = [];
  const sameMap = (name, x, y) => {
    if (x.size !== y.size) out.push(`${name}: ${x.size} against ${y.size}`);
    for (const [k, v] of x) {
      const w = y.get(k);
      if (!w) out.push(`${name}: ${k.replace(/\u0001/g, '|')} only in the program's`);
      else if (v.some((n, i) => n !== undefined && !near(n, w[i]))) out.push(`${name}: ${k.replace(/\u0001/g, '|')} ${JSON.stringify(v)} against ${JSON.stringify(w)}`);
      if (out.length > 5) return;
    }
  };
  const sameSet = (name, x, y) => {
    if (x.size !== y.size) out.push(`${name}: ${x.size} against ${y.size}`);
    for (const k of x) if (!y.has(k)) { out.push(`${name}: ${k} only in the program's`); break; }
  };
  sameMap('sums', a.rows, b.rows);
  sameMap('bills', a.bills, b.bills);
  sameSet('reads', a.reads, b.reads);
  sameSet('materials', a.materials, b.materials);
  if (JSON.stringify(a.customers) !== JSON.stringify(b.customers)) out.push(`stored dealers: ${a.customers?.length} against ${b.customers?.length}`);
  if (JSON.stringify(a.periods) !== JSON.stringify(b.periods)) out.push(`stored months: ${JSON.stringify(a.periods)} against ${JSON.stringify(b.periods)}`);
  if (a.cutoff !== b.cutoff) out.push(`cut-off day: ${a.cutoff} against ${b.cutoff}`);
  return out;
}

// ---- the run ----
const shift = (period, k) => {
  const i = Number(period.slice(0, 4)) * 12 + Number(period.slice(5, 7)) - 1 + k;
  return `${String(Math.floor(i / 12)).padStart(4, '0')}-${String((i % 12) + 1).padStart(2, '0')}`;
};
// the portal's date, as the page reckons it (China's time)
const today = new Date(Date.now() + 8 * 3600e3).toISOString().slice(0, 10);
const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
const summary = [];

const fakes = await startFakes();
try {
  for (const dealers of dealerCounts) {
    const made = spawnSync(STORE_BIN, ['--dealers', String(dealers)], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
    if (made.status !== 0) {
      verdict.fail(`bench_page_store --dealers ${dealers} (${made.status})`);
      continue;
    }
    const store = JSON.parse(made.stdout.trim().split('\n').pop());
    const latest = store.latest;
    const months = [latest, shift(latest, -1), shift(latest, -12)];
    const dealer = '经销商00042';
    const ASKS = [
      { name: '客户数据', calls: [{ periods: months, by: ['series', 'region'], today }] },
      { name: '客户+物料', calls: [{ periods: [latest], by: ['material'], today, acrossMonths: true }] },
      { name: '客户详情', calls: [{ customer: dealer, today }, { customer: dealer, periods: [latest], by: ['ownSeries', 'material'] }] },
    ];
    const file = await peerFile(store);
    const instance = await duckdb.DuckDBInstance.create(file, { threads: '1', access_mode: 'READ_ONLY' });
    const conn = await instance.connect();

    const token = 'bench-peer-duckdb-0123456789abcdef';
    const program = await startProgram({ appData: store.root, serverUrl: fakes.url, token });
    try {
      // the workbook copy the start writes: asks during its rewrite would measure it too
      const copy = path.join(store.root, 'morvanta', '销售数据总表.xlsx');
      const behind = () => {
        try {
          return sqlOn(store.db, 'SELECT COUNT(*) FROM sales_master_copy')[0][0] > 0;
        } catch (_) {
          return false;
        }
      };
      if (!(await holds(() => existsSync(copy) && !behind(), 3600000))) throw new Error('the workbook copy was not written within an hour');
      const invoke = async (args) => {
        const res = await fetch(`${program.origin}/__mv/invoke`, { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-MV-Token': token }, body: JSON.stringify({ cmd: 'sales_view_sums', args }) });
        const body = await res.json();
        if (!body.r || body.r.ok !== true) throw new Error(`the program answered ${JSON.stringify(body).slice(0, 300)}`);
        return body.r;
      };
      console.log(`\n${dealers} dealers x 36 months up to ${latest}; core ${core}; DuckDB ${(await conn.runAndReadAll('SELECT version()')).getRowsJS()[0][0]}, one thread, on its own file`);
      for (const a of ASKS) {
        const sides = {
          program: { ms: [], run: async () => { const out = []; for (const c of a.calls) out.push(programFigures(await invoke(c))); return out; } },
          duckdb: { ms: [], run: async () => { const out = []; for (const c of a.calls) out.push(await duckFigures(conn, c)); return out; } },
        };
        const loads = [];
        let failed = false;
        for (let round = -1; round < rounds && !failed; round++) {
          const answers = {};
          for (const [name, side] of Object.entries(sides)) {
            const t0 = process.hrtime.bigint();
            try {
              answers[name] = await side.run();
            } catch (e) {
              verdict.fail(`${a.name} at ${dealers} dealers, ${name}: ${e.message}`);
              failed = true;
              break;
            }
            if (round >= 0) side.ms.push(ms(t0));
          }
          if (failed) break;
          loads.push(load1());
          for (let i = 0; i < a.calls.length; i++) {
            const diff = differences(answers.program[i], answers.duckdb[i]);
            if (diff.length) {
              verdict.fail(`${a.name} at ${dealers} dealers: the sides' figures differ (request ${i + 1}):\n  ${diff.join('\n  ')}`);
              failed = true;
              break;
            }
          }
        }
        if (failed) continue;
        const rows = (await sides.duckdb.run()).reduce((n, f) => n + f.rows.size, 0);
        const mmm = (list) => {
          const s = [...list].sort((x, y) => x - y);
          return `${s[0].toFixed(0)} / ${median(s).toFixed(0)} / ${s[s.length - 1].toFixed(0)}`;
        };
        const [p, d] = [median(sides.program.ms), median(sides.duckdb.ms)];
        console.log(`  ${a.name}: ${rows} rows of sums, same on both sides; ms min / median / max over ${rounds} rounds, load ${Math.min(...loads)}–${Math.max(...loads)}`);
        console.log(`    program (through its door)  ${mmm(sides.program.ms)}`);
        console.log(`    DuckDB (own file, 1 thread) ${mmm(sides.duckdb.ms)}`);
        console.log(`    program / DuckDB: ${(p / d).toFixed(2)}x`);
        summary.push({ dealers, ask: a.name, program: p, duckdb: d });
        verdict.goal(p <= d, `${a.name} at ${dealers} dealers: the program no slower than DuckDB (${p.toFixed(0)} ms against ${d.toFixed(0)} ms, ${(p / d).toFixed(2)}x)`);
      }
    } finally {
      await program.stop();
      conn.closeSync();
      instance.closeSync();
    }
  }
} catch (e) {
  verdict.fail(String(e?.stack || e));
} finally {
  await fakes.stop();
}
if (summary.length) {
  console.log('\nmedians, ms: dealers / figures / program / DuckDB / ratio');
  for (const s of summary) console.log(`  ${s.dealers} / ${s.ask} / ${s.program.toFixed(0)} / ${s.duckdb.toFixed(0)} / ${(s.program / s.duckdb).toFixed(2)}x`);
}
process.exitCode = verdict.exitCode();
