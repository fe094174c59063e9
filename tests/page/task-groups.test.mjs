// The new-product task groups tab in the browser: modules built from picked materials,
// saved by themselves, imported from a table, reopened from the history, and edits that
// meet a slow or failing save.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import * as XLSX from '../../web/node_modules/@e965/xlsx/xlsx.mjs';
import { startStack, signIn, addServerAccount, goTo, writeSalesMaster, sendsCommand, gate } from './harness.mjs';

const HEADER = ['期间', '区域', '客户', '物料编码', '物料描述', '产品系列', '不含赠数量(EA)', '赠品数量(EA)', '净重(KG)', '含税收入', '税额', '不含税收入', '含赠数量(EA)'];
const line = (period, region, customer, material, qty) => [period, region, customer, `M-${material}`, material, '新品', qty, 0, qty, 1130, 130, 1000, qty];
const MASTER = [
  line('2025-09', '东区', '甲超市', '新品A', 30),
  line('2025-09', '东区', '甲超市', '新品A', 10),
  line('2025-09', '西区', '乙商行', '新品B', 7),
  line('2025-08', '东区', '乙商行', '新品A', 99),
];
const SERIES = [
  { material: '新品A', series: '纯奶', l1: '常温' },
  { material: '新品B', series: '酸奶', l1: '低温' },
  { material: '新品C', series: '纯奶', l1: '常温' },
];
const CUSTOMERS = ['甲超市', '乙商行', '丙店'];

let stack;
before(async () => {
  stack = await startStack();
  await addServerAccount(stack, '13700000019', 'secret-19', '新品');
  await writeSalesMaster(stack, HEADER, MASTER);
  for (const [cmd, payload] of [...SERIES.map((s) => ['product_series_add', s]), ...CUSTOMERS.map((name) => ['db_add', { name }])]) {
    const r = await stack.invoke(cmd, { payload });
    assert.equal(r.ok, true, JSON.stringify(r));
  }
});
const lockHolders = new Set();
after(async () => {
  for (const child of lockHolders) child.kill();
  await stack?.stop();
});

// The tab as it stands once its look for the selected month's newest module has
// answered, so a test sees the module that answer brings (or the empty tab when the
// month has none).
async function openTab() {
  const page = await stack.openPage();
  await signIn(page, '13700000019', 'secret-19');
  const listed = page.waitForResponse((res) => sendsCommand(res.request(), 'task_group_list'));
  await goTo(page, '/analytics');
  await page.locator('.analytics-tabs').waitFor();
  await page.getByRole('tab', { name: '新品达成', exact: true }).click();
  await page.locator('.tg-panel').waitFor();
  // The answer reaches the test a moment before the page has shown it: wait for what it
  // brings, the month's newest module folded into its summary, or the empty tab.
  const reply = (await (await listed).json()).r;
  const period = await page.locator('.sel-period').inputValue();
  const found = reply && reply.ok && Array.isArray(reply.data) && reply.data.some((g) => g.period === period);
  await page.locator(found ? '.tg-summary' : '.tg-empty').waitFor();
  return page;
}

const card = (page, material) => page.locator('.tg-card', { has: page.locator('.tg-material', { hasText: material }) });
const customerRow = (page, material, customer) => card(page, material).locator('tbody tr', { has: page.locator('.tg-customer', { hasText: customer }) });

async function setTarget(page, material, customer, value) {
  const input = customerRow(page, material, customer).locator('.tg-target');
  await input.fill(String(value));
  await input.dispatchEvent('change');
}

async function waitSaved(page) {
  await page.locator('.tg-state', { hasText: /^已保存 \d\d:\d\d$/ }).waitFor();
}

const storedTargets = async (id) => {
  const r = await stack.invoke('task_group_get_by_id', { id });
  assert.equal(r.ok, true);
  return r.data.items.map((it) => [it.material, it.label, it.customers.map((c) => `${c.customer}=${c.target}`).join(',')]);
};

