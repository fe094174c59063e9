// One layer that holds the page: a dialog, or progress the user waits on. While a layer
// is open it has the focus and keeps it (Tab cycles inside it), everything else on the
// page is inert (no click, key or screen reader reaches it), Escape asks the top layer to
// close, and when it closes the focus goes back where it was. Layers stack: only the top
// one is live, so a dialog opened from a dialog leaves the first one inert until it closes.
import { onBeforeUnmount, onMounted, watch, nextTick } from 'vue';

const layers = [];
// The control last focused on the page. A button that waits for its dialog's data is
// disabled meanwhile and loses the focus; the dialog still gives the focus back to it.
let lastFocused = null;
if (typeof document !== 'undefined') document.addEventListener('focusin', (e) => (lastFocused = e.target), true);
// The elements this module made inert, so it never lifts an inert it did not set.
const inerted = new Set();

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
  '[contenteditable="true"]',
].join(',');

function shown(el) {
  return !!(el.offsetWidth || el.offsetHeight || el.getClientRects().length) && getComputedStyle(el).visibility !== 'hidden';
}

export function focusablesIn(root) {
  return Array.from(root.querySelectorAll(FOCUSABLE)).filter((el) => !el.closest('[inert]') && shown(el));
}

// The page outside the top layer: at every level from the layer up to the body, the
// siblings of the element that holds it. A lower layer is one of those siblings, or lies
// inside one, so it goes inert with the rest of the page. A passing notice (`NOTICE`, held
// at the body's own level) is left out: it holds nothing to focus or press, and inert
// would take its live region out of what a screen reader hears while a dialog is open.
const NOTICE = 'data-live-notice';
function applyInert() {
  const top = layers[layers.length - 1];
  const want = new Set();
  if (top) {
    for (let el = top.el; el && el !== document.body && el.parentElement; el = el.parentElement) {
      for (const sib of el.parentElement.children) {
        if (sib !== el && sib.tagName !== 'SCRIPT' && sib.tagName !== 'STYLE' && !sib.hasAttribute(NOTICE)) want.add(sib);
      }
    }
  }
  for (const el of inerted) {
    if (!want.has(el)) {
      el.removeAttribute('inert');
      inerted.delete(el);
    }
  }
  for (const el of want) {
    if (!el.hasAttribute('inert')) {
      el.setAttribute('inert', '');
      inerted.add(el);
    }
  }
}

// A layer takes the focus on itself as it opens: a screen reader then says its name and
// whole message before any of its controls (on a field or a button it would say that
// control alone). The next Tab goes on to its first control.
function initialFocus(el) {
  return el;
}

function onKeydown(e) {
  const top = layers[layers.length - 1];
  if (!top) return;
  if (e.key === 'Escape' && !e.defaultPrevented && top.onEscape) {
    e.preventDefault();
    top.onEscape();
    return;
  }
  if (e.key !== 'Tab') return;
  // Only what Tab itself reaches: an inactive tab (tabindex -1) is never the first or last stop.
  const all = focusablesIn(top.el).filter((el) => el.tabIndex >= 0);
  if (!all.length) {
    e.preventDefault();
    top.el.focus();
    return;
  }
  const first = all[0];
  const last = all[all.length - 1];
  const active = document.activeElement;
  const inside = top.el.contains(active);
  if (e.shiftKey && (!inside || active === first || active === top.el)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (!inside || active === last || active === top.el)) {
    e.preventDefault();
    first.focus();
  }
}

// Focus that lands outside the top layer (a script, a click that got through) comes back.
function onFocusin(e) {
  const top = layers[layers.length - 1];
  if (top && !top.el.contains(e.target)) initialFocus(top.el).focus();
}

function open(layer) {
  if (!layers.length) {
    document.addEventListener('keydown', onKeydown);
    document.addEventListener('focusin', onFocusin);
  }
  const active = document.activeElement;
  layer.returnTo = active && active !== document.body ? active : lastFocused;
  layers.push(layer);
  applyInert();
  if (!layer.el.hasAttribute('tabindex')) layer.el.setAttribute('tabindex', '-1');
  initialFocus(layer.el).focus();
}

