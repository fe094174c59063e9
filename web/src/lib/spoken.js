// When a line that must be heard may move the focus to itself (see FocusLine.vue): only
// when that takes it from no one. The focus is on nothing (the page's body, or an element
// since removed), on a control that went disabled while it worked, on the line's own
// previous element or another such line of its layer, or on the layer that holds the line
// (a dialog that took the focus on itself as it opened). `force` takes it from anywhere outside another open layer (an
// answer asked for and waited on). Focus the user moved elsewhere stays there.
export function mayTakeFocus(active, line, previous, { force = false } = {}) {
  if (!line) return false;
  if (active === line) return false;
  const layer = line.closest('[aria-modal="true"]');
  if (!active || active.tagName === 'BODY' || !active.isConnected) return true;
  if (previous && active === previous) return true;
  if (active.disabled) return true;
  if (layer && active === layer) return true;
  // Another line of the same layer (the progress before its result) hands the focus on.
  if (active.hasAttribute('data-focus-line') && (layer ? layer.contains(active) : true)) return true;
  if (force) {
    const other = active.closest('[aria-modal="true"]');
    return !other || other === layer;
  }
  return false;
}