// Holds the database's write lock from another process, as a second program or a backup
// tool would, until the test lets go; resolves once the lock is taken.
async function holdWriteLock() {
  const script = [
    'import sqlite3, sys',
    'c = sqlite3.connect(sys.argv[1], timeout=10, isolation_level=None)',
    "c.execute('BEGIN IMMEDIATE')",
    "print('locked', flush=True)",
    'sys.stdin.readline()',
    "c.execute('COMMIT')",
  ].join('\n');
  const child = spawn('/usr/bin/python3', ['-c', script, path.join(stack.appData, 'morvanta', 'customers.db')]);
  lockHolders.add(child);
  child.on('exit', () => lockHolders.delete(child));
  const exited = new Promise((resolve, reject) => {
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`lock holder exited ${code}`))));
  });
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => String(d).includes('locked') && resolve());
    exited.then(() => reject(new Error('the lock was never taken')), reject);
  });
  return {
    release: () => {
      child.stdin.end('\n');
      return exited;
    },
  };
}

test('a module from picked materials, saved, imported from a table, reopened from the history', async () => {
  const page = await openTab();
  await page.locator('.tg-empty', { hasText: '在上方三级分类中多选物料，下方将自动生成新品任务卡片；填写各客户目标后自动保存，下次打开自动恢复。' }).waitFor();

  // Category → series → material narrows the list; the path line names each level.
  assert.deepEqual(await page.locator('.tg-level-l1 .tg-pill').allInnerTexts(), ['全部', '常温', '低温']);
  await page.locator('.tg-pill', { hasText: '常温' }).click();
  await page.locator('.tg-note', { hasText: '已选 1 个分类' }).waitFor();
  await page.getByRole('tab', { name: '物料描述', exact: true }).click();
  assert.equal(await page.locator('.tg-level-material .tg-search').getAttribute('placeholder'), '搜索物料（共 2 个）…');
  assert.deepEqual(await page.locator('.tg-material-row').allInnerTexts(), ['新品A', '新品C']);
  await page.locator('.tg-material-row', { hasText: '新品A' }).click();
  assert.equal(await page.locator('.tg-path-text').innerText(), '常温 › 0 个品类 › 新品A');

  // The card lists every customer at 0, with what each bought of it in the month.
  const rows = card(page, '新品A').locator('tbody tr');
  assert.deepEqual(await rows.locator('.tg-customer').allInnerTexts(), CUSTOMERS);
  assert.deepEqual(await rows.locator('.tg-achieved').allInnerTexts(), ['40', '—', '—'], 'only 2025-09, only that material');
  assert.equal(await page.locator('.tg-state').innerText(), '待保存');
  assert.equal((await stack.invoke('task_group_list')).data.length, 0, 'picking alone saves nothing');

  await setTarget(page, '新品A', '甲超市', 50);
  await waitSaved(page);
  // The target is in 万元: the 2,000 yuan it bought of it reach 0.4% of 50 万.
  const rate = customerRow(page, '新品A', '甲超市').locator('.tg-rate');
  assert.equal(await rate.innerText(), '0.4%');
  assert.match(await rate.getAttribute('class'), /rate-low/);
  assert.equal(await rate.getAttribute('title'), '不含税收入 0.20 万元');
  const name = page.locator('.tg-name');
  await name.fill('九月新品');
  await name.dispatchEvent('change');
  await customerRow(page, '新品A', '丙店').locator('.tg-x').click();
  await page.locator('.tg-add').selectOption('丙店');
  await customerRow(page, '新品A', '丙店').waitFor();
  await card(page, '新品A').locator('.tg-label').fill('首发');
  await card(page, '新品A').locator('.tg-label').dispatchEvent('change');
  await page.waitForFunction(() => !document.querySelector('.tg-state')?.textContent.includes('保存中'));
  let list = (await stack.invoke('task_group_list')).data;
  assert.equal(list.length, 1, 'every edit updates the one module');
  const first = list[0];
  assert.equal(first.name, '九月新品');
  assert.equal(first.period, '2025-09');
  assert.deepEqual(await storedTargets(first.id), [['新品A', '首发', '甲超市=50,乙商行=0,丙店=0']]);

  // The explicit save folds the cards into a summary line.
  await page.getByRole('button', { name: '保存', exact: true }).click();
  await page.locator('.tg-summary-counts', { hasText: /^1 个物料 · 3 个客户 · 已保存 \d\d:\d\d$/ }).waitFor();

  // Import a workbook: headers find their roles; a material for several customers is the
  // layout, the same material for the same customer again is marked, and both are kept.
  const book = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(book, XLSX.utils.aoa_to_sheet([
    ['产品名称', '经销商', '目标', '任务名', '日期'],
    ['新品B', '甲超市', 3, '冲量', '9月'],
    ['新品B', '乙商行', '', '', ''],
    ['', '', 8, '', ''],
    ['新品B', '甲超市', 2.5, '', ''],
    ['新品C', '外地客户', 4, '', ''],
  ]), '计划');
  const file = path.join(stack.root, '新品计划.xlsx');
  writeFileSync(file, XLSX.write(book, { type: 'buffer', bookType: 'xlsx' }));
  await page.evaluate((p) => { window.__IMPORT_TEST_PATH = p; }, file);
  await page.locator('.tg-summary').getByRole('button', { name: '导入表格' }).click();
  const dialog = page.locator('.tg-import');
  assert.equal(await dialog.locator('.tg-file-name').innerText(), '未选择文件');
  await dialog.getByRole('button', { name: '选择文件' }).click();
  await dialog.locator('.tg-file-name', { hasText: '新品计划.xlsx' }).waitFor();
  assert.equal(await dialog.getByRole('button', { name: '重新选择' }).count(), 1);
  const roles = await dialog.locator('.tg-map-col select').evaluateAll((els) => els.map((e) => e.selectedOptions[0].textContent));
  assert.deepEqual(roles, ['物料', '客户', '目标(万元)', '任务名', '忽略']);
  const checks = await dialog.locator('.tg-check-cell').allInnerTexts();
  assert.deepEqual(checks.map((t) => t.trim()), ['✓', '✓', '⚠✓ 重复物料', '未匹配']);
  assert.equal(await dialog.locator('.tg-import-summary').innerText(), '4 行 → 2 个物料');
  await stack.screenshot(page, 'task-groups-import');
  await dialog.getByRole('button', { name: '确认导入（新建任务模块）' }).click();
  await dialog.waitFor({ state: 'detached' });

  const today = await page.evaluate(() => {
    const d = new Date();
    return `${String(d.getMonth() + 1).padStart(2, '0')}/${String(d.getDate()).padStart(2, '0')}`;
  });
  await page.locator('.tg-name').waitFor();
  assert.equal(await page.locator('.tg-name').inputValue(), `导入任务 ${today}`);
  assert.deepEqual(await page.locator('.tg-material').allInnerTexts(), ['新品B', '新品C']);
  list = (await stack.invoke('task_group_list')).data;
  assert.equal(list.length, 2);
  const importedId = list[0].id;
  assert.deepEqual(await storedTargets(importedId), [['新品B', '冲量', '甲超市=3,乙商行=0,甲超市=2.5'], ['新品C', '', '外地客户=4']]);
  assert.deepEqual(await storedTargets(first.id), [['新品A', '首发', '甲超市=50,乙商行=0,丙店=0']], 'the earlier module is untouched');

  // The history reopens the first module; its row shows counts and a short time.
  await page.getByRole('button', { name: '历史', exact: true }).click();
  const history = page.locator('.tg-history');
  await history.locator('h3', { hasText: '历史任务模块（2）' }).waitFor();
  const historyRows = history.locator('.tg-history-row');
  assert.match(await historyRows.nth(0).innerText(), /^导入任务 \d\d\/\d\d\s*当前\s*2 个物料 · 4 个客户 · \d\d-\d\d \d\d:\d\d\s*删除$/);
  await stack.screenshot(page, 'task-groups-history');
  await historyRows.nth(1).locator('.tg-history-name').click();
  await history.waitFor({ state: 'detached' });
  assert.equal(await page.locator('.tg-name').inputValue(), '九月新品');
  assert.deepEqual(await card(page, '新品A').locator('.tg-target').evaluateAll((els) => els.map((e) => e.value)), ['50', '0', '0']);
  await stack.screenshot(page, 'task-groups');

  // A later edit goes to the reopened module, not to a new one.
  await setTarget(page, '新品A', '乙商行', 6);
  await page.waitForFunction(() => !document.querySelector('.tg-state')?.textContent.includes('保存中'));
  assert.equal((await stack.invoke('task_group_list')).data.length, 2);
  assert.deepEqual(await storedTargets(first.id), [['新品A', '首发', '甲超市=50,乙商行=6,丙店=0']]);

  // A reload opens the newest module folded, its materials picked.
  await page.reload();
  await page.locator('.analytics-tabs').waitFor();
  await page.getByRole('tab', { name: '新品达成', exact: true }).click();
  await page.locator('.tg-summary-name', { hasText: `导入任务 ${today}` }).waitFor();
  assert.match(await page.locator('.tg-summary-counts').innerText(), /^2 个物料 · 4 个客户 · 已保存 \d\d:\d\d$/);

  // Deleting takes two clicks on the same row; deleting the current module empties the tab.
  await page.locator('.tg-summary').getByRole('button', { name: '历史' }).click();
  const del = page.locator('.tg-history-row').nth(0).locator('.tg-delete');
  await del.click();
  assert.equal((await del.innerText()).trim(), '确认删除？');
  await page.locator('.tg-history-row').nth(1).locator('.tg-delete').click();
  assert.equal((await del.innerText()).trim(), '删除', 'arming moves to the other row');
  await del.click();
  await del.click();
  await page.locator('.tg-history h3', { hasText: '历史任务模块（1）' }).waitFor();
  await page.locator('.tg-history .tg-x').click();
  await page.locator('.tg-empty').waitFor();
  assert.equal((await stack.invoke('task_group_list')).data.length, 1);
  assert.deepEqual(page.consoleErrors, []);
});

