// The shell object of the desktop window. Commands travel as JSON text through the
// window's script-message handler "mv", whose reply is the JSON text {"r": reply} or
// {"e": rejection}; events are pushed by the program, which calls __MV_DELIVER__ with
// the event's name and payload.
(function () {
  'use strict';
  if (window.__MV_SHELL__) return;

  function handler() {
    var w = window.webkit;
    return w && w.messageHandlers && w.messageHandlers.mv;
  }

  function invoke(cmd, args) {
    var h = handler();
    if (!h) return Promise.reject('the window bridge is not available');
    var message;
    try {
      message = JSON.stringify({ cmd: cmd, args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String((e && e.message) || e));
    }
    return h.postMessage(message).then(function (text) {
      var body = JSON.parse(text);
      if (body && Object.prototype.hasOwnProperty.call(body, 'e')) throw String(body.e);
      return body ? body.r : undefined;
    }, function (err) {
      throw String((err && err.message) || err);
    });
  }

  var listeners = new Map();  // event name -> Set of callbacks

  function listen(name, cb) {
    var set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    var entry = function (ev) { cb(ev); };
    set.add(entry);
    return Promise.resolve(function () {
      var s = listeners.get(name);
      if (s) s.delete(entry);
    });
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

  Object.defineProperty(window, '__MV_DELIVER__', { value: deliver });
  window.__MV_SHELL__ = {
    invoke: invoke,
    event: { listen: listen }
  };
})();
