// One call waiting at a time: start(fn, ms) replaces the one waiting (a debounce, or a
// hide that a newer event restarts); cancel() drops it; waiting() says whether one is.
// Timers are injectable for tests.
export function createTimer(timers = globalThis) {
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
  return { start, cancel, waiting: () => handle !== null };
}

// Resolves in a task of its own: work split by it lets the page answer (a key, a click, a
// drawing) between the pieces instead of holding still for all of them.
export const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));