function close(layer) {
  const i = layers.indexOf(layer);
  if (i < 0) return;
  const wasTop = i === layers.length - 1;
  layers.splice(i, 1);
  // A layer below that was opened from this one gives the focus back to what this one had.
  if (layers[i]) layers[i].returnTo = layer.returnTo;
  applyInert();
  if (!layers.length) {
    document.removeEventListener('keydown', onKeydown);
    document.removeEventListener('focusin', onFocusin);
  }
  let handOff = null;
  if (wasTop) {
    const back = layer.returnTo;
    const top = layers[layers.length - 1];
    // A dialog that waited for the page to be free takes the focus straight from this
    // layer, and gives it back where this one would have.
    if (!top && afterLayers.length && afterLayers[0].opensLayer) handOff = back;
    else if (canTakeFocusBack(back, top)) focusBack(back);
    else if (top) initialFocus(top.el).focus();
    else focusView();
  }
  if (!layers.length) runWaiting(handOff);
}

// Where the focus goes when what it should go back to is gone (a progress line replaced, a
// control since disabled): the view's region, never nowhere.
function focusView() {
  const region = document.querySelector('[data-view-region]');
  if (region && !region.closest('[inert]')) focusRegion(region);
}

// Focuses a view's region. It is focusable only while it has the focus: a region that kept
// its tabindex would take the focus from every click on its text, and a menu open beside
// the click would close under the pointer.
export function focusRegion(region) {
  region.setAttribute('tabindex', '-1');
  region.addEventListener('blur', () => region.removeAttribute('tabindex'), { once: true });
  region.focus({ preventScroll: true });
}

// A view's region is focusable only while focused: it is made so again to take it back.
function focusBack(el) {
  if (el.hasAttribute('data-view-region')) focusRegion(el);
  else el.focus();
}

function canTakeFocusBack(el, top) {
  return !!el && el.isConnected && !el.disabled && !el.closest('[inert]') && (!top || top.el.contains(el));
}

// Each waiting step runs while the page is still free. A step that opens a dialog (a
// warning held back for this moment) opens it on the page's next update: the steps after
// it wait for that, and then for the dialog to close, if it did open. `back` is where the
// focus goes when the dialog closes, or at once if none opened.
function runWaiting(back = null) {
  while (!layers.length && afterLayers.length) {
    const step = afterLayers.shift();
    step.fn();
    if (step.opensLayer) {
      nextTick(() => {
        if (layers.length) {
          if (back) layers[0].returnTo = back;
          return;
        }
        if (canTakeFocusBack(back, null)) focusBack(back);
        else if (back) focusView();
        runWaiting();
      });
      return;
    }
  }
}

// Whether a layer holds the page now (it then has the focus, and nothing else takes it).
export function layerOpen() {
  return layers.length > 0;
}

// Runs `fn` once no layer holds the page: now, or right after the last one closed and gave
// its focus back (a view's loading overlay, a reminder the view opened as it came up).
// `opensLayer` marks a step that opens a dialog of its own: it goes before the steps that
// only move the focus, which would otherwise move it once more just before the dialog
// takes it, and wait for the dialog instead.
const afterLayers = [];
export function whenNoLayer(fn, { opensLayer = false } = {}) {
  if (!layers.length) {
    fn();
    return;
  }
  const at = opensLayer ? afterLayers.findIndex((s) => !s.opensLayer) : -1;
  afterLayers.splice(at < 0 ? afterLayers.length : at, 0, { fn, opensLayer });
}

// Makes the element in `elRef` a layer while `active()` is true (always, when omitted) and
// it is in the page; `onEscape` is called for Escape (none: Escape does nothing).
export function useModalLayer(elRef, { onEscape, active } = {}) {
  let layer = null;
  const sync = () => {
    const want = (active ? active() : true) && elRef.value;
    if (layer && want && layer.el !== elRef.value) {
      close(layer);
      layer = null;
    }
    if (want && !layer) {
      layer = { el: elRef.value, onEscape };
      open(layer);
    } else if (!want && layer) {
      close(layer);
      layer = null;
    }
  };
  onMounted(sync);
  watch([() => elRef.value, () => (active ? active() : true)], () => nextTick(sync));
  onBeforeUnmount(() => {
    if (layer) close(layer);
    layer = null;
  });
}
