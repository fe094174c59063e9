// "The last choice wins": a selection changed quickly (months ticked one after another, a
// dealer picked and picked again) asks the store once, for what is finally chosen, and an
// answer that arrives after a later choice is dropped rather than shown over it.
import { getCurrentInstance, onBeforeUnmount } from 'vue';

// How long a choice waits for the next before it asks: shorter than a user notices, longer
// than the gap between the clicks of a quick hand.
export const SETTLE_MS = 120;

// `timers`: setTimeout/clearTimeout (node's mock timers in tests).
export function useLastChoice({ settleMs = SETTLE_MS, timers = globalThis } = {}) {
  let latest = 0;
  let pending = null; // { handle, resolve } of the choice still waiting to ask
  const stopWaiting = () => {
    if (!pending) return;
    timers.clearTimeout(pending.handle);
    pending.resolve(false);
    pending = null;
  };
  // Asks `read()` for this choice once no later choice came within settleMs (at once when
  // settleMs is 0, or with `now`: a view's own opening read has no quick hand to wait for):
  // { value } with its answer, or { dropped: true } when a later choice superseded it,
  // before or after it asked. A failure of the latest choice is thrown to the caller; one
  // of a choice no longer wanted is logged, never shown over the latest.
  async function choose(read, { now = false } = {}) {
    const mine = ++latest;
    stopWaiting();
    if (settleMs > 0 && !now) {
      const asked = await new Promise((resolve) => {
        pending = { handle: timers.setTimeout(() => { pending = null; resolve(true); }, settleMs), resolve };
      });
      if (!asked || mine !== latest) return { dropped: true };
    }
    let value;
    try {
      value = await read();
    } catch (e) {
      if (mine === latest) throw e;
      console.error('[views] 已被后来的选择取代的读取失败', e);
      return { dropped: true };
    }
    return mine === latest ? { value } : { dropped: true };
  }
  // Drops whatever is waiting or in flight (the view goes, or is cleared).
  function cancel() {
    latest += 1;
    stopWaiting();
  }
  if (getCurrentInstance()) onBeforeUnmount(cancel);
  return { choose, cancel };
}
