// The script every page of ours gets before its own scripts run: the
// invoke/listen/emit API of the web UI over the "tallowmere" script message
// handler, and the entry the shell delivers events through.
#pragma once

#include <string_view>

namespace tallowmere::shell::gtk {

// Connects a page to the native side. Calls are posted as JSON text and answered through promises;
// invoke returns the answer's "ok" or throws its "err". Events come back through
// __TALLOWMERE_DISPATCH__, which walks a copy of the listener set, so a listener may unsubscribe
// while it runs, and catches each listener's exception so that the others still run. Registering
// one callback twice calls it twice, since listen wraps it anew. A second run, or a page without
// the handler, changes nothing. The test flag must be set beforehand; test mode keeps the last 500
// events.
inline constexpr std::string_view k_bridge_script = R"JS((function () {
  "use strict";
  if (window.__TALLOWMERE__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tallowmere;
  if (!handler) return;
  const post = (message) => handler.postMessage(JSON.stringify(message));
  const listeners = new Map();
  const testMode = !!window.__TALLOWMERE_TEST_MODE__;
  if (testMode) window.__TALLOWMERE_TEST_EVENTS__ = [];

  function invoke(cmd, args) {
    return post({ kind: "invoke", cmd: String(cmd), args: args === undefined ? {} : args }).then((text) => {
      const answer = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, "ok")) return answer.ok;
      throw answer.err;
    });
  }

  function listen(event, callback) {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = (payload) => callback(payload);
    listeners.get(name).add(entry);
    return () => { const set = listeners.get(name); if (set) set.delete(entry); };
  }

  // Events of the page's own (the HUD and tray forward analytics to the
  // main window); they go to every window, not to the native side.
  function emit(event, payload) {
    return post({ kind: "emit", event: String(event), payload: payload === undefined ? null : payload });
  }

  // The shell's operations on this page's own window: "startMove" (from a
  // mouse press on the page's title bar), "minimize", "toggleMaximize",
  // "maximize", "unmaximize", "close" (the main window hides to the tray)
  // and "state". Each answers the window's state afterwards:
  // {maximized, minimized, composited}. The same state arrives as the DOM
  // event "tallowmere:window-state" whenever it changes.
  function windowOp(op, args) {
    return post({ kind: "window", op: String(op), args: args === undefined ? {} : args }).then((text) => JSON.parse(text));
  }

  // What the user should know that is no error of an action, such as a
  // sign-in that will not survive a restart: [{id, text}], oldest first.
  // New ones also arrive as the DOM event "tallowmere:notice" ({id, text}).
  function notices() {
    return post({ kind: "notices" }).then((text) => JSON.parse(text));
  }

  Object.defineProperty(window, "__TALLOWMERE_DISPATCH__", {
    value: function (event, payload) {
      if (testMode) {
        window.__TALLOWMERE_TEST_EVENTS__.push({ event: event, payload: payload });
        if (window.__TALLOWMERE_TEST_EVENTS__.length > 500) window.__TALLOWMERE_TEST_EVENTS__.shift();
      }
      const set = listeners.get(event);
      if (!set) return;
      for (const callback of Array.from(set)) {
        try { callback(payload); } catch (e) { console.error("listener of " + event + " failed", e); }
      }
    },
    writable: false, configurable: false,
  });
  Object.defineProperty(window, "__TALLOWMERE__", {
    value: Object.freeze({ invoke: invoke, listen: listen, emit: emit, window: windowOp, notices: notices }),
    writable: false, configurable: false,
  });

  // The page's own scripts have run by now and registered their listeners:
  // from here on the shell delivers events instead of queueing them.
  const ready = () => post({ kind: "ready" });
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", ready, { once: true });
  else ready();
})();)JS";

}  // namespace tallowmere::shell::gtk
