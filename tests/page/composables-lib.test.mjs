// The page's shared composables outside a component: saves that run one at a time and lose
// no edit, edits that wait for a pause, and passing notices. Timers are node's mock timers.
import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { useAutosave } from '../../web/src/composables/useAutosave.js';
import { useNotice } from '../../web/src/composables/useNotice.js';

// A write that the test finishes by hand, so a save can be kept running.
function heldWrites() {
  const started = [];
  const write = (payload) => new Promise((resolve, reject) => started.push({ payload, resolve, reject }));
  return { started, write };
}
const settle = () => new Promise((resolve) => setImmediate(resolve));

test('saves asked for while one runs: one more save per key, in order, none lost', async (t) => {
  const cases = [
    {
      name: 'edits of one module fold into one more save carrying the newest',
      asks: ['v2', 'v3', 'v4'],
      key: undefined,
      after: ['v4'],
    },
    {
      name: 'a waiting save of another period keeps its own save',
      asks: [{ period: '2025-09', v: 2 }, { period: '2025-10', v: 1 }, { period: '2025-10', v: 2 }],
      key: (p) => p.period,
      after: [{ period: '2025-09', v: 2 }, { period: '2025-10', v: 2 }],
    },
    {
      name: 'the same period asked again after another period is not folded back over it',
      asks: [{ period: 'A', v: 2 }, { period: 'B', v: 1 }, { period: 'A', v: 3 }],
      key: (p) => p.period,
      after: [{ period: 'A', v: 2 }, { period: 'B', v: 1 }, { period: 'A', v: 3 }],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { started, write } = heldWrites();
      const saves = useAutosave(write, { key: c.key });
      const first = saves.save(c.key ? { period: 'first' } : 'v1');
      const rest = c.asks.map((p) => saves.save(p));
      assert.equal(started.length, 1, 'nothing overtakes the running save');
      assert.equal(saves.saving.value, true);
      let done = false;
      first.then(() => { done = true; });
      for (let i = 0; i < 1 + c.after.length; i++) {
        await settle();
        assert.equal(started.length, i + 1);
        assert.equal(done, false, 'a caller waits for every save asked before it answered');
        started[i].resolve();
      }
      await Promise.all([first, ...rest]);
      assert.deepEqual(started.slice(1).map((s) => s.payload), c.after);
      assert.equal(saves.saving.value, false);
    });
  }
});

test('a failed save does not drop the one waiting behind it', async () => {
  const { started, write } = heldWrites();
  const saves = useAutosave(write);
  const first = saves.save('a');
  saves.save('b');
  started[0].reject(new Error('database is locked'));
  await settle();
  assert.equal(started.length, 2);
  assert.equal(started[1].payload, 'b');
  started[1].resolve();
  await assert.rejects(first, /database is locked/);
  assert.equal(saves.saving.value, false);
  // The next ask starts afresh.
  saves.save('c');
  assert.equal(started.length, 3);
});

test('an edit waits for a pause; flushing runs it at once with what it held then', async () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    const { started, write } = heldWrites();
    const saves = useAutosave(write, { delay: 800 });
    let rows = 'edit 1';
    const ask = () => saves.save(rows);
    saves.later(ask);
    mock.timers.tick(500);
    rows = 'edit 2';
    saves.later(ask); // typing on restarts the pause
    mock.timers.tick(799);
    assert.equal(started.length, 0);
    mock.timers.tick(1);
    assert.deepEqual(started.map((s) => s.payload), ['edit 2']);
    started[0].resolve();
    await settle();

    // A period change flushes: the save runs now, with the rows of that moment, and the
    // pause that was running never fires a second one.
    rows = 'edit 3';
    saves.later(ask);
    saves.flush();
    rows = 'other period';
    assert.deepEqual(started.map((s) => s.payload), ['edit 2', 'edit 3']);
    mock.timers.tick(2000);
    assert.equal(started.length, 2);
    assert.equal(saves.flush(), undefined, 'nothing left to flush');
  } finally {
    mock.timers.reset();
  }
});

test('notices: a newer one restarts the wait; a time per notice; no time keeps it up', () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    const n = useNotice(2600);
    n.show('已复制 3 行表格');
    mock.timers.tick(2000);
    n.show('表格已导出');
    mock.timers.tick(2599);
    assert.equal(n.text.value, '表格已导出', 'the first notice\'s wait was cancelled');
    mock.timers.tick(1);
    assert.equal(n.text.value, '');

    n.show('模板已保存', 5000);
    mock.timers.tick(4999);
    assert.equal(n.text.value, '模板已保存');
    mock.timers.tick(1);
    assert.equal(n.text.value, '');

    const crawl = useNotice();
    crawl.show('正在抓取…');
    mock.timers.tick(60000);
    assert.equal(crawl.text.value, '正在抓取…', 'no time: up until replaced');
    crawl.show(crawl.text.value, 8000);
    mock.timers.tick(8000);
    assert.equal(crawl.text.value, '');
  } finally {
    mock.timers.reset();
  }
});

// ---------------------------------------------------------------- the last choice wins

