// The one writer of comma- and tab-separated tables the program hands to a spreadsheet
// (the pivot's file and its copied table, the order-statistics files). A text from
// outside (a portal's name, an import, the phone, a plugin) must never turn into a
// formula there, and a table must keep its shape when pasted.

import { text } from './text.js';

// A number the program computed, written as the program formats it ("0.70", "-0.70"):
// it stays a number in the spreadsheet. Whether a cell is one is told by this mark (or a
// JavaScript number), never guessed from its text, which may come from outside.
class Figure {
  constructor(shown) {
    this.shown = shown;
  }

  toString() {
    return this.shown;
  }
}

export const figure = (shown) => new Figure(String(shown));
export const isFigure = (cell) => cell instanceof Figure || (typeof cell === 'number' && Number.isFinite(cell));

// What a spreadsheet program reads as the start of a formula (or, for a tab and a carriage
// return, what it drops before one).
const FORMULA_START = /^[=+\-@\t\r]/;

// One field: a text that begins like a formula gets a leading apostrophe, so it is shown
// as the text it is; a field holding the separator, a quote or a line break is quoted,
// with its quotes doubled. `quoteTexts`: every text is quoted (the figures never are).
export function field(cell, separator = ',', quoteTexts = false) {
  if (isFigure(cell)) return String(cell);
  let s = text(cell);
  if (FORMULA_START.test(s)) s = `'${s}`;
  if (quoteTexts || s.includes(separator) || /["\r\n]/.test(s)) s = `"${s.replace(/"/g, '""')}"`;
  return s;
}

// Rows of cells as one text: fields joined by `separator`, rows by `lineEnd`.
export function delimitedText(rows, { separator = ',', lineEnd = '\r\n', quoteTexts = false } = {}) {
  return rows.map((cells) => cells.map((c) => field(c, separator, quoteTexts)).join(separator)).join(lineEnd);
}

// A CSV file's text, with the byte-order mark a spreadsheet program needs to read it as
// UTF-8.
export const csvFileText = (rows, { lineEnd = '\r\n', quoteTexts = false } = {}) =>
  `\uFEFF${delimitedText(rows, { separator: ',', lineEnd, quoteTexts })}`;

// A table copied for pasting into a spreadsheet.
export const tsvTableText = (rows) => delimitedText(rows, { separator: '\t', lineEnd: '\n' });
