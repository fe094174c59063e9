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
  const reply = await stack.invoke('lan_sync_info');
  assert.equal(reply.running, false);
  assert.match(reply.error, new RegExp(`^无法监听端口 ${lanPort}：Address already in use$`));
  const alert = dialog.getByRole('alert');
  await alert.waitFor();
  assert.equal(
    await alert.innerText(),
    `手机同步服务未运行：${reply.error}。请关闭占用端口 ${lanPort} 的程序（或稍候片刻），然后关闭并重新打开本窗口重试`,
  );
  await dialog.getByText('同步服务未运行，无法生成二维码').waitFor();
  await dialog.getByText('未检测到局域网 IP').waitFor();
  assert.equal(await dialog.locator('img').count(), 0);
  // Reading again keeps saying why.
  await dialog.getByRole('button', { name: '刷新二维码' }).click();
  await dialog.getByRole('alert').filter({ hasText: reply.error }).waitFor();

  // No clipboard without a window: the copy fails and the page says so.
  const copied = await stack.invoke('app_copy_text', { text: 'x' });
  assert.equal(copied.ok, false);
  await dialog.getByRole('button', { name: '复制连接信息' }).click();
  await page.getByText(`复制失败：${copied.error}，请手动抄写连接信息`).waitFor();
  assert.equal(await page.getByText('连接信息已复制').count(), 0);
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
