// A passing notice's timing, for every notice of the page: show(payload) puts its text up
// and takes it down `ms` later; a newer notice replaces the text and restarts the wait.
// Without a time the text stays until the next show. The new-data notice reads its text
// from the "data-updated" event (or the default text) and goes after 4200 ms.

import { createTimer } from './timer.js';

export const NOTICE_MS = 4200;
export const NOTICE_DEFAULT = '新数据已经更新';

export function noticeText(payload) {
  const m = payload && typeof payload === 'object' ? payload.message : undefined;
  return typeof m === 'string' && m !== '' ? m : NOTICE_DEFAULT;
}

// onChange receives {shown, text}; timers are injectable for tests. `textOf` turns what
// show() is handed into the text (the new-data notice's rule unless told otherwise).
export function createNotice(onChange, timers = globalThis, { ms = NOTICE_MS, textOf = noticeText } = {}) {
  const hide = createTimer(timers);
  return {
    show(payload, forMs = ms) {
      const text = textOf(payload);
      hide.cancel();
      onChange({ shown: true, text });
      if (forMs) hide.start(() => onChange({ shown: false, text }), forMs);
    },
    dispose: hide.cancel,
  };
}
