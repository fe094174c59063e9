// A view's timers, ended with the component so none outlives its view.
import { getCurrentInstance, onBeforeUnmount, onMounted, ref } from 'vue';

// One call waiting at a time: start(fn, ms) replaces the one waiting (a debounce, or a
// hide that a newer event restarts); cancel() drops it.
export function useTimer(timers = globalThis) {
  let handle = null;
  function cancel() {
    if (handle !== null) timers.clearTimeout(handle);
    handle = null;
  }
  function start(fn, ms) {
    cancel();
    handle = timers.setTimeout(() => {
      handle = null;
      fn();
    }, ms);
  }
  if (getCurrentInstance()) onBeforeUnmount(cancel);
  return { start, cancel };
}

// The clock of the elapsed-time figures: Date.now(), read again every `everyMs` while
// the component is shown.
export function useNow(everyMs = 1000, timers = globalThis) {
  const now = ref(Date.now());
  let handle = null;
  const stop = () => {
    if (handle !== null) timers.clearInterval(handle);
    handle = null;
  };
  if (getCurrentInstance()) {
    onMounted(() => {
      handle = timers.setInterval(() => (now.value = Date.now()), everyMs);
    });
    onBeforeUnmount(stop);
  }
  return now;
}
