// The AI view in the browser, against `quorin --serve` in mock mode: the status bar,
// a table question answered with its statement and table, the conversation kept while
// the user is elsewhere, a market question with its sources, and failures shown as text. This file's last test renames the sales table.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { goTo, sendsCommand, startStack, signIn, fetchOnce } from './harness.mjs';

let stack;
before(async () => {
  // No node on the program's PATH: mock mode must answer every question without it.
  stack = await startStack({ programEnv: { AI_DEV_MOCK: '1', PATH: '/nonexistent' } });
  const res = await fetchOnce(`${stack.fakes.url}/__fake/server/accounts`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ account: '13700000002', password: 'secret-2', nickname: '李四' }),
  });
  assert.equal(res.status, 200);
  // Three regions of sales rows, written with Debian's own Python and its sqlite3 module.
  const db = path.join(stack.appData, 'morvanta', 'customers.db');
  execFileSync('/usr/bin/python3', ['-c', `
import sqlite3, sys
c = sqlite3.connect(sys.argv[1], timeout=10)
c.executemany("INSERT INTO sales(period, region, customer, netRevenue) VALUES (?,?,?,?)",
  [("2026-08","华东区","甲",305000.0),("2026-08","华南区","乙",120000.0),("2026-08","<b>西北区</b>","丙",40000.0)])
c.commit()
`, db]);
});
after(async () => {
  await stack?.stop();
});

async function aiPage() {
  const page = await stack.openPage();
  await signIn(page, '13700000002', 'secret-2');
  await page.evaluate(() => { window.location.hash = '#/ai'; });
  await page.locator('.ai-view').waitFor();
  return page;
}

test('status bar and package card in mock mode without a package', async () => {
  const page = await aiPage();
  const engine = page.locator('[data-item="engine"]');
  await engine.filter({ hasText: '开发模式（模拟）' }).waitFor();
  assert.equal(await page.locator('[data-item="plugin"]').innerText(), 'AI 分析插件：未安装');
  assert.equal(await engine.innerText(), '本地引擎：开发模式（模拟）');
  assert.match(await page.locator('[data-item="device"]').innerText(), /^当前设备：(轻量|标准|高效)模式（\d+GB 内存，无独立显卡）$/);
  // the development answers are on: the hint says so rather than suggesting them
  assert.equal(await page.locator('.ai-hint').innerText(), '提示：本地推理引擎未安装，当前为开发联调模式（AI_DEV_MOCK 已设置），回答为演示数据');
  // Without a window no folder can be chosen, and the page says so instead of nothing.
  await page.getByRole('button', { name: '从本地目录安装' }).click();
  await page.getByRole('button', { name: '从本地目录安装' }).and(page.locator(':enabled')).waitFor();
  assert.equal(await page.locator('.ai-hint').innerText(), '无窗口模式下无法选择本地文件，请在程序窗口中操作');
  await stack.screenshot(page, 'ai-empty');
  assert.deepEqual(page.consoleErrors, []);
});

test('a table question answers with the statement and a table', async () => {
  const page = await aiPage();
  await page.getByRole('button', { name: '各区域收入排名' }).click();
  const answer = page.locator('.from-ai .ai-bubble').last();
  await answer.locator('.ai-table').waitFor();
  assert.equal(await page.locator('.from-user .ai-bubble').innerText(), '[表格查询] 上个月各区域不含税收入排名');
  assert.equal(await answer.locator('.ai-answer').innerText(), '（开发模式演示）已按区域汇总不含税收入，共 3 个区域。');
  // The answer takes the focus, named by its words, to be said as it arrives.
  await page.waitForFunction(() => document.activeElement?.getAttribute('role') === 'status'
    && document.activeElement.getAttribute('aria-label') === '（开发模式演示）已按区域汇总不含税收入，共 3 个区域。');
  assert.equal(await answer.locator('.ai-sql pre').innerText(),
    'SELECT region, SUM(netRevenue)/10000 AS rev_wan FROM sales GROUP BY region ORDER BY rev_wan DESC LIMIT 10');
  assert.deepEqual(await answer.locator('thead th').allInnerTexts(), ['region', 'rev_wan']);
  const rows = await answer.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => Array.from(tr.cells, (td) => td.textContent)));
  // Cells are text: a region named like markup stays as written.
  assert.deepEqual(rows, [['华东区', '30.50'], ['华南区', '12'], ['<b>西北区</b>', '4']]);
  assert.equal(await answer.locator('b').count(), 0);
  assert.equal(await answer.locator('.ai-mock-tag').innerText(), '开发模式演示');
  await stack.screenshot(page, 'ai-table');
  assert.deepEqual(page.consoleErrors, []);
});

