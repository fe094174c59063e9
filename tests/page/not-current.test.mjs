// A dealer-month whose latest read failed after its lines were stored, through the real
// page: its figures still show, marked with when they were read and why the later read
// failed; a 上期 built on such a month carries the mark; every sum over dealers says how
// many of its dealers are not current.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, signIn, addServerAccount, addDealers, writeSalesMaster, MASTER_HEADER, masterLine, monthsBack, goTo } from './harness.mjs';

const REGION = '东区';
const SHOWN = monthsBack(2);
const PREV = monthsBack(3);
// 甲店's shown month and its 上期 were read, then a later read of each failed.
const STALE = '甲店';
const FRESH = '乙店';
const REASON = '登录失败：账号或密码错误';
const stamp = (period, day, time) => `${period}-${day} ${time}+08:00`;
const [shownYear, shownMonth] = SHOWN.label.split('-');
// read on the 3rd of the month after it, at 08:30 of the portal's time
const SHOWN_MARK = `截至 ${monthsBack(1).label.slice(5)}-03 08:30；之后抓取失败：${REASON}`;

let stack;
let page;
before(async () => {
  stack = await startStack();
  await addServerAccount(stack, '13700000090', 'secret-90', '销售');
  // without accounts: nothing crawls them while the test reads its views
  await addDealers(stack, [STALE, FRESH].map((name) => ({ name, district: REGION })));
  await writeSalesMaster(stack, MASTER_HEADER, [
    masterLine(SHOWN.label, REGION, STALE, '纯奶250ml', '纯奶', 10, 0, 9182),
    masterLine(SHOWN.label, REGION, FRESH, '纯奶250ml', '纯奶', 10, 0, 5000),
    masterLine(PREV.label, REGION, STALE, '纯奶250ml', '纯奶', 10, 0, 8000),
    masterLine(PREV.label, REGION, FRESH, '纯奶250ml', '纯奶', 10, 0, 4000),
  ]);
  const log = (customer, period, status, reason, written, stored) =>
    stack.sql('INSERT INTO fetch_log (customer, period, kind, status, reason, written_at, stored_at) VALUES (?, ?, \'sale\', ?, ?, ?, ?)',
      [customer, period, status, reason, written, stored]);
  // the month after each was read on the 3rd of the next month, then failed the next day
  const after = (p) => monthsBack(p === SHOWN ? 1 : 2).label;
  for (const p of [SHOWN, PREV]) {
    log(STALE, p.label, 'fail', REASON, stamp(after(p), '04', '07:00:00'), stamp(after(p), '03', '08:30:00'));
    log(FRESH, p.label, 'ok', null, stamp(after(p), '03', '08:30:00'), stamp(after(p), '03', '08:30:00'));
  }
  page = await stack.openPage();
  await signIn(page, '13700000090', 'secret-90');
});
after(async () => {
  await stack?.stop();
});

async function chooseOnly(label, wanted) {
  await page.locator('.ms-button', { hasText: label }).click();
  const panel = page.getByRole('group', { name: label });
  for (const box of await panel.getByRole('checkbox').all()) {
    const name = (await box.locator('xpath=..').innerText()).trim();
    if (name === '全部') continue;
    await box.setChecked(wanted.includes(name));
  }
  await page.keyboard.press('Escape');
}

const cells = (row) => row.locator('td').allInnerTexts();

test('客户数据 marks a dealer-month read before a failed read, and its sums count it', async () => {
  await chooseOnly('年份', [`${shownYear}年`]);
  await chooseOnly('月份', [`${Number(shownMonth)}月`]);
  const stale = page.locator('.cust-row', { hasText: STALE });
  const mark = stale.locator('.stale-tag');
  await mark.waitFor();
  // the mark is the month's read time (the portal's) and the failure, as the store keeps them
  assert.equal((await mark.innerText()).trim(), SHOWN_MARK);
  const row = await cells(stale);
  assert.equal(row[3], '0.92', 'the stored figure still shows');
  // 上期 is built on a month not current either: it says so
  assert.equal(row[6], '0.80（非最新）');
  assert.equal(await page.locator('.cust-row', { hasText: FRESH }).locator('.stale-tag').count(), 0);
  const fresh = await cells(page.locator('.cust-row', { hasText: FRESH }));
  assert.equal(fresh[6], '0.40');
  const summary = await cells(page.locator('.region-row').first());
  assert.equal(summary[1], '1.42（含 1 家非最新数据）');
  assert.equal(summary[4], '1.20（含 1 家非最新数据）');
  assert.equal(await page.locator('.cv-figure', { hasText: '不含税收入合计' }).locator('b').innerText(), '¥1.42（含 1 家非最新数据）');
});

