// The product-series view in the browser against quorin --serve: the cascade and the
// grouped table, add with the majority category, rename, delete, the unmatched
// materials with their automatic match, and the import in both modes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as XLSX from '../../web/node_modules/@e965/xlsx/xlsx.mjs';
import { addServerAccount, goTo, recordDialogs, signIn, startStack } from './harness.mjs';

let stack;
let files;
before(async () => {
  stack = await startStack();
  await addServerAccount(stack, '13700000021', 'secret-1');
  files = mkdtempSync(path.join(tmpdir(), 'quorin-series-'));
});
after(async () => {
  await stack?.stop();
});

const DICTIONARY = [
  ['纯牛奶250ml*24', '纯牛奶', '常温'],
  ['酸奶原味100g', '酸奶', '低温'],
  ['酸奶草莓100g', '酸奶', '低温'],
  ['酸奶桶装1kg', '酸奶', '常温'],
  ['鲜奶950ml', '低温鲜奶', '低温'],
  ['奶酪棒', '奶酪', ''],
];

async function seed() {
  stack.sql('DELETE FROM product_series');
  stack.sql('DELETE FROM sales');
  for (const [material, series, l1] of DICTIONARY) {
    const r = await stack.invoke('product_series_add', { payload: { material, series, l1 } });
    assert.equal(r.ok, true, JSON.stringify(r));
  }
  for (const [name, period] of [['低温鲜奶450ml', '2025-01'], ['低温鲜奶450ml', '2025-02'], ['酸奶芒果100g', '2025-03'], ['神秘饮品', '2025-04']]) {
    stack.sql("INSERT INTO sales (period, customer, materialName) VALUES (?, '甲', ?)", [period, name]);
  }
}

async function dictionary() {
  return (await stack.invoke('product_series_get_all')).data.map((r) => [r.material, r.series, r.l1]);
}

async function openView() {
  const page = await stack.openPage();
  await signIn(page, '13700000021', 'secret-1');
  await goTo(page, '/product-series');
  await page.getByRole('heading', { name: '🧬 产品系列映射（比对模板）' }).waitFor();
  await page.locator('.ps-table').waitFor();
  return page;
}

test('cascade, grouped table and counts', async () => {
  await seed();
  const page = await openView();
  await page.getByText('模板共6条物料映射、2个产品分类、4个品类 （数据源：物料清单-产品系列.xlsx）。保存后「未匹配」逻辑将实时生效，无需重启或重新爬取。').waitFor();
  assert.deepEqual(await page.locator('.ps-table td.ps-group').allInnerTexts(), ['常温', '纯牛奶', '酸奶', '低温', '低温鲜奶', '酸奶', '（未分类）', '奶酪']);
  await page.getByText('共 6 条物料映射、3 个产品分类、5 个品类').waitFor();
  await stack.screenshot(page, 'product-series-view');

  const category = page.locator('select[name="category"]');
  assert.deepEqual(await category.locator('option').allInnerTexts(), ['请选择产品分类…（共 3 项）', '常温（2）', '低温（3）', '（未分类）（1）']);
  assert.equal(await page.locator('select[name="series"]').isDisabled(), true);
  await category.selectOption('低温');
  await page.getByText('已选「低温」，下级 2 项可选').waitFor();
  await page.locator('select[name="series"]').selectOption('酸奶');
  await page.getByText('当前筛选：分类：低温 → 品类：酸奶').waitFor();
  await page.getByText('筛选后 共 2 条物料映射、1 个产品分类、1 个品类').waitFor();
  await page.getByText('（来自总计 6 条 / 4 系列）').waitFor();
  await category.selectOption('常温');
  assert.equal(await page.locator('select[name="series"]').inputValue(), '', 'a new category clears the series');
  await page.locator('input[name="search"]').fill('不存在');
  await page.getByText('无匹配的物料').waitFor();
  await page.getByRole('link', { name: '清空筛选' }).click();
  await page.getByText('未启用筛选').waitFor();
  assert.equal(await page.locator('input[name="search"]').inputValue(), '');
});