test('import problems are named in the panel; a large table is read whole', async () => {
  const page = await openTab();
  await page.evaluate(() => { window.__IMPORT_TEST_PATH = '/nonexistent/计划.txt'; });
  await page.locator('.tg-actions').getByRole('button', { name: '导入表格' }).click();
  const dialog = page.locator('.tg-import');
  await dialog.getByRole('button', { name: '选择文件' }).click();
  await dialog.locator('.tg-import-message', { hasText: '仅支持 .xlsx / .xls / .csv 文件' }).waitFor();

  // No customer column: the material alone cannot be imported until a column is mapped.
  const noCustomer = path.join(stack.root, 'no-customer.csv');
  writeFileSync(noCustomer, '物料,门店,数量\n新品A,甲超市,5\n新品C,丙店,2\n');
  await page.evaluate((p) => { window.__IMPORT_TEST_PATH = p; }, noCustomer);
  await dialog.getByRole('button', { name: '选择文件' }).click();
  await dialog.locator('.tg-import-summary', { hasText: '2 行 → 2 个物料 · 0 行带客户' }).waitFor();
  await dialog.getByRole('button', { name: '确认导入（新建任务模块）' }).click();
  await dialog.locator('.tg-import-message', { hasText: '没有可导入的数据（至少需要物料 + 客户）' }).waitFor();
  await dialog.locator('.tg-map-col').nth(1).locator('select').selectOption('customer');
  assert.equal(await dialog.locator('.tg-import-summary').innerText(), '2 行 → 2 个物料');

  // Headers that name nothing: no material, so nothing to confirm.
  const noHeaders = path.join(stack.root, 'no-headers.csv');
  writeFileSync(noHeaders, '甲,乙\n1,2\n3,4\n');
  await page.evaluate((p) => { window.__IMPORT_TEST_PATH = p; }, noHeaders);
  await dialog.getByRole('button', { name: '重新选择' }).click();
  await dialog.locator('.tg-import-summary', { hasText: '0 行 → 0 个物料' }).waitFor();
  assert.equal(await dialog.getByRole('button', { name: '确认导入（新建任务模块）' }).isDisabled(), true);

  // 10,000 lines: counted whole, drawn a window at a time, saved whole.
  const big = path.join(stack.root, 'big.csv');
  const lines = ['物料描述,客户,目标(万元)'];
  for (let i = 0; i < 10000; i++) lines.push(`新品${i % 40},客户${i % 250},${i % 7}`);
  writeFileSync(big, lines.join('\n'));
  await page.evaluate((p) => { window.__IMPORT_TEST_PATH = p; }, big);
  await dialog.getByRole('button', { name: '重新选择' }).click();
  await dialog.locator('.tg-import-summary', { hasText: '10000 行 → 40 个物料' }).waitFor();
  assert.ok(await dialog.locator('tbody tr:has(input)').count() <= 20, 'only a window of the rows is drawn');
  const before = (await stack.invoke('task_group_list')).data.length;
  await dialog.getByRole('button', { name: '确认导入（新建任务模块）' }).click();
  await dialog.waitFor({ state: 'detached', timeout: 60000 });
  const list = (await stack.invoke('task_group_list')).data;
  assert.equal(list.length, before + 1);
  assert.equal(list[0].itemCount, 40);
  assert.equal(list[0].customerCount, 10000);
  assert.deepEqual(page.consoleErrors, []);
});

