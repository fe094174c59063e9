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

  function request(cmd, args) {
    return {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-MV-Token': token },
      body: JSON.stringify({ cmd: cmd, args: args === undefined ? {} : args }),
      cache: 'no-store'
    };
  }

  function invokeHere(cmd, args) {
    return fetch('/__mv/invoke', request(cmd, args)).then(function (res) {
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

  // Replies are fetched and parsed in a worker (reply-reader.js, beside this file): a reply
  // of 100,000 sales rows is tens of megabytes of JSON, whose parse alone would hold the
  // page still for a second or more. A long "data" list comes back in slices, each handed
  // over in a short task of its own.
  var reader = null;       // the worker; false where none can run
  var waiting = new Map(); // request id -> { cmd, args, resolve, reject, reply, left }
  var lastId = 0;

  function settle(id, fn, value) {
    waiting.delete(id);
    fn(value);
  }

  function received(ev) {
    var m = ev.data;
    var entry = waiting.get(m.id);
    if (!entry) return;
    if (Object.prototype.hasOwnProperty.call(m, 'slice')) {
      Array.prototype.push.apply(entry.reply.data, m.slice);
      // the caller goes on in a task of its own, not in the one that took the last slice
      if (--entry.left === 0) {
        waiting.delete(m.id);
        setTimeout(function () { entry.resolve(entry.reply); }, 0);
      }
    } else if (Object.prototype.hasOwnProperty.call(m, 'parts')) {
      entry.reply = m.reply;
      entry.left = m.parts;
    } else if (Object.prototype.hasOwnProperty.call(m, 'reply')) {
      settle(m.id, entry.resolve, m.reply);
    } else if (Object.prototype.hasOwnProperty.call(m, 'unreadable')) {
      settle(m.id, entry.reject, new SyntaxError(m.unreadable));
    } else {
      settle(m.id, entry.reject, m.refused);
    }
  }

  // A worker that cannot start sends what it was given the ordinary way.
  function readerFailed() {
    reader = false;
    var left = Array.from(waiting.values());
    waiting.clear();
    left.forEach(function (entry) {
      invokeHere(entry.cmd, entry.args).then(entry.resolve, entry.reject);
    });
  }

  function startReader() {
    if (reader !== null) return reader;
    reader = false;
    try {
      if (typeof Worker === 'function') {
        reader = new Worker('/__mv/reply-reader.js');
        reader.onmessage = received;
        reader.onerror = readerFailed;
      }
    } catch (e) {
      reader = false;
    }
    return reader;
  }

  // A command sent after a subscription waits until the event stream is open (or has
  // failed): otherwise its reply could describe a state whose next event went out before
  // the program knew of the stream, and that event would never reach the page — the
  // page would keep, say, an update card that the program has long since closed.
  function invoke(cmd, args) {
    if (opened && !streamSettled) {
      return opened.then(function () { return send(cmd, args); });
    }
    return send(cmd, args);
  }

  function send(cmd, args) {
    var worker = startReader();
    if (!worker) return invokeHere(cmd, args);
    return new Promise(function (resolve, reject) {
      var id = ++lastId;
      // the request is built here, so arguments that cannot travel fail as they did
      var init = request(cmd, args);
      waiting.set(id, { cmd: cmd, args: args, resolve: resolve, reject: reject, reply: null, left: 0 });
      worker.postMessage({ id: id, init: init });
    });
  }

  // One stream for every subscription of the document, opened by the first one.
  var events = window.__MV_EVENTS__;  // shell-events.js, loaded before this file
  var source = null;
  var opened = null;
  var streamSettled = false; // the stream opened or failed: commands no longer wait

  function deliver(msg) {
    var data;
    try {
      data = JSON.parse(msg.data);
    } catch (e) {
      return;
    }
    if (!data || typeof data.event !== 'string') return;
    events.deliver(data.event, data.payload);
  }

  function ensureStream() {
    if (opened) return opened;
    opened = new Promise(function (resolve) {
      var settle = function () {
        streamSettled = true;
        resolve();
      };
      // Without a token the program refuses the stream: nothing to open.
      if (!token) return settle();
      source = new EventSource('/__mv/events?token=' + encodeURIComponent(token));
      source.onmessage = deliver;
      source.onopen = function () { settle(); };
      // The stream fails when the program ends (or refuses the token of an older run).
      // Retrying would go on silently forever: it is closed and the page told once. The
      // subscription is registered either way, so the caller is not held up.
      source.onerror = function () {
        settle();
        if (leaving) return;
        source.close();
        setDoorState('stopped');
      };
    });
    return opened;
  }

  function listen(name, cb) {
    var unlisten = events.add(name, cb);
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
