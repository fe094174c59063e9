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

// Runs a generator's steps a few tens of milliseconds at a time, each run a task of its
// own: its return value, or null when `current()` turned false between two runs.
// `paused()` is told each time the steps go on in a later task. The first run is taken
// at once, so steps that end within it never wait for a task.
const STEP_MS = 40;
export async function inSteps(steps, current, paused = () => {}) {
  for (;;) {
    const until = performance.now() + STEP_MS;
    let step;
    do step = steps.next();
    while (!step.done && performance.now() < until);
    if (step.done) return step.value;
    paused();
    await nextTask();
    if (!current()) return null;
  }
}
