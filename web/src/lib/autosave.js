// Saves run one at a time, in the order they were asked for, so a later save never lands
// before an earlier one and a save never starts from a state an earlier one is still
// changing (a first save hands back the id the next one must carry). A save asked for
// while another runs is not dropped: it waits and runs when the running one ends. Waiting
// asks with the same key fold into the newest, which holds every edit the older one did,
// so a burst of edits costs one more save rather than one each; asks with another key
// (another period's plan) each keep their own save.
//
// save(payload) answers once every save asked for so far has ended; a failed write does
// not stop the ones waiting behind it. onBusy(true) is told when saves start, onBusy(false)
// when the last has ended.
export function serialSaver(write, { key = () => undefined, onBusy = () => {} } = {}) {
  const waiting = [];
  let running = null;

  async function drain() {
    onBusy(true);
    let failure = null;
    try {
      while (waiting.length) {
        const { payload } = waiting.shift();
        try {
          await write(payload);
        } catch (e) {
          failure = failure || { e };
        }
      }
    } finally {
      running = null;
      onBusy(false);
    }
    if (failure) throw failure.e;
  }

  return function save(payload) {
    const k = key(payload);
    const last = waiting[waiting.length - 1];
    if (last && last.key === k) last.payload = payload;
    else waiting.push({ key: k, payload });
    if (!running) running = drain();
    return running;
  };
}
