// `v-disclosure` on a <details>: its <summary> says what it is and whether it is open to
// every screen reader bridge (the desktop window's exposes a bare summary as an unknown
// object with no expanded state): a button whose expanded state follows the element's.
function sync(details) {
  const summary = details.querySelector(':scope > summary');
  if (!summary) return;
  summary.setAttribute('role', 'button');
  summary.setAttribute('aria-expanded', String(details.open));
}

export const disclosure = {
  mounted(el) {
    el.__disclosureSync = () => sync(el);
    el.addEventListener('toggle', el.__disclosureSync);
    sync(el);
  },
  updated(el) {
    sync(el);
  },
  beforeUnmount(el) {
    el.removeEventListener('toggle', el.__disclosureSync);
  },
};
