// CSV files of an order and the dates they carry.

import { text } from '../../src/lib/text.js';
import { field } from '../../src/lib/delimited.js';

const BOM = '\uFEFF';

// A field as the program's one table writer writes it: a text that a spreadsheet would
// take for a formula gets a leading apostrophe, a number stays a number.
export const csvField = (value) => field(value, ',');

const pad = (n, w = 2) => String(n).padStart(w, '0');

// Today's date on the user's clock, as year-month-day.
export function localDate(now = new Date()) {
  return `${pad(now.getFullYear(), 4)}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

// The order date: the date field when filled, else today's local date.
export const orderDate = (field, now = new Date()) => (text(field).trim() || localDate(now));

// Day sheets are named month "." day without leading zeros: 2025-09-02 -> "9.2".
export function daySheetName(date) {
  const m = /^(\d{4})-(\d{1,2})-(\d{1,2})$/.exec(String(date).trim());
  if (!m) return '';
  return `${parseInt(m[2], 10)}.${parseInt(m[3], 10)}`;
}

// A quantity that reads whole as a number is written as that number; anything else typed
// in its field stays the text it is.
const qtyOrZero = (quantities, p) => {
  const q = String(quantities.get(p) ?? '').trim();
  if (q === '') return 0;
  return /^[+-]?\d+(\.\d+)?$/.test(q) ? Number(q) : q;
};

// Panel 1's export: store and date lines, the products, then the new products if any.
export function brandOrderCsv({ customer, date, products, quantities, newProducts }) {
  const lines = [`门店,${csvField(customer)}`, `日期,${csvField(date)}`, '', '产品名称,数量'];
  for (const p of products) lines.push(`${csvField(p)},${csvField(qtyOrZero(quantities, p))}`);
  if (newProducts.length > 0) {
    lines.push('', '新产品（表格中暂无对应行）:');
    for (const n of newProducts) lines.push(`${csvField(n)},`);
  }
  return BOM + lines.map((l) => `${l}\n`).join('');
}

// Panel 2's export: a header and one line per uploaded product, no final line feed.
export function uploadOrderCsv(products, quantities) {
  const lines = ['产品,数量', ...products.map((p) => `${csvField(p)},${csvField(qtyOrZero(quantities, p))}`)];
  return BOM + lines.join('\n');
}

// The date field shows dates the way a Chinese reader writes them, year first:
// "2025-09-02" -> "2025/09/02"; empty stays empty.
export function shownDate(value) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text(value));
  return m ? `${m[1]}/${m[2]}/${m[3]}` : '';
}

// A typed date ("2025/9/2", "2025-09-02", "2025.9.2", "2025年9月2日") as year-month-day;
// "" for an empty field, null for text that is no real date.
export function typedDate(value) {
  const t = text(value).trim();
  if (!t) return '';
  const m = /^(\d{4})\s*[-/.年]\s*(\d{1,2})\s*[-/.月]\s*(\d{1,2})\s*日?$/.exec(t);
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const day = new Date(Date.UTC(y, mo - 1, d));
  if (y < 1 || day.getUTCFullYear() !== y || day.getUTCMonth() !== mo - 1 || day.getUTCDate() !== d) return null;
  return `${pad(y, 4)}-${pad(mo)}-${pad(d)}`;
}
