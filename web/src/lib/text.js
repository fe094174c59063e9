// A value shown or compared as text: a string as it is, nothing (undefined or null) as
// the empty text, anything else as String() writes it.
export function text(v) {
  return typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v);
}

// A title's words without the icon some titles start with ("📋 复制表格预览"): what a
// screen reader should read as its name.
export function withoutLeadingIcon(title) {
  return text(title).replace(/^[\p{Extended_Pictographic}\u2190-\u2BFF\uFE0F\s]+/u, '');
}
