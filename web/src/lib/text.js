// A value shown or compared as text: a string as it is, nothing (undefined or null) as
// the empty text, anything else as String() writes it.
export function text(v) {
  return typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v);
}
