// The sales views' computations: formats, comparisons, the customer table, the charts,
// the detail view's estimates and the pivot table with its text exports.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  wan2, changeRate, comparisonPeriods, applyAliasMap, applySeriesDictionary, fetchStatusMap, shiftPeriod,
  filterRows, filterOptions, emptyFilter, filterTags, latestPeriod, billDay, regionLabel, sumText, lackingText, makeComparator, currentCutoff,
  comparisonText, portalToday, currentPeriod, monthsShown, filterMonthsShown, storedMonthRows,
} from '../../web/src/lib/sales.js';
import {
  customerTable, selectionComparisons, seriesBars, regionDonut, backfillCandidate, backfillWanted, allMonthsToCrawl,
  readSavedFilter, writeSavedFilter, autoRunCounts, recrawlMessage, backfillMessage, regionRate, statusTooltip, masterReadable,
  firstCrawlMessage, allMonthsResult, comparisonInvoiceMonths, failureTooltip, allMonthsAsked, allMonthsEstimate, totalText, summaryTexts, customerRate, pullProgressLine,
} from '../../web/src/lib/customerData.js';
import { chooseMonth, customerYears, customerMonth, comparisonFailures, comparisonBasisText } from '../../web/src/lib/customerDetail.js';
import {
  pivotRows, pivotSteps, exportCells, tsvText, csvText, labelPeriod, toggleValueField, orderedRowFields, imageScale, displayValue, cellText, tableCells,
} from '../../web/src/lib/pivot.js';

const row = (period, customer, materialName, netRevenue, extra = {}) => ({
  period, region: '', customer, materialCode: '', materialName, productSeries: '', qtyEA: 10, qtyGiftEA: 1, qtyNetWeight: 5, taxableRevenue: netRevenue * 1.13, tax: 0, netRevenue, ...extra,
});

test('number formats and change rates', () => {
  // 130050 is 13.005 万 exactly: half up to 13.01, not its binary neighbour's 13.00 → 13.005
  // two decimals always, half up: 592,250.00 yuan is 59.23 万 (toFixed gives 59.22)
  const wan = [[130050, '13.01'], [592250, '59.23'], [0, '0.00'], [10000, '1.00'], [12345, '1.23'], [15000, '1.50'], [10001, '1.00'], [10050, '1.01'], [1e-7, '0.00'], [null, '0.00'], [-25000, '-2.50']];
  for (const [v, want] of wan) assert.equal(wan2(v), want, String(v));
  assert.deepEqual([wan2(12345), wan2(125), wan2(0), wan2(-5), wan2(130050), wan2(-130050)], ['1.23', '0.01', '0.00', '0.00', '13.01', '-13.01']);
  const rates = [[110, 100, '+10.0%'], [100, 100, '+0.0%'], [50, 100, '-50.0%'], [5, 0, '—'], [0, 3, '-100.0%']];
  for (const [c, b, want] of rates) assert.equal(changeRate(c, b), want);
  assert.equal(regionRate(0, 100), '—');
  assert.equal(regionLabel('菏泽-东区'), '东区');
});

test('comparison periods step back across a year end', () => {
  assert.deepEqual(comparisonPeriods(['2025'], '01'), { same: ['2024-01'], prev: ['2024-12'] });
  assert.deepEqual(comparisonPeriods(['2025', '2024'], '10'), { same: ['2024-10', '2023-10'], prev: ['2025-09', '2024-09'] });
  assert.equal(selectionComparisons({ ...emptyFilter(), month: ['01', '02'] }, ['2025']), null);
});

test('the months a view asks the store for: the shown months with their 上期 and 同期', () => {
  assert.deepEqual(monthsShown(['2026-01']), ['2026-01', '2025-12', '2025-01']);
  assert.deepEqual(monthsShown(['2025-02', '2025-01', 'x']), ['2025-02', '2025-01', '2024-02', '2024-12', '2024-01']);
  const stored = ['2025-12', '2025-11', '2024-03'];
  for (const [filter, months] of [
    [{ year: ['2025'], month: ['12'] }, ['2025-12', '2025-11', '2024-12']],
    // no year chosen: every stored year; no month chosen: all twelve
    [{ year: [], month: ['03'] }, ['2024-03', '2024-02', '2023-03', '2025-03', '2025-02']],
    [{ year: ['2024'], month: [] }, monthsShown(Array.from({ length: 12 }, (_, i) => `2024-${String(i + 1).padStart(2, '0')}`))],
  ]) assert.deepEqual(filterMonthsShown(filter, stored), months, JSON.stringify(filter));
  assert.deepEqual(filterMonthsShown({ year: [], month: [] }, []), []);
  assert.deepEqual(storedMonthRows({ ok: true, data: [], periods: ['2025-12'] }), [{ period: '2025-12' }]);
  assert.deepEqual(storedMonthRows({ ok: false, error: 'x' }), []);
});

test('aliases, the series dictionary and the fetch status map', () => {
  const customers = [{ name: '张三超市', alias: '张三', district: '东区' }, { name: '李四', alias: '', district: '' }];
  const rows = applyAliasMap([row('2025-01', '张三', 'A', 1), row('2025-01', '李四', 'B', 1)], customers);
  assert.deepEqual(rows.map((r) => r.customer), ['张三超市', '李四']);
  const dict = [{ material: 'A', series: '纯奶', l1: '常温' }];
  assert.deepEqual(applySeriesDictionary(rows, dict).map((r) => [r.productSeries, r.productCategory]), [['纯奶', '常温'], ['', '']]);
  assert.deepEqual(applySeriesDictionary([{ materialName: 'B', productSeries: '旧' }], dict, { keepUnknown: true })[0].productSeries, '旧');
  assert.equal(applySeriesDictionary(rows, [])[0].productCategory, undefined);
  const m = fetchStatusMap([
    { customer: 'c', period: 'p', kind: 'sale', status: 'fail' },
    { customer: 'c', period: 'p', kind: 'sale', status: 'no_data' },
    { customer: 'c', period: 'p', kind: 'invoice', status: 'ok' },
  ]);
  assert.deepEqual(m.get('c|p'), { sale: 'no_data', invoice: 'ok' });
  // A failure keeps its reason for the tooltip; a later success drops it.
  const f = fetchStatusMap([{ customer: 'c', period: 'p', kind: 'sale', status: 'fail', reason: '报表导出请求失败 HTTP 500' }]);
  assert.deepEqual(f.get('c|p'), { sale: 'fail', invoice: '', saleReason: '报表导出请求失败 HTTP 500' });
  const g = fetchStatusMap([{ customer: 'c', period: 'p', kind: 'sale', status: 'fail', reason: 'x' }, { customer: 'c', period: 'p', kind: 'sale', status: 'ok', reason: null }]);
  assert.deepEqual(g.get('c|p'), { sale: 'ok', invoice: '' });
});

