// The first start on a folder of the previous release: the page opens at once and says that
// the local data is being upgraded and how far, the calls that need the store wait for it,
// and the page goes on by itself once it is done.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import path from 'node:path';
import { startStack, sqlOn } from './harness.mjs';

let stack;
after(async () => {
  if (stack) await stack.stop();
});

// Holds the database's write lock from another process (BEGIN IMMEDIATE) until release():
// the program's preparation waits for it, so the test sees it in progress however fast the
// machine is.
async function holdWriteLock(db) {
  const script = [
    'import sqlite3, sys',
    'c = sqlite3.connect(sys.argv[1], timeout=10, isolation_level=None)',
    'c.execute("BEGIN IMMEDIATE")',
    'print("held", flush=True)',
    'sys.stdin.read()',
    'c.execute("ROLLBACK")',
    'c.close()',
  ].join('\n');
  const child = spawn('/usr/bin/python3', ['-c', script, db], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = once(child, 'exit');
  await Promise.race([
    once(child.stdout, 'data'),
    exited.then(([code]) => { throw new Error(`the lock holder ended (${code})`); }),
  ]);
  return {
    release: async () => {
      child.stdin.end();
      await exited;
    },
  };
}

const indexes = (db) =>
  sqlOn(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'sales' AND sql IS NOT NULL ORDER BY name")
    .map((r) => r[0]);

test('the page says the local data is being upgraded, and goes on once it is', async () => {
  stack = await startStack();
  const db = path.join(stack.appData, 'morvanta', 'customers.db');
  await stack.program.stop();
  // The previous release's dealer index, of one column, instead of (dealer, region).
  sqlOn(db, 'DROP INDEX sales_by_customer_region');
  sqlOn(db, 'CREATE INDEX sales_by_customer ON sales (customer)');
  sqlOn(db, "INSERT INTO sales (period, customer, region) VALUES ('2026-10', '甲超市', '华东')");

  const lock = await holdWriteLock(db);
  let released = false;
  try {
    await stack.restartProgram();
    const page = await stack.openPage();
    const card = page.getByRole('dialog', { name: '正在升级本地数据…' });
    await card.waitFor();
    // Two steps: the retired index dropped, the new one made; the first not done yet.
    assert.equal(await card.getByRole('status').textContent(), '正在升级本地数据…（第 1/2 步，0%）');
    assert.equal(await card.getByRole('progressbar').getAttribute('aria-valuenow'), '0');
    await stack.screenshot(page, 'store-preparation');

    // A call that reads the store waits; the status is answered beside it.
    let answered = false;
    const rows = stack.invoke('db_get_all').then((r) => {
      answered = true;
      return r;
    });
    const status = await stack.invoke('app_get_store_status');
    assert.equal(status.phase, 'preparing');
    assert.equal(answered, false);

    await lock.release();
    released = true;
    await card.waitFor({ state: 'detached' });
    const all = await rows;
    assert.ok(Array.isArray(all.data ?? all), JSON.stringify(all));
    assert.equal((await stack.invoke('app_get_store_status')).phase, 'ready');
    assert.deepEqual(indexes(db), ['sales_by_customer_region', 'sales_identity']);
    assert.deepEqual(page.consoleErrors, []);
  } finally {
    if (!released) await lock.release();
  }
});