test('add fills the majority category, rename saves on Enter and on leaving, delete asks first', async () => {
  await seed();
  const page = await openView();
  const dialogs = recordDialogs(page);
  await page.getByRole('button', { name: '＋ 添加物料' }).click();
  const add = page.getByRole('dialog', { name: '新增物料映射' });
  await add.getByRole('button', { name: '添加' }).click();
  await add.getByRole('alert').filter({ hasText: '物料描述必填' }).waitFor();
  await add.locator('input[name="material"]').fill('酸奶蓝莓100g');
  await add.locator('input[name="series"]').fill('酸奶');
  assert.equal(await add.locator('input[name="l1"]').inputValue(), '低温');
  await stack.screenshot(page, 'product-series-add');
  await add.getByRole('button', { name: '添加' }).click();
  await add.waitFor({ state: 'detached' });
  await page.getByText('当前筛选：分类：低温 → 品类：酸奶').waitFor();
  assert.deepEqual((await dictionary()).at(-1), ['酸奶蓝莓100g', '酸奶', '低温']);

  // An existing material is refused by the back end with its own words.
  await page.getByRole('button', { name: '＋ 添加物料' }).click();
  await add.locator('input[name="material"]').fill('奶酪棒');
  await add.locator('input[name="series"]').fill('奶酪');
  await add.getByRole('button', { name: '添加' }).click();
  await add.getByRole('alert').filter({ hasText: '该物料已存在' }).waitFor();
  await add.getByRole('button', { name: '取消' }).click();

  const cell = page.locator('.ps-material', { hasText: '酸奶蓝莓100g' });
  await cell.locator('.ps-material-text').dblclick();
  await page.locator('input[name="material-edit"]').fill('酸奶蓝莓120g');
  await page.locator('input[name="material-edit"]').press('Enter');
  await page.locator('.ps-material', { hasText: '酸奶蓝莓120g' }).waitFor();
  await page.locator('.ps-material', { hasText: '酸奶蓝莓120g' }).getByRole('button', { name: '编辑物料描述' }).click();
  await page.locator('input[name="material-edit"]').fill('酸奶蓝莓150g');
  await page.locator('input[name="search"]').click(); // leaving the input saves it
  await page.locator('.ps-material', { hasText: '酸奶蓝莓150g' }).waitFor();
  assert.deepEqual((await dictionary()).at(-1), ['酸奶蓝莓150g', '酸奶', '低温']);

  dialogs.accept = false;
  await page.locator('.ps-material', { hasText: '酸奶蓝莓150g' }).getByRole('button', { name: '删除映射' }).click();
  await dialogs.waitFor('确认删除「酸奶蓝莓150g」？');
  assert.equal((await dictionary()).length, 7);
  dialogs.accept = true;
  await page.locator('.ps-material', { hasText: '酸奶蓝莓150g' }).getByRole('button', { name: '删除映射' }).click();
  await page.locator('.ps-material', { hasText: '酸奶蓝莓150g' }).waitFor({ state: 'detached' });
  assert.equal((await dictionary()).length, 6);
});