test('filtering: district fallback, category from series, register; options and tags', () => {
  const customers = [{ name: '甲', district: '东区' }, { name: '乙', district: '西区' }];
  const rows = [
    row('2025-03', '甲', 'm1', 5, { productSeries: 'S1' }),
    row('2025-03', '乙', 'm2', 5, { region: '北区', productSeries: 'S2', productCategory: 'C' }),
    row('2024-03', '丙', 'm3', 5),
  ];
  const f = { ...emptyFilter(), region: ['东区'] };
  assert.deepEqual(filterRows(rows, f, customers).map((r) => r.customer), ['甲'], 'an unregistered customer never passes');
  assert.deepEqual(filterRows(rows, { ...emptyFilter(), category: 'S1' }, customers).length, 1);
  assert.deepEqual(filterRows(rows, { ...emptyFilter(), year: ['2024'] }, []).map((r) => r.customer), ['丙'], 'an empty register skips that test');
  const opts = filterOptions(rows, customers, { ...emptyFilter(), category: 'C', materialSearch: ' m ' });
  assert.deepEqual([opts.regions, opts.years, opts.categories, opts.series, opts.materials], [['东区', '西区'], ['2024', '2025'], ['C', 'S1'], ['S2'], ['m2']]);
  // rows of the months shown only: the years offered are every year the store holds
  assert.deepEqual(filterOptions(rows, customers, emptyFilter(), ['2022-12', '2025-01']).years, ['2022', '2024', '2025']);
  // the series of the chosen category, and the materials of the chosen category and series
  const more = [...rows, row('2025-03', '乙', 'm4', 1, { productSeries: 'S3', productCategory: 'C' }), row('2025-02', '乙', 'm2', 1, { productSeries: 'S2', productCategory: 'C' })];
  for (const [choice, series, materials] of [
    [{}, [], ['m1', 'm2', 'm3', 'm4']],
    [{ category: 'C' }, ['S2', 'S3'], ['m2', 'm4']],
    [{ category: 'C', series: 'S3' }, ['S2', 'S3'], ['m4']],
    [{ category: 'S1', series: 'S2' }, ['S1'], []],
  ]) {
    const o = filterOptions(more, customers, { ...emptyFilter(), ...choice });
    assert.deepEqual([o.series, o.materials], [series, materials], JSON.stringify(choice));
  }
  const tags = filterTags({ ...emptyFilter(), region: ['a', 'b', 'c'], year: ['2024', '2025'], month: ['01', '12'] }, new Date(2025, 2, 9));
  assert.deepEqual(tags, ['区域·3项', '2024/2025年', '1月/12月', '截至 3月9日']);
  assert.deepEqual(latestPeriod(rows), { year: '2025', month: '03' });
  assert.deepEqual([billDay('2025-3-12'), billDay('2025-3'), Number.isNaN(billDay('2025-3-x'))], [12, 0, true]);
});

test('customer table: regions by revenue, zero rows for registered customers, comparison words', () => {
  const customers = [
    { name: 'A', district: '东区' }, { name: 'B', district: '东区' }, { name: 'C', district: '西区' }, { name: 'D', district: '' },
  ];
  const all = [
    row('2025-03', 'A', 'm', 100), row('2025-03', 'C', 'm', 500), row('2025-02', 'A', 'm', 80), row('2024-03', 'A', 'm', 50),
    row('2025-03', 'B', 'm', 300),
  ];
  const filter = { ...emptyFilter(), year: ['2025'], month: ['03'], customer: ['A'] };
  const filtered = filterRows(all, filter, customers);
  const fetchStatus = fetchStatusMap([{ customer: 'C', period: '2025-02', kind: 'sale', status: 'no_data' }, { customer: 'C', period: '2024-03', kind: 'sale', status: 'fail' }]);
  const comparisons = selectionComparisons(filter, ['2025']);
  const t = customerTable({ customers, filtered, allRows: all, filter, fetchStatus, comparisons });
  assert.deepEqual(t.rows.map((r) => [r.customer, r.region, r.netRevenue, r.hasCurrentData]), [
    ['A', '东区', 100, true], ['B', '东区', 0, false], ['C', '西区', 0, false], ['D', '', 0, false],
  ]);
  const a = t.rows[0];
  assert.deepEqual([a.prev.value, a.same.value], [80, 50]);
  const c = t.rows[2];
  // read empty is 0.00, a failure says so, never read is "—"; each with why in its tooltip
  const d = t.rows[3];
  assert.deepEqual([c.prev, c.same, d.prev].map(comparisonText), ['0.00', '抓取失败', '—']);
  assert.deepEqual([c.prev, c.same, d.prev].map((x) => customerRate(c, x)), ['—', '—', '—']);
  assert.deepEqual([statusTooltip('prev', c.prev), statusTooltip('same', c.same), statusTooltip('prev', d.prev)], [
    '该客户上一月（2025-02）已抓取确认门户无数据',
    '该客户去年同期（2024-03）抓取失败，请检查凭证后点「重新抓取最新数据」',
    '该客户上一月（2025-02）无销售数据或未抓取，可重新拉取该期间确认',
  ]);
  assert.equal(statusTooltip('prev', { status: 'failed', period: '2026-07', reason: '报表导出请求失败 HTTP 500' }), '该客户上一月（2026-07）抓取失败：报表导出请求失败 HTTP 500');
  const east = t.summaries.get('东区');
  assert.deepEqual([east.count, east.revenue, east.revenuePrev, east.revenueSame], [2, 100, 80, 50]);
  assert.ok(t.summaries.has('未知区域'));
  // without the customer filter C's 500 puts 西区 first
  const t2 = customerTable({ customers, filtered: filterRows(all, { ...filter, customer: [] }, customers), allRows: all, filter, fetchStatus, comparisons });
  assert.deepEqual(t2.rows.map((r) => r.customer), ['C', 'B', 'A', 'D']);
});

