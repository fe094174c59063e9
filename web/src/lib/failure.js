// The text of the first reply among `replies` that says it failed (ok false), or ''.
export function firstFailureText(replies) {
  const failed = replies.find((r) => r && typeof r === 'object' && r.ok === false);
  return failed ? failureText(failed, '未知错误') : '';
}

// The text of a failure: a reply's error, a rejection's message, else the fallback.
export function failureText(e, fallback) {
  if (e && typeof e === 'object' && typeof e.error === 'string' && e.error) return e.error;
  // Any object with a message, not only an Error: a rejection may come from another
  // realm (a worker, a frame) or be an error-like object.
  if (e && typeof e === 'object' && typeof e.message === 'string' && e.message) return e.message;
  if (typeof e === 'string' && e) return e;
  return fallback;
}
