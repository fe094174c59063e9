// What a live region says of a line that keeps changing (a crawl's dealer and month, an
// account test's line): each new text at once when the last one was said at least `everyMs`
// ago, else the newest text once that much time has passed; texts overtaken in between are
// never said, and a text equal to the last one said is not said again unless `again` asks
// for it (a second answer that reads like the first). `say` gets each text to announce.
// Clock and timers are injectable for tests.
export function createAnnouncer(say, { everyMs = 3000, now = () => Date.now(), timers = globalThis } = {}) {
  let lastAt = -Infinity;
  let lastText = null;
  let pending = null;
  let handle = null;
  let repeat = false;
  function flush() {
    handle = null;
    if (pending === null) return;
    const text = pending;
    pending = null;
    const again = repeat;
    repeat = false;
    if (text === lastText && !again) return;
    lastText = text;
    lastAt = now();
    say(text);
  }
  function update(text, again = false) {
    if (!text) {
      pending = null;
      return;
    }
    pending = text;
    if (again) repeat = true;
    if (handle !== null) return;
    const wait = lastAt + everyMs - now();
    if (wait <= 0) flush();
    else handle = timers.setTimeout(flush, wait);
  }
  // Ends the announcer; answers the text still waiting to be said (null when none), which
  // the caller may hand on to a region that outlives it.
  function dispose() {
    if (handle !== null) timers.clearTimeout(handle);
    handle = null;
    const rest = pending !== null && pending !== lastText ? pending : null;
    pending = null;
    return rest;
  }
  return { update, dispose };
}
