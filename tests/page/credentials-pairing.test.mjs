// The pairing dialog when the LAN sync service cannot listen (its port taken by another
// program): it says that the service is not running, why, and how to retry; a copy that
// fails (no clipboard without a window) says so instead of claiming success.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { once } from 'node:events';
import { addServerAccount, freeLoopbackPort, goTo, signIn, startStack } from './harness.mjs';

let stack;
let holder;
let lanPort;
before(async () => {
  lanPort = await freeLoopbackPort();
  holder = net.createServer();
  holder.listen(lanPort, '0.0.0.0');
  await once(holder, 'listening');
  stack = await startStack({ programEnv: { QUORIN_LAN_PORT: String(lanPort) } });
  await addServerAccount(stack, '13700000021', 'secret-21');
  // What a phone would fetch: two stored credentials (one customer has no password) and
  // three product-series entries.
  for (const payload of [{ account: 'P1', credential: 'cGFzcw==', name: '甲商贸' }, { account: 'P2', credential: 'cGFzcw==', name: '乙超市' },
    { account: 'P3', name: '丙配送' }]) {
    const added = await stack.invoke('db_add', { payload });
    assert.equal(added.ok, true, JSON.stringify(added));
  }
  for (const [material, series] of [['纯牛奶', '常温'], ['酸奶', '低温'], ['奶粉', '成人']]) {
    const added = await stack.invoke('product_series_add', { payload: { material, series, l1: series } });
    assert.equal(added.ok, true, JSON.stringify(added));
  }
});
after(async () => {
  holder?.close();
  await stack?.stop();
});

test('a sync service that cannot listen is named with its reason and the way to retry; a failed copy says so', async () => {
  const page = await stack.openPage();
  await signIn(page, '13700000021', 'secret-21');
  await goTo(page, '/credentials');
  await page.getByRole('heading', { name: '客户账户管理' }).waitFor();

  await page.getByRole('button', { name: '手机同步' }).click();
  const dialog = page.getByRole('dialog', { name: '手机扫码同步' });
  // The service binds on a task of its own: its answer is waited for, not assumed.
  let reply = await stack.invoke('lan_sync_info');
  while (reply.running === false && reply.error === undefined) {
    await new Promise((r) => setTimeout(r, 50));
    reply = await stack.invoke('lan_sync_info');
  }
  assert.equal(reply.running, false);
  assert.match(reply.error, new RegExp(`^无法监听端口 ${lanPort}：Address already in use$`));
  const alert = dialog.getByRole('alert');
  await alert.waitFor();
  assert.equal(
    await alert.innerText(),
    `手机同步服务未运行：${reply.error}。请关闭占用端口 ${lanPort} 的程序（或稍候片刻），然后关闭并重新打开本窗口重试`,
  );
  await dialog.getByText('同步服务未运行，无法生成二维码').waitFor();
  assert.equal(await dialog.locator('img').count(), 0);
  // The details are the program's own figures: the port that is set, the addresses the
  // service would listen on, what a phone would fetch; no token without a listener.
  const details = async () => Object.fromEntries(await dialog.locator('.pair-rows dt').evaluateAll(
    (dts) => dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
  await page.waitForFunction(() => /客户凭证 [1-9]/.test(document.querySelector('.pair-rows')?.textContent ?? ''));
  assert.deepEqual(await details(), {
    本机地址: reply.ips.length ? reply.ips.join(' / ') : '未检测到局域网 IP',
    端口: String(lanPort),
    同步令牌: '',
    同步内容: '客户凭证 2 个 · 产品系列映射 3 条',
  });
  // Reading again keeps saying why.
  await dialog.getByRole('button', { name: '刷新二维码' }).click();
  await dialog.getByRole('alert').filter({ hasText: reply.error }).waitFor();
  assert.equal((await details())['端口'], String(lanPort));

  // No clipboard without a window: the copy fails and the page says so.
  const copied = await stack.invoke('app_copy_text', { text: 'x' });
  assert.equal(copied.ok, false);
  await dialog.getByRole('button', { name: '复制连接信息' }).click();
  // One sentence, in the dialog beside the details to copy by hand: what to do, then the
  // system's reason without its own full stop.
  const copyNote = dialog.locator('.pair-copy');
  await copyNote.waitFor();
  assert.equal(await copyNote.innerText(), `复制失败，请手动抄写连接信息（${copied.error.replace(/[.。]$/, '')}）`);
  assert.equal(await page.getByText('连接信息已复制').count(), 0);
  const [noteBox, cardBox] = [await copyNote.boundingBox(), await dialog.boundingBox()];
  assert.ok(noteBox.y >= cardBox.y && noteBox.y + noteBox.height <= cardBox.y + cardBox.height, 'inside the dialog');
  await stack.screenshot(page, 'credentials-pairing-stopped');

  // Once the port is free, opening the dialog again starts the service.
  holder.close();
  await once(holder, 'close');
  await dialog.getByRole('button', { name: '关闭' }).click();
  await dialog.waitFor({ state: 'detached' });
  await page.getByRole('button', { name: '手机同步' }).click();
  await dialog.locator('img[alt="同步二维码"]').waitFor();
  assert.equal(await dialog.getByRole('alert').count(), 0);
  assert.equal((await stack.invoke('lan_sync_info')).running, true);
});
