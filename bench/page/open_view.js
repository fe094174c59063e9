// The one step a page benchmark takes in either engine (Chromium through playwright, the
// program's WebKit window through its own script call): clicks what `want.click` names and
// waits until the view stands: every selector of `want.all` there at least as often as
// asked, none of `want.none`, each [selector, text] of `want.texts` shown (and of
// `want.contains` within a text) and none of `want.notTexts`; a text in any of `want.failed` (a failure shown) ends the wait.
// Returns the click's and the showing's times (epoch ms: the caller matches them with its
// CPU samples), the main thread's stalls seen by a 5 ms timer (every gap over 50 ms), the
// long tasks Chromium reports, the commands the page asked meanwhile and the rows shown.
// An expression: the caller applies it to the want.
(async (want) => {
  const now = () => performance.timeOrigin + performance.now();
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const find = (s) => [...document.querySelectorAll(s.selector)].find((e) => !s.text || e.textContent.trim() === s.text);
  const count = (selector) => document.querySelectorAll(selector).length;
  const failedText = () => {
    for (const selector of want.failed || []) {
      const e = document.querySelector(selector);
      if (e && e.textContent.trim()) return e.textContent.trim();
    }
    return '';
  };
  const hasText = ([selector, text]) => [...document.querySelectorAll(selector)].some((e) => e.textContent.trim() === text);
  const stands = () =>
    (want.all || []).every(([selector, min]) => count(selector) >= (min || 1)) &&
    (want.none || []).every((selector) => !document.querySelector(selector)) &&
    (want.texts || []).every(hasText) &&
    (want.contains || []).every(([selector, part]) => [...document.querySelectorAll(selector)].some((e) => e.textContent.includes(part))) &&
    !(want.notTexts || []).some(hasText);

  const shell = window.__MV_SHELL__;
  const realInvoke = shell.invoke;
  const asks = [];
  shell.invoke = function (cmd, args) {
    asks.push({ cmd, args: args || {} });
    return realInvoke.apply(this, arguments);
  };
  const gaps = [];
  let probing = true;
  let last = now();
  const tick = () => {
    const t = now();
    if (t - last > 50) gaps.push([last, t]);
    last = t;
    if (probing) setTimeout(tick, 5);
  };
  setTimeout(tick, 5);
  const longTasks = [];
  let observer = null;
  if (typeof PerformanceObserver !== 'undefined' && (PerformanceObserver.supportedEntryTypes || []).includes('longtask')) {
    observer = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) longTasks.push([performance.timeOrigin + e.startTime, performance.timeOrigin + e.startTime + e.duration]);
    });
    observer.observe({ type: 'longtask' });
  }
  try {
    let target = null;
    for (const until = now() + (want.findMs || 60000); !(target = find(want.click)) && now() < until; ) await sleep(20);
    if (!target) return { error: `nothing to click: ${want.click.selector} ${want.click.text || ''}` };
    await sleep(100); // the probe's first ticks before the click
    const t0 = now();
    target.click();
    let failure = '';
    const limit = t0 + (want.limitMs || 600000);
    while (!stands() && !(failure = failedText()) && now() < limit) await sleep(10);
    const t1 = now();
    if (failure) return { error: `the view shows a failure: ${failure}` };
    if (!stands()) return { error: `not shown within ${Math.round((limit - t0) / 1000)} s` };
    // What the showing set off (charts drawn after the figures) belongs to the step too.
    await sleep(want.settleMs || 1000);
    if (observer) for (const e of observer.takeRecords()) longTasks.push([performance.timeOrigin + e.startTime, performance.timeOrigin + e.startTime + e.duration]);
    const rows = want.rows ? count(want.rows) : 0;
    const sample = want.sample ? [...document.querySelectorAll(want.sample)].slice(0, 1).map((e) => e.innerText.replace(/\s+/g, ' ').trim())[0] || '' : '';
    return { t0, t1, end: now(), shown_ms: t1 - t0, gaps, longTasks, asks, rows, sample };
  } finally {
    probing = false;
    shell.invoke = realInvoke;
    if (observer) observer.disconnect();
  }
})
