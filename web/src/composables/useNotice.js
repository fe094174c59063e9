// A passing notice: show(text) puts the text up and takes it down `ms` later; a newer
// notice replaces the text and restarts the wait. Without a time the text stays until
// the next show. The wait ends with the component, so no timer outlives its view.
import { getCurrentInstance, onBeforeUnmount, ref } from 'vue';

export function useNotice(ms = 0, timers = globalThis) {
  const text = ref('');
  let timer = null;
  function stop() {
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
  }
  function show(next, forMs = ms) {
    text.value = next;
    stop();
    if (forMs) {
      timer = timers.setTimeout(() => {
        timer = null;
        text.value = '';
      }, forMs);
    }
  }
  if (getCurrentInstance()) onBeforeUnmount(stop);
  return { text, show };
}