test('series bars and the region donut', () => {
  const customers = [{ name: 'A', district: '东区' }];
  const rows = [
    row('p', 'A', 'm', 30000, { productSeries: '一个很长很长的产品系列名称啊' }), row('p', 'B', 'm', 10000, { productSeries: '' }),
    row('p', 'B', 'm', 0, { productSeries: 'Z', region: '南区' }),
  ];
  const bars = seriesBars(rows);
  assert.deepEqual(bars.map((b) => [b.label, b.value, b.width]), [['一个很长很长的产品系列…', '3.00', 100], ['未分类', '1.00', (10000 / 30000) * 100], ['Z', '0.00', 1.5]]);
  assert.equal(bars[0].tooltip, '一个很长很长的产品系列名称啊：3.00 万 · 覆盖 1 客户');
  const donut = regionDonut(rows, customers);
  assert.deepEqual(donut.arcs.map((a) => [a.name, a.share]), [['东区', '75.0%'], ['未知', '25.0%'], ['南区', '0.0%']]);
  assert.equal(donut.total, '4.00');
  assert.equal(donut.arcs[1].dashoffset, -0.75 * 2 * Math.PI * 50);
  assert.deepEqual(regionDonut([], customers).arcs, []);
});

test('back-fill and all-months rules against a fixed today', () => {
  const today = new Date(2026, 8, 15); // 2026-09-15
  const base = { rows: [row('2025-05', 'A', 'm', 1)], loading: false, today };
  const one = (y, m) => backfillCandidate({ ...base, filter: { ...emptyFilter(), year: [y], month: [m] } });
  assert.deepEqual(
    [one('2026', '09'), one('2026', '08'), one('2025', '09'), one('2025', '05'), one('2025', '03')],
    [null, null, null, null, '2025-03'],
  );
  assert.equal(backfillCandidate({ ...base, loading: true, filter: { ...emptyFilter(), year: ['2025'], month: ['03'] } }), null);
  assert.equal(backfillCandidate({ ...base, filter: { ...emptyFilter(), year: ['2025'], month: ['03', '04'] } }), null);
  // A month without rows is offered unless the store says some dealer read it after its end
  // or its failure shows.
  const answers = [
    [{ ok: true, read: [{ customer: 'A', account: 'a1', sale: [], invoice: ['2025-03'] }], reads: [{ customer: 'A', period: '2025-03', sale: 'no_data' }] }, true],
    [{ ok: true, read: [{ customer: 'A', account: 'a1', sale: [], invoice: [] }, { customer: 'B', account: 'b1', sale: ['2025-03'], invoice: [] }] }, false],
    [{ ok: true, read: [], reads: [{ customer: '丁', period: '2025-03', sale: 'fail', saleReason: '超时' }] }, false],
    [{ ok: true, read: [{ customer: 'A', account: 'a1', sale: ['2025-04'], invoice: [] }], reads: [{ customer: 'A', period: '2025-04', sale: 'fail' }] }, true],
  ];
  for (const [reply, want] of answers) assert.equal(backfillWanted('2025-03', reply), want, JSON.stringify(reply));
  // From the rows' smallest year, last year at the latest (a fresh install reaches 同期),
  // never before 2024.
  const starts = [
    [[row('2023-05', 'A', 'm', 1)], today, '2024', 33],
    [[], today, '2025', 21],
    [[row('2026-08', 'A', 'm', 1)], today, '2025', 21],
    [[], new Date(2024, 2, 9), '2024', 3],
  ];
  for (const [rows, day, start, count] of starts) {
    const months = allMonthsToCrawl(rows, day);
    assert.deepEqual([months[0], months.at(-1).mo, months.length], [{ y: start, mo: '01' }, String(day.getMonth() + 1).padStart(2, '0'), count], `${start} ${count}`);
  }
  // The question counts the months the back end will ask: of each account with a password,
  // those the store says it has not read after they ended, the current month always.
  const dealers = [{ name: 'A', account: 'a1', credential: 'p' }, { name: 'B', account: 'b1', credential: 'p' }, { name: 'C', account: 'c1', credential: '' }];
  const months = allMonthsToCrawl([], today).map(({ y, mo }) => `${y}-${mo}`);
  const read = [
    { customer: 'A', account: 'a1', sale: months.filter((p) => p !== '2026-06'), invoice: [] },
    { customer: 'B', account: 'b1', sale: months.filter((p) => !['2026-04', '2026-07', '2026-08'].includes(p)), invoice: months },
    { customer: 'C', account: 'c1', sale: months, invoice: [] },
    { customer: 'A', account: 'old', sale: [], invoice: [] },
  ];
  // 2026-04 and 2026-07/08 of B, 2026-06 of A, and 2026-09 (the current month) of both.
  const asked = allMonthsAsked(allMonthsToCrawl([], today), dealers, read, today);
  assert.deepEqual(asked, { monthCount: 5, customerMonths: 6, accounts: 2 });
  assert.equal(allMonthsEstimate(asked, 3), '按当前 3 个客户与缺失的 5 个月份估算，预计耗时约 1 分钟');
  // A dealer whose account changed has read nothing of its new account.
  const changed = [{ ...dealers[0], account: 'a2' }, dealers[1]];
  assert.equal(allMonthsAsked(allMonthsToCrawl([], today), changed, read, today).customerMonths, 21 + 4);
  // Read by name and account together: two dealers that swap accounts have read nothing under the new pairs.
  const swapped = [{ ...dealers[0], account: 'b1' }, { ...dealers[1], account: 'a1' }, dealers[2]];
  assert.equal(allMonthsAsked(allMonthsToCrawl([], today), swapped, read, today).customerMonths, 21 + 21);
  // Nothing known to be read: every month of every account with a password.
  assert.deepEqual(allMonthsAsked(allMonthsToCrawl([], today), dealers, [], today), { monthCount: 21, customerMonths: 42, accounts: 2 });
  // The pace of the crawl: twelve dealers, 278 customer-months took 3.3 minutes.
  assert.equal(allMonthsEstimate({ monthCount: 23, customerMonths: 278, accounts: 12 }, 12), '按当前 12 个客户与缺失的 23 个月份估算，预计耗时约 3~12 分钟');
});

