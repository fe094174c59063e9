// Checks and reply readings of the sign-in view's three forms.

export const FIXED_ACCOUNT = 'velto';
const PHONE = /^1[3-9]\d{9}$/;

// The account arrives already trimmed by its input.
export function isValidAccount(account) {
  return account === FIXED_ACCOUNT || PHONE.test(account);
}

const BAD_ACCOUNT = '请输入正确的 11 位手机号';
const BAD_LENGTH = '密码长度需为 6-32 位';
const MISMATCH = '两次输入的密码不一致';

// Each returns the refusal text, or '' when the form may be sent. Passwords are
// counted in UTF-16 units and never trimmed.
export function checkLogin({ account, password }) {
  if (!isValidAccount(account)) return BAD_ACCOUNT;
  if (password.length < 6) return '密码至少 6 位';
  return '';
}

export function checkRegister({ account, password, confirm, agreed }) {
  if (!isValidAccount(account)) return BAD_ACCOUNT;
  if (password.length < 6 || password.length > 32) return BAD_LENGTH;
  if (confirm !== password) return MISMATCH;
  if (!agreed) return '请先同意用户协议与隐私政策';
  return '';
}

export function checkReset({ account, password, confirm }) {
  if (!isValidAccount(account)) return BAD_ACCOUNT;
  if (password.length < 6 || password.length > 32) return BAD_LENGTH;
  if (confirm !== password) return MISMATCH;
  return '';
}

// A sign-in or registration counts only with a non-empty token in the reply's data.
export function isSignedInReply(reply) {
  return !!reply && reply.ok === true && !!reply.data && typeof reply.data.token === 'string' && reply.data.token !== '';
}

// What an accepted sign-in says it could not do: remember the sign-in for the next start
// ('' when it did, or was not asked to).
export function rememberErrorOf(reply) {
  const e = reply && reply.data && typeof reply.data === 'object' ? reply.data.rememberError : undefined;
  return typeof e === 'string' ? e : '';
}

// The page-wide notice event: the shell shows its text a while, whichever view is open.
export const PAGE_NOTICE_EVENT = 'quorin-page-notice';

export function replyError(reply, fallback) {
  const e = reply && typeof reply === 'object' ? reply.error : undefined;
  return typeof e === 'string' && e !== '' ? e : fallback;
}

// The foot note's host: the server address without its scheme.
export function serverLabel(server) {
  return String(server).replace(/^https?:\/\//, '');
}