test('unmatched materials: the banner, one added by its recognised series, the rest matched at once', async () => {
  await seed();
  const page = await openView();
  const dialogs = recordDialogs(page);
  const banner = page.locator('.ps-banner');
  await banner.getByText('未匹配物料预览（当前已抓取数据中未被模板覆盖的物料）').waitFor();
  await banner.getByText('共3种物料在「客户达成」中会被标记为「未匹配」。', { exact: false }).waitFor();
  const list = page.locator('#ps-unmatched');
  assert.deepEqual(await list.locator('tbody tr').first().locator('td').allInnerTexts(), ['低温鲜奶450ml', '2', '2025-01, 2025-02', '✓ 加入「低温鲜奶」手动选']);
  await list.locator('tr', { hasText: '神秘饮品' }).getByRole('button', { name: '手动选系列' }).waitFor();
  await page.getByText('共 3 种未匹配物料').waitFor();
  await stack.screenshot(page, 'product-series-unmatched');

  await list.getByRole('button', { name: '✓ 加入「低温鲜奶」' }).click();
  await list.locator('tr', { hasText: '低温鲜奶450ml' }).waitFor({ state: 'detached' });
  assert.deepEqual((await dictionary()).at(-1), ['低温鲜奶450ml', '低温鲜奶', '低温']);

  await banner.getByRole('button', { name: '一键自动匹配' }).click();
  await dialogs.waitFor('将自动识别并保存 1 条物料映射，是否继续？');
  await dialogs.waitFor('已自动匹配并保存 1 条物料映射');
  assert.deepEqual((await dictionary()).at(-1), ['酸奶芒果100g', '酸奶', '低温']);
  await list.locator('tr', { hasText: '神秘饮品' }).waitFor();
  await banner.getByRole('button', { name: '一键自动匹配' }).click();
  await dialogs.waitFor('当前没有可被自动识别的未匹配物料，请使用「手动选系列」');
});

test('import: update mode keeps categories; overwrite mode really deletes what the file does not name', async () => {
  await seed();
  const page = await openView();
  const dialogs = recordDialogs(page);
  const dialog = page.getByRole('dialog', { name: '导入映射' });

  // A workbook goes through the spreadsheet reader.
  const wb = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet([
    ['物料描述', '产品系列', '产品分类'],
    ['纯牛奶250ml*24', '纯牛奶', ''],
    ['酸奶原味100g', '风味酸奶', ''],
    ['新品A', '酸奶', '低温'],
  ]), 'Sheet1');
  const xlsx = path.join(files, '物料清单.xlsx');
  writeFileSync(xlsx, XLSX.write(wb, { type: 'buffer', bookType: 'xlsx' }));
  await page.getByRole('button', { name: '导入', exact: true }).click();
  await dialog.locator('input[data-picker="series"]').setInputFiles(xlsx);
  await dialog.getByRole('button', { name: '开始比对' }).click();
  await dialog.getByText('📄 物料清单.xlsx').waitFor();
  assert.equal(
    (await dialog.locator('.ps-diff-counts').innerText()).replace(/\s+/g, ' '),
    '现有 6 条 → 导入 3 条 | 🆕 新增 1 ✏️ 修改 1 🗑 将删除 4 ✓ 未变 1',
  );
  await dialog.getByText('：导入文件完全替换现有（将删除 4 条现有物料，不可恢复）').waitFor();
  await stack.screenshot(page, 'product-series-import-diff');
  await dialog.getByRole('button', { name: '确认导入' }).click();
  await dialogs.waitFor('导入成功（新增 1 条，更新 1 条）');
  assert.deepEqual(await dictionary(), [
    ['纯牛奶250ml*24', '纯牛奶', '常温'],
    ['酸奶原味100g', '风味酸奶', '低温'],
    ['酸奶草莓100g', '酸奶', '低温'],
    ['酸奶桶装1kg', '酸奶', '常温'],
    ['鲜奶950ml', '低温鲜奶', '低温'],
    ['奶酪棒', '奶酪', ''],
    ['新品A', '酸奶', '低温'],
  ]);

  // A CSV file through the CSV reader (the quoted comma stays), in overwrite mode.
  const csv = path.join(files, 'series.csv');
  writeFileSync(csv, '物料描述,产品系列,产品分类\n"奶酪棒, 原味",奶酪,常温\n酸奶草莓100g,酸奶,低温\n');
  await page.getByRole('button', { name: '导入', exact: true }).click();
  await dialog.locator('input[data-picker="series"]').setInputFiles(csv);
  await dialog.getByRole('button', { name: '开始比对' }).click();
  await dialog.locator('input[name="mode"][value="overwrite"]').check();
  await dialog.getByRole('button', { name: '确认导入' }).click();
  await dialogs.waitFor('导入成功（覆盖，新增 1 条，删除 6 条）');
  assert.deepEqual(await dictionary(), [
    ['酸奶草莓100g', '酸奶', '低温'],
    ['奶酪棒, 原味', '奶酪', '常温'],
  ]);
  await page.getByText('模板共2条物料映射', { exact: false }).waitFor();

  // Pasted JSON with the other key names; nothing usable is refused.
  await page.getByRole('button', { name: '导入', exact: true }).click();
  await dialog.getByRole('button', { name: '直接粘贴 JSON 数组' }).click();
  await dialog.locator('textarea[name="series-json"]').fill('物料描述,产品系列\n');
  await dialog.getByRole('button', { name: '开始比对' }).click();
  await dialog.getByRole('alert').filter({ hasText: '未解析到有效数据，请检查文件格式' }).waitFor();
  await dialog.locator('textarea[name="series-json"]').fill('[{"materialName":"<b>粗体</b>","productSeries":"酸奶"}]');
  await dialog.getByRole('button', { name: '开始比对' }).click();
  await dialog.getByText('📄 粘贴JSON').waitFor();
  await dialog.locator('input[name="delete-missing"]').check();
  await dialog.getByRole('button', { name: '确认导入' }).click();
  await dialogs.waitFor('导入成功（新增 1 条，删除 2 条）');
  assert.deepEqual(await dictionary(), [['<b>粗体</b>', '酸奶', '']]);
  await page.locator('.ps-material-text', { hasText: '<b>粗体</b>' }).waitFor();
  assert.equal(await page.locator('.ps-table b').count(), 0);

  // A damaged workbook the spreadsheet library cannot follow is said in Chinese, never in
  // the library's own words.
  await page.getByRole('button', { name: '导入', exact: true }).click();
  await dialog.locator('input[data-picker="series"]').setInputFiles(fileURLToPath(new URL('../formats/data/iconv_overread.xls', import.meta.url)));
  await dialog.getByRole('button', { name: '开始比对' }).click();
  const refusal = dialog.getByRole('alert');
  await refusal.waitFor();
  assert.equal(await refusal.innerText(), '文件已损坏或不是有效的表格文件，无法读取');
  assert.deepEqual(page.consoleErrors, []);
});

