// A crawl a view did not start (the scheduler's, a make-up run, a pull begun elsewhere)
// may store lines while the view reads: for as long as the view is shown it says one runs
// and how far it is, and calls `reload` when it ends, so a figure read while it stored
// lines never stands after it without a word. `own()` tells when the running crawl is one
// the view started and reports itself: then nothing is said and nothing read again.
import { computed, onBeforeUnmount, onMounted, reactive } from 'vue';
import { watchRunningCrawl } from '../lib/runningCrawl.js';
import { failureText } from '../lib/failure.js';

export function useRunningCrawl(reload, { own = () => false } = {}) {
  const state = reactive({ running: false, line: '' });
  let seen = false;
  let stop = null;
  onMounted(() => {
    stop = watchRunningCrawl({
      isRunning: async () => {
        const r = await window.app.getScheduleStatus();
        if (!r || r.ok !== true || !r.data) throw new Error(failureText(r, '抓取状态读取失败'));
        return r.data.isRunning === true;
      },
      subscribe: (fn) => window.crawler.onProgress(fn),
      onChange: (next) => {
        Object.assign(state, next);
        if (next.running && !own()) seen = true;
      },
      onEnd: () => {
        if (!seen) return;
        seen = false;
        reload();
      },
    });
  });
  onBeforeUnmount(() => stop && stop());
  const shown = computed(() => state.running && !own());
  return { line: computed(() => state.line), shown };
}
