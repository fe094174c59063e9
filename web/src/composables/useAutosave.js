// A view's saves: one at a time with nothing lost (serialSaver), and edits that wait for a
// pause in typing before they are saved. A save still waiting for its pause runs at once
// when the view asks (before it shows another period) and when the view is left, with what
// it held at that moment, so an edit never waits for a pause that will not come.
import { getCurrentInstance, onBeforeUnmount, ref } from 'vue';
import { serialSaver } from '../lib/autosave.js';
import { createTimer } from '../lib/timer.js';

export function useAutosave(write, { delay = 0, key, timers = globalThis } = {}) {
  const saving = ref(false);
  const save = serialSaver(write, { key, onBusy: (busy) => { saving.value = busy; } });
  const pause = createTimer(timers);
  let due = null;

  // Runs ask(), which asks for a save, once `delay` ms pass without another later().
  function later(ask) {
    due = ask;
    pause.start(flush, delay);
  }

  // The save still waiting for its pause, asked for now.
  function flush() {
    if (due === null) return undefined;
    const ask = due;
    pause.cancel();
    due = null;
    return ask();
  }

  if (getCurrentInstance()) onBeforeUnmount(flush);
  return { saving, save, later, flush };
}
