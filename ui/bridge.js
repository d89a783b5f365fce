// The page's only way to the native side: commands go out through the
// script-message handler and come back as JSON text (parsed here, so key
// order survives); events come in through window.__merovaneEvent.
"use strict";

var __listeners = {};

function invoke(name, args) {
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.merovane;
  if (!handler) return Promise.reject("no native bridge");
  var msg = JSON.stringify({ cmd: name, args: args || {} });
  return Promise.resolve(handler.postMessage(msg)).then(function (text) {
    return text === undefined || text === null || text === "" ? null : JSON.parse(text);
  }, function (err) {
    throw typeof err === "string" ? err : (err && err.message) || String(err);
  });
}

function listen(name, fn) {
  (__listeners[name] = __listeners[name] || []).push(fn);
}

window.__merovaneEvent = function (name, jsonText) {
  var fns = __listeners[name];
  if (!fns) return;
  var payload = null;
  try {
    payload = jsonText === undefined || jsonText === "" ? null : JSON.parse(jsonText);
  } catch (e) {
    console.warn("bad event payload for " + name);
    return;
  }
  fns.forEach(function (fn) {
    try { fn(payload); } catch (e) { console.error(e); }
  });
};