test('a module begun while the newest one is still on its way is kept', async () => {
  const page = await stack.openPage();
  let release;
  const held = new Promise((resolve) => {
    release = resolve;
  });
  await page.route('**/__mv/invoke', async (route) => {
    if (JSON.parse(route.request().postData() || '{}').cmd === 'task_group_get_by_id') await held;
    return route.continue();
  });
  await signIn(page, '13700000019', 'secret-19');
  await goTo(page, '/analytics');
  await page.getByRole('tab', { name: '新品达成', exact: true }).click();
  await page.locator('.tg-empty').waitFor();
  await page.getByRole('tab', { name: '物料描述', exact: true }).click();
  await page.locator('.tg-material-row', { hasText: '新品C' }).click();
  await card(page, '新品C').waitFor();

  const newest = page.waitForResponse((res) => sendsCommand(res.request(), 'task_group_get_by_id'));
  release();
  await newest;
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
  assert.equal(await page.locator('.tg-summary').count(), 0);
  assert.equal(await card(page, '新品C').count(), 1);
  assert.equal(await customerRow(page, '新品C', '甲超市').locator('.tg-target').count(), 1);
  assert.deepEqual(page.consoleErrors, []);
});

test('an edit during a slow save is saved too; a failing save keeps the edit and says why', async () => {
  const page = await openTab();
  // A new module keeps the name in the box; its first save makes a group of its own.
  let keptName = '新品任务';
  if (await page.locator('.tg-summary').count()) {
    keptName = await page.locator('.tg-summary-name').innerText();
    await page.locator('.tg-summary').getByRole('button', { name: '＋ 新建任务模块' }).click();
    await page.locator('.tg-empty').waitFor();
  }
  await page.getByRole('tab', { name: '物料描述', exact: true }).click();
  await page.locator('.tg-material-row', { hasText: '新品B' }).click();
  await card(page, '新品B').waitFor();
  const before = (await stack.invoke('task_group_list')).data.length;

  // The first save of the new module waits on the lock; a second edit arrives meanwhile.
  let lock = await holdWriteLock();
  await setTarget(page, '新品B', '甲超市', 11);
  await page.locator('.tg-state', { hasText: '保存中…' }).waitFor();
  await setTarget(page, '新品B', '乙商行', 22);
  assert.equal(await page.locator('.tg-state').innerText(), '保存中…');
  await lock.release();
  await waitSaved(page);
  const list = (await stack.invoke('task_group_list')).data;
  assert.equal(list.length, before + 1, 'the second save updates the module the first one created');
  assert.equal(list[0].name, keptName);
  assert.deepEqual(await storedTargets(list[0].id), [['新品B', '', '甲超市=11,乙商行=22,丙店=0']]);

  // A lock held past the program's wait: the save fails, the edit stays, the user is told.
  const savedAt = await page.locator('.tg-state').innerText();
  lock = await holdWriteLock();
  await setTarget(page, '新品B', '丙店', 33);
  await page.locator('.tg-state', { hasText: '保存中…' }).waitFor();
  await page.locator('.tg-state', { hasText: savedAt }).waitFor({ timeout: 30000 }); // the saved time is the last good one
  assert.match(await page.locator('.tg-save-error').innerText(), /^保存失败：.*locked/);
  assert.equal(await customerRow(page, '新品B', '丙店').locator('.tg-target').inputValue(), '33');
  // Leaving the module needs its save first; while that fails, the module stays.
  await page.getByRole('button', { name: '＋ 新建任务模块' }).click();
  await page.locator('.tg-state', { hasText: '保存中…' }).waitFor();
  await page.locator('.tg-state', { hasText: savedAt }).waitFor({ timeout: 30000 });
  assert.equal(await page.locator('.tg-save-error').count(), 1);
  assert.equal(await customerRow(page, '新品B', '丙店').locator('.tg-target').inputValue(), '33');
  await lock.release();
  assert.deepEqual(await storedTargets(list[0].id), [['新品B', '', '甲超市=11,乙商行=22,丙店=0']]);

  // Saving again once the lock is gone stores the kept edit and clears the message.
  await page.getByRole('button', { name: '保存', exact: true }).click();
  await page.locator('.tg-summary').waitFor();
  assert.equal(await page.locator('.tg-save-error').count(), 0);
  assert.deepEqual(await storedTargets(list[0].id), [['新品B', '', '甲超市=11,乙商行=22,丙店=33']]);
  assert.deepEqual(page.consoleErrors, []);
});

