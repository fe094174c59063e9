// The headless door's reply reader, a worker of bridge-http.js: it sends one command to
// POST /__mv/invoke, parses the reply off the page's thread and posts it back. A reply
// whose "data" is a long list is posted as the reply without it, then the list in slices,
// so the page takes each slice in a short task of its own. A reply of "cells" (sums as
// columns) has its columns of numbers handed over as typed arrays, moved, not copied.
//   in:  { id, init }              init: the fetch options the bridge built
//   out: { id, reply }             the reply, whole
//        { id, reply, parts }      the reply with an empty "data", then parts × { id, slice }
//        { id, refused }           the text of a refusal, a failure or the back end's error
//        { id, unreadable }        a reply that is not JSON
'use strict';

var SLICE = 500;

// Each list of numbers only of `cells` becomes a Float64Array of the same numbers; answers
// their buffers, to be moved with the message.
function numberColumns(cells) {
  var buffers = [];
  Object.keys(cells).forEach(function (k) {
    var list = cells[k];
    if (!Array.isArray(list)) return;
    for (var i = 0; i < list.length; i++) if (typeof list[i] !== 'number') return;
    var column = Float64Array.from(list);
    cells[k] = column;
    buffers.push(column.buffer);
  });
  return buffers;
}

self.onmessage = function (ev) {
  var m = ev.data;
  fetch('/__mv/invoke', m.init).then(function (res) {
    if (!res.ok) {
      return res.text().then(function (t) {
        self.postMessage({ id: m.id, refused: t || ('HTTP ' + res.status) });
      });
    }
    return res.json().then(function (body) {
      if (body && Object.prototype.hasOwnProperty.call(body, 'e')) {
        self.postMessage({ id: m.id, refused: String(body.e) });
        return;
      }
      var r = body ? body.r : undefined;
      var moved = r && r.cells && typeof r.cells === 'object' ? numberColumns(r.cells) : [];
      if (moved.length) {
        self.postMessage({ id: m.id, reply: r }, moved);
        return;
      }
      var list = r && Array.isArray(r.data) && r.data.length > SLICE ? r.data : null;
      if (!list) {
        self.postMessage({ id: m.id, reply: r });
        return;
      }
      var parts = Math.ceil(list.length / SLICE);
      r.data = [];
      self.postMessage({ id: m.id, reply: r, parts: parts });
      for (var i = 0; i < parts; i++) self.postMessage({ id: m.id, slice: list.slice(i * SLICE, (i + 1) * SLICE) });
    }, function (e) {
      self.postMessage({ id: m.id, unreadable: String((e && e.message) || e) });
    });
  }, function (err) {
    self.postMessage({ id: m.id, refused: String((err && err.message) || err) });
  });
};