// Timers fired by hand: a choice asks only when the test lets its moment pass.
function handTimers() {
  const waiting = new Map();
  let next = 0;
  return {
    setTimeout(fn) {
      next += 1;
      waiting.set(next, fn);
      return next;
    },
    clearTimeout(handle) {
      waiting.delete(handle);
    },
    fire() {
      const fns = [...waiting.values()];
      waiting.clear();
      for (const fn of fns) fn();
    },
    get count() {
      return waiting.size;
    },
  };
}

// A read the test answers by hand, recording what was asked.
function heldReads() {
  const asked = [];
  const read = (what) => () => new Promise((resolve, reject) => asked.push({ what, resolve, reject }));
  return { asked, read };
}

test('months ticked one after another ask once, for the last choice', async () => {
  const timers = handTimers();
  const { useLastChoice } = await import('../../web/src/composables/useLastChoice.js');
  const { choose } = useLastChoice({ timers });
  const { asked, read } = heldReads();
  const answers = ['2025-07', '2025-07,2025-08', '2025-07,2025-08,2025-09'].map((m) => choose(read(m)));
  await settle();
  assert.equal(asked.length, 0, 'nothing is asked while the choice is still changing');
  timers.fire();
  await settle();
  assert.deepEqual(asked.map((a) => a.what), ['2025-07,2025-08,2025-09']);
  asked[0].resolve('sums');
  assert.deepEqual(await Promise.all(answers), [{ dropped: true }, { dropped: true }, { value: 'sums' }]);
  assert.equal(timers.count, 0);
  // A view's own opening read asks at once; a change made meanwhile still waits and wins.
  const opening = choose(read('2025-10'), { now: true });
  await settle();
  assert.deepEqual(asked.map((a) => a.what).slice(1), ['2025-10'], 'the opening read waits for no pause');
  const changed = choose(read('2025-11'));
  await settle();
  assert.equal(asked.length, 2);
  timers.fire();
  await settle();
  asked[1].resolve('opening');
  asked[2].resolve('changed');
  assert.deepEqual([await opening, await changed], [{ dropped: true }, { value: 'changed' }]);
});

test('an answer arriving after a later choice is dropped, whichever comes back first', async () => {
  const { useLastChoice } = await import('../../web/src/composables/useLastChoice.js');
  for (const order of [['first', 'second'], ['second', 'first']]) {
    const { choose } = useLastChoice({ settleMs: 0 });
    const { asked, read } = heldReads();
    const first = choose(read('2025-08'));
    await settle();
    const second = choose(read('2025-09'));
    await settle();
    assert.equal(asked.length, 2, 'each choice made after the last answer asked');
    for (const which of order) asked[which === 'first' ? 0 : 1].resolve(which);
    assert.deepEqual(await first, { dropped: true }, order.join(' then '));
    assert.deepEqual(await second, { value: 'second' }, order.join(' then '));
  }
});

test("the latest choice's failure reaches the view; an earlier one's never shows over it", async (t) => {
  const { useLastChoice } = await import('../../web/src/composables/useLastChoice.js');
  const logged = t.mock.method(console, 'error', () => {});
  const { choose, cancel } = useLastChoice({ settleMs: 0 });
  const { asked, read } = heldReads();
  const first = choose(read('a'));
  await settle();
  const second = choose(read('b'));
  await settle();
  asked[0].reject(new Error('读取失败：旧的'));
  asked[1].reject(new Error('读取失败：新的'));
  assert.deepEqual(await first, { dropped: true });
  await assert.rejects(second, /新的/);
  assert.equal(logged.mock.callCount(), 1, 'the dropped failure is logged, not lost');
  // a view that goes drops what is still in flight
  const third = choose(read('c'));
  await settle();
  cancel();
  asked[2].resolve('late');
  assert.deepEqual(await third, { dropped: true });
});

test("the view's sums: an answer overtaken by a later choice never stands, whichever comes back first", async () => {
  const { useShownSums } = await import('../../web/src/composables/useShownSums.js');
  const reply = (period, revenue) => ({
    ok: true, customers: ['甲'], periods: [period], data: [{ customer: '甲', period, netRevenue: revenue }],
    bills: [], cutoff: null, reads: [{ customer: '甲', period, sale: 'ok', invoice: '' }], materials: [],
  });
  for (const order of [['first', 'second'], ['second', 'first']]) {
    const asked = [];
    globalThis.window = { sales: { viewSums: (args) => new Promise((resolve) => asked.push({ args, resolve })) } };
    let months = ['2025-08'];
    const sums = useShownSums({ months: () => months, by: () => [], customers: () => [] });
    const first = sums.read({ now: true });
    await settle();
    months = ['2025-09'];
    assert.equal(sums.changed(), true);
    const second = sums.read({ now: true });
    await settle();
    assert.deepEqual(asked.map((a) => a.args.periods), [['2025-08'], ['2025-09']], 'each choice asked');
    for (const which of order) {
      if (which === 'first') asked[0].resolve(reply('2025-08', 100));
      else asked[1].resolve(reply('2025-09', 200));
      await settle();
    }
    assert.equal(await first, null, `${order.join(' then ')}: the first answer is dropped`);
    assert.equal((await second).ok, true);
    assert.deepEqual(sums.rows.value.map((r) => [r.period, r.netRevenue]), [['2025-09', 200]], order.join(' then '));
    assert.equal(sums.current.value, true);
    assert.equal(sums.fetchStatus.value.has('甲|2025-08'), false, 'nothing of the dropped answer stands');
  }
  delete globalThis.window;
});