test('a failed month in the customer table: no fall to zero, sums that say what they lack', () => {
  const customers = [{ name: '甲', district: '东区' }, { name: '乙', district: '东区' }, { name: '丙', district: '西区' }];
  const all = [
    row('2026-06', '甲', 'm', 20000), row('2026-06', '乙', 'm', 10000), row('2026-06', '丙', 'm', 5000),
    row('2026-08', '甲', 'm', 30000), row('2026-08', '乙', 'm', 12000),
  ];
  const failedJuly = ['甲', '乙', '丙'].map((c) => ({ customer: c, period: '2026-07', kind: 'sale', status: 'fail', reason: 'HTTP 500' }));
  const fetchStatus = fetchStatusMap([
    ...failedJuly,
    { customer: '丙', period: '2026-08', kind: 'sale', status: 'fail', reason: '登录失败' },
    { customer: '甲', period: '2025-08', kind: 'sale', status: 'no_data' },
    { customer: '乙', period: '2025-08', kind: 'sale', status: 'fail', reason: 'HTTP 500' },
  ]);
  const texts = (sel) => {
    const filter = { ...emptyFilter(), year: ['2026'], ...sel };
    const comparisons = selectionComparisons(filter, ['2026']);
    const t = customerTable({ customers, filtered: filterRows(all, filter, customers), allRows: all, filter, fetchStatus, comparisons });
    const total = t.rows.reduce((s, r) => s + r.netRevenue, 0);
    return {
      total: totalText(total, t),
      regions: Object.fromEntries([...t.summaries.values()].map((x) => [x.region, summaryTexts(x)])),
      rates: comparisons ? Object.fromEntries(t.rows.map((r) => [r.customer, customerRate(r, r.prev)])) : null,
    };
  };
  const july = texts({ month: ['07'] });
  assert.equal(july.total, '抓取失败');
  assert.deepEqual(july.regions.东区, { revenue: '抓取失败', qtyEA: '抓取失败', qtyAll: '抓取失败', prev: '3.00', same: '—', mom: '—', yoy: '—' });
  assert.deepEqual(july.rates, { 甲: '—', 乙: '—', 丙: '—' });
  const august = texts({ month: ['08'] });
  assert.equal(august.total, '¥4.20（缺 1 家）');
  // 甲's last August is known empty (0), 乙's failed
  assert.deepEqual(august.regions.东区, { revenue: '4.20', qtyEA: '20', qtyAll: '22', prev: '抓取失败', same: '0.00（缺 1 家）', mom: '—', yoy: '—' });
  assert.equal(august.regions.西区.revenue, '抓取失败');
  assert.deepEqual(august.rates, { 甲: '—', 乙: '—', 丙: '—' });
  // a 上期 that lacks one of the region's dealers gives no 环比, though it has a sum
  const halfPrev = { revenue: 42000, qtyEA: 0, qtyGiftEA: 0, withData: 2, lacking: 0, revenuePrev: 30000, withPrev: 1, prevLacking: 1, revenueSame: 0, withSame: 0, sameLacking: 0 };
  assert.deepEqual([summaryTexts(halfPrev).prev, summaryTexts(halfPrev).mom], ['3.00（缺 1 家）', '—']);
  // with other months: the sums lack every customer one of whose months failed
  const summer = texts({ month: ['06', '07', '08'] });
  assert.equal(summer.total, '¥7.70（缺 3 家）');
  assert.deepEqual([summer.regions.东区.revenue, summer.regions.西区.revenue], ['7.20（缺 2 家）', '0.50（缺 1 家）']);
  assert.deepEqual(texts({ month: ['06'] }).regions.东区.revenue, '3.00');
  assert.deepEqual([sumText('1.00', true, 0), sumText('1.00', true, 2), sumText('—', false, 2), lackingText(0)], ['1.00', '1.00（缺 2 家）', '抓取失败', '']);
  assert.equal(pullProgressLine({ name: '菏泽鲜达', msg: '菏泽鲜达 完成：70 行' }), '菏泽鲜达 完成：70 行');
  assert.equal(pullProgressLine({ name: '菏泽鲜达', msg: '正在登录' }), '菏泽鲜达 · 正在登录');
});

