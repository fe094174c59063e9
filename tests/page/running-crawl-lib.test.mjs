// The rule a view follows about a crawl it did not start: it says one runs, how far, and
// reads its figures again when it ends. Run under node on a hand-driven timer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { runningCrawlLine, watchRunningCrawl } from '../../web/src/lib/runningCrawl.js';

test('the running line counts accounts as the progress reports them', () => {
  const cases = [
    [{ done: 2, total: 5 }, '正在抓取数据（第 2 / 5 个账号），完成后将自动刷新'],
    [{ done: 7, total: 5 }, '正在抓取数据（第 5 / 5 个账号），完成后将自动刷新'],
    [{ done: 0, total: 0 }, '正在抓取数据，完成后将自动刷新'],
    [{ msg: 'x' }, '正在抓取数据，完成后将自动刷新'],
    [null, '正在抓取数据，完成后将自动刷新'],
  ];
  for (const [p, want] of cases) assert.equal(runningCrawlLine(p), want, JSON.stringify(p));
});

// A timer whose callbacks run only when the test says so.
function handTimer() {
  const due = new Map();
  let id = 0;
  return {
    setTimeout: (fn) => (due.set(++id, fn), id),
    clearTimeout: (i) => due.delete(i),
    pending: () => due.size,
    async fire() {
      const fns = [...due.values()];
      due.clear();
      for (const fn of fns) await fn();
      await settle();
    },
  };
}
const settle = () => new Promise((r) => setImmediate(r));

function watch(answers) {
  const timer = handTimer();
  const seen = { changes: [], ends: 0, asked: 0, unsubscribed: 0, emit: null };
  const stop = watchRunningCrawl({
    isRunning: async () => {
      const a = answers[Math.min(seen.asked++, answers.length - 1)];
      if (a instanceof Error) throw a;
      return a;
    },
    subscribe: async (fn) => {
      seen.emit = fn;
      return () => seen.unsubscribed++;
    },
    onChange: (s) => seen.changes.push(s),
    onEnd: () => seen.ends++,
    timer,
  });
  return { timer, seen, stop };
}

test('a crawl running when the view opens is said and its end reads the figures again', async () => {
  const { timer, seen, stop } = watch([true, true, false]);
  await settle();
  assert.deepEqual(seen.changes.at(-1), { running: true, line: '正在抓取数据，完成后将自动刷新' });
  seen.emit({ done: 1, total: 3, msg: 'a 完成：4 行' });
  assert.equal(seen.changes.at(-1).line, '正在抓取数据（第 1 / 3 个账号），完成后将自动刷新');
  await timer.fire();
  assert.equal(seen.ends, 0, 'still running: nothing is read again yet');
  await timer.fire();
  assert.equal(seen.ends, 1);
  assert.deepEqual(seen.changes.at(-1), { running: false, line: '' });
  assert.equal(timer.pending(), 0, 'no crawl: the status is no longer asked');
  stop();
  assert.equal(seen.unsubscribed, 1);
});

test('no crawl at the start: nothing is said until a progress report comes, whose crawl is then followed to its end', async () => {
  const { timer, seen, stop } = watch([false, true, false]);
  await settle();
  assert.deepEqual(seen.changes, []);
  assert.equal(timer.pending(), 0);
  seen.emit({ done: 2, total: 2 });
  assert.equal(seen.changes.at(-1).line, '正在抓取数据（第 2 / 2 个账号），完成后将自动刷新');
  await timer.fire(); // the lock is still held (the invoices after the sales)
  assert.equal(seen.ends, 0);
  await timer.fire();
  assert.equal(seen.ends, 1);
  stop();
});

test('a status that cannot be read never passes for the end of a crawl', async () => {
  const { timer, seen, stop } = watch([true, new Error('door closed'), false]);
  await settle();
  await timer.fire();
  assert.equal(seen.ends, 0);
  assert.equal(seen.changes.at(-1).running, true);
  await timer.fire();
  assert.equal(seen.ends, 1);
  stop();
});

test('a stopped watch asks nothing more and reports nothing', async () => {
  const { timer, seen, stop } = watch([true, false]);
  await settle();
  stop();
  const changes = seen.changes.length;
  await timer.fire();
  seen.emit({ done: 1, total: 1 });
  assert.equal(seen.changes.length, changes);
  assert.equal(seen.ends, 0);
});
