// The all-months pull ("全部") runs behind the customer-data view and outlives it: its
// progress and its result live here, page-wide, so leaving the view and coming back shows
// the strip while it runs and the result until the user closes it with ✕.
import { reactive } from 'vue';
import { pullProgressLine } from '../lib/customerData.js';

export const allMonths = reactive({ running: false, done: 0, total: 0, msg: '', result: '', failed: false });

// Runs `pull` (which answers { text, failed }) as the one all-months pull, following the
// crawl's progress itself, whichever view is shown meanwhile. A second call while one
// runs does nothing.
export async function runAllMonths(pull, subscribe = (fn) => window.crawler.onProgress(fn)) {
  if (allMonths.running) return;
  Object.assign(allMonths, { running: true, done: 0, total: 0, msg: '正在准备拉取…', result: '', failed: false });
  let unsubscribe = null;
  try {
    unsubscribe = await subscribe((p) => {
      if (!allMonths.running || !p) return;
      if (typeof p.done === 'number' && typeof p.total === 'number') Object.assign(allMonths, { done: p.done, total: p.total });
      if (p.msg) allMonths.msg = pullProgressLine(p);
    });
  } catch (e) {
    console.error('[customers] 全部月份进度订阅失败', e);
  }
  try {
    const result = await pull();
    Object.assign(allMonths, { result: result.text, failed: result.failed });
  } finally {
    allMonths.running = false;
    if (typeof unsubscribe === 'function') unsubscribe();
  }
}

export function closeAllMonthsResult() {
  allMonths.result = '';
}