test('saved filter and crawl replies', () => {
  const store = new Map();
  const storage = { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, v) };
  writeSavedFilter(storage, { ...emptyFilter(), region: ['东区'], month: ['03'] });
  assert.deepEqual(readSavedFilter(storage), { region: ['东区'], customer: [], year: [], month: ['03'] });
  store.set('varen_customers_filter_v1', '{"region":"x","year":["2025"]}');
  assert.deepEqual(readSavedFilter(storage), { year: ['2025'] });
  store.set('varen_customers_filter_v1', '{oops');
  assert.deepEqual(readSavedFilter(storage), {});
  assert.deepEqual(autoRunCounts({ ok: true, sale: { Ok: { data: { totalInserted: 3 } } } }), { totalInserted: 3 });
  assert.deepEqual(autoRunCounts({ ok: true, data: null, message: 'x' }), {});
  assert.equal(recrawlMessage({ totalInserted: 2, totalSkipped: 1, successCount: 1 }, ['a', 'b', 'c']), '更新完成：新增 2 行，跳过已存在 1 行，成功 1 个账号（b | c）');
  // the refused account is counted, not left out
  assert.equal(recrawlMessage({ totalInserted: 2, totalSkipped: 1, successCount: 11, failCount: 1 }, []), '更新完成：新增 2 行，跳过已存在 1 行，成功 11 个账号，失败 1 个');
  assert.equal(backfillMessage('2025-03', { successCount: 1, failCount: 1 }, []), '2025-03 数据抓取完成：成功 1 个账号，新增 0 行，失败 1 个，正在刷新…');

  // A crawl in which every account failed reads as a failure with the first reason; the
  // months some account could not read are named.
  const down = { successCount: 0, failCount: 2, totalInserted: 0, totalSkipped: 0, firstError: '甲：登录失败：HTTP 503' };
  const partial = { successCount: 11, failCount: 0, totalInserted: 5, totalSkipped: 0, failedPeriods: [{ period: '2026-07', reason: '甲：报表导出请求失败 HTTP 500' }], firstError: '甲：报表导出请求失败 HTTP 500' };
  const messages = [
    [recrawlMessage(down, ['x']), '更新失败：甲：登录失败：HTTP 503'],
    [recrawlMessage({ ...down, firstError: '' }, []), '更新失败：所有账号均抓取失败'],
    [firstCrawlMessage(down), '抓取失败：甲：登录失败：HTTP 503'],
    [backfillMessage('2025-03', down, []), '2025-03 抓取失败：甲：登录失败：HTTP 503，正在刷新…'],
    [recrawlMessage(partial, []), '更新完成：新增 5 行，跳过已存在 0 行，成功 11 个账号；抓取失败：2026-07'],
    [firstCrawlMessage(partial), '抓取完成：成功 11 个账号，新增 5 行数据；抓取失败：2026-07'],
  ];
  for (const [got, want] of messages) assert.equal(got, want);
  assert.deepEqual(allMonthsResult({ ok: true, data: { successCount: 12, failCount: 0 } }), { text: '全部月份数据已拉取完成，可在「打开数据文件」中查看', failed: false });
  assert.deepEqual(allMonthsResult({ ok: true, data: partial }), {
    text: '全部月份拉取结束，以下月份抓取失败：2026-07（甲：报表导出请求失败 HTTP 500）。其余月份已拉取完成，可在「打开数据文件」中查看',
    failed: true,
  });
  assert.deepEqual(allMonthsResult({ ok: true, data: down }), { text: '全部月份拉取失败：甲：登录失败：HTTP 503', failed: true });
  // With the failed dealers the log the pull left names, a month names every dealer it
  // failed for (the count past three), not only the first one met.
  const monthLog = (names) => names.map((customer) => ({ customer, period: '2026-07', reason: '报表导出请求失败 HTTP 500' }));
  const twelve = Array.from({ length: 12 }, (_, i) => `客户${i + 1}`);
  assert.equal(allMonthsResult({ ok: true, data: partial }, null, [...monthLog(twelve), { customer: '客户1', period: '2026-06', reason: '' }]).text,
    '全部月份拉取结束，以下月份抓取失败：2026-07（12 家：报表导出请求失败 HTTP 500）。其余月份已拉取完成，可在「打开数据文件」中查看');
  assert.equal(allMonthsResult({ ok: true, data: partial }, null, monthLog(['甲', '乙'])).text,
    '全部月份拉取结束，以下月份抓取失败：2026-07（甲、乙：报表导出请求失败 HTTP 500）。其余月份已拉取完成，可在「打开数据文件」中查看');
  // a dealer refused every month is named on its own, not again under the month
  const refusedLog = [{ customer: '乙', period: '2026-07', reason: '登录失败：账号或密码错误' }, ...monthLog(twelve.slice(0, 11))];
  assert.equal(allMonthsResult({ ok: true, data: { ...partial, failCount: 1, failedEveryMonth: [{ name: '乙', reason: '登录失败：账号或密码错误' }] } }, null, refusedLog).text,
    '全部月份拉取结束，以下月份抓取失败：2026-07（11 家：报表导出请求失败 HTTP 500）；以下客户所有月份均抓取失败：乙（登录失败：账号或密码错误）。其余客户的其余月份已拉取完成，可在「打开数据文件」中查看');
  // A dealer that failed every month asked of it is named; the rest is not called done.
  const refused = { ...partial, failCount: 1, firstError: '乙：登录失败：账号或密码错误', failedEveryMonth: [{ name: '乙', reason: '登录失败：账号或密码错误' }] };
  assert.deepEqual(allMonthsResult({ ok: true, data: refused }), {
    text: '全部月份拉取结束，以下月份抓取失败：2026-07（甲：报表导出请求失败 HTTP 500）；以下客户所有月份均抓取失败：乙（登录失败：账号或密码错误）。其余客户的其余月份已拉取完成，可在「打开数据文件」中查看',
    failed: true,
  });
  assert.equal(allMonthsResult({ ok: true, data: { successCount: 11, failCount: 1, failedEveryMonth: [{ name: '乙', reason: '' }] } }).text,
    '全部月份拉取结束，以下客户所有月份均抓取失败：乙。其余客户的其余月份已拉取完成，可在「打开数据文件」中查看');
  // Without credentials there is nothing to crawl, and the reply says so.
  const none = autoRunCounts({ ok: true, data: { message: '暂无客户账号凭证，自动抓取跳过' }, logs: [] });
  assert.deepEqual([firstCrawlMessage(none), recrawlMessage(none, [])], ['暂无客户账号凭证，自动抓取跳过', '暂无客户账号凭证，自动抓取跳过']);
  assert.deepEqual(allMonthsResult({ ok: false, error: '数据库锁定' }), { text: '数据库锁定', failed: true });
  // The invoice read that follows it: read, or not called done.
  const ok = { ok: true, data: { successCount: 12, failCount: 0 } };
  const bills = [{ y: '2026', mo: '11' }, { y: '2025', mo: '12' }];
  const afterBills = [
    [{ months: bills, reply: { ok: true, data: { successCount: 12, failCount: 0 } } }, '全部月份数据已拉取完成，可在「打开数据文件」中查看'],
    [{ months: bills, reply: { ok: true, data: { successCount: 11, failCount: 1, firstError: '乙：报表导出请求失败 HTTP 500', failedPeriods: [{ period: '2025-12' }] } } },
      '全部月份拉取结束，本月上期/同期所需的开票数据未能拉取：2025-12（乙：报表导出请求失败 HTTP 500）。其余月份已拉取完成，可在「打开数据文件」中查看'],
    [{ months: bills, reply: { ok: false, error: '已有抓取任务正在运行' } },
      '全部月份拉取结束，本月上期/同期所需的开票数据未能拉取：2026-11、2025-12（已有抓取任务正在运行）。其余月份已拉取完成，可在「打开数据文件」中查看'],
  ];
  for (const [invoices, want] of afterBills) assert.equal(allMonthsResult(ok, invoices).text, want);
  // A dealer already named as failing every month is not named again for its bills.
  const refusedBills = { months: bills, reply: { ok: true, data: { successCount: 11, failCount: 1, firstError: '乙：登录失败：账号或密码错误', failedEveryMonth: [{ name: '乙', reason: '登录失败：账号或密码错误' }] } } };
  assert.equal(allMonthsResult({ ok: true, data: refused }, refusedBills).text, allMonthsResult({ ok: true, data: refused }).text);
  assert.match(allMonthsResult(ok, refusedBills).text, /开票数据未能拉取：2026-11、2025-12（乙：登录失败：账号或密码错误）/);
  // The bills of 上期 and 同期 are asked where the store says some dealer has not read them.
  const pair = [{ name: 'A', account: 'a1', credential: 'p' }, { name: 'B', account: 'b1', credential: 'p' }];
  const invoiceRead = [
    { customer: 'A', account: 'a1', sale: [], invoice: ['2026-08', '2025-09'] },
    { customer: 'B', account: 'b1', sale: ['2025-09'], invoice: [] },
  ];
  assert.deepEqual(comparisonInvoiceMonths(pair, invoiceRead, new Date(2026, 8, 15)), [{ y: '2026', mo: '08' }, { y: '2025', mo: '09' }]);
  assert.deepEqual(comparisonInvoiceMonths(pair.slice(0, 1), invoiceRead, new Date(2026, 8, 15)), []);
  assert.deepEqual(comparisonInvoiceMonths(pair.slice(0, 1), [{ ...invoiceRead[0], invoice: ['2025-09'] }], new Date(2026, 8, 15)), [{ y: '2026', mo: '08' }]);

  // Only a missing workbook counts as an empty one; a damaged or locked one is an error.
  const readable = [
    [{ ok: true, data: [] }, true],
    [{ ok: false, error: '销售数据总表不存在，请先抓取数据' }, true],
    [{ ok: false, error: '读取失败：文件被占用' }, false],
    [{ ok: false }, false],
    [undefined, false],
  ];
  for (const [reply, want] of readable) assert.equal(masterReadable(reply), want, JSON.stringify(reply));
});

