// Crawls through the real program: `quorin --serve` with its brand portal pointed at
// quorin-fakes, a registered customer, the automatic crawl and the scheduler's own crawl,
// followed on the program's event stream.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, monthsBack } from './harness.mjs';

const stacks = [];
after(async () => {
  for (const s of stacks) await s.stop();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Collects every event frame of the program's stream until closed.
async function listen(stack) {
  const abort = new AbortController();
  const res = await fetch(`${stack.program.origin}/__mv/events?token=${stack.token}`, { signal: abort.signal });
  assert.equal(res.status, 200);
  const events = [];
  (async () => {
    const decoder = new TextDecoder();
    let buffer = '';
    try {
      for await (const chunk of res.body) {
        buffer += decoder.decode(chunk, { stream: true });
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          const frame = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          for (const line of frame.split('\n')) if (line.startsWith('data: ')) events.push(JSON.parse(line.slice(6)));
        }
      }
    } catch (_) {
      /* closed */
    }
  })();
  return { events, close: () => abort.abort() };
}

async function waitFor(check, ms, what) {
  const deadline = Date.now() + ms;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

const customer = { name: '菏泽鲜达商贸有限公司', account: 'kd1001', credential: 'pass1001' };

test('the automatic crawl fills sales and the master workbook, with progress on the event stream', async () => {
  const stack = await startStack({ portal: true });
  stacks.push(stack);
  const stream = await listen(stack);
  try {
    const none = await stack.invoke('crawler_auto_run', {});
    assert.deepEqual(none, { ok: true, data: { message: '暂无客户账号凭证，自动抓取跳过' }, logs: [] });

    assert.equal((await stack.invoke('db_add', { payload: customer })).ok, true);
    const reply = await stack.invoke('crawler_auto_run', {});
    assert.equal(reply.ok, true, JSON.stringify(reply));
    const sale = reply.sale.Ok;
    assert.equal(sale.ok, true, JSON.stringify(sale));
    assert.equal(sale.data.successCount, 1);
    assert.ok(sale.data.totalInserted > 0);
    assert.match(sale.data.csvPath, /销售数据总表\.xlsx$/);
    assert.equal(reply.invoice.Ok.data.successCount, 1);
    for (const line of [...sale.logs, ...reply.invoice.Ok.logs]) assert.ok(!line.includes('pass1001'), line);

    // The page's analysis views read the workbook: as many rows as the crawl stored.
    const master = await stack.invoke('sales_read_master', {});
    assert.equal(master.ok, true);
    assert.equal(master.data.length, sale.data.totalInserted);
    assert.ok(master.data.every((r) => r.customer === customer.name));

    await waitFor(() => stream.events.some((e) => e.event === 'data-updated'), 5000, 'data-updated');
    const progress = stream.events.filter((e) => e.event === 'crawler-progress').map((e) => e.payload);
    assert.ok(progress.some((p) => p.kind === 'sale' && p.stage === 'login'));
    assert.ok(progress.some((p) => p.kind === 'invoice' && p.stage === 'done'));
    assert.deepEqual(Object.keys(progress[0]), ['done', 'kind', 'msg', 'name', 'stage', 'total']);
    // the one account, as the overlay counts them; of it, this month and, not yet fetched,
    // the month before it and last year's same month, which this month's 同期 is estimated from
    assert.ok(progress.every((p) => p.name === customer.name && p.total === 1), JSON.stringify(progress));
    for (const kind of ['sale', 'invoice']) {
      const asked = progress.filter((p) => p.kind === kind && / 报表$| 开票对账表$/.test(p.msg)).map((p) => p.msg.slice(3, 10));
      assert.deepEqual(asked, [monthsBack(12).label, monthsBack(1).label, monthsBack(0).label], kind);
    }

    // The current month is crawled again: its lines are updated, not stored twice.
    const again = await stack.invoke('crawler_auto_run', {});
    assert.equal(again.sale.Ok.data.totalInserted, 0);
    assert.equal(again.sale.Ok.data.successCount, 1);
    assert.equal((await stack.invoke('sales_read_master', {})).data.length, sale.data.totalInserted);
  } catch (e) {
    e.message += `\n${stack.logs()}`;
    throw e;
  } finally {
    stream.close();
  }
});

test('the scheduler started with the program crawls a fresh database by itself', async () => {
  const stack = await startStack({ portal: true, programEnv: { QUORIN_SCHEDULER: '' } });
  stacks.push(stack);
  const stream = await listen(stack);
  try {
    assert.equal((await stack.invoke('db_add', { payload: customer })).ok, true);
    // 20 seconds after start the start-up pass crawls: the first-use crawl, or the make-up
    // run for a slot already passed today, depending on the hour.
    await waitFor(
      () => stream.events.some((e) => e.event === 'data-updated' && e.payload.message.startsWith('开票对账抓取完成')),
      90000,
      "the scheduler's crawl",
    );
    assert.ok(stream.events.some((e) => e.event === 'crawler-progress' && e.payload.kind === 'sale'));
    const master = await stack.invoke('sales_read_master', {});
    assert.ok(master.data.length > 0);
  } catch (e) {
    e.message += `\n${stack.logs()}`;
    throw e;
  } finally {
    stream.close();
  }
});
