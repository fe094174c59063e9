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

  var events = window.__MV_EVENTS__;  // shell-events.js, injected before this file

  function listen(name, cb) {
    return Promise.resolve(events.add(name, cb));
  }

  Object.defineProperty(window, '__MV_DELIVER__', { value: events.deliver });
  window.__MV_SHELL__ = {
    invoke: invoke,
    event: { listen: listen }
  };
})();
