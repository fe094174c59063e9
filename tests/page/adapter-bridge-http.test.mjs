// The HTTP door's shell object, evaluated with a recording fetch, a fake EventSource
// and an in-memory session storage.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const root = process.env.QUORIN_SOURCE_DIR || join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const events = new vm.Script(readFileSync(join(root, 'web', 'adapter', 'shell-events.js'), 'utf8'));
const script = new vm.Script(readFileSync(join(root, 'web', 'adapter', 'bridge-http.js'), 'utf8'));

function storage(initial = {}) {
  const m = new Map(Object.entries(initial));
  return {
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => m.set(k, String(v)),
    map: m,
  };
}

function response(status, body, isJson = true) {
  return {
    ok: status >= 200 && status < 300,
    status,
    json: async () => (isJson ? JSON.parse(body) : Promise.reject(new Error('not json'))),
    text: async () => body,
  };
}

function load({ search = '', session = storage(), respond = () => response(200, '{"r":{"ok":true}}') } = {}) {
  const requests = [];
  const sources = [];
  class FakeEventSource {
    constructor(url) {
      this.url = url;
      this.closed = false;
      sources.push(this);
    }
    close() {
      this.closed = true;
    }
  }
  const ctx = {
    Promise, URLSearchParams, Map, Set, Array, Object, JSON, String, setTimeout,
    location: { search },
    sessionStorage: session,
    EventSource: FakeEventSource,
    fetch: async (url, init) => {
      requests.push({ url, init });
      return respond(url, init);
    },
  };
  ctx.window = ctx;
  vm.createContext(ctx);
  events.runInContext(ctx);
  script.runInContext(ctx);
  return { shell: ctx.__MV_SHELL__, requests, sources, session };
}

test('the token comes from the address and is kept for reloads without it', async () => {
  const session = storage();
  const first = load({ search: '?mv_token=abc123', session });
  await first.shell.invoke('db_get_all', {});
  assert.equal(first.requests[0].init.headers['X-MV-Token'], 'abc123');
  assert.equal(session.getItem('mv-ipc-token'), 'abc123');

  const reload = load({ search: '', session });
  await reload.shell.invoke('db_get_all', {});
  assert.equal(reload.requests[0].init.headers['X-MV-Token'], 'abc123');
});

test('invoke posts the command and arguments and resolves with the reply', async () => {
  const { shell, requests } = load({
    search: '?mv_token=t',
    respond: () => response(200, '{"r":{"data":[1,2],"ok":true}}'),
  });
  const r = await shell.invoke('plugin_toggle', { id: 'p', enabled: true, skip: undefined });
  assert.deepEqual({ ...r }, { data: [1, 2], ok: true });
  assert.equal(requests[0].url, '/__mv/invoke');
  assert.equal(requests[0].init.method, 'POST');
  assert.deepEqual(JSON.parse(requests[0].init.body), { cmd: 'plugin_toggle', args: { id: 'p', enabled: true } });
});

test('rejections arrive as the plain text of the back end or of the door', async () => {
  const rows = [
    [() => response(200, '{"e":"Command nope not found"}'), 'Command nope not found'],
    [() => response(401, 'missing or wrong token', false), 'missing or wrong token'],
    [() => { throw new Error('network down'); }, 'network down'],
  ];
  for (const [respond, text] of rows) {
    const { shell } = load({ search: '?mv_token=t', respond });
    await assert.rejects(shell.invoke('nope', {}), (e) => e === text);
  }
  // A reply that is JSON null still resolves.
  const { shell } = load({ respond: () => response(200, '{"r":null}') });
  assert.equal(await shell.invoke('x', {}), null);
});

test('one event stream serves every subscription; unlisten stops delivery', async () => {
  const { shell, sources } = load({ search: '?mv_token=t k' });
  const got = [];
  const p1 = shell.event.listen('update-event', (e) => got.push(['a', e.event, e.payload]));
  const p2 = shell.event.listen('update-event', (e) => got.push(['b', e.payload]));
  const p3 = shell.event.listen('data-updated', (e) => got.push(['c', e.payload]));
  assert.equal(sources.length, 1);
  assert.equal(sources[0].url, '/__mv/events?token=t%20k');
  sources[0].onopen();
  const [off1, , off3] = await Promise.all([p1, p2, p3]);
  const send = (event, payload) => sources[0].onmessage({ data: JSON.stringify({ event, payload }) });
  send('update-event', { type: 'ready' });
  send('crawler-progress', { done: 1 });
  sources[0].onmessage({ data: 'not json' });
  assert.deepEqual(got, [['a', 'update-event', { type: 'ready' }], ['b', { type: 'ready' }]]);
  off1();
  off3();
  send('update-event', { type: 'none' });
  send('data-updated', { message: 'x' });
  assert.deepEqual(got.slice(2), [['b', { type: 'none' }]]);
});

test('commands sent after a subscription leave once the stream is open or has failed', async () => {
  for (const settle of ['onopen', 'onerror']) {
    const { shell, sources, requests } = load({ search: '?mv_token=t' });
    shell.event.listen('update-event', () => {});
    const reply = shell.invoke('update_state', {});
    await new Promise((resolve) => setTimeout(resolve, 20));
    assert.equal(requests.length, 0, `${settle}: nothing sent before the stream is settled`);
    sources[0][settle]();
    assert.deepEqual(await reply, { ok: true }, settle);
    assert.equal(requests.length, 1, settle);
    // Once settled, commands go at once.
    shell.invoke('auth_me', {});
    assert.equal(requests.length, 2, settle);
  }
});

test('a stream that cannot open does not hold the subscription up', async () => {
  const { shell, sources } = load({ search: '?mv_token=t' });
  const p = shell.event.listen('update-event', () => {});
  sources[0].onerror();
  assert.equal(typeof (await p), 'function');
});

test('a failed stream is closed and the page told once that the program is gone', async () => {
  const { shell, sources } = load({ search: '?mv_token=t' });
  const seen = [];
  shell.door.onChange((state) => seen.push(state));
  assert.equal(shell.door.state(), 'ok');
  const p = shell.event.listen('update-event', () => {});
  sources[0].onopen();
  await p;
  sources[0].onerror();
  sources[0].onerror();
  assert.equal(sources[0].closed, true);
  assert.equal(shell.door.state(), 'stopped');
  assert.deepEqual(seen, ['stopped']);
  // Later subscriptions ride on the closed stream: no new one is opened.
  await shell.event.listen('data-updated', () => {});
  assert.equal(sources.length, 1);
});

test('without a token the door says so and opens no stream the program would refuse', async () => {
  const { shell, sources } = load({ search: '' });
  assert.equal(shell.door.state(), 'no-token');
  assert.equal(typeof (await shell.event.listen('update-event', () => {})), 'function');
  assert.equal(sources.length, 0);
});
