// The shell object of the headless door (quorin --serve): commands go to
// POST /__mv/invoke, events arrive over one server-sent event stream. Every request
// carries the per-launch token, which the program hands out in the page address
// (?mv_token=...); it is kept in session storage so reloads and in-page navigation
// that drop the query still work.
(function () {
  'use strict';
  if (window.__MV_SHELL__) return;

  var TOKEN_KEY = 'mv-ipc-token';

  function readToken() {
    var fromUrl = null;
    try {
      fromUrl = new URLSearchParams(window.location.search).get('mv_token');
    } catch (e) { /* an address without a query */ }
    try {
      if (fromUrl) window.sessionStorage.setItem(TOKEN_KEY, fromUrl);
      else fromUrl = window.sessionStorage.getItem(TOKEN_KEY);
    } catch (e) { /* storage refused: the address alone has to do */ }
    return fromUrl || '';
  }

  var token = readToken();

  // How the page stands with the program, for the page to tell its user: 'ok'; 'no-token'
  // (opened without the address the program printed, so every request would be refused);
  // 'stopped' (the event stream failed: the program ended or no longer takes this page).
  var doorState = token ? 'ok' : 'no-token';
  var doorListeners = new Set();
  var leaving = false;
  // A page that is being left or reloaded loses its stream too: that is no failure.
  if (window.addEventListener) window.addEventListener('pagehide', function () { leaving = true; });

  function setDoorState(state) {
    if (doorState === state) return;
    doorState = state;
    Array.from(doorListeners).forEach(function (cb) {
      try {
        cb(state);
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    });
  }

  function invoke(cmd, args) {
    return fetch('/__mv/invoke', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-MV-Token': token },
      body: JSON.stringify({ cmd: cmd, args: args === undefined ? {} : args }),
      cache: 'no-store'
    }).then(function (res) {
      if (!res.ok) {
        // Refusals of the door itself (wrong token, bad request) come as plain text.
        return res.text().then(function (t) {
          throw (t || ('HTTP ' + res.status));
        });
      }
      return res.json().then(function (body) {
        if (body && Object.prototype.hasOwnProperty.call(body, 'e')) throw String(body.e);
        return body ? body.r : undefined;
      });
    }, function (err) {
      throw String((err && err.message) || err);
    });
  }

  // One stream for every subscription of the document, opened by the first one.
  var listeners = new Map();  // event name -> Set of callbacks
  var source = null;
  var opened = null;

  function deliver(msg) {
    var data;
    try {
      data = JSON.parse(msg.data);
    } catch (e) {
      return;
    }
    if (!data || typeof data.event !== 'string') return;
    var set = listeners.get(data.event);
    if (!set) return;
    Array.from(set).forEach(function (cb) {
      try {
        cb({ event: data.event, payload: data.payload });
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    });
  }

  function ensureStream() {
    if (opened) return opened;
    opened = new Promise(function (resolve) {
      // Without a token the program refuses the stream: nothing to open.
      if (!token) return resolve();
      source = new EventSource('/__mv/events?token=' + encodeURIComponent(token));
      source.onmessage = deliver;
      source.onopen = function () { resolve(); };
      // The stream fails when the program ends (or refuses the token of an older run).
      // Retrying would go on silently forever: it is closed and the page told once. The
      // subscription is registered either way, so the caller is not held up.
      source.onerror = function () {
        resolve();
        if (leaving) return;
        source.close();
        setDoorState('stopped');
      };
    });
    return opened;
  }

  function listen(name, cb) {
    var set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    // Each subscription is its own entry, even for the same function.
    var entry = function (ev) { cb(ev); };
    set.add(entry);
    var unlisten = function () {
      var s = listeners.get(name);
      if (s) s.delete(entry);
    };
    return ensureStream().then(function () { return unlisten; });
  }

  window.__MV_SHELL__ = {
    invoke: invoke,
    event: { listen: listen },
    door: {
      state: function () { return doorState; },
      // cb(state) on every change; answers the function that ends the subscription.
      onChange: function (cb) {
        var entry = function (state) { cb(state); };
        doorListeners.add(entry);
        return function () { doorListeners.delete(entry); };
      }
    }
  };
})();