test('customer detail: month choice, cut-off day and estimates', () => {
  const today = new Date(2026, 8, 15);
  const rows = [
    row('2025-11', 'A', 'm1', 2000, { productSeries: 'S', productCategory: 'C' }), row('2025-11', 'A', 'm2', 1000, { productSeries: 'S' }),
    row('2025-10', 'A', 'm1', 900), row('2024-11', 'A', 'm1', 400), row('2026-09', 'A', 'm1', 100), row('2026-08', 'A', 'm1', 600),
  ];
  assert.deepEqual(chooseMonth(rows.slice(0, 4), 'A', {}, today), { year: '2025', month: '11' });
  // a dealer without rows still has a year to choose: the current one
  assert.deepEqual(chooseMonth([], 'A', {}, today), { year: '2026', month: '09' });
  assert.deepEqual(customerYears([], 'A', '2026'), ['2026']);
  assert.deepEqual(customerYears(rows, 'A', '2026'), ['2024', '2025', '2026']);
  assert.deepEqual(chooseMonth(rows, 'A', { y: '2025', m: '1' }, today), { year: '2025', month: '01' });
  const invoices = [
    { customer: 'A', period: '2025-10', billDate: '2025-10-05', receivable: -300 },
    { customer: 'A', period: '2025-10', billDate: '2025-10-28', receivable: -600 },
    { customer: 'A', period: '2026-09', billDate: '2026-09-12', receivable: 10 },
    { customer: 'A', period: '2026-08', billDate: '2026-08-10', receivable: 100 },
    { customer: 'A', period: '2026-08', billDate: '2026-08-14', receivable: 100 },
    { customer: 'A', period: '2026-08', billDate: '2026-08-x', receivable: 100 },
  ];
  assert.equal(currentCutoff(invoices, today), 12);
  assert.equal(currentCutoff([], today), 15);
  // A bill dated today counts (the cut-off day is today's); one dated later does not.
  const billedToday = [...invoices, { customer: 'B', period: '2026-09', billDate: '2026-09-15', receivable: 1 },
    { customer: 'B', period: '2026-09', billDate: '2026-09-16', receivable: 1 }];
  assert.equal(currentCutoff(billedToday, today), 15);
  const past = customerMonth({ rows, invoiceRows: invoices, customer: 'A', year: '2025', month: '11', today });
  assert.equal(past.prev.value, 900, 'a month that is over compares whole months');
  assert.equal(past.same.value, 400, 'a whole month without invoice rows: its sales revenue');
  assert.equal(past.mom, '+233.3%');
  assert.deepEqual(past.categories.map((c) => [c.category, c.netRevenue]), [['C', 3000]]);
  assert.deepEqual(past.chart.map((b) => [b.label, b.share]), [['S', '100.0']]);
  // the current month counts the compared month's invoices up to day 12 only
  const now = customerMonth({ rows, invoiceRows: invoices, customer: 'A', year: '2026', month: '09', today });
  assert.equal(now.prev.value, 100 * (600 / 300));
  const withoutBills = customerMonth({ rows: [...rows, row('2025-09', 'A', 'm1', 500)], invoiceRows: invoices, customer: 'A', year: '2026', month: '09', today });
  assert.deepEqual([withoutBills.same, withoutBills.yoy], [{ status: 'unbilled' }, '—'], 'days 1–12 of a month without invoice rows cannot be cut');

  // The notes name the measure the figures use: whole months for a month that is over.
  const cases = [
    [past.period, past.cutoff, '同期 = 去年同月（整月口径）；上期 = 上一月（整月口径）'],
    [now.period, now.cutoff, '同期 = 去年同月 1–12 日（截至 12 日口径）；上期 = 上一月 1–12 日（截至 12 日口径）'],
    ['2025-02', 28, '同期 = 去年同月（整月口径）；上期 = 上一月（整月口径）'],
    ['2026-12', 31, '同期 = 去年同月（整月口径）；上期 = 上一月（整月口径）'],
  ];
  for (const [period, cutoff, want] of cases) assert.equal(comparisonBasisText(period, cutoff, today), want, `${period} day ${cutoff}`);
});

