#pragma once
// The page's side of the bridge, injected before any page script: `window.velto` with
// invoke(name, args) -> Promise and listen(event, handler) -> unsubscribe. Builds made for
// WebDriver put kBridgeTranscriptScript first: every answer and event the page receives is then
// kept in `window.__veltoTranscript`, so tests can look at all of it.

namespace velto::platform {

inline constexpr const char* kBridgeTranscriptScript = "window.__veltoTranscript = [];";

inline constexpr const char* kPageBridgeScript = R"JS((() => {
  const channel = window.webkit.messageHandlers.velto;
  const listeners = new Map();
  const transcript = Array.isArray(window.__veltoTranscript) ? window.__veltoTranscript : null;
  const keep = (entry) => { if (transcript) transcript.push(entry); };
  const asError = (e) => (e instanceof Error ? e : new Error(String(e && e.message !== undefined ? e.message : e)));
  const invoke = (name, args) => {
    try {
      return channel
        .postMessage({ name: String(name), args: args === undefined ? {} : args })
        .then((value) => { keep({ command: String(name), value }); return value; },
              (e) => { const error = asError(e); keep({ command: String(name), error: error.message }); throw error; });
    } catch (e) {
      return Promise.reject(asError(e));
    }
  };
  const listen = (event, handler) => {
    const entry = { handler };
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(entry);
    return () => { const set = listeners.get(event); if (set) set.delete(entry); };
  };
  const deliver = (event, payload) => {
    keep({ event, payload });
    const set = listeners.get(event);
    if (!set) return;
    for (const entry of Array.from(set)) {
      try { entry.handler(payload); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, "velto", { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, "__veltoDeliver", { value: deliver });
})();)JS";

}  // namespace velto::platform
