// A call into the adapter script where a missing namespace or function, or an empty
// answer, reads as a refusal, so a view still shows what it has.
export async function callAdapter(ns, fn, ...args) {
  const target = window[ns];
  if (!target || typeof target[fn] !== 'function') return { ok: false };
  return (await target[fn](...args)) || { ok: false };
}
