// A passing notice as a view's text: show(text) puts the text up and takes it down `ms`
// later (see createNotice); the wait ends with the component, so no timer outlives its
// view.
import { getCurrentInstance, onBeforeUnmount, ref } from 'vue';
import { createNotice } from '../lib/notice.js';

export function useNotice(ms = 0, timers = globalThis) {
  const text = ref('');
  const notice = createNotice((s) => (text.value = s.shown ? s.text : ''), timers, { ms, textOf: (t) => t });
  if (getCurrentInstance()) onBeforeUnmount(notice.dispose);
  return { text, show: notice.show };
}
