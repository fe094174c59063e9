// The sign-in guard: every route but the public sign-in view needs "mv-authed" = "1"
// in session storage, and is closed whenever "mv-dev-mode" = "1".

export const AUTHED_KEY = 'mv-authed';
export const DEV_MODE_KEY = 'mv-dev-mode';
export const LAST_VERSION_KEY = 'mv-last-version';

export function isSignedIn(storage) {
  return storage.getItem(AUTHED_KEY) === '1' && storage.getItem(DEV_MODE_KEY) !== '1';
}

// true to admit the navigation, otherwise the path to go to instead.
export function guardDecision(to, storage) {
  if (to.meta && to.meta.public) return true;
  return isSignedIn(storage) ? true : '/login';
}