test('客户详情 says its month is not current, and marks the 上期 built on such a month', async () => {
  await goTo(page, `/customers/${encodeURIComponent(STALE)}?y=${shownYear}&m=${shownMonth}`);
  const note = page.locator('.dv-stale');
  await note.waitFor();
  assert.equal((await note.innerText()).trim(), `${shownYear}年${Number(shownMonth)}月：${SHOWN_MARK}`);
  const prev = page.locator('.dv-figure', { hasText: '上期' });
  assert.equal(await prev.locator('b').innerText(), '0.80');
  assert.match(await prev.innerText(), /（非最新）/);
  await goTo(page, `/customers/${encodeURIComponent(FRESH)}?y=${shownYear}&m=${shownMonth}`);
  await page.locator('.dv-figure', { hasText: '不含税收入' }).locator('b', { hasText: '0.50' }).waitFor();
  assert.equal(await page.locator('.dv-stale').count(), 0);
});

test('达成情况 marks the dealer and its 上期, and its region sum counts it', async () => {
  await goTo(page, '/analytics');
  await page.locator('.reach-panel').waitFor();
  const reminder = page.locator('.reminder');
  if (await reminder.isVisible().catch(() => false)) {
    await reminder.getByRole('button', { name: '暂不' }).click();
    await reminder.waitFor({ state: 'detached' });
  }
  await page.locator('.sel-period').selectOption(SHOWN.label);
  await page.locator('.reach-panel h3', { hasText: `经销商达成情况（${SHOWN.label}）` }).waitFor();
  const stale = page.locator('.reach-table tbody tr', { hasText: STALE });
  await stale.locator('.stale-tag').waitFor();
  assert.equal((await stale.locator('.stale-tag').innerText()).trim(), SHOWN_MARK);
  const row = await cells(stale);
  assert.ok(row.includes('0.92'), row.join(' | '));
  assert.ok(row.includes('0.80（非最新）'), row.join(' | '));
  assert.equal(await page.locator('.reach-table tbody tr', { hasText: FRESH }).locator('.stale-tag').count(), 0);
  assert.match(await page.locator('.group-sum').first().innerText(), /实际达成合计 1\.42 万（含 1 家非最新数据）$/);
});

test('每日周报 marks the dealer, its 上期 and its totals in the preview', async () => {
  // 达成情况 stands on the shown month: the report is of it
  const button = page.getByRole('button', { name: '每日周报下载' });
  await button.waitFor();
  await page.waitForFunction(() => !document.querySelector('.report-open')?.disabled);
  await button.click();
  await page.locator('.report-table').first().waitFor();
  const lines = await page.locator('.report-table').first().evaluate((t) => [...t.tBodies[0].rows].map((r) => [...r.cells].map((c) => c.textContent.trim())));
  const prevMark = `上期截至 ${monthsBack(2).label.slice(5)}-03 08:30；之后抓取失败：${REASON}`;
  const dealer = `${STALE}（${SHOWN_MARK}；${prevMark}）`;
  const stale = lines.find((l) => l.includes(dealer));
  assert.ok(stale, `${dealer} in ${JSON.stringify(lines)}`);
  assert.ok(stale.includes('0.92'), stale.join(' | '));
  assert.ok(lines.some((l) => l.includes(FRESH)), 'the fresh dealer is plain');
  const total = lines.find((l) => l[0] === '合计');
  assert.ok(total.includes('1.42（含 1 家非最新数据）'), total.join(' | '));
  assert.ok(total.includes('1.20（含 1 家非最新数据）'), total.join(' | '));
});
