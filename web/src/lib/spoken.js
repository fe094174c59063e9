// When a line that must be heard may move the focus to itself (see FocusLine.vue): only
// when that takes it from no one. `hadFocus`: the line's previous element had the focus as
// it gave way to this one. In a layer (a dialog, an overlay), also from nothing, the layer itself
// (which took the focus as it opened, so its name and message are said first), from another
// such line of the layer, or from one of its controls that went disabled while it worked. On
// the page, also when the focus is on nothing (the body, or an element since removed), and
// with `force` (a result asked for and waited on) from anywhere outside another open layer
// (in a layer: from anywhere in it).
// Focus the user moved to a working control stays there.
export function mayTakeFocus(active, line, { hadFocus = false, force = false, first = false } = {}) {
  if (!line || active === line) return false;
  if (hadFocus) return true;
  const layer = line.closest('[aria-modal="true"]');
  const nowhere = !active || active.tagName === 'BODY' || !active.isConnected;
  if (layer) {
    // Focus on nothing while the layer holds the page was lost from it (a line of the layer
    // gave way to another): the line takes it back.
    if (nowhere) return layer.isConnected && !layer.closest('[inert]');
    if (!layer.contains(active)) return false;
    // A result the layer waited for is said at once, from wherever in the layer the focus is.
    if (force) return true;
    // A line's first text leaves the layer the focus it took as it opened: its name and
    // message are said whole first, the line's next text after them.
    return (active === layer && !first) || active.hasAttribute('data-focus-line') || !!active.disabled;
  }
  if (nowhere) return true;
  if (active.disabled || active.hasAttribute('data-focus-line')) return true;
  if (force) return !active.closest('[aria-modal="true"]');
  return false;
}
