// Exports, folders and file choices under --serve, where no window can ask the user:
// saves land in the Downloads folder and the page says where; choosing a file is refused
// with a reason the page shows; a folder the system cannot open is reported.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { addServerAccount, goTo, openSignedIn, recordDialogs, sendsCommand, startStack, writeSalesMaster } from './harness.mjs';

const HEADER = ['期间', '区域', '客户', '物料编码', '物料描述', '产品系列', '不含赠数量(EA)', '赠品数量(EA)', '净重(KG)', '含税收入', '税额', '不含税收入', '含赠数量(EA)'];
const line = (period, region, customer, net) => [period, region, customer, 'M-1', '纯牛奶250ml', '纯奶', 10, 0, 20, net * 1.13, net * 0.13, net, 10];
const REFUSAL = '无窗口模式下无法选择本地文件，请在程序窗口中操作';

let stack;
let bin;
before(async () => {
  // An xdg-open that finds no desktop, as on a machine without one: exit status 3. While
  // a "hold" file lies beside it, it stays until a "release" file appears, then fails
  // with status 4, as one that gave up on a slow desktop.
  const tmp = path.join(process.env.TMPDIR || '/tmp', `quorin-xdg-${process.pid}`);
  bin = path.join(tmp, 'bin');
  mkdirSync(bin, { recursive: true });
  writeFileSync(
    path.join(bin, 'xdg-open'),
    '#!/bin/sh\nd="$(dirname "$0")"\necho "$@" >> "$d/opened"\n' +
      'if [ -e "$d/hold" ]; then i=0; while [ ! -e "$d/release" ] && [ $i -lt 6000 ]; do sleep 0.05; i=$((i+1)); done; exit 4; fi\nexit 3\n',
  );
  chmodSync(path.join(bin, 'xdg-open'), 0o755);
  stack = await startStack({ programEnv: { PATH: `${bin}:${process.env.PATH}` } });
  await addServerAccount(stack, '13700000031', 'secret-31');
  await writeSalesMaster(stack, HEADER, [line('2025-10', '东区', '甲超市', 30000), line('2025-10', '西区', '乙商行', 20000)]);
});
after(async () => {
  await stack?.stop();
});

const signedIn = () => openSignedIn(stack, '13700000031', 'secret-31');

test('pivot exports and image saves go to Downloads under free names and the notice names the file', async () => {
  const page = await signedIn();
  await goTo(page, '/pivot');
  await page.locator('.pv-table').waitFor();
  // The source line names the portal the program really uses (the test's fakes).
  await page.getByText(`来源 ${stack.fakes.url}`).waitFor();
  for (const name of ['透视分析-2025-10.csv', '透视分析-2025-10 (2).csv']) {
    await page.getByRole('button', { name: '导出表格' }).click();
    const where = path.join(stack.downloads, name);
    await page.locator('.toast-top', { hasText: `表格已导出：${where}` }).waitFor();
    assert.ok(readFileSync(where, 'utf8').startsWith('\uFEFF"区域"'), where);
  }
  await stack.screenshot(page, 'pivot-exported-headless');
  await page.getByRole('button', { name: '生成图片' }).click();
  await page.getByRole('button', { name: '保存图片' }).click();
  const png = path.join(stack.downloads, '透视分析-2025-10.png');
  await page.locator('.toast-top', { hasText: `图片已保存：${png}` }).waitFor();
  assert.deepEqual([...readFileSync(png).subarray(0, 4)], [0x89, 0x50, 0x4e, 0x47]);
});

test('a data folder the system cannot open is reported; choosing a plugin package is refused with the reason', async () => {
  const page = await signedIn();
  const dialogs = recordDialogs(page);
  await goTo(page, '/settings');
  await page.getByRole('button', { name: '打开数据目录' }).click();
  const folder = path.join(stack.appData, 'morvanta');
  await dialogs.waitFor(`打开文件夹失败：无法打开数据目录（${folder}）：系统缺少打开它所需的程序`);
  assert.equal(readFileSync(path.join(bin, 'opened'), 'utf8').trim(), folder);

  await goTo(page, '/plugins');
  await page.getByRole('button', { name: '本地导入插件（zip）' }).click();
  await dialogs.waitFor(`安装失败：${REFUSAL}`);
});

test('a folder the system fails to open after the command answered is still reported', async () => {
  const page = await signedIn();
  const dialogs = recordDialogs(page);
  await goTo(page, '/settings');
  writeFileSync(path.join(bin, 'hold'), '');
  try {
    // The launcher is still running when the command answers ("handed over"): nothing to say yet.
    const answered = page.waitForResponse((r) => sendsCommand(r.request(), 'app_open_exports_folder'));
    await page.getByRole('button', { name: '打开数据目录' }).click();
    assert.deepEqual(JSON.parse(await (await answered).text()).r.ok, true);
    assert.deepEqual(dialogs.seen, []);
    // It gives up afterwards: the page says so, in the words of an immediate failure.
    writeFileSync(path.join(bin, 'release'), '');
    const folder = path.join(stack.appData, 'morvanta');
    await dialogs.waitFor(`打开文件夹失败：无法打开数据目录（${folder}）：系统未能打开（没有可用的桌面环境或关联程序）`);
  } finally {
    rmSync(path.join(bin, 'hold'), { force: true });
    rmSync(path.join(bin, 'release'), { force: true });
  }
});