test('the conversation stays while the user is elsewhere and shows an answer that arrived meanwhile', async () => {
  const page = await aiPage();
  // The question's reply is held until the user has left the view.
  let asked;
  const questionSent = new Promise((resolve) => { asked = resolve; });
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/__mv/invoke', async (route) => {
    if (sendsCommand(route.request(), 'ai_ask')) {
      asked();
      await held;
    }
    await route.continue();
  });
  await page.getByRole('button', { name: '各区域收入排名' }).click();
  await questionSent;

  // Away and back while the question runs: the question and the waiting note are there.
  await goTo(page, '/customers');
  await page.locator('.ai-view').waitFor({ state: 'detached' });
  await goTo(page, '/ai');
  assert.equal(await page.locator('.from-user .ai-bubble').innerText(), '[表格查询] 上个月各区域不含税收入排名');
  await page.locator('.ai-waiting').waitFor();
  assert.equal(await page.getByRole('button', { name: '发送' }).isDisabled(), true);

  // Away again; the answer arrives meanwhile and is there on return.
  await goTo(page, '/customers');
  await page.locator('.ai-view').waitFor({ state: 'detached' });
  const answered = page.waitForResponse((res) => sendsCommand(res.request(), 'ai_ask'));
  release();
  await answered;
  await goTo(page, '/ai');
  const answer = page.locator('.from-ai .ai-bubble').last();
  await answer.locator('.ai-table').waitFor();
  assert.equal(await answer.locator('.ai-answer').innerText(), '（开发模式演示）已按区域汇总不含税收入，共 3 个区域。');
  assert.equal(await page.locator('.ai-msg').count(), 2);
  assert.equal(await page.locator('.ai-waiting').count(), 0);
  assert.deepEqual(page.consoleErrors, []);
});

test('a market question answers with the analysis; the reply lists its sources', async () => {
  const page = await aiPage();
  await page.getByRole('tab', { name: '市场分析' }).click();
  const box = page.locator('.ai-input textarea');
  // Shift+Enter starts a new line; Enter alone sends the whole question, trimmed.
  await box.fill('  华东区域');
  await box.press('Shift+Enter');
  await box.type('产品系列怎么样  ');
  assert.equal(await box.inputValue(), '  华东区域\n产品系列怎么样  ');
  await box.press('Enter');
  const answer = page.locator('.from-ai .ai-answer').last();
  await answer.waitFor();
  assert.equal(await page.locator('.from-user .ai-bubble').innerText(), '[市场分析] 华东区域\n产品系列怎么样');
  assert.match(await answer.innerText(), /^【开发模式演示】基于本地知识库分析：\n结论：华东区域\n产品系列怎么样\n关键要点：/);
  assert.equal(await box.inputValue(), '');

  const reply = await page.evaluate(() => window.ai.ask({ type: 'market', question: '华东区域产品系列怎么样' }));
  assert.equal(reply.ok, true);
  assert.deepEqual(reply.data.sources, ['【区域结构】区域分析要点', '【产品系列】产品系列分析']);
  assert.equal(reply.data.mock, true);
  await stack.screenshot(page, 'ai-market');
});

// A full-size table answer (the most a query returns: 5,000 rows, 30 columns) scripted in place of the model's.
const COLUMNS = Array.from({ length: 30 }, (_, c) => (c === 0 ? 'customer' : `指标_${c}`));
const BIG_ROWS = Array.from({ length: 5000 }, (_, r) => Object.fromEntries(COLUMNS.map((col, c) => [col, c === 0 ? `客户${r}` : r + c / 100])));

// Where the header, the drawn rows and the box sit, in the page's own coordinates.
const tableGeometry = (answer) => answer.locator('.ai-table-wrap').evaluate((box) => {
  const rect = (el) => el.getBoundingClientRect();
  const b = rect(box);
  const chat = rect(document.querySelector('.ai-chat-body'));
  return {
    boxTop: b.top, boxBottom: b.bottom, chatTop: chat.top, chatBottom: chat.bottom, viewport: window.innerHeight,
    headTop: rect(box.querySelector('thead th')).top,
    drawn: box.querySelectorAll('tr.ai-row').length,
    sideways: box.scrollWidth > box.clientWidth,
    firstCells: [...box.querySelectorAll('tr.ai-row')].filter((tr) => {
      const r = rect(tr);
      return r.top >= b.top + 20 && r.bottom <= b.bottom;
    }).map((tr) => tr.cells[0].textContent),
  };
});