// The table reads material sums of its own only while it needs materials, grouped by what a
// row or the filter tests, summed over the months unless the months are a row.
test('pivot: the material cells it asks for', () => {
  const none = emptyFilter();
  for (const [rowFields, filter, want] of [
    [['region', 'customer'], none, null],
    [['customer', 'material'], none, { by: ['material'], acrossMonths: true }],
    [['customer'], { ...none, material: ['奶1'] }, { by: ['material'], acrossMonths: true }],
    [['region', 'material', 'period'], none, { by: ['material', 'region'], acrossMonths: false }],
    [['material'], { ...none, region: ['东区'] }, { by: ['material', 'region'], acrossMonths: true }],
    [['productSeries', 'material'], none, { by: ['material', 'series'], acrossMonths: true }],
    [['material'], { ...none, category: '液奶' }, { by: ['material', 'series'], acrossMonths: true }],
  ]) assert.deepEqual(tableCells(rowFields, filter), want, `${rowFields} ${JSON.stringify(filter)}`);
});

test('pivot built in steps: short steps, the same table as built at once', () => {
  // 3 × 1,700 dealers × 2 materials: several steps, and a step boundary inside a group
  const rows = [];
  for (let i = 0; i < 5100; i++) rows.push(row('2025-03', `D${i % 1700}`, `m${i % 2}`, 100 + (i % 37), { region: i % 3 ? '东' : '西' }));
  for (const rowFields of [['customer', 'material'], ['region', 'customer'], ['region']]) {
    const args = { rows, rowFields, valueFields: ['netRevenue', 'qtyEA', 'qtyGiftEA'] };
    const steps = pivotSteps(args);
    let step;
    let count = 0;
    while (!(step = steps.next()).done) count++;
    const whole = pivotRows(args);
    // a step per thousand rows taken, per thousand groups summed and per thousand listed
    const groups = whole.length - 1;
    assert.equal(count, 5 + 2 * Math.floor(groups / 1000), `${rowFields}`);
    const view = (t) => t.map((r) => [r.level, r.key, r.total ?? false, r.sums.netRevenue, r.sums.qtyEA, r.sums.qtyGiftEA]);
    assert.deepEqual(view(step.value), view(whole), `${rowFields}`);
    assert.equal(whole.at(-1).sums.netRevenue, rows.reduce((n, r) => n + r.netRevenue, 0));
  }
  assert.deepEqual(pivotSteps({ rows: [], rowFields: ['region'], valueFields: ['qtyEA'] }).next(), { value: [], done: true });
});

test('pivot: nesting, subtotals, total, estimates and exports', () => {
  const rows = [
    row('2025-03', 'A', 'm1', 10000, { region: '东' }), row('2025-03', 'B', 'm1', 20000, { region: '西' }),
    row('2025-03', 'A', 'm2', 5000, { region: '东' }), row('2025-03', 'C', 'm1', 1000, { region: '' }),
  ];
  const out = pivotRows({ rows, rowFields: ['customer', 'region'], valueFields: ['netRevenue', 'qtyEA'] });
  assert.deepEqual(orderedRowFields(['customer', 'region']).map((f) => f.key), ['region', 'customer']);
  assert.deepEqual(out.map((r) => [r.level, r.key, r.sums.netRevenue]), [
    [0, '东', 15000], [1, 'A', 15000], [0, '西', 20000], [1, 'B', 20000], [0, '未知区域', 1000], [1, 'C', 1000], [0, '合计', 36000],
  ]);
  const cells = exportCells(out, ['region', 'customer'], ['netRevenue', 'qtyEA']);
  assert.deepEqual(cells.header, ['区域', '客户', '不含税收入(万)', '不含赠数量(EA)']);
  assert.deepEqual(cells.lines[0].map(String), ['东', '', '1.50', '20']);
  assert.deepEqual(cells.lines[1].map(String), ['东', 'A', '1.50', '20']);
  assert.deepEqual(cells.lines.at(-1).map(String), ['合计', '', '3.60', '40']);
  assert.equal(tsvText({ header: ['a', 'b'], lines: [['1', '2']] }), 'a\tb\n1\t2');
  assert.equal(csvText({ header: ['a"b'], lines: [['1']] }), '\uFEFF"a""b"\r\n"1"');
  assert.deepEqual(pivotRows({ rows, rowFields: [], valueFields: ['qtyEA'] }), []);
  // 含税收入 sums the rows' own taxable revenue, not the net one
  const taxed = pivotRows({ rows, rowFields: ['region'], valueFields: ['taxableRevenue'] });
  assert.deepEqual(taxed.map((r) => [r.key, Math.round(r.sums.taxableRevenue)]), [['东', 16950], ['西', 22600], ['未知区域', 1130], ['合计', 40680]]);
  assert.deepEqual(toggleValueField(['netRevenue'], 'same', ['material']), ['netRevenue']);
  assert.deepEqual(toggleValueField(['netRevenue'], 'same', ['region']), ['netRevenue', 'same']);
  assert.deepEqual([imageScale(600), imageScale(300), imageScale(10)], [1, 1.5, 2]);
  assert.deepEqual([displayValue('qtyNet', 25000), displayValue('qtyEA', 1234.5678)], ['2.50 万', '1,234.568']);
  assert.equal(labelPeriod({ ...emptyFilter(), year: ['2024', '2025'], month: [] }, rows), '2025-01');

  // comparisons: a month that is over compares whole months, whatever its bills say
  const invoices = [
    { customer: 'A', period: '2024-03', billDate: '2024-03-10', receivable: 50 },
    { customer: 'A', period: '2024-03', billDate: '2024-03-20', receivable: 50 },
    { customer: 'A', period: '2025-03', billDate: '2025-03-15', receivable: 1 },
  ];
  const all = [...rows, row('2024-03', 'A', 'm1', 800), row('2024-03', 'C', 'm1', 100)];
  const fetchStatus = fetchStatusMap([
    { customer: 'A', period: '2025-02', kind: 'sale', status: 'fail', reason: 'HTTP 500' },
    { customer: 'B', period: '2025-02', kind: 'sale', status: 'fail', reason: 'HTTP 500' },
    { customer: 'C', period: '2024-03', kind: 'sale', status: 'fail', reason: 'HTTP 500' }, // rows stored since
    { customer: 'B', period: '2024-03', kind: 'sale', status: 'no_data' },
  ]);
  const { compare } = makeComparator({ rows: all, invoiceRows: invoices, fetchStatus, today: new Date(2026, 0, 1) });
  const cmp = { same: ['2024-03'], prev: ['2025-02'] };
  const withCmp = pivotRows({ rows, rowFields: ['region', 'customer'], valueFields: ['same', 'prev'], comparisons: cmp, compare });
  assert.deepEqual(withCmp.map((r) => [r.key, cellText(r, 'same'), cellText(r, 'prev')]), [
    ['东', '0.08', '抓取失败'], ['A', '0.08', '抓取失败'],
    // read and empty: 0; never read: "—", never 0.00
    ['西', '0.00', '抓取失败'], ['B', '0.00', '抓取失败'],
    ['未知区域', '0.01', '—'], ['C', '0.01', '—'],
    // two failed and one never read: no customer gave a figure
    ['合计', '0.09', '抓取失败'],
  ]);
  assert.deepEqual(exportCells(withCmp, ['region', 'customer'], ['prev']).lines.map((l) => String(l[2])), ['抓取失败', '抓取失败', '抓取失败', '抓取失败', '—', '—', '抓取失败']);
});