test('targets typed in a period survive switching away and back, and a waiting save stays in its period', async () => {
  const page = await openTab();
  if (await page.locator('.tg-summary').count()) {
    await page.locator('.tg-summary').getByRole('button', { name: '＋ 新建任务模块' }).click();
    await page.locator('.tg-empty').waitFor();
  }
  // When `hold` is set, the next module save waits for it before it reaches the program.
  let hold = null;
  const sent = [];
  await page.route('**/__mv/invoke', async (route) => {
    if (!sendsCommand(route.request(), 'task_group_save')) return route.continue();
    sent.push(JSON.parse(route.request().postData()).args.payload);
    if (hold) {
      const wait = hold;
      hold = null;
      await wait;
    }
    return route.continue();
  });
  const period = page.locator('.sel-period');
  await period.selectOption('2025-09');
  await page.getByRole('tab', { name: '物料描述', exact: true }).click();
  await page.locator('.tg-material-row', { hasText: '新品C' }).click();
  await card(page, '新品C').waitFor();
  const target = (customer) => customerRow(page, '新品C', customer).locator('.tg-target');
  const awayAndBack = async () => {
    await period.selectOption('2025-08');
    await period.selectOption('2025-09');
  };
  const storedGroup = async () => {
    const list = (await stack.invoke('task_group_list')).data;
    const r = await stack.invoke('task_group_get_by_id', { id: list[0].id });
    return { period: r.data.period, targets: r.data.items[0].customers.map((c) => `${c.customer}=${c.target}`).join(',') };
  };

  // 1: the first save held while the period goes away and back and a second target is typed.
  let release;
  hold = new Promise((r) => { release = r; });
  let going = page.waitForRequest((r) => sendsCommand(r, 'task_group_save'));
  await setTarget(page, '新品C', '甲超市', 5);
  await going;
  await awayAndBack();
  assert.equal(await target('甲超市').inputValue(), '5');
  await setTarget(page, '新品C', '乙商行', 6);
  release();
  await waitSaved(page);
  for (let i = 0; i < 200 && (await storedGroup()).targets !== '甲超市=5,乙商行=6,丙店=0'; i++) await page.waitForTimeout(25);
  assert.deepEqual(await storedGroup(), { period: '2025-09', targets: '甲超市=5,乙商行=6,丙店=0' });

  // 2: no hold, away and back at once, a later edit.
  await setTarget(page, '新品C', '丙店', 7);
  await awayAndBack();
  await setTarget(page, '新品C', '甲超市', 8);
  for (let i = 0; i < 200 && (await storedGroup()).targets !== '甲超市=8,乙商行=6,丙店=7'; i++) await page.waitForTimeout(25);
  assert.deepEqual(await storedGroup(), { period: '2025-09', targets: '甲超市=8,乙商行=6,丙店=7' });
  assert.deepEqual(await Promise.all(['甲超市', '乙商行', '丙店'].map((c) => target(c).inputValue())), ['8', '6', '7']);

  // 3: an edit whose save waits behind a held one while the user moves to another period is
  // still saved under the period it was typed in.
  hold = new Promise((r) => { release = r; });
  going = page.waitForRequest((r) => sendsCommand(r, 'task_group_save'));
  await setTarget(page, '新品C', '乙商行', 9);
  await going;
  await setTarget(page, '新品C', '丙店', 10);
  await period.selectOption('2025-08');
  release();
  for (let i = 0; i < 200 && (await storedGroup()).targets !== '甲超市=8,乙商行=9,丙店=10'; i++) await page.waitForTimeout(25);
  assert.deepEqual(await storedGroup(), { period: '2025-09', targets: '甲超市=8,乙商行=9,丙店=10' });
  assert.ok(sent.every((p) => p.period === '2025-09'), JSON.stringify(sent.map((p) => p.period)));
  assert.deepEqual(page.consoleErrors, []);
});