test('a 5,000 × 30 answer draws the rows in view, keeps header and sideways scrollbar in reach, and a draft waits', async () => {
  const page = await aiPage();
  await page.route('**/__mv/invoke', async (route) => {
    if (!sendsCommand(route.request(), 'ai_ask')) return route.continue();
    const data = { summary: '共查询到 5000 行（仅显示前 5000 行）', sql: 'SELECT * FROM sales', columns: COLUMNS, rows: BIG_ROWS, truncated: true };
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ r: { ok: true, data } }) });
  });
  const box = page.locator('.ai-input textarea');
  await box.fill('全部明细');
  await box.press('Enter');
  const answer = page.locator('.from-ai .ai-bubble').last();
  await answer.locator('.ai-table').waitFor();
  assert.equal(await answer.locator('.ai-answer').innerText(), '共查询到 5000 行（仅显示前 5000 行）');
  assert.equal(await answer.locator('.ai-table-summary').innerText(), '共 5000 行 · 30 列');
  assert.deepEqual(await answer.locator('thead th').allInnerTexts(), COLUMNS);

  // Any row can be read by scrolling the box: the first, one in the middle, the last.
  // Wherever it is, the header sits at the box's top, the box's own sideways scrollbar at
  // its foot, and the whole box inside the chat and the window.
  const wrap = answer.locator('.ai-table-wrap');
  for (const [row, expectFirst] of [[0, '客户0'], [2500, '客户2500'], [4999, '客户4999']]) {
    await wrap.evaluate((el, top) => { el.scrollTop = top; }, row * 28);
    await answer.locator('tr.ai-row td', { hasText: new RegExp(`^${expectFirst}$`) }).waitFor();
    await page.locator('.ai-chat-body').evaluate((el) => { el.scrollTop = el.scrollHeight; });
    const g = await tableGeometry(answer);
    assert.ok(g.firstCells.includes(expectFirst), `${expectFirst} in view: ${g.firstCells}`);
    assert.ok(g.drawn < 80, `only the rows near the view are drawn (${g.drawn})`);
    assert.ok(Math.abs(g.headTop - g.boxTop - 1) < 2, `header at the box's top (${g.headTop} vs ${g.boxTop})`);
    // Its sideways scrollbar is the box's own, at the box's foot, which is in view.
    assert.ok(g.sideways, `the box scrolls sideways itself: ${JSON.stringify(g)}`);
    assert.ok(g.boxTop >= g.chatTop - 1 && g.boxBottom <= g.chatBottom + 1 && g.boxBottom <= g.viewport, JSON.stringify(g));
  }
  await wrap.evaluate((el) => { el.scrollLeft = el.scrollWidth; });
  const last = await wrap.evaluate((el) => {
    const th = [...el.querySelectorAll('thead th')].at(-1).getBoundingClientRect();
    const b = el.getBoundingClientRect();
    return th.left >= b.left && th.right <= b.right + 1;
  });
  assert.ok(last, 'the last column can be brought into view');
  await stack.screenshot(page, 'ai-large-table');

  // A half-typed question is there on return, as is the answer, drawn again just as lean.
  await page.getByRole('tab', { name: '市场分析' }).click();
  await box.fill('华东区域的');
  await goTo(page, '/customers');
  await page.locator('.ai-view').waitFor({ state: 'detached' });
  await goTo(page, '/ai');
  await page.locator('.ai-table').waitFor();
  assert.equal(await page.locator('.ai-input textarea').inputValue(), '华东区域的');
  assert.equal(await page.getByRole('tab', { name: '市场分析' }).getAttribute('aria-selected'), 'true');
  assert.ok((await page.locator('tr.ai-row').count()) < 80);
  assert.deepEqual(page.consoleErrors, []);
});

test('empty input sends nothing; refusals and errors show as text', async () => {
  const page = await aiPage();
  const box = page.locator('.ai-input textarea');
  await box.fill('   ');
  await box.press('Enter');
  assert.equal(await page.getByRole('button', { name: '发送' }).isDisabled(), true);
  assert.equal(await page.locator('.ai-msg').count(), 0);

  await page.getByRole('tab', { name: '简单问答' }).click();
  await box.fill('<img src=x onerror=alert(1)>');
  await page.getByRole('button', { name: '发送' }).click();
  const answer = page.locator('.from-ai .ai-answer').last();
  await answer.waitFor();
  assert.equal(await answer.innerText(),
    '（开发模式演示）已收到问题：「<img src=x onerror=alert(1)>」。安装 AI 分析插件并关闭开发模式后，将由本地大模型回答。');
  assert.equal(await page.locator('.ai-chat img').count(), 0);

  const error = await page.evaluate(() => window.ai.ask({ type: 'TABLE', question: 'x' }));
  assert.deepEqual(error, { ok: false, error: '未知任务类型' });

  // The mock table question runs on the real database: without a sales table the
  // database's own text is shown in the error style.
  execFileSync('/usr/bin/python3', ['-c', `
import sqlite3, sys
c = sqlite3.connect(sys.argv[1], timeout=10)
c.execute("ALTER TABLE sales RENAME TO sales_away")
c.commit()
`, path.join(stack.appData, 'morvanta', 'customers.db')]);
  await page.getByRole('tab', { name: '表格查询' }).click();
  await box.fill('各区域');
  await box.press('Enter');
  await page.locator('.ai-error').waitFor();
  assert.equal(await page.locator('.ai-error').innerText(), '查询执行失败：语句无法执行（no such table: sales）');
  await stack.screenshot(page, 'ai-error');
  assert.deepEqual(page.consoleErrors, []);
});
