// Progress figures of the waiting overlay shown during crawls and long loads.

import { createTimer } from './timer.js';

// Whole number, halves upwards (Math.round already rounds .5 up for positives).
function round(x) {
  return Math.round(x);
}

export function elapsedSeconds(nowMs, startMs) {
  if (!startMs) return 0;
  return (nowMs - startMs) / 1000;
}

export function progressPercent(done, total) {
  if (!total) return 0;
  return Math.min(100, round((done / total) * 100));
}

// Seconds left: from the measured pace once an account has finished, else from the
// assumed time per account.
export function estimateSeconds({ done = 0, total = 0, elapsed = 0, perAccountSec = 22 }) {
  if (total <= 0) return 0;
  const remaining = total - done;
  if (remaining <= 0) return 0;
  if (done > 0 && elapsed > 0) return Math.max(5, round((elapsed / Math.max(1, done)) * remaining));
  return Math.max(10, round(perAccountSec * remaining));
}

export function estimateText(seconds) {
  if (!seconds) return '即将完成…';
  const m = Math.floor(seconds / 60);
  const s = seconds % 60;
  return m > 0 ? `约 ${m} 分 ${s} 秒` : `约 ${s} 秒`;
}

// The progress line under the bar; done never shows more than total.
export function progressLine(done, total, kindLabel = '账号') {
  return `已完成 ${Math.min(done, total)} / ${total} 个${kindLabel}`;
}

// Showing follows the caller at once; hiding waits minShowMs, and a new request to
// show within that time cancels the hide. onChange receives the shown flag.
export function createShowGate(onChange, timers = globalThis) {
  let shown = false;
  const hide = createTimer(timers);
  const setShown = (v) => {
    if (v !== shown) {
      shown = v;
      onChange(v);
    }
  };
  return {
    set(visible, minShowMs = 400) {
      if (visible) {
        hide.cancel();
        setShown(true);
      } else if (shown && !hide.waiting()) {
        hide.start(() => setShown(false), minShowMs);
      }
    },
    dispose: hide.cancel,
  };
}