test('the import preview shows long material names whole in their cells', async () => {
  const page = await openTab();
  const long = path.join(stack.root, 'long-names.csv');
  writeFileSync(long, '物料,客户,目标,任务名\nKelmora有机纯牛奶250ml×12盒礼盒装（新品）,甲超市,5,冲量\n高钙低脂牛奶250ml×16盒整箱,乙商行,2,\n');
  await page.evaluate((p) => { window.__IMPORT_TEST_PATH = p; }, long);
  await page.locator('.tg-actions').getByRole('button', { name: '导入表格' }).click();
  const dialog = page.locator('.tg-import');
  await dialog.getByRole('button', { name: '选择文件' }).click();
  await dialog.locator('.tg-file-name', { hasText: 'long-names.csv' }).waitFor();
  const cut = await dialog.locator('.tg-preview-table input').evaluateAll((inputs) =>
    inputs.filter((i) => i.scrollWidth > i.clientWidth).map((i) => i.value));
  assert.deepEqual(cut, []);
  await stack.screenshot(page, 'task-groups-import-long-names');
  await dialog.getByRole('button', { name: '取消' }).click();
});

// The tab shows the selected month's newest module, not the newest of any month, and a
// module opened for one month gives way to the next month's when the period changes.
test('the tab shows the selected month\'s module', async () => {
  const saveGroup = async (name, period) => {
    const r = await stack.invoke('task_group_save', { payload: { name, period, items: [{ material: '新品A', label: '', customers: [{ customer: '甲超市', target: 2 }] }] } });
    assert.equal(r.ok, true, JSON.stringify(r));
  };
  await saveGroup('九月任务', '2025-09');
  await saveGroup('八月任务', '2025-08'); // the newest of all
  const page = await openTab();
  assert.equal(await page.locator('.sel-period').inputValue(), '2025-09');
  await page.locator('.tg-summary-name', { hasText: '九月任务' }).waitFor();
  await page.locator('.sel-period').selectOption('2025-08');
  await page.locator('.tg-summary-name', { hasText: '八月任务' }).waitFor();
  await page.locator('.sel-period').selectOption('2025-09');
  await page.locator('.tg-summary-name', { hasText: '九月任务' }).waitFor();
  await stack.screenshot(page, 'task-groups-month');
  assert.deepEqual(page.consoleErrors, []);
});

