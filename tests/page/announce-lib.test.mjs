// What a live line says of a text that keeps changing, on a hand-moved clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createAnnouncer } from '../../web/src/lib/announce.js';

// A clock and timers the test moves by hand.
function fakeTime() {
  let now = 0;
  let next = 1;
  const waiting = new Map();
  return {
    now: () => now,
    timers: {
      setTimeout: (fn, ms) => (waiting.set(next, { fn, at: now + ms }), next++),
      clearTimeout: (h) => waiting.delete(h),
    },
    advance(ms) {
      now += ms;
      for (const [h, t] of [...waiting].sort((a, b) => a[1].at - b[1].at)) {
        if (t.at <= now && waiting.has(h)) {
          waiting.delete(h);
          t.fn();
        }
      }
    },
  };
}

test('a line says its first text at once, then at most one text every interval, the newest one', () => {
  const t = fakeTime();
  const said = [];
  const a = createAnnouncer((x) => said.push([t.now(), x]), { everyMs: 3000, now: t.now, timers: t.timers });
  a.update('抓取 2026-11 销售报表');
  t.advance(1000);
  a.update('甲 完成：14 行');
  t.advance(500);
  a.update('乙：登录失败');
  assert.deepEqual(said, [[0, '抓取 2026-11 销售报表']], 'nothing more inside the interval');
  t.advance(1500);
  assert.deepEqual(said.at(-1), [3000, '乙：登录失败'], 'the newest text once the interval is over; the one it overtook is never said');
  t.advance(10000);
  a.update('抓取 2026-11 开票对账表');
  assert.deepEqual(said.at(-1), [13000, '抓取 2026-11 开票对账表'], 'after a quiet spell, at once');
  assert.equal(said.length, 3);
});

test('the same text is said again only when asked; an empty text cancels what waits; dispose answers what was left unsaid', () => {
  const cases = [
    { what: 'same text, not asked', steps: [['x'], [null, 5000], ['x']], said: ['x'] },
    { what: 'same text, asked again', steps: [['x'], [null, 5000], ['x', true]], said: ['x', 'x'] },
    { what: 'a waiting text emptied', steps: [['x'], ['y'], [''], [null, 5000]], said: ['x'] },
    { what: 'a waiting text disposed', steps: [['x'], ['y'], ['dispose'], [null, 5000]], said: ['x'], left: 'y' },
    { what: 'disposed with nothing waiting', steps: [['x'], [null, 5000], ['dispose']], said: ['x'], left: null },
    { what: 'no interval: every text at once', everyMs: 0, steps: [['x'], ['y'], ['z']], said: ['x', 'y', 'z'] },
  ];
  for (const c of cases) {
    const t = fakeTime();
    const said = [];
    const a = createAnnouncer((x) => said.push(x), { everyMs: c.everyMs ?? 3000, now: t.now, timers: t.timers });
    let left;
    for (const [text, arg] of c.steps) {
      if (text === null) t.advance(arg);
      else if (text === 'dispose') left = a.dispose();
      else a.update(text, arg);
    }
    assert.deepEqual(said, c.said, c.what);
    if ('left' in c) assert.equal(left, c.left, `${c.what}: left unsaid`);
  }
});
