// Rules of the credentials view: the customer list, the form, the import parsing, the
// template, the follow-up crawl's months and timing, and the pairing link.
import { crawlMonth, currentPeriod, monthOf, pad2, portalToday, shiftPeriod, yearOf } from './sales.js';
import { estimateSeconds, estimateText } from './waiting.js';
import { cleanName, isCsvName, parseTypedLines, readTableBytes, trimSpace, utf8Text } from './table.js';
import { failureText } from './failure.js';
import { text } from './text.js';

export const DEFAULT_BRAND = 'molbrant';

// The brand select: the brand this system serves first, then other dairy firms' portals
// (the portal client has a profile for the first only, so their crawls fail).
export const BRANDS = [
  { value: 'molbrant', label: 'Kelmora' },
  { value: 'ostvale', label: 'Ostvale' },
  { value: 'brisfield', label: 'Brisfield' },
  { value: 'lunmark', label: 'Lunmark' },
];

export const STATUSES = ['正常', '冻结', '停用'];
export const PAGE_SIZE = 20;

export function brandLabel(code) {
  const hit = BRANDS.find((b) => b.value === code);
  return hit ? hit.label : BRANDS[0].label;
}

export function brandClass(code) {
  return `brand-${code || DEFAULT_BRAND}`;
}

export function statusText(status) {
  return status ? text(status) : '正常';
}

export function statusClass(status) {
  if (status === '冻结') return 'status-frozen';
  if (status === '停用') return 'status-disabled';
  return 'status-normal';
}

export function balanceText(balance) {
  const n = Number(balance);
  return (Number.isFinite(n) && balance !== null && balance !== '' ? n : 0).toFixed(2);
}

// The customer list of a db_get_all reply: its data, a bare array, else nothing.
export function customerList(reply) {
  if (reply && Array.isArray(reply.data)) return reply.data;
  if (Array.isArray(reply)) return reply;
  return [];
}

const SEARCHED = ['account', 'name', 'alias', 'contact_name', 'contact_info'];

export function filterCustomers(list, search, status) {
  const q = text(search).toLowerCase();
  return list.filter((row) => {
    if (q && !SEARCHED.some((k) => text(row[k]).toLowerCase().includes(q))) return false;
    if (status && statusText(row.status) !== status) return false;
    return true;
  });
}

export function pageCount(n, size = PAGE_SIZE) {
  return Math.max(1, Math.ceil(n / size));
}

export function pageRows(rows, page, size = PAGE_SIZE) {
  return rows.slice((page - 1) * size, page * size);
}

// ---- stored passwords -------------------------------------------------------------

const BASE64_SHAPE = /^[A-Za-z0-9+/]+={0,2}$/;
const SHOWN_AS_DECODED = /^[ -~\u4e00-\u9fa5]*$/;