// A rate waits for its month's sums by material: "—" while they are on their way, never a
// 0.0% read from no sums at all.
test('a rate reads "—" while the month\'s sums are on their way, then the rate', async () => {
  const saved = await stack.invoke('task_group_save', {
    payload: { name: '待读任务', period: '2025-09', items: [{ material: '新品A', label: '', customers: [{ customer: '甲超市', target: 50 }] }] },
  });
  assert.equal(saved.ok, true, JSON.stringify(saved));
  const page = await stack.openPage();
  const sums = gate();
  await page.route('**/__mv/invoke', async (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    if (body.cmd === 'sales_view_sums' && (body.args.by || []).includes('material')) {
      sums.arrive();
      await sums.opened;
    }
    return route.continue();
  });
  await signIn(page, '13700000019', 'secret-19');
  await goTo(page, '/analytics');
  await page.getByRole('tab', { name: '新品达成', exact: true }).click();
  await page.locator('.tg-summary-name', { hasText: '待读任务' }).click();
  const row = customerRow(page, '新品A', '甲超市');
  await row.waitFor();
  await sums.reached;
  assert.equal(await row.locator('.tg-rate').innerText(), '—');
  assert.equal(await row.locator('.tg-achieved').innerText(), '—');
  sums.open();
  await row.locator('.tg-rate', { hasText: '0.4%' }).waitFor();
  assert.equal(await row.locator('.tg-achieved').innerText(), '40');
  assert.deepEqual(page.consoleErrors, []);
});
