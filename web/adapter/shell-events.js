// The page's event subscriptions, one registry for both shell objects (the window's and
// the HTTP door's): each subscription is its own entry, even for the same function, and a
// listener that throws keeps the event from none of the others.
(function () {
  'use strict';
  if (window.__MV_EVENTS__) return;

  var listeners = new Map();  // event name -> Set of callbacks

  // Registers cb for the event; answers the function that ends this subscription.
  function add(name, cb) {
    var set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    var entry = function (ev) { cb(ev); };
    set.add(entry);
    return function () {
      var s = listeners.get(name);
      if (s) s.delete(entry);
    };
  }

  function deliver(name, payload) {
    var set = listeners.get(name);
    if (!set) return;
    Array.from(set).forEach(function (cb) {
      try {
        cb({ event: name, payload: payload });
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    });
  }

  Object.defineProperty(window, '__MV_EVENTS__', { value: Object.freeze({ add: add, deliver: deliver }) });
})();