function base64Utf8(stored) {
  if (stored.length % 4 !== 0 || !BASE64_SHAPE.test(stored)) return null;
  try {
    const bin = atob(stored);
    const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch (_) {
    return null;
  }
}

// The password the edit form shows for a stored credential: its base64 decoded as
// UTF-8 when that gives printable ASCII and common Chinese characters, else as stored.
export function displayCredential(stored) {
  const s = text(stored);
  if (s === '') return '';
  const decoded = base64Utf8(s);
  return decoded !== null && SHOWN_AS_DECODED.test(decoded) ? decoded : s;
}

// The password itself, whatever characters it has, for a crawl of a stored credential.
export function storedPassword(stored) {
  const s = text(stored);
  if (s === '') return '';
  const decoded = base64Utf8(s);
  return decoded !== null ? decoded : s;
}

// ---- the add / edit form ----------------------------------------------------------

export function newForm() {
  return {
    account: '',
    credential: '',
    name: '',
    alias: '',
    contact_name: '',
    contact_info: '',
    status: '正常',
    balance: 0,
    district: '',
    brand: DEFAULT_BRAND,
  };
}

export function formFromRow(row) {
  const n = Number(row.balance);
  return {
    account: text(row.account),
    credential: displayCredential(row.credential),
    name: text(row.name),
    alias: text(row.alias),
    contact_name: text(row.contact_name),
    contact_info: text(row.contact_info),
    status: row.status ? text(row.status) : '正常',
    balance: row.balance !== null && row.balance !== '' && Number.isFinite(n) ? n : 0,
    district: text(row.district),
    brand: row.brand ? text(row.brand) : DEFAULT_BRAND,
  };
}

// Texts are not trimmed for this test.
export function checkForm(form) {
  return !form.account && !form.name ? '请填写客户账号或送达方描述' : '';
}

// What is sent: a copy of the form; an edit whose password field was not touched sends
// no credential, so the stored one stays exactly as it was.
export function formRecord(form, { editing = false, passwordEdited = false } = {}) {
  const record = JSON.parse(JSON.stringify(form));
  const n = Number(record.balance);
  record.balance = Number.isFinite(n) ? n : 0;
  if (editing && !passwordEdited) delete record.credential;
  return record;
}

// ---- import -----------------------------------------------------------------------

export const FIELDS = ['account', 'credential', 'name', 'contact_name', 'contact_info', 'status', 'balance', 'district', 'brand'];

export const HEADER_ALIASES = {
  account: ['客户账号', '账号', '送达方账号', '登录账号', '用户名', '账户'],
  credential: ['密码', '登录密码', '口令', '账号密码'],
  name: ['送达方描述', '客户名称', '客户', '名称', '描述', '客户描述', '送达方'],
  contact_name: ['客户姓名', '姓名', '联系人', '联系人姓名', '对接人'],
  contact_info: ['联系方式', '电话', '手机', '手机号', '联系电话', '联系手机'],
  status: ['状态', '账户状态', '账号状态'],
  balance: ['余额', '账户余额', '可用余额', '剩余余额'],
  district: ['区域', '地区', '所属区域', '销售区域', '片区'],
  brand: ['品牌', '所属品牌', '门户', '系统', '销售门户'],
  // Named only by a header: a row without one has no place for it.
  alias: ['客户简称', '简称'],
};

// English header names, whole and in any letter case (other programs' exports).
export const ENGLISH_HEADERS = {
  account: 'account',
  credential: 'password',
  name: 'name',
  alias: 'alias',
  district: 'region',
  status: 'status',
  balance: 'balance',
};

const HEADER_FIELDS = [...FIELDS, 'alias'];

// Every header name, whole, to its field: the Chinese aliases as written, the English
// names in lower case (they match in any letter case). The first field of a name wins.
const HEADER_NAMES = new Map();
for (const f of HEADER_FIELDS) {
  for (const a of HEADER_ALIASES[f]) if (!HEADER_NAMES.has(a)) HEADER_NAMES.set(a, f);
  if (ENGLISH_HEADERS[f] && !HEADER_NAMES.has(ENGLISH_HEADERS[f])) HEADER_NAMES.set(ENGLISH_HEADERS[f], f);
}

const LONGEST_HEADER = Math.max(...[...HEADER_NAMES.keys()].map((h) => h.length));

// A cell's field when it is a whole header name; a long cell (a name, a pasted essay) is
// not looked at further.
const headerField = (cell) => {
  const t = text(cell);
  if (t.length > 4 * LONGEST_HEADER) return undefined;
  const h = trimSpace(t);
  return HEADER_NAMES.get(h) ?? HEADER_NAMES.get(h.toLowerCase());
};

// Pasted text: one customer a line, each line split on its own separator (tabs or ASCII
// and full-width commas, whichever gives it more cells), cells trimmed, blank lines
// dropped. An unclosed quote throws its reason.
export function splitPasted(pasted) {
  const whole = text(pasted);
  if (trimSpace(whole) === '') return [];
  return parseTypedLines(whole, ',，')
    .map((row) => row.map(trimSpace))
    .filter((row) => row.some((c) => c !== ''));
}

// A chosen file's rows: a workbook's cells, or a CSV file's lines split as pasted lines
// are (each on its own separator), its cells kept as they are.
export function readImportFile(XLSX, name, bytes) {
  if (!isCsvName(name)) return readTableBytes(XLSX, name, bytes);
  return parseTypedLines(utf8Text(bytes), ',');
}

const isBlankRow = (row) => !Array.isArray(row) || !row.some((c) => trimSpace(text(c)) !== '');

// A header row holds two or more whole header names; its other cells head columns that
// are left out (序号, 备注). One name alone is data: a region "鲁西区域", a password
// "Password" or a name "客户" on a first line that leaves the other cells empty.
function isHeaderRow(row) {
  let names = 0;
  for (const c of row) if (headerField(c) !== undefined && ++names >= 2) return true;
  return false;
}

// Column of each field from a header row, by its whole header names; a later column wins.
export function headerColumns(header) {
  const cols = {};
  header.forEach((cell, i) => {
    const field = headerField(cell);
    if (field) cols[field] = i;
  });
  return cols;
}

const POSITIONS = Object.fromEntries(FIELDS.map((f, i) => [f, i]));

// An empty cell stays empty: the back end gives a new customer the default brand and
// leaves a registered one's brand as it is.
function brandOf(cell) {
  if (cell === '') return '';
  const hit = BRANDS.find((b) => b.label === cell || b.value === cell);
  return hit ? hit.value : DEFAULT_BRAND;
}

// Rows of cell values (a sheet, a CSV file or pasted lines) into import rows, and the
// columns a header row leaves out, as the preview names them: under a heading that names
// no field ("序号"), under one whose field a later column takes, and with no heading but
// cells below.
export function readImportRows(rows) {
  if (!Array.isArray(rows) || rows.length === 0) return { rows: [], leftOut: [] };
  // Blank rows above the first line of the table say nothing about a header.
  let first = 0;
  while (first < rows.length && isBlankRow(rows[first])) first += 1;
  const header = first < rows.length && isHeaderRow(rows[first]);
  const cols = header ? headerColumns(rows[first]) : POSITIONS;
  const used = new Set(Object.values(cols));
  const filled = new Set(); // columns without a field that hold a cell somewhere
  const out = [];
  for (let r = header ? first + 1 : first; r < rows.length; r += 1) {
    const row = rows[r];
    if (isBlankRow(row)) continue;
    if (header) row.forEach((c, i) => !used.has(i) && trimSpace(text(c)) !== '' && filled.add(i));
    // A falsy cell (empty, 0, false) counts as empty, as a number 0 in a name would. An
    // empty cell, or a column the table lacks, is sent empty: a registered customer keeps
    // its stored value, a new one gets the back end's default (status 正常, the default brand).
    const cell = (f) => (cols[f] === undefined || !row[cols[f]] ? '' : trimSpace(text(row[cols[f]])));
    // Names as the register stores them, so the preview shows and counts what is stored.
    const nameCell = (f) => cleanName(cell(f));
    const account = nameCell('account');
    const name = nameCell('name');
    if (!account && !name) continue;
    const balance = Number(cell('balance'));
    const record = {
      account,
      credential: cell('credential'),
      name,
      contact_name: cell('contact_name'),
      contact_info: cell('contact_info'),
      status: cell('status'),
      balance: Number.isFinite(balance) ? balance : 0,
      district: nameCell('district'),
      brand: brandOf(cell('brand')),
    };
    if (cols.alias !== undefined) record.alias = nameCell('alias');
    out.push(record);
  }
  const leftOut = [];
  if (header) {
    const heads = rows[first];
    const width = Math.max(heads.length, ...[...filled].map((c) => c + 1));
    for (let c = 0; c < width; c += 1) {
      if (used.has(c)) continue;
      const head = trimSpace(text(heads[c]));
      if (headerField(head) !== undefined) leftOut.push(`${head}（后面同义的列已导入）`);
      else if (head) leftOut.push(head);
      else if (filled.has(c)) leftOut.push(`第 ${c + 1} 列（无列名）`);
    }
  }
  return { rows: out, leftOut };
}

export function parseImportRows(rows) {
  return readImportRows(rows).rows;
}

// The register names a refused row by its place among the rows sent: the reply's `row`, with
// which its reason begins ("第 3 行（账号 …）：…"). With registered accounts left out those
// places are not the preview's, so the reason is given the number the preview shows for
// that row.
export function refusalInPreview(reason, row, sent, rows) {
  const said = text(reason);
  const line = `第 ${row} 行`;
  if (!Number.isInteger(row) || row < 1 || !said.startsWith(line)) return said;
  const at = rows.indexOf(sent[row - 1]);
  return at < 0 ? said : `第 ${at + 1} 行${said.slice(line.length)}`;
}

export function existingAccounts(list) {
  return new Set(list.map((r) => cleanName(r.account)).filter((a) => a !== ''));
}

export function isDuplicate(row, accounts) {
  return accounts.has(row.account);
}

// The rows to send when existing accounts are skipped: a row whose account is already in
// the list, or came in an earlier row of the same import, is left out (its first row stays).
export function withoutDuplicates(rows, list) {
  const accounts = existingAccounts(list);
  return rows.filter((r) => {
    if (isDuplicate(r, accounts)) return false;
    if (r.account !== '') accounts.add(r.account);
    return true;
  });
}

export function duplicateCount(rows, list) {
  return rows.length - withoutDuplicates(rows, list).length;
}

// How many of the rows an import sends add a customer and how many update one, as the
// back end judges it: a registered account (or one an earlier row brings) is that
// customer's update; so is a name (white space around it aside) whose customer has no
// other account.
export function importCounts(rows, list) {
  const accounts = existingAccounts(list);
  const names = new Map(list.filter((r) => cleanName(r.name) !== '').map((r) => [cleanName(r.name), cleanName(r.account)]));
  let adds = 0;
  let updates = 0;
  for (const r of rows) {
    const account = cleanName(r.account);
    const name = cleanName(r.name);
    const named = names.has(name) ? names.get(name) : undefined;
    const updating = (account !== '' && accounts.has(account)) || (named !== undefined && (account === '' || named === ''));
    if (updating) updates += 1;
    else adds += 1;
    if (account !== '') accounts.add(account);
    if (name !== '' && (!names.has(name) || names.get(name) === '')) names.set(name, account);
  }
  return { adds, updates };
}

// ---- template ---------------------------------------------------------------------

export const TEMPLATE_NAME = '客户凭证导入模板.csv';

const TEMPLATE_ROWS = [
  ['客户账号', '密码', '客户名称', '客户姓名', '联系方式', '状态', '余额', '区域', '品牌'],
  ['demo001', 'Kqz790508', '示例客户一', '甲某', '13800000001', '启用', '0', '华东', '示例品牌'],
  ['demo002', 'Kqz790508', '示例客户二', '乙某', '13800000002', '启用', '0', '华南', '示例品牌'],
];

export function csvCell(value) {
  const s = text(value);
  return /[",\n]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
}

export function csvText(rows) {
  return rows.map((r) => r.map(csvCell).join(',')).join('\n');
}

export function templateCsv() {
  return csvText(TEMPLATE_ROWS);
}

// ---- follow-up crawl --------------------------------------------------------------

// The current month, the one before and the same month a year earlier, without repeats.
export function crawlMonths(now = portalToday()) {
  const current = currentPeriod(now);
  const periods = [...new Set([current, shiftPeriod(current, -1), shiftPeriod(current, -12)])];
  return periods.map((p) => crawlMonth(yearOf(p), monthOf(p)));
}

// The follow-up crawl's records for imported rows, read against the register after the
// import: a cell the row left empty takes the registered customer's value of that account
// (its name, password and brand), so an update is crawled as the customer it updated.
// The password is the one stored, decoded whatever characters it holds: the form's
// display rule would hand the portal the stored encoding of "Pässwort1".
export function importedCrawlRecords(rows, list) {
  const stored = new Map(list.filter((r) => text(r.account) !== '').map((r) => [text(r.account), r]));
  return rows.map((r) => {
    const s = stored.get(text(r.account));
    if (!s) return r;
    return {
      ...r,
      name: r.name || text(s.name),
      credential: r.credential || storedPassword(s.credential),
      brand: r.brand || text(s.brand),
    };
  });
}

export function crawlTargets(records) {
  return records.filter((r) => r && r.account && r.credential);
}

// One crawl_run call: the plain password; the back end reads historyMonths.
export function crawlPayload(record, now = portalToday()) {
  return {
    username: record.account,
    password: record.credential,
    name: record.name,
    brand: record.brand || DEFAULT_BRAND,
    months: crawlMonths(now),
    historyMonths: 1,
  };
}

export function crawlLogs(reply) {
  const logs = reply && Array.isArray(reply.logs) ? reply.logs.map(text) : [];
  if (reply && reply.ok === true) return logs.slice(-5);
  const error = failureText(reply, '抓取失败');
  return [...logs.slice(-4), error];
}

export function formatElapsed(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  return `${pad2(Math.floor(s / 60))}:${pad2(s % 60)}`;
}

// Only from the measured pace: before the first account has finished there is none yet.
export function remainingText({ current, total, elapsed }) {
  if (!current || !elapsed) return estimateText(0);
  return estimateText(estimateSeconds({ done: current, total, elapsed }));
}

// The check crawl only tests each account: the rows it reads are not stored.
export function crawlResultText(okCount, failCount, elapsed) {
  return `账号测试完成：成功 ${okCount} 个，失败 ${failCount} 个，用时 ${formatElapsed(elapsed)}。测试读取的数据未存入本地，下次拉取时存入`;
}

// ---- phone pairing ----------------------------------------------------------------

// The address and port the sync server's answer names, running or not: the port that is
// set (else the last one shown) and the machine's LAN addresses.
export function pairingDetails(reply, lastPort = 9101) {
  const ips = reply && Array.isArray(reply.ips) ? reply.ips.map(text) : [];
  const port = reply && typeof reply.port === 'number' ? reply.port : lastPort;
  return { port, ips };
}

// The sync server's answer as the dialog keeps it; null when the server is not running.
export function pairingInfo(reply, lastPort = 9101) {
  if (!reply || reply.running !== true) return null;
  const { port, ips } = pairingDetails(reply, lastPort);
  return { port, token: text(reply.token), ips, host: ips[0] || '127.0.0.1' };
}

// What the dialog says when the sync service is not running: that it is not, the reason
// the program gives (its listener's failure), and how to try again.
export function pairingStoppedText(reply, port) {
  const why = reply && typeof reply.error === 'string' && reply.error.trim() ? reply.error.trim() : '原因未知';
  return `手机同步服务未运行：${why}。请关闭占用端口 ${port} 的程序（或稍候片刻），然后关闭并重新打开本窗口重试`;
}

// What a failed copy says, as one sentence: what to do, then the reason (the system's
// own text ends its sentence with a full stop of its own, which is left out here); the
// connection data stays on screen to be typed in.
export function copyFailedText(reply) {
  const given = reply && typeof reply.error === 'string' ? reply.error.trim().replace(/[\s.。!！;；,，:：]+$/u, '') : '';
  return `复制失败，请手动抄写连接信息（${given || '未知错误'}）`;
}

export function pairingLink(info) {
  return `varen://sync?host=${info.host}&port=${info.port}&token=${info.token}`;
}

export function pairingCopyText({ ips, port, token }) {
  return [
    'Quorin工作台手机同步',
    `电脑 IP：${(ips && ips[0]) || '127.0.0.1'}`,
    `端口：${port}`,
    `同步令牌：${token}`,
    '手机端打开 Quorin工作台→客户凭证→扫码同步',
  ].join('\n');
}

export function credentialCount(list) {
  return list.filter((r) => r.account && r.credential).length;
}
