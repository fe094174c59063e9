// Arrow keys, Home and End move between the tabs of a tab list and select the one they
// reach (a click, so every tab keeps its one path); bound to the list's keydown.
const STEPS = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };

export function moveInTablist(e) {
  if (!(e.key in STEPS) && e.key !== 'Home' && e.key !== 'End') return;
  const tabs = Array.from(e.currentTarget.querySelectorAll('[role="tab"]')).filter((t) => !t.disabled);
  const at = tabs.indexOf(document.activeElement);
  if (at < 0 || !tabs.length) return;
  e.preventDefault();
  let next;
  if (e.key === 'Home') next = 0;
  else if (e.key === 'End') next = tabs.length - 1;
  else next = (at + STEPS[e.key] + tabs.length) % tabs.length;
  tabs[next].focus();
  tabs[next].click();
}