test('the series suggestions in the add dialog are shown whole and hide no field', async () => {
  await seed();
  const page = await openView();
  await page.getByRole('button', { name: '＋ 添加物料' }).click();
  const add = page.getByRole('dialog', { name: '新增物料映射' });
  await add.locator('input[name="series"]').focus();
  const list = add.locator('.ps-suggest');
  await list.waitFor();
  const geometry = await add.evaluate((dialog) => {
    const r = (el) => el.getBoundingClientRect();
    const body = r(dialog.querySelector('.modal-body'));
    const list = dialog.querySelector('.ps-suggest');
    list.scrollIntoView({ block: 'nearest' });
    const l = r(list);
    const l1 = dialog.querySelector('input[name="l1"]');
    const f = r(l1);
    const bodyNow = r(dialog.querySelector('.modal-body'));
    const hit = document.elementFromPoint(f.left + f.width / 2, f.top + f.height / 2);
    return {
      inside: l.top >= bodyNow.top - 1 && l.bottom <= bodyNow.bottom + 1 && body.width > 0,
      overlaps: !(l.bottom <= f.top || f.bottom <= l.top),
      l1Reachable: hit === l1 || f.bottom > bodyNow.bottom || f.top < bodyNow.top,
    };
  });
  assert.deepEqual(geometry, { inside: true, overlaps: false, l1Reachable: true });
  await stack.screenshot(page, 'product-series-add-suggestions');
});
