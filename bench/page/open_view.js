// The one step a page benchmark takes in either engine (Chromium through playwright, the
// program's WebKit window through its own script call): clicks what `spec.click` names and
// waits until the view stands: every selector of `spec.all` there at least as often as
// asked, none of `spec.none`, each [selector, text] of `spec.texts` shown (and of
// `spec.contains` within a text) and none of `spec.notTexts`; a text in any of `spec.failed` (a failure shown) ends the wait.
// Returns the click's and the showing's times (epoch ms: the caller matches them with its
// CPU samples), the main thread's stalls seen by a 5 ms timer (every gap over 50 ms), the
// long tasks Chromium reports, the commands the page asked meanwhile and the rows shown.
// An expression: the caller applies it to the spec.
(async (spec) => {
  const now = () => performance.timeOrigin + performance.now();
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const find = (s) => [...document.querySelectorAll(s.selector)].find((e) => !s.text || e.textContent.trim() === s.text);
  const count = (selector) => document.querySelectorAll(selector).length;
  const failedText = () => {
    for (const selector of spec.failed || []) {
      const e = document.querySelector(selector);
      if (e && e.textContent.trim()) return e.textContent.trim();
    }
    return '';
  };
  const hasText = ([selector, text]) => [...document.querySelectorAll(selector)].some((e) => e.textContent.trim() === text);
  const stands = () =>
    (spec.all || []).every(([selector, min]) => count(selector) >= (min || 1)) &&
    (spec.none || []).every((selector) => !document.querySelector(selector)) &&
    (spec.texts || []).every(hasText) &&
    (spec.contains || []).every(([selector, part]) => [...document.querySelectorAll(selector)].some((e) => e.textContent.includes(part))) &&
    !(spec.notTexts || []).some(hasText);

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
    for (const until = now() + (spec.findMs || 60000); !(target = find(spec.click)) && now() < until; ) await sleep(20);
    if (!target) return { error: `nothing to click: ${spec.click.selector} ${spec.click.text || ''}` };
    await sleep(100); // the probe's first ticks before the click
    const t0 = now();
    target.click();
    let failure = '';
    const limit = t0 + (spec.limitMs || 600000);
    while (!stands() && !(failure = failedText()) && now() < limit) await sleep(10);
    const t1 = now();
    if (failure) return { error: `the view shows a failure: ${failure}` };
    if (!stands()) return { error: `not shown within ${Math.round((limit - t0) / 1000)} s` };
    // What the showing set off (charts drawn after the figures) belongs to the step too.
    await sleep(spec.settleMs || 1000);
    if (observer) for (const e of observer.takeRecords()) longTasks.push([performance.timeOrigin + e.startTime, performance.timeOrigin + e.startTime + e.duration]);
    const rows = spec.rows ? count(spec.rows) : 0;
    const sample = spec.sample ? [...document.querySelectorAll(spec.sample)].slice(0, 1).map((e) => e.innerText.replace(/\s+/g, ' ').trim())[0] || '' : '';
    return { t0, t1, end: now(), shown_ms: t1 - t0, gaps, longTasks, asks, rows, sample };
  } finally {
    probing = false;
    shell.invoke = realInvoke;
    if (observer) observer.disconnect();
  }
})
