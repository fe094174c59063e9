// A view's timers, ended with the component so none outlives its view.
import { getCurrentInstance, onBeforeUnmount, onMounted, ref } from 'vue';
import { createTimer } from '../lib/timer.js';

// The single-timer object of lib/timer.js, cancelled when the component goes.
export function useTimer(timers = globalThis) {
  const timer = createTimer(timers);
  if (getCurrentInstance()) onBeforeUnmount(timer.cancel);
  return { start: timer.start, cancel: timer.cancel, waiting: timer.waiting };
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
