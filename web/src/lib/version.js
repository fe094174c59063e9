// Version comparison for the release-notes rule: "v0.2.10" is newer than "0.2.9",
// "0.2" equals "0.2.0", and a part that does not begin with digits counts as 0.

import { text } from './text.js';

function parts(version) {
  let s = text(version);
  if (s.startsWith('v') || s.startsWith('V')) s = s.slice(1);
  return s.split('.').map((p) => {
    const m = /^\d+/.exec(p);
    return m ? Number(m[0]) : 0;
  });
}

// Negative when a is older than b, 0 when equal, positive when a is newer.
export function compareVersions(a, b) {
  const pa = parts(a);
  const pb = parts(b);
  const n = Math.max(pa.length, pb.length);
  for (let i = 0; i < n; i++) {
    const x = pa[i] ?? 0;
    const y = pb[i] ?? 0;
    if (x !== y) return x < y ? -1 : 1;
  }
  return 0;
}

// The release notes open by themselves only when the program reports its version and
// the notes of that version (or a newer one) have not been shown in this profile yet.
export function shouldShowReleaseNotes(lastShown, appVersion) {
  if (!appVersion) return false;
  if (lastShown === null || lastShown === undefined || lastShown === '') return true;
  return compareVersions(lastShown, appVersion) < 0;
}

// The dialog waits a little longer when the update overlay is up at that moment.
export function releaseNotesDelay(overlayShown) {
  return overlayShown ? 600 : 500;
}

// The program's own version, shown when the environment names none.
export const APP_VERSION = '0.2.28';
