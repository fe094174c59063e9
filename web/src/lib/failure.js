// The text of a failure: a reply's error, a rejection's message, else the fallback.
export function failureText(e, fallback) {
  if (e && typeof e === 'object' && typeof e.error === 'string' && e.error) return e.error;
  if (e instanceof Error && e.message) return e.message;
  if (typeof e === 'string' && e) return e;
  return fallback;
}
