// A crawl the view did not start (the scheduler's, a make-up run, a pull of every month)
// may be storing lines while the view reads: the view says it runs and how far it is, and
// reads its figures again once it ends, so no figure read half-way stands without a word.

// The line shown while such a crawl runs; `p` is its latest progress report, if any.
export function runningCrawlLine(p) {
  const done = p && Number.isInteger(p.done) ? p.done : 0;
  const total = p && Number.isInteger(p.total) ? p.total : 0;
  return total > 0 ? `正在抓取数据（第 ${Math.min(done, total)} / ${total} 个账号），完成后将自动刷新` : '正在抓取数据，完成后将自动刷新';
}

// Follows whether a crawl runs: `isRunning()` answers the program's status (true, false,
// or throws), `subscribe(fn)` hands each progress report to fn and answers its
// unsubscribe. `onChange(state)` gets { running, line } at every change; `onEnd()` is
// called once a crawl seen running has ended. A progress report is a crawl running, even
// between two status answers; the status is asked again every `everyMs` while one runs,
// and its end is the status answering false. Answers stop().
export function watchRunningCrawl({ isRunning, subscribe, onChange, onEnd, everyMs = 1000, timer = globalThis }) {
  let stopped = false;
  let running = false;
  let last = null;
  let pending = null;
  let unsubscribe = null;
  const report = () => onChange({ running, line: running ? runningCrawlLine(last) : '' });
  const schedule = () => {
    if (!stopped && pending === null) pending = timer.setTimeout(ask, everyMs);
  };
  async function ask() {
    pending = null;
    if (stopped) return;
    let now;
    try {
      now = (await isRunning()) === true;
    } catch (e) {
      // Unknown is not ended: the figures are read again only when the end is known.
      console.error('[crawl] 抓取状态读取失败', e);
      if (running) schedule();
      return;
    }
    if (stopped) return;
    if (now && !running) {
      running = true;
      report();
    } else if (!now && running) {
      running = false;
      last = null;
      report();
      onEnd();
    }
    if (running) schedule();
  }
  Promise.resolve()
    .then(() =>
      subscribe((p) => {
        if (stopped || !p) return;
        last = p;
        const was = running;
        running = true;
        report();
        if (!was) schedule();
      }),
    )
    .then(
      (fn) => {
        if (stopped && typeof fn === 'function') fn();
        else unsubscribe = fn;
      },
      (e) => console.error('[crawl] 进度订阅失败', e),
    );
  ask();
  return () => {
    stopped = true;
    if (pending !== null) timer.clearTimeout(pending);
    if (typeof unsubscribe === 'function') unsubscribe();
  };
}
