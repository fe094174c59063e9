// The new-data notice: each "data-updated" event shows its message (or the default
// text) and restarts the 4200 ms hide.

export const NOTICE_MS = 4200;
export const NOTICE_DEFAULT = '新数据已经更新';

export function noticeText(payload) {
  const m = payload && typeof payload === 'object' ? payload.message : undefined;
  return typeof m === 'string' && m !== '' ? m : NOTICE_DEFAULT;
}

// onChange receives {shown, text}; timers are injectable for tests.
export function createNotice(onChange, timers = globalThis) {
  let handle = null;
  let text = '';
  return {
    show(payload) {
      text = noticeText(payload);
      if (handle !== null) timers.clearTimeout(handle);
      onChange({ shown: true, text });
      handle = timers.setTimeout(() => {
        handle = null;
        onChange({ shown: false, text });
      }, NOTICE_MS);
    },
    dispose() {
      if (handle !== null) timers.clearTimeout(handle);
      handle = null;
    },
  };
}