test('customer detail: a comparison month the portal failed reads as a failure with its reason', () => {
  const fetchStatus = fetchStatusMap([
    { customer: '甲', period: '2026-07', kind: 'sale', status: 'fail', reason: '报表导出请求失败 HTTP 500' },
    { customer: '甲', period: '2025-08', kind: 'sale', status: 'no_data' },
    { customer: '乙', period: '2026-07', kind: 'sale', status: 'fail', reason: 'x' },
  ]);
  const rows = [{ customer: '乙', period: '2026-07', netRevenue: 1 }];
  assert.deepEqual(comparisonFailures({ rows, fetchStatus, customer: '甲', year: '2026', month: '08' }), { current: null, prev: '报表导出请求失败 HTTP 500', same: null });
  // rows of the month count over an older failure
  assert.deepEqual(comparisonFailures({ rows, fetchStatus, customer: '乙', year: '2026', month: '08' }), { current: null, prev: null, same: null });
  // the selected month itself
  assert.deepEqual(comparisonFailures({ rows, fetchStatus, customer: '甲', year: '2026', month: '07' }).current, '报表导出请求失败 HTTP 500');
});

test('customer table: a customer whose selected month failed reads "抓取失败" with the reason', () => {
  const customers = [{ name: '甲', district: '东区' }, { name: '乙', district: '东区' }, { name: '丙', district: '西区' }];
  const all = [row('2026-08', '乙', 'm', 100), row('2026-07', '丙', 'm', 50), row('2025-08', '甲', 'm', 10)];
  const fetchStatus = fetchStatusMap([
    { customer: '甲', period: '2026-08', kind: 'sale', status: 'fail', reason: '登录失败：账号或密码错误' },
    { customer: '乙', period: '2026-08', kind: 'sale', status: 'fail', reason: 'x' }, // its rows count
    { customer: '丙', period: '2026-08', kind: 'sale', status: 'no_data' },
    { customer: '丙', period: '2026-08', kind: 'invoice', status: 'fail' },
  ]);
  const failedOf = (filter) => {
    const t = customerTable({ customers, filtered: filterRows(all, filter, customers), allRows: all, filter, fetchStatus, comparisons: null });
    return Object.fromEntries(t.rows.map((r) => [r.customer, r.failed]));
  };
  const cases = [
    ['August of 2026', { year: ['2026'], month: ['08'] }, { 甲: { period: '2026-08', reason: '登录失败：账号或密码错误' }, 乙: null, 丙: null }],
    // 甲 has rows of 2025-08, but the sum over both Augusts lacks its 2026-08
    ['August of every year', { year: [], month: ['08'] }, { 甲: { period: '2026-08', reason: '登录失败：账号或密码错误' }, 乙: null, 丙: null }],
    ['all of 2026', { year: ['2026'], month: [] }, { 甲: { period: '2026-08', reason: '登录失败：账号或密码错误' }, 乙: null, 丙: null }],
    ['July of 2026', { year: ['2026'], month: ['07'] }, { 甲: null, 乙: null, 丙: null }],
  ];
  for (const [what, sel, want] of cases) assert.deepEqual(failedOf({ ...emptyFilter(), ...sel }), want, what);
  assert.equal(failureTooltip({ period: '2026-08', reason: '登录失败：账号或密码错误' }), '该客户所选期间（2026-08）抓取失败：登录失败：账号或密码错误');
  assert.equal(failureTooltip({ period: '2026-08', reason: '' }), '该客户所选期间（2026-08）抓取失败，请检查凭证后点「重新抓取最新数据」');
});

// One instant in four zones: the portal's calendar (UTC+8) gives the same current month,
// cut-off day and as-of date in each; the zone only moves the machine's own clock.
test('the portal calendar is the same in every zone', () => {
  const saved = process.env.TZ;
  const instant = new Date(Date.UTC(2026, 11, 15, 17, 41, 20)); // 2026-12-16 01:41:20 in China
  const bills = [
    { period: '2026-12', customer: '甲', billDate: '2026-12-16' },
    { period: '2026-12', customer: '甲', billDate: '2026-12-14' },
  ];
  const ended = new Date(Date.UTC(2026, 10, 30, 16, 0, 0)); // December 1st, 00:00 in China
  try {
    for (const tz of ['Asia/Shanghai', 'UTC', 'America/Los_Angeles', 'Pacific/Kiritimati']) {
      process.env.TZ = tz;
      const today = portalToday(instant);
      assert.deepEqual([today.getFullYear(), today.getMonth() + 1, today.getDate(), today.getHours()], [2026, 12, 16, 1], tz);
      assert.equal(currentPeriod(today), '2026-12', tz);
      assert.equal(currentCutoff(bills, today), 16, tz);
      assert.equal(filterTags(emptyFilter(), today).at(-1), '截至 12月16日', tz);
      assert.equal(currentPeriod(portalToday(ended)), '2026-12', tz);
      assert.equal(currentPeriod(portalToday(new Date(ended.getTime() - 1000))), '2026-11', tz);
    }
  } finally {
    if (saved === undefined) delete process.env.TZ;
    else process.env.TZ = saved;
  }
});
